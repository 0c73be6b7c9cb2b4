/*
 * Runs the real service binary for a test, either as a console child held in a QProcess or as an
 * installed service that detaches and is adopted by this process. Both start paths set pid_ and
 * end in waitUntilAnswering(), which learns the port from a file in the temporary folder and then
 * tries requests on it. consoleRun_ selects how the process's end is noticed: QProcess reaps the
 * console run, while hasExited() reaps the detached service and stores its status. The port list
 * and test timeout reach the program through environment(), so they must be set before a start.
 */
#include "bridgeprocess.h"

#include "rawhttp.h"
#include "scopedfd.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString ServiceBinary = QStringLiteral(ORLEM_SERVICE_BINARY);
constexpr int StartTimeoutMs = BridgeProcess::DefaultTimeoutMs;
constexpr int PollIntervalMs = 20;
const char ServiceProcessName[] = "OrlemCoreServic"; // the kernel keeps 15 characters

// An unreadable file and an empty one look the same to the callers: waitUntilAnswering() reads
// both as port 0, and cpuTimeMs() turns both into -1.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QString BridgeProcess::binaryPath()
{
    return ServiceBinary;
}

BridgeProcess::BridgeProcess()
{
    QDir().mkpath(dir_.filePath(QStringLiteral("units")));
    // The file is closed, and so flushed, at the end of the constructor, before a program can be
    // started that reads it.
    QFile tty(dir_.filePath(QStringLiteral("tty-active")));
    if (tty.open(QIODevice::WriteOnly))
        tty.write("tty" + QByteArray::number(ConsoleSession) + '\n');
    // The detached service is reparented to us, so its exit status stays observable.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

BridgeProcess::~BridgeProcess()
{
    if (installed_)
        run({QStringLiteral("-u")});
    // A service started by hand ("-i", then no option) is still ours to end.
    if (pid_ <= 0)
        pid_ = findServiceChild();
    // hasExited() also reaps, so a service that has already ended gets no signal; its pid could by
    // then belong to another process.
    if (pid_ > 0 && !hasExited()) {
        ::kill(pid_, SIGKILL);
        waitForCleanExit(StartTimeoutMs, nullptr);
    }
}

QProcessEnvironment BridgeProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORLEM_SERVICE_UNIT_DIR"), dir_.filePath(QStringLiteral("units")));
    env.insert(QStringLiteral("ORLEM_SERVICE_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("ORLEM_CONSOLE_TTY_FILE"),
               dir_.filePath(QStringLiteral("tty-active")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("xdg/config")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), dir_.filePath(QStringLiteral("xdg/etc")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("xdg/data")));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dir_.filePath(QStringLiteral("xdg/share")));
    // The bridge's settings file ("config/OrlemCoreService.ini"), never the machine's own.
    env.insert(QStringLiteral("ORLEM_CONFIG_DIR"), dir_.filePath(QStringLiteral("config")));
    // The environment starts as a copy of the test's own, so an unset option has to be removed: a
    // value inherited from the shell would otherwise reach the bridge.
    if (portList_.isEmpty())
        env.remove(QStringLiteral("ORLEM_BRIDGE_PORTS"));
    else
        env.insert(QStringLiteral("ORLEM_BRIDGE_PORTS"), QString::fromLatin1(portList_));
    if (testTimeoutMs_ > 0)
        env.insert(QStringLiteral("ORLEM_TEST_TIMEOUT_MS"), QString::number(testTimeoutMs_));
    else
        env.remove(QStringLiteral("ORLEM_TEST_TIMEOUT_MS"));
    return env;
}

QString BridgeProcess::portFilePath() const
{
    return dir_.filePath(QStringLiteral("run/OrlemCoreService.port"));
}

