/*
 * Forwards each request about a named service to ServicePlatform, adding the few checks and
 * conversions that do not depend on the system. Queries and controls use the name given at
 * construction, and nothing is cached, so two calls in a row can give different answers. install
 * is the exception: it is static and describes the service from the QtServiceBase object of this
 * process.
 */
#include "qtservicecontroller.h"

#include "qtservicebase.h"
#include "servicecodes.h"
#include "serviceplatform.h"

#include <QFileInfo>

QtServiceController::QtServiceController(const QString &name) : name_(name) {}

bool QtServiceController::isInstalled() const
{
    return ServicePlatform::isInstalled(name_);
}

bool QtServiceController::isRunning() const
{
    return ServicePlatform::isRunning(name_);
}

QtServiceController::State QtServiceController::state() const
{
    switch (ServicePlatform::runState(name_)) {
    case ServicePlatform::RunState::Running:
        return State::Running;
    case ServicePlatform::RunState::NotAnswering:
        return State::NotAnswering;
    case ServicePlatform::RunState::NotRunning:
        break;
    }
    return State::NotRunning;
}

QString QtServiceController::statusDetail() const
{
    return ServicePlatform::statusDetail(name_);
}

QString QtServiceController::serviceName() const
{
    return name_;
}

QString QtServiceController::serviceDescription() const
{
    // The platform is asked for a description only once the service is known to be installed.
    return isInstalled() ? ServicePlatform::installedDescription(name_) : QString();
}

bool QtServiceController::start()
{
    return ServicePlatform::start(name_);
}

bool QtServiceController::stop()
{
    // The last argument is a command code, which matters only for Command; the other controls pass
    // 0.
    return ServicePlatform::sendControl(name_, ServiceCodes::ServiceControl::Stop, 0);
}

bool QtServiceController::pause()
{
    return ServicePlatform::sendControl(name_, ServiceCodes::ServiceControl::Pause, 0);
}

bool QtServiceController::resume()
{
    return ServicePlatform::sendControl(name_, ServiceCodes::ServiceControl::Resume, 0);
}

bool QtServiceController::sendCommand(int code)
{
    // The cheap range check comes first, so a code such as 128 is refused without asking the
    // platform. A service that is not answering fails isRunning and gets nothing sent.
    if (!ServiceCodes::isCommandCode(code) || !isInstalled() || !isRunning())
        return false;
    return ServicePlatform::sendControl(name_, ServiceCodes::ServiceControl::Command, code);
}

bool QtServiceController::uninstall()
{
    return ServicePlatform::uninstall(name_);
}

bool QtServiceController::install(const QString &serviceFilePath, const QString &account,
                                  const QString &password)
{
    ServicePlatform::Identity identity;
    if (const QtServiceBase *service = QtServiceBase::instance()) {
        identity.name = service->serviceName();
        identity.description = service->serviceDescription();
        identity.startupType = service->startupType();
        identity.flags = service->serviceFlags();
        identity.activationSocket = service->activationSocket();
        identity.watchdogSec = service->watchdogSec();
    } else {
        // Without a service object the name comes from the file, minus its last suffix:
        // /opt/my.tool.exe gives my.tool. The other fields keep their defaults.
        identity.name = QFileInfo(serviceFilePath).completeBaseName();
    }
    return ServicePlatform::install(identity, serviceFilePath, account, password);
}
