// Linux side of the service host.
//
// Installed means registered with systemd: a unit <name>.service in $ORLEM_SERVICE_UNIT_DIR
// (default /etc/systemd/system) whose ExecStart is the program and which sets
// ORLEM_SERVICE_RUN_AS=<name>; that variable is how the program knows it runs as the service.
// systemctl (daemon-reload, enable, disable, start) is used only when systemd runs and the unit
// folder is not overridden. Otherwise a start by hand launches the installed program itself as a
// detached process with the same variable, as the unit's User= when it names one, and waits
// until it answers or has ended.
//
// Controls travel over local sockets in $ORLEM_SERVICE_RUNTIME_DIR (default /run/<name>/), which
// only the process running as the service opens; the folder belongs to the service's user and
// nobody else may write to it. <name>.sock (0600, peers checked with SO_PEERCRED: the service's
// user and root) takes every request, and everything the owner decides (also whether the service
// runs) goes through it; <name>.status.sock (0666) answers only whether the service runs, to the
// local users who cannot open the other one. The sender waits for the reply that the service writes
// after handling the request on its main thread. SIGTERM and SIGINT stop the service through
// stop(), like a completed stop request. Under systemd the service reports itself ready once
// start() has returned with the service still running, and stopping when its loop has ended.

#include "servicecodes.h"
#include "serviceplatform.h"

#include "controlclient.h"
#include "controlserver.h"
#include "detachedlauncher.h"
#include "processlauncher.h"
#include "servicedriver.h"
#include "systemddaemon.h"
#include "systemdunit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ServicePlatform {