bool BridgeProcess::startConsole(int fileLimit)
{
    // A console run writes its port only into a runtime folder that is already there, as the
    // service would make it.
    const QString runtime = dir_.filePath(QStringLiteral("run"));
    QDir().mkpath(runtime);
    // This is mode 0755, set explicitly because the mode that mkpath() gives depends on the umask.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther);
    // A port file left by an earlier run would send waitUntilAnswering() to a port that the new
    // process does not use.
    QFile::remove(portFilePath());
    console_.setProcessEnvironment(environment());
    console_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A pipe would fill up if this process did not read it, and the bridge would then block on a
    // write.
    console_.setStandardOutputFile(QProcess::nullDevice());
    // setpriv ends the bridge with us, should this test die: no bridge is left behind. Each exec
    // keeps the pid.
    QStringList arguments{QStringLiteral("--pdeathsig"), QStringLiteral("KILL"),
                          QStringLiteral("--")};
    if (fileLimit > 0) {
        // The shell takes the argument after the command string as "$0", so the program's path
        // needs no quoting inside the script. With fileLimit 64 it runs `ulimit -n 64 && exec "$0"
        // -e`; the limit survives the exec, and the && keeps the bridge from starting without it.
        arguments << QStringLiteral("/bin/sh") << QStringLiteral("-c")
                  << QStringLiteral("ulimit -n %1 && exec \"$0\" -e").arg(fileLimit)
                  << ServiceBinary;
    } else {
        arguments << ServiceBinary << QStringLiteral("-e");
    }
    console_.start(QStringLiteral("setpriv"), arguments);
    if (!console_.waitForStarted(StartTimeoutMs))
        return false;
    // Both members must be set before the wait: hasExited() takes a pid_ of 0 or less for an ended
    // process, and without consoleRun_ it would call waitpid() on a child that QProcess has to
    // reap.
    consoleRun_ = true;
    pid_ = static_cast<pid_t>(console_.processId());
    return waitUntilAnswering();
}

bool BridgeProcess::installAndStart()
{
    QString output;
    // A successful "-i" sets installed_ inside run(), so the destructor uninstalls the unit even
    // if a later step here fails.
    if (const int code = run({QStringLiteral("-i")}, &output); code != 0) {
        qWarning().noquote() << "BridgeProcess: -i ended with" << code << output;
        return false;
    }
    QFile::remove(portFilePath());
    if (const int code = run({}, &output); code != 0) {
        qWarning().noquote() << "BridgeProcess: the start ended with" << code << output;
        return false;
    }
    // The launcher has ended by now and its orphan has passed to this process, which is what lets
    // a search by parent pid find it.
    pid_ = findServiceChild();
    if (pid_ <= 0) {
        qWarning() << "BridgeProcess: no service process found";
        return false;
    }
    if (!waitUntilAnswering()) {
        qWarning() << "BridgeProcess: the service" << pid_
                   << (hasExited() ? "ended" : "did not answer");
        return false;
    }
    return true;
}

bool BridgeProcess::waitUntilAnswering()
{
    const QDeadlineTimer deadline(StartTimeoutMs);
    port_ = 0;
    while (!deadline.hasExpired() && !hasExited()) {
        // The bridge writes its port file once it listens, and removes it when it stops.
        const quint16 port = quint16(readFile(portFilePath()).trimmed().toUInt());
        // A missing file, an empty one and text that is no number all give 0, and all are simply
        // tried again.
        if (port == 0) {
            QThread::msleep(PollIntervalMs);
            continue;
        }
        port_ = port;
        // Each request may take 20 * 50 = 1000 ms, so a pass that begins just before the deadline
        // can overrun it by about two seconds.
        if (RawHttp::get(port, "/?type=test", PollIntervalMs * 50) == "{\"result\":true}")
            return true;
        // With a list of sites in its settings the bridge refuses that request: also an answer.
        if (RawHttp::exchange(port, "GET / HTTP/1.1\r\n\r\n", PollIntervalMs * 50)
                .startsWith("HTTP/1.1 403 "))
            return true;
        QThread::msleep(PollIntervalMs);
    }
    return false;
}

pid_t BridgeProcess::findServiceChild() const
{
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t candidate = static_cast<pid_t>(entry.toInt(&numeric));
        if (!numeric)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        // pid (comm) state ppid ...
        const int open = stat.indexOf('(');
        const int close = stat.lastIndexOf(')');
        // A process that ended since the listing gives an empty text without parentheses and is
        // skipped. The name may itself contain a parenthesis, hence the search for the last
        // closing one.
        if (open < 0 || close < 0 || stat.mid(open + 1, close - open - 1) != ServiceProcessName)
            continue;
        // A zombie is a launcher's fork that ended and came to us, not the service.
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        // Skipping ") " puts the state first and the parent second: "812 (OrlemCoreServic) S 400
        // ..." gives "S" and "400", a match if this process is 400.
        if (rest.size() > 1 && rest.at(0) != "Z" && rest.at(0) != "X" &&
            rest.at(1).toInt() == ::getpid())
            return candidate;
    }
    return -1;
}

