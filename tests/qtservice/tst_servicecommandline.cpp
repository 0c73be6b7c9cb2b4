/*
 * Checks how the program's arguments become a request with an action, a command code, an account
 * and a password, and how the help text is laid out. The parse table pairs argument lists with the
 * request expected from them, and parse() compares the four fields for each row. Nothing is
 * executed: the arguments go in as a plain list, without the program name.
 */
#include "servicecommandline.h"

#include <QtTest>

using ServiceCommandLine::Action;
// Lets the enum travel through the QVariant behind a test column.
Q_DECLARE_METATYPE(ServiceCommandLine::Action)

class tst_ServiceCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("password");

        // The defaults are what a request holds when the arguments say nothing about a field, so a
        // row names just what differs.
        const auto row = [](const char *name, const QStringList &arguments, Action action,
                            int code = 0, const QString &account = {},
                            const QString &password = {}) {
            QTest::newRow(name) << arguments << action << code << account << password;
        };
        row("none", {}, Action::Start);
        row("install", {"-i"}, Action::Install);
        row("install-long", {"-install"}, Action::Install);
        row("install-account-password", {"-i", "shop", "pw"}, Action::Install, 0, "shop", "pw");
        row("uninstall", {"-u"}, Action::Uninstall);
        row("uninstall-long", {"-uninstall"}, Action::Uninstall);
        row("exec", {"-e"}, Action::Exec);
        row("exec-long", {"-exec"}, Action::Exec);
        row("terminate", {"-t"}, Action::Terminate);
        row("terminate-long", {"-terminate"}, Action::Terminate);
        row("pause", {"-p"}, Action::Pause);
        row("pause-long", {"-pause"}, Action::Pause);
        row("resume", {"-r"}, Action::Resume);
        row("resume-long", {"-resume"}, Action::Resume);
        row("command", {"-c", "42"}, Action::Command, 42);
        row("command-long", {"-command", "7"}, Action::Command, 7);
        // A missing or unreadable number still makes a command, with code 0. "5x" gives 0 too, not
        // 5: the whole argument has to be a number.
        row("command-missing-number", {"-c"}, Action::Command, 0);
        row("command-non-numeric", {"-c", "abc"}, Action::Command, 0);
        row("command-trailing-garbage", {"-c", "5x"}, Action::Command, 0);
        // The parser does not check the range; 300 and -3 are passed on as they are.
        row("command-out-of-range-kept", {"-c", "300"}, Action::Command, 300);
        row("command-negative-kept", {"-c", "-3"}, Action::Command, -3);
        row("version", {"-v"}, Action::Version);
        row("version-long", {"-version"}, Action::Version);
        row("help", {"-h"}, Action::Help);
        row("help-long", {"-help"}, Action::Help);
        // The first argument alone selects the action, and one that is not a known option means
        // start. So "x" starts the service even with "-i" behind it.
        row("only-first-argument-counts", {"x", "-i"}, Action::Start);
        row("unknown", {"-x"}, Action::Start);
        row("case-sensitive", {"-I"}, Action::Start);
        row("double-dash", {"--install"}, Action::Start);
        row("prefix-of-long-form", {"-inst"}, Action::Start);
    }

    void parse()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(int, code);
        QFETCH(QString, account);
        QFETCH(QString, password);
        const ServiceCommandLine::Request request = ServiceCommandLine::parse(arguments);
        QCOMPARE(request.action, action);
        QCOMPARE(request.code, code);
        QCOMPARE(request.account, account);
        QCOMPARE(request.password, password);
    }

    void helpText()
    {
        const QByteArray text = ServiceCommandLine::helpText("/opt/bin/svc");
        // The empty line at the top and the usage line are the first two of the line breaks
        // counted below; nine options and the plain start make the other ten.
        QVERIFY(text.startsWith("\n/opt/bin/svc -[i|u|e|t|p|r|c|v|h]\n"));
        // One line per option and one for the start without argument.
        QCOMPARE(text.count('\n'), 2 + 10);
        QVERIFY(text.contains("-c, -command num"));
        QVERIFY(text.endsWith("Start the service.\n"));
    }
};

QTEST_APPLESS_MAIN(tst_ServiceCommandLine)
#include "tst_servicecommandline.moc"
