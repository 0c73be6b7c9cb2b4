#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

class ServiceDriver;

// Base of a program that runs as a system service. The program constructs one object of a
// subclass in main() and returns exec(): exec() reads the command line, runs the service (as the
// service, or with "-e" in the console) or performs the requested management action, and gives
// the process's exit code.
class QtServiceBase
{
public:
    enum StartupType
    {
        AutoStartup = 0,
        ManualStartup
    };

    enum ServiceFlag
    {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    QtServiceBase(int argc, char **argv, const QString &name);
    virtual ~QtServiceBase();
    QtServiceBase(const QtServiceBase &) = delete;
    QtServiceBase &operator=(const QtServiceBase &) = delete;

    QString serviceName() const;

    QString serviceDescription() const;
    void setServiceDescription(const QString &description);

    StartupType startupType() const;
    void setStartupType(StartupType type);

    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);

    // Under systemd, a socket unit that listens on this address ("127.0.0.1:27352") is installed
    // with the service and hands the listening descriptor to it (see ActivationSocket); empty,
    // the default: none. Elsewhere it has no effect.
    QString activationSocket() const;
    void setActivationSocket(const QString &listenStream);

    // Under systemd, the unit's WatchdogSec=: a service that sets it must feed the watchdog (see
    // SystemdWatchdog) or be restarted. 0, the default: no watchdog.
    int watchdogSec() const;
    void setWatchdogSec(int seconds);

    // While it runs as the service: a line about itself that the status ("-v") shows, e.g. where
    // it listens. Empty removes it.
    void setStatusDetail(const QString &detail);

    int exec();

    static QtServiceBase *instance();

protected:
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void processCommand(int code);

    virtual void createApplication(int &argc, char **argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class ServiceDriver;

    // The application's arguments: the process's own, or a service manager's start arguments.
    void setApplicationArguments(const QStringList &arguments);

    QString name_;
    QString description_;
    StartupType startupType_ = ManualStartup;
    ServiceFlags flags_ = Default;
    QString activationSocket_;
    int watchdogSec_ = 0;
    QByteArray program_;    // argv[0] as given, for the help and status texts
    QStringList arguments_; // argv[1..]
    // Storage that createApplication's argc/argv point into; it outlives the application.
    std::vector<QByteArray> argvStorage_;
    std::vector<char *> argv_;
    int argc_ = 0;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)
