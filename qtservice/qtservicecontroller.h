#pragma once

#include <QString>

// Manages an installed service from another process: its status, start, the controls it accepts
// and the user-defined command codes 0..127.
class QtServiceController
{
public:
    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController() = default;

    enum class State
    {
        NotRunning,
        Running,
        NotAnswering // the process is there but does not answer (hung, or stopped by a signal)
    };

    bool isInstalled() const;
    // state() == Running.
    bool isRunning() const;
    State state() const;
    // The line the running service gives about itself; empty when it gives none.
    QString statusDetail() const;

    QString serviceName() const;
    // The description of the installed service; empty when it is not installed.
    QString serviceDescription() const;

    bool start();
    bool stop();
    bool pause();
    bool resume();
    // Returns only after the running service has handled the code. False, with nothing sent,
    // when the code is outside 0..127 or the service is not installed or not running.
    bool sendCommand(int code);

    bool uninstall();

    // Installs the program serviceFilePath as the service of the QtServiceBase object of this
    // process (its name, description and startup type).
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());

private:
    QString name_;
};
