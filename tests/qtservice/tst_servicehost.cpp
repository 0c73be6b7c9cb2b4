// The host's command line and service behaviour on Linux, through real processes of a small
// test service, with the unit folder and the runtime folder in temporary folders.

#include "controlserver.h"
#include "socketflood.h"
#include "testtimeout.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Passed to the test service as a decimal number in QTSERVICE_TEST_FLAGS; both together are 0x01 |
// 0x02 = 3.
constexpr int CannotBeStopped = 0x02;
constexpr int CanBeSuspended = 0x01;
// The system keeps the low eight bits of an exit status, so -1 is seen as 255 and -4 as 252.
constexpr int ExitFailed = 255;        // -1
constexpr int ExitCouldNotStart = 252; // -4
// The limit for one run of the program. It costs time only when something hangs.
constexpr int ProcessTimeoutMs = 30000;
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NogroupGid = 65534;
// A silent control peer is dropped after 5 s (production) or a test run's shorter bound; this only
// bounds the wait for it.
constexpr int SilentPeerWaitMs = 20000;
// Taken from the server's own constant, so the expected wait follows a change there.
constexpr int PeerRequestTimeoutMs = ControlServer::PeerRequestTimeoutMs;
constexpr int ShortPeerTimeoutMs = 1000;
// Qt's default (coarse) timers may fire up to this share of their interval early.
constexpr int CoarseTimerEarlyPercent = 5;
// How long the forked child in controlSocketIsPrivate() waits for an answer before it takes the
// silence as a refusal.
constexpr int PeerReplyTimeoutMs = 2000;
// Descriptors left to the service below its limit, then taken by silent status connections.
constexpr int DescriptorHeadroom = 8;
// Connections beyond a full descriptor table.
constexpr int KnockConnections = 3;
// More than a control socket's cap of connections, held by another user.
constexpr int HeldStatusConnections = 40;
// The service's command code that makes it stop itself.
const QString StopCode = QStringLiteral("127");

QString program()
{
    return QStringLiteral(TESTSERVICE_PATH);
}

// A zombie counts as gone: it still has a pid and accepts signal 0, but it runs no code and holds
// no sockets. Without that, a test would wait until some parent collects it.
bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing; it just asks whether the process can be signalled.
    if (::kill(pid, 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may end between the two checks, and then its file is missing.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state follows the program name in parentheses, and the name may itself hold blanks or
    // parentheses, so the last one counts. In "42 (svc) Z 1" it is at 7 and the state at 9.
    const int end = text.lastIndexOf(')');
    return end > 0 && text.mid(end + 2, 1) == "Z";
}

} // namespace

// Each test works in a temporary folder of its own that holds the units, the runtime folder and
// the log. run() executes the program once and collects what it printed; the service it leaves
// behind is a separate process, so what that one did is read from the log through events() and
// servicePid(). The members below are settings for the next run, so a test changes them before it
// starts the service.
class tst_ServiceHost : public QObject
{
    Q_OBJECT

private:
    // Stays at -1 when the program hangs, crashes or cannot be started. A real exit status lies
    // between 0 and 255, so -1 matches no expected one.
    struct Result
    {
        int exitCode = -1;
        QByteArray output;
        QByteArray errors;
    };

