// Windows side of the service host: the Qt glue around the plain Win32 code in win32/, which
// talks to the Service Control Manager. Controls reach the service through the dispatcher
// thread, which waits in ServiceDriver::submitAndWait until the main thread has handled them.

#include "serviceplatform.h"
#include "servicecodes.h"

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

ServiceDriver::Request driverRequest(WinServiceDispatcher::Control control)
{
    switch (control) {
    case WinServiceDispatcher::Control::Stop:
        return ServiceDriver::Request::Stop;
    case WinServiceDispatcher::Control::Pause:
        return ServiceDriver::Request::Pause;
    case WinServiceDispatcher::Control::Continue:
        return ServiceDriver::Request::Resume;
    case WinServiceDispatcher::Control::Shutdown:
        return ServiceDriver::Request::Terminate;
    case WinServiceDispatcher::Control::Command:
        break;
    }
    return ServiceDriver::Request::Command;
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

QString installedDescription(const QString &name)
{
    return QString::fromStdWString(WinServiceManager::description(wide(name)));
}

bool start(const QString &name)
{
    return WinServiceManager::start(wide(name));
}

bool sendControl(const QString &name, Control control, int code)
{
    switch (control) {
    case Control::Stop:
        return WinServiceManager::sendControl(wide(name), WinServiceManager::Control::Stop);
    case Control::Pause:
        return WinServiceManager::sendControl(wide(name), WinServiceManager::Control::Pause);
    case Control::Resume:
        return WinServiceManager::sendControl(wide(name), WinServiceManager::Control::Continue);
    case Control::Command:
        break;
    }
    return WinServiceManager::sendCommand(wide(name), code);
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
        session.running([&driver](WinServiceDispatcher::Control control, int code) {
            return driver.submitAndWait(driverRequest(control), code);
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