bool BridgeProcess::hasExited()
{
    if (pid_ <= 0 || reaped_)
        return true;
    // state() changes only once QProcess has handled the child's end, and no event loop need be
    // running here, so waitForFinished(0) makes it look.
    if (consoleRun_)
        return console_.state() == QProcess::NotRunning || console_.waitForFinished(0);
    int status = 0;
    // waitpid() hands out the status of an ended child only once, so it is kept in exitStatus_,
    // and reaped_ answers later calls.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exitStatus_ = status;
        return true;
    }
    return false;
}

bool BridgeProcess::terminate(QString *how)
{
    // Unlike in waitForCleanExit(), `how` must not be null here, as it is written without a check.
    if (pid_ <= 0 || ::kill(pid_, SIGTERM) != 0) {
        *how = QStringLiteral("no process to stop");
        return false;
    }
    return waitForCleanExit(StopTimeoutMs, how);
}

bool BridgeProcess::waitForCleanExit(int timeoutMs, QString *how)
{
    if (pid_ <= 0)
        return false;
    if (consoleRun_) {
        // waitForFinished() also returns false for a process that had already ended, so state()
        // decides whether it still runs.
        if (!console_.waitForFinished(timeoutMs) && console_.state() != QProcess::NotRunning) {
            if (how)
                *how = QStringLiteral("still running");
            return false;
        }
        const bool clean =
            console_.exitStatus() == QProcess::NormalExit && console_.exitCode() == 0;
        if (how) {
            *how = console_.exitStatus() == QProcess::NormalExit
                       ? QStringLiteral("exit code %1").arg(console_.exitCode())
                       : QStringLiteral("crashed");
        }
        // From here on hasExited() returns true, which keeps the destructor from signalling this
        // pid.
        reaped_ = true;
        return clean;
    }
    // The detached service is no QProcess: its end is awaited on a process descriptor, or
    // polled for where the kernel gives none.
    const QDeadlineTimer deadline(timeoutMs);
    const ScopedFd exitFd(int(::syscall(SYS_pidfd_open, pid_, 0)));
    // hasExited() does the reaping and stands first, so an end that coincides with the deadline is
    // still seen.
    while (!hasExited() && !deadline.hasExpired()) {
        pollfd exited{exitFd.get(), POLLIN, 0};
        // The descriptor becomes readable when the process ends, so poll() returns at that moment
        // or at the deadline. The sleep keeps the loop from spinning when there is no descriptor
        // or poll() fails.
        if (exitFd.get() < 0 || ::poll(&exited, 1, int(deadline.remainingTime())) < 0)
            QThread::msleep(PollIntervalMs);
    }
    if (!reaped_) {
        if (how)
            *how = QStringLiteral("still running");
        return false;
    }
    // An exit with 3 reads "exit code 3", and death by SIGTERM reads "signal 15". The latter does
    // not count as clean, even after terminate().
    if (how) {
        *how = WIFEXITED(exitStatus_) ? QStringLiteral("exit code %1").arg(WEXITSTATUS(exitStatus_))
                                      : QStringLiteral("signal %1").arg(WTERMSIG(exitStatus_));
    }
    return WIFEXITED(exitStatus_) && WEXITSTATUS(exitStatus_) == 0;
}

int BridgeProcess::run(const QStringList &arguments, QString *output, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ServiceBinary, arguments);
    // This is also false when the program could not be started, which then gives the same text and
    // code as a timeout.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        if (output)
            *output = QStringLiteral("<timed out>");
        return -1000;
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    // A normal exit code lies between 0 and 255, so -1000 cannot be mistaken for one.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1000;
    // Whatever installs the unit here is undone when this object goes.
    const QString option = arguments.value(0);
    // value(0) gives an empty string for the empty list that installAndStart() passes, and neither
    // branch is taken. "-u" clears installed_ whatever its exit code, so the destructor does not
    // repeat it.
    if (option == QLatin1String("-i") && code == 0)
        installed_ = true;
    else if (option == QLatin1String("-u") || option == QLatin1String("-uninstall"))
        installed_ = false;
    return code;
}

qint64 BridgeProcess::cpuTimeMs() const
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid_));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    // After "pid (comm) ": state is field 3, utime field 14 and stime field 15.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // The list begins at field 3, so field n has index n - 3: 14 and 15 become 11 and 12, which
    // takes at least 13 entries.
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    // At 100 ticks a second, 250 ticks give 250 * 1000 / 100 = 2500 ms. Multiplying first keeps
    // the fractions of a second.
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

bool BridgeProcess::anyFixedPortListening()
{
    // The probe is a real connection, so a listener sees it opened and closed without a request.
    for (const quint16 port : FixedPorts) {
        if (RawHttp::listening(port))
            return true;
    }
    return false;
}