    // Built anew for each run from the current members. It starts from the test's own environment,
    // so variables that would change the outcome are set or removed explicitly.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORLEM_SERVICE_UNIT_DIR"), unitDir());
        env.insert(QStringLiteral("ORLEM_SERVICE_RUNTIME_DIR"), runtimeDir());
        env.insert(QStringLiteral("QTSERVICE_TEST_LOG"), dir_->filePath(QStringLiteral("log")));
        env.insert(QStringLiteral("QTSERVICE_TEST_FLAGS"), QString::number(flags_));
        // With this variable the program runs as the service itself instead of launching it, so an
        // inherited one would change what a plain start does.
        env.remove(QStringLiteral("ORLEM_SERVICE_RUN_AS"));
        // Removed when no test bound is wanted, so that an inherited setting cannot shorten the
        // production waits being measured.
        if (testTimeoutMs_ > 0)
            env.insert(QLatin1String(TestTimeout::Variable), QString::number(testTimeoutMs_));
        else
            env.remove(QLatin1String(TestTimeout::Variable));
        return env;
    }

    // An empty environment stands for the default one. Callers that need an extra variable take
    // environment(), add to it and pass the result.
    Result run(const QStringList &arguments,
               const QProcessEnvironment &env = QProcessEnvironment()) const
    {
        QProcess process;
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        process.start(program_, arguments);
        // Also false when the program could not be started. The second wait collects the killed
        // process before the object goes away.
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        // A crash has no exit code of its own, so it is reported as -1.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput(), process.readAllStandardError()};
    }

    QString unitDir() const { return dir_->filePath(QStringLiteral("units")); }
    QString runtimeDir() const { return dir_->filePath(QStringLiteral("run")); }
    QString unitPath() const { return unitDir() + QStringLiteral("/QtServiceTest.service"); }
    // The command socket takes requests from the service's owner; the status socket beside it
    // answers other users as well.
    QString socketPath() const { return runtimeDir() + QStringLiteral("/QtServiceTest.sock"); }
    QString statusSocketPath() const
    {
        return runtimeDir() + QStringLiteral("/QtServiceTest.status.sock");
    }

    // Runs the program as nobody (root only), e.g. to ask as another local user.
    Result runAsNobody(const QStringList &arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        // setpriv changes the ids and then becomes the program, so the exit code is the program's
        // own. The supplementary groups are cleared because root's would otherwise stay and open
        // files that nobody may not reach.
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=%1").arg(NobodyUid),
                                  QStringLiteral("--regid=%1").arg(NogroupGid),
                                  QStringLiteral("--clear-groups"), program_} +
                          arguments);
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return {process.exitCode(), process.readAllStandardOutput(),
                process.readAllStandardError()};
    }

    // Lets other users reach the temporary folder (the runtime folder's parent) and the log.
    void openUpForOtherUsers()
    {
        // QTemporaryDir creates its folder for the owner alone; others need the right to pass
        // through it.
        QVERIFY(::chmod(dir_->path().toLocal8Bit().constData(), 0755) == 0);
        QFile log(dir_->filePath(QStringLiteral("log")));
        // Creates the log before the service does, so that a service under another account can
        // write to it. Opening it this way also empties it, so this has to come before the service
        // starts.
        QVERIFY(log.open(QIODevice::WriteOnly));
        QVERIFY(log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                   QFileDevice::ReadOther | QFileDevice::WriteOther));
    }

    // Returns the value of one line of /proc/<pid>/status, or nothing when the process or the key
    // is missing. The columns are separated by tabs, which simplified() turns into single blanks:
    // "Uid:\t0\t0\t0\t0" gives "0 0 0 0".
    static QByteArray statusLine(pid_t pid, const char *key)
    {
        QFile file(QStringLiteral("/proc/%1/status").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(QByteArray(key) + ':'))
                return line.mid(qstrlen(key) + 1).simplified();
        }
        return {};
    }

    // True once the service has closed the connection.
    static bool closedByPeer(int fd, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        char byte;
        // poll also wakes up for data, so the read decides: 0 is the end of the connection, -1 a
        // reset, and a byte means that it is still open. A timeout gives false.
        return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) <= 0;
    }

    // The status socket's answer to a ping, as another user would ask it.
    QByteArray pingStatusSocket() const
    {
        const int fd = SocketFlood::connectLocal(statusSocketPath());
        if (fd < 0)
            return {};
        // Closes the connection on each of the returns below.
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // The request is a line; the array's closing zero byte is not sent, hence the sizes less
        // one.
        const char request[] = "ping\n";
        // If the service has closed the connection already, this makes the send fail instead of
        // killing the test with SIGPIPE.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1)
            return {};
        pollfd p{fd, POLLIN, 0};
        char reply[16] = {};
        if (::poll(&p, 1, SilentPeerWaitMs) != 1)
            return {};
        const ssize_t n = ::read(fd, reply, sizeof reply);
        return n > 0 ? QByteArray(reply, static_cast<int>(n)) : QByteArray();
    }

    // An empty list when there is no log yet, so tests can poll it before the service has written
    // its first line.
    QByteArrayList log() const
    {
        QFile file(dir_->filePath(QStringLiteral("log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QByteArrayList lines = file.readAll().split('\n');
        // The text ends with a line break, which leaves an empty piece after the split.
        lines.removeAll(QByteArray());
        return lines;
    }

    // Lines other than "start <pid>", for comparing what the service did.
    QByteArrayList events() const
    {
        // The pid differs in each run, so "start 4711" is reduced to "start" and whole logs can be
        // compared.
        QByteArrayList lines = log();
        for (QByteArray &line : lines) {
            if (line.startsWith("start "))
                line = "start";
        }
        return lines;
    }

    // The pid from the first start line in the log, or -1 before there is one. A test that starts
    // a second service has to remove the log first, or it gets the old pid.
    pid_t servicePid() const
    {
        for (const QByteArray &line : log()) {
            if (line.startsWith("start "))
                return static_cast<pid_t>(line.mid(6).toInt());
        }
        return -1;
    }

    // The exact text that -v prints, with the program's path as it was called. A hung service or
    // one with a detail line adds to it.
    QByteArray status(bool installed, bool running) const
    {
        return "The service\n\tQtServiceTest\n\t" + program_.toLocal8Bit() + "\n\nis " +
               (installed ? "installed" : "not installed") + " and " +
               (running ? "running" : "not running") + "\n\n";
    }

    // Installed and started by hand; the launcher returns once the service takes controls.
    bool startService()
    {
        // Uses flags_, testTimeoutMs_ and program_ as they are now, so a test sets them before
        // this call.
        if (run({QStringLiteral("-i")}).exitCode != 0 || run({}).exitCode != 0)
            return false;
        // Asks the service itself as well, so the tests begin with one that is known to answer.
        return run({QStringLiteral("-v")}).output == status(true, true) && servicePid() > 0;
    }

    // Another account runs the program from a copy in a folder that every account may enter: the
    // build tree may lie in a folder that only its owner can enter (a home folder, a mktemp -d).
    // False when even the temporary folder is out of that account's reach.
    bool useCopyForOtherUsers()
    {
        openUpForOtherUsers();
        const QString folder = dir_->filePath(QStringLiteral("bin"));
        const QString copy = folder + QStringLiteral("/qtservice_testservice");
        // The modes are set explicitly because the umask may have taken away the rights of others.
        if (!QDir().mkpath(folder) || ::chmod(folder.toLocal8Bit().constData(), 0755) != 0 ||
            !QFile::copy(program(), copy) || ::chmod(copy.toLocal8Bit().constData(), 0755) != 0)
            return false;
        // From here on run() and status() use the copy too, so the installed unit and the expected
        // texts name the same path.
        program_ = copy;
        // The help text needs neither a unit nor a running service, so it shows simply whether
        // nobody can execute the copy.
        return runAsNobody({QStringLiteral("-h")}).exitCode == 0;
    }

    // Owned per test: init() makes a new folder, and cleanup() deletes it with all that is in it.
    QScopedPointer<QTemporaryDir> dir_;
    QString program_;
    int flags_ = CannotBeStopped;
    // ORLEM_TEST_TIMEOUT_MS for the service; 0 keeps the production waits.
    int testTimeoutMs_ = 0;

private slots:
    // Puts the settings back as well, since one object serves all the tests. The unit folder is
    // created here, but the runtime folder is not: making it is up to the service.
    void init()
    {
        dir_.reset(new QTemporaryDir);
        QVERIFY(dir_->isValid());
        QVERIFY(QDir().mkpath(unitDir()));
        flags_ = CannotBeStopped;
        testTimeoutMs_ = 0;
        program_ = program();
    }

    // Runs after failed tests too. A started service is detached and would outlive the test
    // program, so it is killed here, with a signal that no flag can refuse. This has to come
    // before the folder is deleted, because the pid is known only from the log in it.
    void cleanup()
    {
        const pid_t pid = servicePid();
        if (pid > 0 && !processGone(pid)) {
            ::kill(pid, SIGKILL);
            QTRY_VERIFY(processGone(pid));
        }
        dir_.reset();
    }

    void helpText_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("short-form") << QStringLiteral("-h");
        QTest::newRow("long-form") << QStringLiteral("-help");
    }

    void helpText()
    {
        QFETCH(QString, option);
        const Result result = run({option});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(
            result.output.startsWith("\n" + program().toLocal8Bit() + " -[i|u|e|t|p|r|c|v|h]\n"));
        const char *meanings[] = {
            "Install the service, optionally using given account and password",
            "Uninstall the service.",
            "Run as a regular application. Useful for debugging.",
            "Stop the service.",
            "Pause the service.",
            "Resume a paused service.",
            "Send command code num to the service.",
            "Print version and status information.",
            "Show this help",
            "Start the service."};
        // The line break belongs to the check: each meaning has to end its line.
        for (const char *meaning : meanings)
            QVERIFY2(result.output.contains(QByteArray(meaning) + '\n'), meaning);
    }

    void startFailsWhenNotInstalled_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no-argument") << QStringList();
        QTest::newRow("unknown-option") << QStringList{QStringLiteral("-x")};
        // An argument that is not a known option counts as a plain start, which then fails for
        // want of an installed unit.
        QTest::newRow("options-are-case-sensitive") << QStringList{QStringLiteral("-H")};
        QTest::newRow("double-dash") << QStringList{QStringLiteral("--help")};
    }

    void startFailsWhenNotInstalled()
    {
        QFETCH(QStringList, arguments);
        const Result result = run(arguments);
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not start\n"));
        QCOMPARE(result.exitCode, ExitCouldNotStart);
        // No service process got as far as its start hook.
        QVERIFY(log().isEmpty());
    }

    void installAndUninstall_data()
    {
        QTest::addColumn<QString>("install");
        QTest::addColumn<QString>("uninstall");
        QTest::newRow("short-forms") << QStringLiteral("-i") << QStringLiteral("-u");
        QTest::newRow("long-forms") << QStringLiteral("-install") << QStringLiteral("-uninstall");
    }

    void installAndUninstall()
    {
        QFETCH(QString, install);
        QFETCH(QString, uninstall);
        // The unit and the install message carry the path with symbolic links resolved, unlike the
        // help and status texts.
        const QByteArray path = QFileInfo(program()).canonicalFilePath().toLocal8Bit();

        QCOMPARE(run({QStringLiteral("-v")}).output, status(false, false));
        Result result = run({install});
        QCOMPARE(result.output,
                 "The service QtServiceTest has been installed under: " + path + "\n");
        QCOMPARE(result.exitCode, 0);

        QFile unit(unitPath());
        QVERIFY(unit.open(QIODevice::ReadOnly));
        const QByteArray text = unit.readAll();
        // A percent sign starts a specifier in a unit file, so the one in the description has to
        // be doubled.
        QVERIFY(text.contains("\nDescription=Test service 100%% of the time\n"));
        QVERIFY(text.contains("\nExecStart=\"" + path + "\"\n"));
        // The mark by which the program knows, when the unit starts it, that it is to be the
        // service and not the launcher.
        QVERIFY(text.contains("\nEnvironment=ORLEM_SERVICE_RUN_AS=QtServiceTest\n"));
        QVERIFY(text.contains("\nRefuseManualStop=yes\n"));
        QVERIFY(text.contains("\nWantedBy=multi-user.target\n"));
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));

        // Installing twice, like uninstalling twice below, changes nothing and is no failure: the
        // message differs, the exit code stays 0.
        result = run({install});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest is already installed\n"));
        QCOMPARE(result.exitCode, 0);

        result = run({uninstall});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest has been uninstalled.\n"));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(!QFile::exists(unitPath()));

        result = run({uninstall});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest is not installed\n"));
        QCOMPARE(result.exitCode, 0);
    }

    // A service with an activation socket: both units come and go together.
    void socketUnitIsInstalledAndRemovedWithTheService()
    {
        // Both runs get this environment, so the program has an activation socket at the removal
        // as well as at the installation.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("QTSERVICE_TEST_SOCKET"), QStringLiteral("127.0.0.1:1"));
        const QString socketUnit = unitDir() + QStringLiteral("/QtServiceTest.socket");
        QCOMPARE(run({QStringLiteral("-i")}, env).exitCode, 0);
        QFile socket(socketUnit);
        QVERIFY(socket.open(QIODevice::ReadOnly));
        QVERIFY(socket.readAll().contains("\nListenStream=127.0.0.1:1\n"));
        QFile unit(unitPath());
        QVERIFY(unit.open(QIODevice::ReadOnly));
        // Ties the service unit to the socket unit beside it.
        QVERIFY(unit.readAll().contains("\nSockets=QtServiceTest.socket\n"));

        QCOMPARE(run({QStringLiteral("-u")}, env).exitCode, 0);
        QVERIFY(!QFile::exists(unitPath()));
        QVERIFY(!QFile::exists(socketUnit));
    }

    void installAndUninstallFailures()
    {
        // No unit folder to write into.
        QProcessEnvironment env = environment();
        // The parent folder is missing, and the install does not create it.
        env.insert(QStringLiteral("ORLEM_SERVICE_UNIT_DIR"),
                   dir_->filePath(QStringLiteral("missing/units")));
        Result result = run({QStringLiteral("-i")}, env);
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not be installed\n"));
        QCOMPARE(result.exitCode, ExitFailed);

        // An account that is no user name never reaches the unit.
        result = run({QStringLiteral("-i"), QStringLiteral("x\nExecStartPre=/bin/false"),
                      QStringLiteral("secret")});
        // The account holds a line break: written as it stands, it would add an ExecStartPre line
        // to the unit.
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not be installed\n"));
        QCOMPARE(result.exitCode, ExitFailed);
        QVERIFY(!QFile::exists(unitPath()));

        // A unit that cannot be removed (something else took its place).
        QVERIFY(QDir().mkpath(unitPath() + QStringLiteral("/blocker")));
        // A folder with something in it stands in the unit's place, which deleting a file cannot
        // remove, not even for root.
        result = run({QStringLiteral("-u")});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not be uninstalled\n"));
        QCOMPARE(result.exitCode, ExitFailed);
    }

    void startLaunchesDetachedService()
    {
        QVERIFY(run({QStringLiteral("-i")}).exitCode == 0);
        Result result = run({});
        // The launcher returns while the service goes on running, so this is the launcher's exit
        // code.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QByteArray());
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        const pid_t pid = servicePid();
        QVERIFY(pid > 0);
        QCOMPARE(::getsid(pid), pid); // a session of its own, no terminal
        QCOMPARE(events(), QByteArrayList{"start"});

        // A second start finds the service running and fails without launching another: the log
        // still has a single start line.
        result = run({});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not start\n"));
        QCOMPARE(result.exitCode, ExitCouldNotStart);
        QCOMPARE(events(), QByteArrayList{"start"});
    }

    void commandsAreHandledBeforeTheSenderReturns()
    {
        QVERIFY(startService());
        // The slow command spins an event loop; the sender still waits for its end.
        Result result = run({QStringLiteral("-c"), QStringLiteral("100")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QByteArray());
        // Compared without polling, because the sender must not return before the end line has
        // been written.
        QCOMPARE(events().mid(1), (QByteArrayList{"begin 100", "end 100"}));

        // Each of these exits with 0 and prints nothing, even where the code is not sent. Just the
        // log tells the difference.
        const QList<QStringList> senders = {
            {QStringLiteral("-c"), QStringLiteral("5")},
            {QStringLiteral("-command"), QStringLiteral("6")},
            {QStringLiteral("-c"), QStringLiteral("abc")}, // non-numeric counts as 0
            {QStringLiteral("-c")},                        // missing counts as 0
            {QStringLiteral("-c"), QStringLiteral("128")}, // out of range: not sent
            {QStringLiteral("-c"), QStringLiteral("-1")},
            {QStringLiteral("-c"), QStringLiteral("127")}, // stops the service
        };
        for (const QStringList &arguments : senders) {
            result = run(arguments);
            QCOMPARE(result.exitCode, 0);
            QCOMPARE(result.output, QByteArray());
        }
        // The sender of 127 has its answer while the service is still shutting down, so the end
        // has to be waited for.
        QTRY_VERIFY(events().contains("exit 0"));
        // Neither 128 nor -1 left a line, and the two zeros come from "abc" and the missing
        // number.
        QCOMPARE(events(), (QByteArrayList{"start", "begin 100", "end 100", "begin 5", "end 5",
                                           "begin 6", "end 6", "begin 0", "end 0", "begin 0",
                                           "end 0", "begin 127", "end 127", "stop", "exit 0"}));
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
    }

    void concurrentSendersAreServedOneAfterAnother()
    {
        QVERIFY(startService());
        constexpr int Senders = 4;
        QList<QProcess *> processes;
        // All are started before the first is waited for, so that their requests overlap.
        for (int i = 0; i < Senders; ++i) {
            auto *process = new QProcess(this);
            process->setProcessEnvironment(environment());
            process->start(program(), {QStringLiteral("-c"), QStringLiteral("100")});
            processes.append(process);
        }
        for (QProcess *process : processes) {
            QVERIFY(process->waitForFinished(ProcessTimeoutMs));
            QCOMPARE(process->exitCode(), 0);
            delete process;
        }
        // The slow command lets the event loop turn, so a second request could slip in between its
        // two lines. Strict pairs show that none did.
        QByteArrayList expected{"start"};
        for (int i = 0; i < Senders; ++i)
            expected << "begin 100"
                     << "end 100";
        QCOMPARE(events(), expected);
    }

    void terminate_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArrayList>("expected");
        // The message has no line break at its end. A refusal still exits with 0.
        const QByteArray refused("The service could not be stopped.");
        QTest::newRow("cannot-be-stopped")
            << CannotBeStopped << QStringLiteral("-t") << refused << QByteArrayList{"start"};
        QTest::newRow("cannot-be-stopped-long-form")
            << CannotBeStopped << QStringLiteral("-terminate") << refused
            << QByteArrayList{"start"};
        QTest::newRow("stoppable") << 0 << QStringLiteral("-t") << QByteArray()
                                   << QByteArrayList{"start", "stop", "exit 0"};
    }

    void terminate()
    {
        QFETCH(int, flags);
        QFETCH(QString, option);
        QFETCH(QByteArray, output);
        QFETCH(QByteArrayList, expected);
        flags_ = flags;
        QVERIFY(startService());
        const Result result = run({option});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, output);
        QTRY_COMPARE(events(), expected);
        // A single expected event means that the stop was refused, so the service must still be
        // running.
        const bool running = expected.size() == 1;
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, running));
    }

    void pauseAndResume_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QByteArrayList>("expected");
        QTest::newRow("can-be-suspended")
            << (CanBeSuspended | CannotBeStopped) << QByteArrayList{"start", "pause", "resume"};
        // A refused pause looks the same to the sender, with exit code 0 and no output; the log
        // alone shows that the hook was not called.
        QTest::newRow("cannot-be-suspended") << CannotBeStopped << QByteArrayList{"start"};
    }

    void pauseAndResume()
    {
        QFETCH(int, flags);
        QFETCH(QByteArrayList, expected);
        flags_ = flags;
        QVERIFY(startService());
        for (const QString &option : {QStringLiteral("-p"), QStringLiteral("-r")}) {
            const Result result = run({option});
            QCOMPARE(result.exitCode, 0);
            QCOMPARE(result.output, QByteArray());
        }
        QCOMPARE(events(), expected);
    }

    void terminationSignalStopsService_data()
    {
        QTest::addColumn<int>("signo");
        QTest::addColumn<bool>("exec");
        // Each signal is sent both to a detached service and to a foreground run, which are set up
        // differently below.
        QTest::newRow("sigterm-service") << int(SIGTERM) << false;
        QTest::newRow("sigint-service") << int(SIGINT) << false;
        QTest::newRow("sigterm-exec") << int(SIGTERM) << true;
        QTest::newRow("sigint-exec") << int(SIGINT) << true;
    }

    void terminationSignalStopsService()
    {
        QFETCH(int, signo);
        QFETCH(bool, exec);
        const QByteArrayList expected{"start", "stop", "exit 0"};
        if (!exec) {
            QVERIFY(startService());
            ::kill(servicePid(), signo);
            // The signal is handled asynchronously, so the log is polled.
            QTRY_COMPARE(events(), expected);
            // The log's last line is written while the process still exists; the socket and the
            // folder are checked once it has ended.
            QTRY_VERIFY(processGone(servicePid()));
            QVERIFY(!QFile::exists(socketPath()));
            // The runtime folder that it made goes with it.
            QVERIFY(!QFileInfo::exists(runtimeDir()));
            QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
            return;
        }
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program(), {QStringLiteral("-e")});
        // Waits for the start line, so that the signal reaches a program that is up and not one
        // still setting itself up.
        QTRY_COMPARE(events(), QByteArrayList{"start"});
        ::kill(static_cast<pid_t>(process.processId()), signo);
        QVERIFY(process.waitForFinished(ProcessTimeoutMs));
        // The signal was handled and led to an ordinary exit; death by the signal would be
        // reported as a crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(events(), expected);
    }

    void execIsNotTheService()
    {
        QVERIFY(run({QStringLiteral("-i")}).exitCode == 0);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(program(), {QStringLiteral("-exec")});
        QTRY_COMPARE(events(), QByteArrayList{"start"});
        // A foreground run opens no control socket, so for the status the installed service is not
        // running, and the command and the stop below find nobody.
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("5")}).exitCode, 0);
        QCOMPARE(run({QStringLiteral("-t")}).output,
                 QByteArray("The service could not be stopped."));
        QVERIFY(!QFile::exists(socketPath()));
        // Sends SIGTERM, the way a foreground run is ended. The code 5 sent before must not show
        // up in the log.
        process.terminate();
        QVERIFY(process.waitForFinished(ProcessTimeoutMs));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(events(), (QByteArrayList{"start", "stop", "exit 0"}));
    }

    void execWithoutApplication()
    {
        QProcessEnvironment env = environment();
        // Leaves the test service without an application object, so there is nothing to execute
        // and the start hook is not reached.
        env.insert(QStringLiteral("QTSERVICE_TEST_NO_APP"), QStringLiteral("1"));
        const Result result = run({QStringLiteral("-e")}, env);
        QCOMPARE(result.output, QByteArray("The service could not be executed."));
        QCOMPARE(result.exitCode, ExitFailed);
        QVERIFY(log().isEmpty());
    }

    void controlSocketIsPrivate()
    {
        QVERIFY(startService());
        struct stat info = {};
        QCOMPARE(::stat(runtimeDir().toLocal8Bit().constData(), &info), 0);
        // Other users may enter the folder, since the status socket in it is for them too; what
        // keeps them from the command socket is that socket's own mode, 0600.
        QCOMPARE(info.st_mode & 0777, 0755u);
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(::stat(socketPath().toLocal8Bit().constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat(statusSocketPath().toLocal8Bit().constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, 0666u);

        // The modes have been checked by now; what remains needs a process under a second user id.
        if (::geteuid() != 0)
            QSKIP("the peer check needs a second user; run as root to test it");
        // With the folder and socket opened up, another user reaches the socket, and the
        // service's own check has to refuse it.
        QVERIFY(::chmod(dir_->path().toLocal8Bit().constData(), 0755) == 0);
        QVERIFY(::chmod(runtimeDir().toLocal8Bit().constData(), 0755) == 0);
        QVERIFY(::chmod(socketPath().toLocal8Bit().constData(), 0666) == 0);

        // The address is completed before the fork, so the child needs nothing but plain system
        // calls.
        const QByteArray path = socketPath().toLocal8Bit();
        sockaddr_un address{};
        // The structure was zeroed, which also ends the path. The path has to fit into sun_path,
        // 108 bytes on Linux.
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        // The child leaves with _exit, which skips the cleanup of objects and exit handlers that
        // belong to the parent.
        const pid_t child = ::fork();
        // The group is changed first, because after setuid the process no longer has the right to
        // do so.
        if (child == 0) {
            // Exit status: 0 = the service answered, 1 = refused or closed, 2 = no contact.
            if (::setgid(NobodyUid) != 0 || ::setuid(NobodyUid) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                ::_exit(2);
            const char request[] = "command 9\n";
            // The service may have closed the connection already.
            if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1)
                ::_exit(1);
            pollfd p{fd, POLLIN, 0};
            char reply[16];
            // A reply of any kind counts as an answer; a closed connection or two seconds of
            // silence count as a refusal.
            if (::poll(&p, 1, PeerReplyTimeoutMs) == 1 && ::read(fd, reply, sizeof reply) > 0)
                ::_exit(0);
            ::_exit(1);
        }
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // Exactly 1: a 2 would mean that the child never got to the service, which would prove
        // nothing about the check.
        QCOMPARE(WEXITSTATUS(status), 1);

        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("10")}).exitCode, 0);
        // The owner's command 10 was handled, and the other user's command 9 left no trace.
        QCOMPARE(events(), (QByteArrayList{"start", "begin 10", "end 10"}));
    }

    void runtimeFolderThatIsNotTheServicesIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("direct");
        // Six kinds of folder, each met by the launcher and by the service itself, make twelve
        // rows.
        for (const char *kind : {"writable-by-others", "sticky-world-writable", "another-owner",
                                 "symlink", "file", "missing-parent"}) {
            QTest::newRow(QByteArray(kind).append("-start").constData())
                << QString::fromLatin1(kind) << false;
            // Started as the service directly, as systemd would.
            QTest::newRow(QByteArray(kind).append("-direct").constData())
                << QString::fromLatin1(kind) << true;
        }
    }

    void runtimeFolderThatIsNotTheServicesIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(bool, direct);
        // The place the cases below prepare. runtime is what the program is told to use; the two
        // differ in the last case alone.
        const QByteArray path = runtimeDir().toLocal8Bit();
        QString runtime = runtimeDir();
        if (kind == QLatin1String("writable-by-others")) {
            // mkdir's mode is reduced by the umask, so chmod sets the wanted one afterwards.
            QVERIFY(::mkdir(path, 0755) == 0 && ::chmod(path, 0777) == 0);
        } else if (kind == QLatin1String("sticky-world-writable")) {
            // The sticky bit protects the entries of others, as in /tmp, but that is not enough
            // for the service here.
            QVERIFY(::mkdir(path, 0755) == 0 && ::chmod(path, 01777) == 0);
        } else if (kind == QLatin1String("another-owner")) {
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder to another user");
            QVERIFY(::mkdir(path, 0755) == 0 && ::chown(path, NobodyUid, NogroupGid) == 0);
        } else if (kind == QLatin1String("symlink")) {
            // The link leads to a folder that would be fine by itself, so it is the link that gets
            // refused.
            const QByteArray target = dir_->filePath(QStringLiteral("target")).toLocal8Bit();
            QVERIFY(::mkdir(target, 0755) == 0 && ::symlink(target, path) == 0);
        } else if (kind == QLatin1String("file")) {
            QFile file(runtimeDir());
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            // The service makes its runtime folder but not the folder above it.
            runtime = dir_->filePath(QStringLiteral("missing/run"));
        }
        struct stat before = {};
        // lstat looks at the link itself; stat would describe its target, and a replaced link
        // could go unnoticed.
        const bool existed = ::lstat(path, &before) == 0;

        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("ORLEM_SERVICE_RUNTIME_DIR"), runtime);
        // Installing does not need the runtime folder, so it succeeds in each of the cases.
        QVERIFY(run({QStringLiteral("-i")}, env).exitCode == 0);
        Result result;
        if (direct) {
            // Takes the launcher's place: the program becomes the service at once and reports its
            // own exit code, 255, instead of the launcher's 252.
            env.insert(QStringLiteral("ORLEM_SERVICE_RUN_AS"), QStringLiteral("QtServiceTest"));
            result = run({}, env);
            QCOMPARE(result.exitCode, ExitFailed);
            QCOMPARE(result.output, QByteArray());
        } else {
            result = run({}, env);
            QCOMPARE(result.output, QByteArray("The service QtServiceTest could not start\n"));
            QCOMPARE(result.exitCode, ExitCouldNotStart);
        }
        // The reason has to reach the caller in both ways of starting, so what the service reports
        // also comes out through the launcher.
        QVERIFY2(result.errors.contains("The runtime folder " + runtime.toLocal8Bit() +
                                        " cannot be used: "),
                 result.errors.constData());
        QVERIFY(log().isEmpty());
        // Never changed.
        struct stat after = {};
        // A missing folder has to stay missing as well, so existence is compared before the
        // details.
        QCOMPARE(::lstat(path, &after) == 0, existed);
        if (existed) {
            QCOMPARE(after.st_mode, before.st_mode);
            QCOMPARE(after.st_uid, before.st_uid);
        }
    }

    void startReportsServiceThatEndsAtOnce()
    {
        QVERIFY(run({QStringLiteral("-i")}).exitCode == 0);
        QProcessEnvironment env = environment();
        // The service ends before it can take controls; the launcher has to notice that instead of
        // reporting success or waiting on.
        env.insert(QStringLiteral("QTSERVICE_TEST_NO_APP"), QStringLiteral("1"));
        const Result result = run({}, env);
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not start\n"));
        QCOMPARE(result.exitCode, ExitCouldNotStart);
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
    }

    void installRefusesUnknownAccount()
    {
        // The password may be left out; the unknown name alone makes the install fail, and no unit
        // is written.
        const Result result = run({QStringLiteral("-i"), QStringLiteral("no_such_account_x")});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not be installed\n"));
        QCOMPARE(result.exitCode, ExitFailed);
        QVERIFY(result.errors.contains("The account no_such_account_x does not exist"));
        QVERIFY(!QFile::exists(unitPath()));
    }

    void installRefusesAccountThatCannotRunProgram_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode");
        // "<folder>" stands for the folder's full path.
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder-closed-to-others")
            << QStringLiteral("closed") << 0700 << 0755
            << QStringLiteral("may not enter the folder <folder>");
        // With 0744 others may read the file but not run it; the folder is open, so the file is
        // the only obstacle.
        QTest::newRow("file-not-executable-by-others")
            << QStringLiteral("open") << 0755 << 0744 << QStringLiteral("may not execute the file");
    }

    void installRefusesAccountThatCannotRunProgram()
    {
        QFETCH(QString, folder);
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        QFETCH(QString, reason);
        if (::geteuid() == NobodyUid)
            QSKIP("runs as nobody, the account that the install is refused for");
        // Opens the way down to the folder under test, so that the refusal names that folder or
        // file and not the temporary folder above it.
        openUpForOtherUsers();
        const QString path = dir_->filePath(folder);
        const QString copy = path + QStringLiteral("/svc");
        QVERIFY(QDir().mkpath(path));
        QVERIFY(QFile::copy(program(), copy));
        // The modes are set after the copy, which would otherwise bring along the rights of the
        // original file.
        QVERIFY(::chmod(copy.toLocal8Bit().constData(), static_cast<mode_t>(fileMode)) == 0);
        QVERIFY(::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(folderMode)) == 0);
        program_ = copy;

        const Result result = run({QStringLiteral("-i"), QStringLiteral("nobody")});
        QCOMPARE(result.output, QByteArray("The service QtServiceTest could not be installed\n"));
        QCOMPARE(result.exitCode, ExitFailed);
        // For the first row this reads "The account nobody cannot run <dir>/closed/svc: it may not
        // enter the folder <dir>/closed".
        const QByteArray expected = "The account nobody cannot run " + copy.toLocal8Bit() +
                                    ": it " +
                                    reason.replace(QStringLiteral("<folder>"), path).toLocal8Bit();
        QVERIFY2(result.errors.contains(expected), result.errors.constData());
        QVERIFY(!QFile::exists(unitPath()));
    }

    void installRefusesPathThatIsNotUtf8()
    {
        // Made and run by the shell: the path's bytes never pass through a QString.
        QProcess shell;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("SOURCE"), program());
        env.insert(QStringLiteral("BASE"), dir_->path());
        shell.setProcessEnvironment(env);
        // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The exit status is saved before
        // rm, whose own would otherwise replace it, and the shell deletes the folder itself
        // because its name cannot be written as a QString.
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("d=\"$BASE/$(printf 'bad\\377name')\" && mkdir \"$d\" && "
                                    "cp \"$SOURCE\" \"$d/svc\" && { \"$d/svc\" -i; "
                                    "status=$?; rm -rf \"$d\"; exit $status; }")});
        QVERIFY(shell.waitForFinished(ProcessTimeoutMs));
        QCOMPARE(shell.readAllStandardOutput(),
                 QByteArray("The service QtServiceTest could not be installed\n"));
        QCOMPARE(shell.exitCode(), ExitFailed);
        QVERIFY(shell.readAllStandardError().contains("is not valid UTF-8"));
        QVERIFY(!QFile::exists(unitPath()));
    }

    void startRunsServiceAsUnitUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to start the service as another user");
        if (!useCopyForOtherUsers())
            QSKIP("the temporary folder is out of reach for nobody");
        // No password is given: root needs none to start a service under another account.
        Result result = run({QStringLiteral("-i"), QStringLiteral("nobody")});
        QCOMPARE(result.exitCode, 0);
        result = run({});
        QCOMPARE(result.output, QByteArray());
        QCOMPARE(result.exitCode, 0);
        const pid_t pid = servicePid();
        QVERIFY(pid > 0);
        // The four values are the real, effective, saved and file system ids. If one of them were
        // still 0, the service could get root's rights back.
        QCOMPARE(statusLine(pid, "Uid"), QByteArray("65534 65534 65534 65534"));
        QCOMPARE(statusLine(pid, "Gid"), QByteArray("65534 65534 65534 65534"));
        // Root's supplementary groups are gone, and the account's own group is the one left.
        QCOMPARE(statusLine(pid, "Groups"), QByteArray("65534"));
        // The runtime folder was made for it.
        struct stat info = {};
        QCOMPARE(::stat(runtimeDir().toLocal8Bit().constData(), &info), 0);
        // The folder belongs to the account the service runs under, not to root, who ran the
        // launcher.
        QCOMPARE(info.st_uid, NobodyUid);
        QCOMPARE(info.st_mode & 0777, 0755u);

        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("12")}).exitCode, 0);
        QCOMPARE(events(), (QByteArrayList{"start", "begin 12", "end 12"}));
    }

    void statusForAnyUserCommandsForOwnerOnly()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to ask as another user");
        if (!useCopyForOtherUsers())
            QSKIP("the temporary folder is out of reach for nobody");
        QVERIFY(startService());
        QCOMPARE(runAsNobody({QStringLiteral("-v")}).output, status(true, true));
        // The stop ignores the number behind it. Both exit with 0 although nothing is done, so the
        // log is what shows the refusal.
        for (const QString &option : {QStringLiteral("-c"), QStringLiteral("-t")})
            QCOMPARE(runAsNobody({option, QStringLiteral("13")}).exitCode, 0);
        QCOMPARE(events(), QByteArrayList{"start"});
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
    }

    void silentControlPeerIsDropped_data()
    {
        QTest::addColumn<bool>("statusSocket");
        QTest::addColumn<int>("testTimeoutMs"); // 0: none
        QTest::addColumn<int>("timeoutMs");
        // Leaves the test setting out and so takes the full production time; the second row covers
        // the other socket with the shorter bound.
        QTest::newRow("command-socket-production") << false << 0 << PeerRequestTimeoutMs;
        QTest::newRow("status-socket-shortened")
            << true << ShortPeerTimeoutMs << ShortPeerTimeoutMs;
    }

    void silentControlPeerIsDropped()
    {
        QFETCH(bool, statusSocket);
        QFETCH(int, testTimeoutMs);
        QFETCH(int, timeoutMs);
        // The service gets the setting through its environment, so it has to be in place before
        // the start.
        testTimeoutMs_ = testTimeoutMs;
        QVERIFY(startService());
        QElapsedTimer sinceConnect;
        sinceConnect.start();
        const int fd = SocketFlood::connectLocal(statusSocket ? statusSocketPath() : socketPath());
        QVERIFY(fd >= 0);
        pollfd p{fd, POLLIN, 0};
        // Nothing is sent on this connection, so what wakes poll is the service closing it.
        QCOMPARE(::poll(&p, 1, SilentPeerWaitMs), 1);
        // Not before its time: the clock started before the connection did.
        const qint64 droppedAfterMs = sinceConnect.elapsed();
        // 5 % less than the nominal time is allowed: 4750 ms for 5000, 950 ms for 1000.
        QVERIFY2(droppedAfterMs >= timeoutMs * (100 - CoarseTimerEarlyPercent) / 100,
                 qPrintable(QString::number(droppedAfterMs)));
        char byte;
        QVERIFY(::read(fd, &byte, 1) <= 0); // closed, nothing written
        ::close(fd);
        // Others are served meanwhile and afterwards.
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("14")}).exitCode, 0);
        QCOMPARE(events(), (QByteArrayList{"start", "begin 14", "end 14"}));
    }

    void controlSocketsOutliveDescriptorExhaustion()
    {
        QVERIFY(startService());
        const pid_t pid = servicePid();
        // The returned limit is the number of open descriptors at which the service's table is
        // full.
        const int limit = SocketFlood::leaveHeadroom(pid, DescriptorHeadroom);
        QVERIFY(limit > 0);

        std::vector<int> flood;
        // Closes the connections on an early return as well, when a check below fails.
        const auto closeFlood = qScopeGuard([&flood] {
            for (const int fd : flood)
                ::close(fd);
        });
        for (int i = 0; i < DescriptorHeadroom; ++i) {
            flood.push_back(SocketFlood::connectLocal(statusSocketPath()));
            // A connect succeeds as soon as the system has queued it, before the service accepts
            // it.
            QVERIFY(flood.back() >= 0);
        }
        // Each accepted connection costs the service one descriptor. The knocks have to wait until
        // the last free one is taken, or they would be accepted like the others.
        QTRY_COMPARE_WITH_TIMEOUT(SocketFlood::openDescriptors(pid), limit, SilentPeerWaitMs);
        // Knocks on a full table: accept fails for want of a descriptor.
        for (int i = 0; i < KnockConnections; ++i) {
            flood.push_back(SocketFlood::connectLocal(statusSocketPath()));
            QVERIFY(flood.back() >= 0);
        }
        // With its table full the service may be unable to take this request; it must still be
        // shown as running, with no remark about hanging.
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        // Every one of them is ended by the service, one way or another.
        for (const int fd : flood)
            QVERIFY(closedByPeer(fd, SilentPeerWaitMs));

        // Both sockets still exist, and a new status request gets its answer: the service went on
        // listening after the failed accepts.
        QVERIFY(QFileInfo(socketPath()).exists());
        QVERIFY(QFileInfo(statusSocketPath()).exists());
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        QCOMPARE(pingStatusSocket(), QByteArray("ok\n"));
        QCOMPARE(run({QStringLiteral("-c"), StopCode}).exitCode, 0);
        QTRY_VERIFY(processGone(pid));
        // The service stops in the ordinary way afterwards, with each step in the log.
        QCOMPARE(events(), (QByteArrayList{"start", "begin 127", "end 127", "stop", "exit 0"}));
    }

    void ownerIsNotJammedByStatusFlood()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to flood the status socket as another user");
        openUpForOtherUsers();
        QVERIFY(startService());
        // The connections come from another user id, so the service can tell them from the
        // owner's.
        const SocketFlood::OtherUserConnections crowd(NobodyUid, NogroupGid, statusSocketPath(),
                                                      HeldStatusConnections);
        // Without a single connection held, the checks below would pass and show nothing.
        QVERIFY2(crowd.held() > 0, "nobody could not reach the status socket");

        // Asked repeatedly, so that one lucky answer does not pass for service under load.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("15")}).exitCode, 0);
        QCOMPARE(run({QStringLiteral("-c"), StopCode}).exitCode, 0);
        QTRY_VERIFY(processGone(servicePid()));
        QCOMPARE(events(), (QByteArrayList{"start", "begin 15", "end 15", "begin 127", "end 127",
                                           "stop", "exit 0"}));
    }

    // A stopped (or hung) process still holds its sockets: the status says it runs but does not
    // answer, never that it does not run; the detail line is shown only while it answers.
    void statusTellsHungServiceFromStoppedOne()
    {
        // Given to the run that starts the service but not to the -v runs, so the detail line can
        // come only from the service's answer.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("QTSERVICE_TEST_DETAIL"),
                   QStringLiteral("listening on 127.0.0.1:1"));
        QCOMPARE(run({QStringLiteral("-i")}).exitCode, 0);
        QCOMPARE(run({}, env).exitCode, 0);
        const pid_t pid = servicePid();
        QVERIFY(pid > 0);
        QCOMPARE(run({QStringLiteral("-v")}).output,
                 status(true, true) + "listening on 127.0.0.1:1\n");

        // A stopped process runs no code, yet its sockets stay open and connections to them still
        // succeed. That is how a hung service looks from outside.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        const QByteArray hung =
            status(true, true) + "The service QtServiceTest does not answer: it may be hung.\n";
        QCOMPARE(run({QStringLiteral("-v")}).output, hung);
        // A command finds nobody to handle it and is not queued for later.
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("7")}).exitCode, 0);
        QCOMPARE(::kill(pid, SIGCONT), 0);
        // Asked before the log is compared: by the time this is answered, the service has had its
        // turn to handle a command left waiting.
        QCOMPARE(run({QStringLiteral("-v")}).output,
                 status(true, true) + "listening on 127.0.0.1:1\n");
        // Command 7 was given up when nobody answered, so it does not run after the process
        // continues.
        QCOMPARE(events(), QByteArrayList{"start"});

        ::kill(pid, SIGKILL);
        QTRY_VERIFY(processGone(pid));
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
    }

    void socketOfKilledServiceIsReplaced()
    {
        QVERIFY(startService());
        const pid_t first = servicePid();
        ::kill(first, SIGKILL);
        QTRY_VERIFY(processGone(first));
        // A killed process cannot clean up, so its socket file stays behind. The status must not
        // take the file for a running service.
        QVERIFY(QFile::exists(socketPath()));
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, false));
        // servicePid() reads the first start line, which would still be the killed service's.
        QFile::remove(dir_->filePath(QStringLiteral("log")));

        QCOMPARE(run({}).exitCode, 0);
        QCOMPARE(run({QStringLiteral("-v")}).output, status(true, true));
        QVERIFY(servicePid() != first);
        QCOMPARE(run({QStringLiteral("-c"), QStringLiteral("11")}).exitCode, 0);
        // The new service replaced the old socket file, since the command reached it.
        QCOMPARE(events(), (QByteArrayList{"start", "begin 11", "end 11"}));
    }
};

// QProcess needs an application object, though no display.
QTEST_GUILESS_MAIN(tst_ServiceHost)
#include "tst_servicehost.moc"
