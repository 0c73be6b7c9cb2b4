#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// The real OrlemCoreService program for a test: a console run ("-e", optionally under a low
// descriptor limit) or the installed service, with its unit, runtime, console and XDG files in a
// temporary folder of its own. It listens on a free port that the system picks (port() once it
// answers) unless setPortList() says otherwise. A console run ends with the test process, should
// that die.
class BridgeProcess
{
public:
    // The bridge's own list, for tests in a network namespace of their own (OwnNetwork).
    static constexpr quint16 FixedPorts[] = {27352, 9707, 12531};
    // The console session key the bridge sees ("tty4" in its console file).
    static constexpr int ConsoleSession = 4;
    static constexpr int DefaultTimeoutMs = 15000;

    // The program's path as built.
    static QString binaryPath();

    BridgeProcess();
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess &) = delete;
    BridgeProcess &operator=(const BridgeProcess &) = delete;

    bool isValid() const { return dir_.isValid(); }
    QProcessEnvironment environment() const;
    // A path inside the temporary folder. The unit goes to "units", the XDG folders are
    // "xdg/config", "xdg/etc", "xdg/data" and "xdg/share".
    QString filePath(const QString &name) const { return dir_.filePath(name); }

    // The bridge's port setting for later starts ("0" by default: any free port); an empty one
    // leaves it unset, so the bridge tries its own list.
    void setPortList(const QByteArray &ports) { portList_ = ports; }
    // The bound on the bridge's production waits for later starts (ORLEM_TEST_TIMEOUT_MS); 0, the
    // default, keeps the production values.
    void setTestTimeoutMs(int timeoutMs) { testTimeoutMs_ = timeoutMs; }

    // "-e" in the console; with fileLimit > 0 under `ulimit -n fileLimit`. Returns once the
    // bridge answers "test" on the port it names (false if it never does or ends first).
    bool startConsole(int fileLimit = 0);
    // "-i", then a start by hand, which launches the service detached. Returns once it answers.
    // The service process becomes this process's child (we are its subreaper).
    bool installAndStart();
    // The port the bridge announced at its last start; 0 before.
    quint16 port() const { return port_; }
    // The file where the bridge writes its port.
    QString portFilePath() const;

    // The process serving the bridge: the console run or the detached service; -1 if none.
    pid_t pid() const { return pid_; }

    // Waits until the process has ended and gives how: true when it exited normally with code 0.
    // The exit description goes to `how` for failure messages.
    bool waitForCleanExit(int timeoutMs, QString *how);
    // SIGTERM, then waitForCleanExit within StopTimeoutMs.
    static constexpr int StopTimeoutMs = 30000;
    bool terminate(QString *how);
    bool hasExited();

    // A management command ("-c", "-u", ...): its exit code, or -1000 when it hung or crashed.
    // Its standard output and error, merged, go to `output` when given.
    int run(const QStringList &arguments, QString *output = nullptr,
            int timeoutMs = DefaultTimeoutMs);

    // User plus system CPU time that the serving process has used, in milliseconds.
    qint64 cpuTimeMs() const;

    // Whether anything listens on one of FixedPorts.
    static bool anyFixedPortListening();

private:
    bool waitUntilAnswering();
    pid_t findServiceChild() const;

    QTemporaryDir dir_;
    QProcess console_;
    QByteArray portList_ = "0";
    quint16 port_ = 0;
    int testTimeoutMs_ = 0;
    pid_t pid_ = -1;
    bool consoleRun_ = false;
    bool reaped_ = false;
    bool installed_ = false;
    int exitStatus_ = 0;
};
