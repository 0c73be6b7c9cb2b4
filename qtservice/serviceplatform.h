#pragma once

#include "qtservicebase.h"
#include "servicecodes.h"

#include <QString>

class ServiceDriver;

// What the host asks of the system's service manager. One implementation per platform:
// serviceplatform_unix.cpp (systemd or the host's own launcher, a local control socket) and
// serviceplatform_win.cpp (the Service Control Manager).
namespace ServicePlatform {

struct Identity
{
    QString name;
    QString description;
    QtServiceBase::StartupType startupType = QtServiceBase::ManualStartup;
    QtServiceBase::ServiceFlags flags;
    QString activationSocket; // see QtServiceBase::setActivationSocket
    int watchdogSec = 0;      // see QtServiceBase::setWatchdogSec
};

// The running program's full path.
QString programPath();

bool install(const Identity &identity, const QString &program, const QString &account,
             const QString &password);
bool uninstall(const QString &name);
bool isInstalled(const QString &name);
enum class RunState
{
    NotRunning,
    Running,
    NotAnswering // its process is there but gives no reply (hung, or stopped by a signal)
};
RunState runState(const QString &name);
// runState() == Running.
bool isRunning(const QString &name);
QString installedDescription(const QString &name);
// Asks the service manager to start the installed service.
bool start(const QString &name);
// Returns after the running service has handled the control; false when it refused it or does
// not run.
bool sendControl(const QString &name, ServiceCodes::ServiceControl control, int code);

// A line the running service gives about itself (e.g. where it listens), shown with its status.
// Service side: replaces the line, or removes it when empty; nothing outside a service run.
void publishStatusDetail(const QString &name, const QString &detail);
// Controller side: the running service's line, empty when it gave none.
QString statusDetail(const QString &name);

// When this process was started as the service: runs it and gives its exit code. False at once
// otherwise.
bool runAsService(ServiceDriver &driver, int *exitCode);

} // namespace ServicePlatform
