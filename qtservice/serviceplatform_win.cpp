// Windows side of the service host: the Qt glue around the plain Win32 code in win32/, which
// talks to the Service Control Manager. Controls reach the service through the dispatcher
// thread, which waits in ServiceDriver::submitAndWait until the main thread has handled them.

#include "servicecodes.h"
#include "serviceplatform.h"

#include "servicedriver.h"
#include "win32/winservicedispatcher.h"
#include "win32/winservicemanager.h"

#include <QDir>

namespace ServicePlatform {

namespace {

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

unsigned acceptedControls(QtServiceBase::ServiceFlags flags)
{
    unsigned accepted = WinServiceDispatcher::AcceptNothing;
    if (!flags.testFlag(QtServiceBase::CannotBeStopped))
        accepted |= WinServiceDispatcher::AcceptStop;
    if (flags.testFlag(QtServiceBase::CanBeSuspended))
        accepted |= WinServiceDispatcher::AcceptPauseContinue;
    if (flags.testFlag(QtServiceBase::NeedsStopOnShutdown))
        accepted |= WinServiceDispatcher::AcceptShutdown;
    return accepted;
}

} // namespace

QString programPath()
{
    return QDir::toNativeSeparators(QString::fromStdWString(WinServiceManager::programPath()));
}

bool install(const Identity &identity, const QString &program, const QString &account,
             const QString &password)
{
    WinServiceManager::InstallOptions options;
    options.name = wide(identity.name);
    options.description = wide(identity.description);
    options.program = wide(QDir::toNativeSeparators(program));
    options.startType = identity.startupType == QtServiceBase::AutoStartup
                            ? WinServiceManager::StartType::Automatic
                            : WinServiceManager::StartType::Manual;
    options.account = wide(account);
    options.password = wide(password);
    return WinServiceManager::install(options);
}

bool uninstall(const QString &name)
{
    return WinServiceManager::uninstall(wide(name));
}

bool isInstalled(const QString &name)
{
    return WinServiceManager::isInstalled(wide(name));
}

bool isRunning(const QString &name)
{
    return WinServiceManager::isRunning(wide(name));
}

// The Service Control Manager keeps the state itself; a hung service stays "running" there.
RunState runState(const QString &name)
{
    return isRunning(name) ? RunState::Running : RunState::NotRunning;
}

// Not kept on Windows: the status shows no detail line.
void publishStatusDetail(const QString & /*name*/, const QString & /*detail*/) {}

QString statusDetail(const QString & /*name*/)
{
    return {};
}

QString installedDescription(const QString &name)
{
    return QString::fromStdWString(WinServiceManager::description(wide(name)));
}

bool start(const QString &name)
{
    return WinServiceManager::start(wide(name));
}

bool sendControl(const QString &name, ServiceCodes::ServiceControl control, int code)
{
    return WinServiceManager::sendControl(wide(name), control, code);
}

bool runAsService(ServiceDriver &driver, int *exitCode)
{
    const auto runService = [&driver](const std::vector<std::wstring> &startArguments,
                                      WinServiceDispatcher::Session &session) {
        QStringList arguments;
        for (const std::wstring &argument : startArguments)
            arguments << QString::fromStdWString(argument);
        // Start arguments from the Service Control Manager, else the process's own.
        const bool created =
            arguments.isEmpty() ? driver.createApplication() : driver.createApplication(arguments);
        if (!created)
            return ServiceCodes::ExitFailed;
        session.running([&driver](ServiceCodes::ServiceControl control, int code) {
            return driver.submitAndWait(control, code);
        });
        // run() ends with shutdown(), which releases a dispatcher waiting for the main thread.
        const int result = driver.run();
        session.close();
        return result;
    };
    const WinServiceDispatcher::Result result = WinServiceDispatcher::run(
        wide(driver.service().serviceName()), acceptedControls(driver.service().serviceFlags()),
        runService, exitCode);
    if (result == WinServiceDispatcher::Result::Failed)
        *exitCode = ServiceCodes::ExitFailed;
    return result != WinServiceDispatcher::Result::NotUnderServiceManager;
}

} // namespace ServicePlatform
