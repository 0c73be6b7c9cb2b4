#pragma once

#include "qtservice.h"

#include <QCoreApplication>

class HttpHandler;
class SystemdWatchdog;

// The bridge as a system service. It accepts no stop, pause or shutdown request; it stops itself
// when its four-code stop sequence arrives, or right after starting when no port can be bound.
class CoreService : public QtService<QCoreApplication>
{
public:
    static const char ServiceName[];

    CoreService(int argc, char **argv);
    ~CoreService() override;

protected:
    void start() override;
    void stop() override;
    void processCommand(int code) override;

private:
    HttpHandler *handler_ = nullptr;
    SystemdWatchdog *watchdog_ = nullptr; // Linux, under systemd's watchdog
};
