#pragma once

#include <QString>

// Manages an installed service from another process: its status, start, the controls it accepts
// and the user-defined command codes 0..127.
class QtServiceController
{
public:
    explicit QtServiceController(const QString &name);
    virtual ~QtServiceController() = default;

    bool isInstalled() const;
    bool isRunning() const;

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
