/*
 * Turns requests into lines and lines back into requests, and works out the paths where sender and
 * service meet. encode() and parseRequest() share one table of words, so a verb reads the same in
 * both directions. The code of a command is checked when a line is parsed, not when it is written.
 * The paths depend on the environment, so both sides must see the same runtime folder variable.
 */
#include "controlprotocol.h"

#include "servicecodes.h"

#include <QtGlobal>

#include <array>

namespace ControlProtocol {

namespace {

constexpr uint RootUid = 0;
const char RuntimeDirVariable[] = "ORLEM_SERVICE_RUNTIME_DIR";
const char DefaultRuntimeBase[] = "/run/";
const char SocketSuffix[] = ".sock";
const char StatusSocketSuffix[] = ".status.sock";

struct VerbName
{
    ServiceControl verb;
    const char *name;
};

// A verb that is not listed here encodes to a bare line end, which parseRequest() turns down.
const std::array<VerbName, 5> VerbNames = {{
    {ServiceControl::Ping, "ping"},
    {ServiceControl::Stop, "stop"},
    {ServiceControl::Pause, "pause"},
    {ServiceControl::Resume, "resume"},
    {ServiceControl::Command, "command"},
}};

std::optional<int> parseCode(const QByteArray &digits)
{
    // Three digits keep value at 999 or below, so it cannot overflow.
    if (digits.isEmpty() || digits.size() > 3)
        return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (!ServiceCodes::isCommandCode(value))
        return std::nullopt;
    return value;
}

} // namespace

const char ReplyHandled[] = "ok\n";
const char ReplyRefused[] = "refused\n";

QByteArray encode(const Request &request)
{
    QByteArray line;
    for (const VerbName &entry : VerbNames) {
        if (entry.verb == request.verb)
            line = entry.name;
    }
    // Code 130 gives "command 130" before the line end.
    if (request.verb == ServiceControl::Command)
        line += ' ' + QByteArray::number(request.code);
    return line + '\n';
}

std::optional<Request> parseRequest(const QByteArray &line)
{
    const int space = line.indexOf(' ');
    const QByteArray word = space < 0 ? line : line.left(space);
    for (const VerbName &entry : VerbNames) {
        if (word != entry.name)
            continue;
        // A verb without a code must be the whole line: "stop" passes, "stop 1" and "stop" with a
        // trailing space do not.
        if (entry.verb != ServiceControl::Command)
            return space < 0 ? std::optional<Request>(Request{entry.verb, 0}) : std::nullopt;
        if (space < 0)
            return std::nullopt;
        const std::optional<int> code = parseCode(line.mid(space + 1));
        if (!code)
            return std::nullopt;
        return Request{ServiceControl::Command, *code};
    }
    return std::nullopt;
}

QString runtimeDirectory(const QString &serviceName)
{
    if (qEnvironmentVariableIsSet(RuntimeDirVariable))
        return qEnvironmentVariable(RuntimeDirVariable);
    return QLatin1String(DefaultRuntimeBase) + serviceName;
}

QString socketPath(const QString &serviceName)
{
    // Without the variable, a service named demo gets /run/demo/demo.sock.
    return runtimeDirectory(serviceName) + QLatin1Char('/') + serviceName +
           QLatin1String(SocketSuffix);
}

QString statusSocketPath(const QString &serviceName)
{
    return runtimeDirectory(serviceName) + QLatin1Char('/') + serviceName +
           QLatin1String(StatusSocketSuffix);
}

bool isTrustedPeer(uint peerUid, uint ownUid)
{
    return peerUid == ownUid || peerUid == RootUid;
}

} // namespace ControlProtocol