namespace {

// How long a start by hand waits for the launched service to answer on its socket; one that
// has not answered by then is ended and reported as not started.
constexpr int LaunchReadyTimeoutMs = 15000;
constexpr int LaunchPollIntervalMs = 20;
constexpr QFileDevice::Permissions UnitFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
    QFileDevice::ReadOther;

// Runs systemctl with these arguments; its output other than errors is not the host's to print.
bool systemctl(const QStringList &arguments)
{
    ProcessLauncher::Spec spec;
    spec.program = QByteArrayLiteral("systemctl");
    spec.searchPath = true;
    // Quiet: no "Created symlink" lines next to the host's own messages.
    spec.arguments.append(QByteArrayLiteral("--quiet"));
    for (const QString &argument : arguments)
        spec.arguments.append(argument.toLocal8Bit());
    spec.output = ProcessLauncher::Stream::Null;
    const pid_t pid = ProcessLauncher::start(spec);
    return pid > 0 && ProcessLauncher::waitForSuccess(pid);
}

ControlClient::Result send(const QString &name, const ControlProtocol::Request &request)
{
    return ControlClient::send(ControlProtocol::socketPath(name), request);
}

QByteArray readUnit(const QString &name)
{
    const QString path = SystemdUnit::installedUnitPath(name);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void warn(const QString &message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The status detail: one short line beside the control sockets, written by the service.
constexpr int MaxStatusDetailBytes = 256;
// Set while this process runs as the service of that name.
bool publishesStatus = false;
QString publishingName;

QString statusDetailPath(const QString &name)
{
    return ControlProtocol::runtimeDirectory(name) + QLatin1Char('/') + name +
           QLatin1String(".detail");
}

bool writeUnitFile(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    return !text.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(text) == text.size() &&
           file.setPermissions(UnitFilePermissions) && file.commit();
}

bool launchDetached(const QString &name)
{
    const QByteArray unit = readUnit(name);
    const QString program = SystemdUnit::program(unit);
    if (program.isEmpty())
        return false;
    std::optional<DetachedLauncher::Account> account;
    if (const QString user = SystemdUnit::user(unit); !user.isEmpty()) {
        account = DetachedLauncher::lookUpAccount(user);
        if (!account) {
            warn(QStringLiteral("The account %1 does not exist").arg(user));
            return false;
        }
        if (account->uid != ::geteuid() && ::geteuid() != 0) {
            warn(QStringLiteral("Only root can start the service as %1").arg(user));
            return false;
        }
    }

    // One that is there already must be fit for the service's user, and is never changed. The
    // service makes it when missing; for another user it is made here, as a service manager
    // would (that user may not be allowed to make it).
    const QString runtime = ControlProtocol::runtimeDirectory(name);
    const bool otherUser = account && account->uid != ::geteuid();
    QString problem =
        ControlServer::directoryProblem(runtime, account ? account->uid : ::geteuid());
    if (problem.isEmpty() && otherUser)
        problem = ControlServer::createDirectory(runtime, account->uid, account->gid);
    if (!problem.isEmpty()) {
        warn(problem);
        return false;
    }

    const pid_t pid = DetachedLauncher::launch(program, SystemdUnit::RunAsServiceVariable,
                                               name.toLocal8Bit(), account ? &*account : nullptr);
    if (pid < 0)
        return false;
    // Back to the caller once the service takes controls, or once it has ended on its own.
    QDeadlineTimer deadline(LaunchReadyTimeoutMs);
    while (DetachedLauncher::isAlive(pid)) {
        if (isRunning(name))
            return true;
        if (deadline.hasExpired()) {
            ::kill(pid, SIGKILL);
            while (DetachedLauncher::isAlive(pid))
                QThread::msleep(LaunchPollIntervalMs);
            return false;
        }
        QThread::msleep(LaunchPollIntervalMs);
    }
    return false;
}

} // namespace

QString programPath()
{
    // systemd reads units as UTF-8: a path that is not cannot be written into one.
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer)
        return {};
    const QByteArray raw(buffer, static_cast<int>(length));
    const QString path = QString::fromUtf8(raw);
    if (path.toUtf8() != raw) {
        warn(QStringLiteral("The program's path is not valid UTF-8: %1").arg(path));
        return {};
    }
    return path;
}

bool install(const Identity &identity, const QString &program, const QString &account,
             const QString & /*password: systemd runs a unit as User= without one*/)
{
    if (!account.isEmpty()) {
        const std::optional<DetachedLauncher::Account> found =
            DetachedLauncher::lookUpAccount(account);
        if (!found) {
            warn(QStringLiteral("The account %1 does not exist").arg(account));
            return false;
        }
        // Installed, it would only fail to start.
        if (const QString problem = DetachedLauncher::cannotRun(*found, program);
            !problem.isEmpty()) {
            warn(problem);
            return false;
        }
    }
    SystemdUnit::Settings settings;
    settings.serviceName = identity.name;
    settings.description = identity.description;
    settings.program = program;
    settings.user = account;
    settings.refuseManualStop = identity.flags.testFlag(QtServiceBase::CannotBeStopped);
    settings.listenStream = identity.activationSocket;
    settings.watchdogSec = identity.watchdogSec;
    const QByteArray text = SystemdUnit::text(settings);
    if (text.isEmpty())
        return false;
    const bool withSocket = !settings.listenStream.isEmpty();
    const QString path = SystemdUnit::unitFilePath(identity.name);
    const QString socketPath = SystemdUnit::socketUnitFilePath(identity.name);
    if (!writeUnitFile(path, text) ||
        (withSocket && !writeUnitFile(socketPath, SystemdUnit::socketText(settings)))) {
        QFile::remove(path);
        return false;
    }

    if (!SystemdUnit::systemdManagesUnits())
        return true;
    QStringList units{SystemdUnit::unitName(identity.name)};
    if (withSocket)
        units.prepend(SystemdUnit::socketUnitName(identity.name));
    if (systemctl({QStringLiteral("daemon-reload")}) &&
        (identity.startupType != QtServiceBase::AutoStartup ||
         systemctl(QStringList{QStringLiteral("enable")} + units)))
        return true;
    QFile::remove(path);
    if (withSocket)
        QFile::remove(socketPath);
    systemctl({QStringLiteral("daemon-reload")});
    return false;
}

bool uninstall(const QString &name)
{
    // A unit that a package installed is the package's to remove.
    if (!QFileInfo::exists(SystemdUnit::unitFilePath(name)))
        return false;
    const bool managed = SystemdUnit::systemdManagesUnits();
    const QString socketPath = SystemdUnit::socketUnitFilePath(name);
    const bool withSocket = QFileInfo::exists(socketPath);
    // The port is given up first, so that no connection starts the service again.
    if (managed && withSocket)
        systemctl({QStringLiteral("stop"), SystemdUnit::socketUnitName(name)});
    if (managed) {
        QStringList disable{QStringLiteral("disable"), SystemdUnit::unitName(name)};
        if (withSocket)
            disable.append(SystemdUnit::socketUnitName(name));
        systemctl(disable);
    }
    if (!QFile::remove(SystemdUnit::unitFilePath(name)) ||
        (withSocket && !QFile::remove(socketPath)))
        return false;
    if (managed)
        systemctl({QStringLiteral("daemon-reload")});
    return true;
}

bool isInstalled(const QString &name)
{
    return SystemdUnit::isValidServiceName(name) && !SystemdUnit::installedUnitPath(name).isEmpty();
}

RunState runState(const QString &name)
{
    // The service's user and root go by the command socket, which nobody else can crowd; the
    // status socket is for the users who cannot open it.
    ControlClient::Result result = send(name, {ServiceCodes::ServiceControl::Ping, 0});
    if (result == ControlClient::Result::NoAccess)
        result = ControlClient::ping(ControlProtocol::statusSocketPath(name));
    switch (result) {
    case ControlClient::Result::Handled:
        return RunState::Running;
    case ControlClient::Result::NotAnswering:
        return RunState::NotAnswering;
    default:
        return RunState::NotRunning;
    }
}

bool isRunning(const QString &name)
{
    return runState(name) == RunState::Running;
}

void publishStatusDetail(const QString &name, const QString &detail)
{
    if (!publishesStatus || name != publishingName)
        return;
    const QString path = statusDetailPath(name);
    if (detail.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QSaveFile file(path);
    const QByteArray line = detail.left(MaxStatusDetailBytes / 4).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(line) != line.size() ||
        !file.setPermissions(UnitFilePermissions) || !file.commit())
        warn(QStringLiteral("Cannot write %1").arg(path));
}

QString statusDetail(const QString &name)
{
    // Believed only from a folder that nobody but its owner can write to, written by that owner.
    const QString path = statusDetailPath(name);
    struct stat folder = {};
    struct stat info = {};
    const QByteArray folderPath = ControlProtocol::runtimeDirectory(name).toLocal8Bit();
    if (::lstat(folderPath.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    const int fd =
        ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[MaxStatusDetailBytes];
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == folder.st_uid &&
        info.st_size <= MaxStatusDetailBytes)
        length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0)
        return {};
    const QString text = QString::fromUtf8(buffer, static_cast<int>(length));
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return {};
    }
    return text;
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

bool sendControl(const QString &name, ServiceCodes::ServiceControl control, int code)
{
    return send(name, {control, code}) == ControlClient::Result::Handled;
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
        driver.submit(request.verb, request.code, std::move(reply));
    };
    ControlServer server(ControlProtocol::runtimeDirectory(name), ControlProtocol::socketPath(name),
                         ControlProtocol::statusSocketPath(name), handler);
    if (!server.listen()) {
        *exitCode = ServiceCodes::ExitFailed;
        return true;
    }
    // Outside systemd (no notification socket) these do nothing.
    QObject::connect(
        &driver, &ServiceDriver::started, &driver, [] { SystemdDaemon::notify("READY=1"); },
        Qt::QueuedConnection);
    publishesStatus = true;
    publishingName = name;
    *exitCode = driver.run();
    publishStatusDetail(name, QString());
    publishesStatus = false;
    SystemdDaemon::notify("STOPPING=1");
    return true;
}

} // namespace ServicePlatform
