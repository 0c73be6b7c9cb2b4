// Linux side of the service host.
//
// Installed means registered with systemd: a unit <name>.service in $ORLEM_SERVICE_UNIT_DIR
// (default /etc/systemd/system) whose ExecStart is the program and which sets
// ORLEM_SERVICE_RUN_AS=<name>; that variable is how the program knows it runs as the service.
// systemctl (daemon-reload, enable, disable, start) is used only when systemd runs and the unit
// folder is not overridden. Otherwise a start by hand launches the installed program itself as a
// detached process with the same variable.
//
// Controls travel over a local socket, $ORLEM_SERVICE_RUNTIME_DIR/<name>.sock (default
// /run/<name>/), which only the process running as the service opens: the folder is the
// service user's alone (0700), the socket 0600, and both ends check the other's user id
// (SO_PEERCRED): the service's user and root only. The sender waits for the reply that the
// service writes after handling the request on its main thread. SIGTERM and SIGINT stop the
// service through stop(), like a completed stop request.

#include "serviceplatform.h"
#include "servicecodes.h"

#include "controlclient.h"
#include "controlserver.h"
#include "detachedlauncher.h"
#include "servicedriver.h"
#include "systemdunit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ServicePlatform {

namespace {

// How long a start by hand waits for the launched service to answer on its socket.
constexpr int LaunchReadyTimeoutMs = 5000;
constexpr int LaunchPollIntervalMs = 20;
constexpr QFileDevice::Permissions UnitFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
    QFileDevice::ReadOther;

// Runs systemctl with these arguments; its output other than errors is not the host's to print.
bool systemctl(const QStringList &arguments)
{
    QList<QByteArray> storage{QByteArrayLiteral("systemctl")};
    for (const QString &argument : arguments)
        storage.append(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &entry : storage)
        argv.push_back(entry.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ControlClient::Result send(const QString &name, const ControlProtocol::Request &request)
{
    return ControlClient::send(ControlProtocol::socketPath(name), request);
}

QByteArray readUnit(const QString &name)
{
    QFile file(SystemdUnit::unitFilePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool launchDetached(const QString &name)
{
    const QString program = SystemdUnit::program(readUnit(name));
    if (program.isEmpty())
        return false;
    const pid_t pid =
        DetachedLauncher::launch(program, SystemdUnit::RunAsServiceVariable, name.toLocal8Bit());
    if (pid < 0)
        return false;
    // Back to the caller once the service takes controls (or has already ended on its own).
    QDeadlineTimer deadline(LaunchReadyTimeoutMs);
    while (!deadline.hasExpired() && DetachedLauncher::isAlive(pid) && !isRunning(name))
        QThread::msleep(LaunchPollIntervalMs);
    return true;
}

} // namespace

QString programPath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

bool install(const Identity &identity, const QString &program, const QString &account,
             const QString & /*password: systemd runs a unit as User= without one*/)
{
    SystemdUnit::Settings settings;
    settings.serviceName = identity.name;
    settings.description = identity.description;
    settings.program = program;
    settings.user = account;
    settings.refuseManualStop = identity.flags.testFlag(QtServiceBase::CannotBeStopped);
    const QByteArray text = SystemdUnit::text(settings);
    if (text.isEmpty())
        return false;

    const QString path = SystemdUnit::unitFilePath(identity.name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() ||
        !file.setPermissions(UnitFilePermissions) || !file.commit())
        return false;

    if (!SystemdUnit::systemdManagesUnits())
        return true;
    const QString unit = SystemdUnit::unitName(identity.name);
    if (systemctl({QStringLiteral("daemon-reload")}) &&
        (identity.startupType != QtServiceBase::AutoStartup ||
         systemctl({QStringLiteral("enable"), unit})))
        return true;
    QFile::remove(path);
    systemctl({QStringLiteral("daemon-reload")});
    return false;
}

bool uninstall(const QString &name)
{
    const bool managed = SystemdUnit::systemdManagesUnits();
    if (managed)
        systemctl({QStringLiteral("disable"), SystemdUnit::unitName(name)});
    if (!QFile::remove(SystemdUnit::unitFilePath(name)))
        return false;
    if (managed)
        systemctl({QStringLiteral("daemon-reload")});
    return true;
}

bool isInstalled(const QString &name)
{
    return SystemdUnit::isValidServiceName(name) &&
           QFileInfo::exists(SystemdUnit::unitFilePath(name));
}

bool isRunning(const QString &name)
{
    return send(name, {ControlProtocol::Verb::Ping, 0}) == ControlClient::Result::Handled;
}

QString installedDescription(const QString &name)
{
    return SystemdUnit::description(readUnit(name));
}

bool start(const QString &name)
{
    if (!isInstalled(name) || isRunning(name))
        return false;
    if (SystemdUnit::systemdManagesUnits())
        return systemctl({QStringLiteral("start"), SystemdUnit::unitName(name)});
    return launchDetached(name);
}

bool sendControl(const QString &name, Control control, int code)
{
    ControlProtocol::Request request;
    switch (control) {
    case Control::Stop:
        request.verb = ControlProtocol::Verb::Stop;
        break;
    case Control::Pause:
        request.verb = ControlProtocol::Verb::Pause;
        break;
    case Control::Resume:
        request.verb = ControlProtocol::Verb::Resume;
        break;
    case Control::Command:
        request.verb = ControlProtocol::Verb::Command;
        request.code = code;
        break;
    }
    return send(name, request) == ControlClient::Result::Handled;
}

bool runAsService(ServiceDriver &driver, int *exitCode)
{
    const QString name = driver.service().serviceName();
    const QByteArray marker = qgetenv(SystemdUnit::RunAsServiceVariable);
    // Programs that the service starts are not the service.
    qunsetenv(SystemdUnit::RunAsServiceVariable);
    if (marker.isEmpty() || marker != name.toLocal8Bit())
        return false;

    if (!driver.createApplication()) {
        *exitCode = ServiceCodes::ExitFailed;
        return true;
    }
    const auto handler = [&driver](const ControlProtocol::Request &request,
                                   std::function<void(bool)> reply) {
        ServiceDriver::Request kind = ServiceDriver::Request::Command;
        switch (request.verb) {
        case ControlProtocol::Verb::Stop:
            kind = ServiceDriver::Request::Stop;
            break;
        case ControlProtocol::Verb::Pause:
            kind = ServiceDriver::Request::Pause;
            break;
        case ControlProtocol::Verb::Resume:
            kind = ServiceDriver::Request::Resume;
            break;
        case ControlProtocol::Verb::Command:
            break;
        case ControlProtocol::Verb::Ping:
            // The control server answers a ping itself; it never reaches the service.
            Q_UNREACHABLE();
            return;
        }
        driver.submit(kind, request.code, std::move(reply));
    };
    ControlServer server(ControlProtocol::runtimeDirectory(name), ControlProtocol::socketPath(name),
                         handler);
    if (!server.listen()) {
        *exitCode = ServiceCodes::ExitFailed;
        return true;
    }
    *exitCode = driver.run();
    return true;
}

} // namespace ServicePlatform
