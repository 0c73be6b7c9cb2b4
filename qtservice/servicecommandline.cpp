/*
 * Turns the program's arguments into a Request and prints the matching help. Both parse and
 * helpText work from the Options table, so a new row is recognised and documented together. Only
 * the first argument selects the action; the ones after it are its parameters.
 */
#include "servicecommandline.h"

#include <array>

namespace ServiceCommandLine {

namespace {

struct Option
{
    Action action;
    const char *shortForm;
    const char *longForm;
    const char *arguments;
    const char *meaning;
};

// The array size must grow with the rows. Start has no row, because it is chosen by giving no
// argument.
const std::array<Option, 9> Options = {{
    {Action::Install, "-i", "-install", " [account] [password]",
     "Install the service, optionally using given account and password"},
    {Action::Uninstall, "-u", "-uninstall", "", "Uninstall the service."},
    {Action::Exec, "-e", "-exec", "", "Run as a regular application. Useful for debugging."},
    {Action::Terminate, "-t", "-terminate", "", "Stop the service."},
    {Action::Pause, "-p", "-pause", "", "Pause the service."},
    {Action::Resume, "-r", "-resume", "", "Resume a paused service."},
    {Action::Command, "-c", "-command", " num", "Send command code num to the service."},
    {Action::Version, "-v", "-version", "", "Print version and status information."},
    {Action::Help, "-h", "-help", "", "Show this help"},
}};

const char StartMeaning[] = "Start the service.";

} // namespace

Request parse(const QStringList &arguments)
{
    Request request;
    if (arguments.isEmpty())
        return request;
    const QString &first = arguments.first();
    // The match is exact and case-sensitive. An unknown word leaves the request's default action
    // in place.
    for (const Option &option : Options) {
        if (first == QLatin1String(option.shortForm) || first == QLatin1String(option.longForm)) {
            request.action = option.action;
            break;
        }
    }
    if (request.action == Action::Install) {
        // value() gives an empty string when the argument is absent, so both are optional.
        request.account = arguments.value(1);
        request.password = arguments.value(2);
    } else if (request.action == Action::Command) {
        request.code = commandCode(arguments);
    }
    return request;
}

int commandCode(const QStringList &arguments)
{
    bool ok = false;
    const int code = arguments.value(1).toInt(&ok);
    // "12" gives 12; a missing or non-numeric argument gives 0, itself a valid code. The range is
    // not checked here: 200 passes and is refused by QtServiceController::sendCommand.
    return ok ? code : 0;
}

QByteArray helpText(const QByteArray &program)
{
    QByteArray text = "\n" + program + " -[i|u|e|t|p|r|c|v|h]\n";
    const auto line = [&text](const QByteArray &usage, const char *meaning) {
        // Pads the usage to 40 columns without cutting it: the 33 characters of the install entry
        // get 7 spaces.
        text += "  " + usage.leftJustified(40, ' ') + ' ' + meaning + '\n';
    };
    for (const Option &option : Options) {
        line(QByteArray(option.shortForm) + ", " + option.longForm + option.arguments,
             option.meaning);
    }
    line("(no argument)", StartMeaning);
    return text;
}

} // namespace ServiceCommandLine
