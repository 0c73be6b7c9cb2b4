#include "coreservice.h"

#include "httphandler.h"
#include "stopsequence.h"

#ifdef Q_OS_UNIX
#include "systemdwatchdog.h"
#endif

namespace {

// How many codes of the stop sequence have arrived in order. Commands reach processCommand one
// after another on the main thread, so it needs no lock.
int stopSequencePosition = 0;

// Under systemd: a bridge whose loops have not turned for this long is restarted. Far beyond
// any turn of a loop under load.
constexpr int WatchdogSec = 20;

} // namespace

const char CoreService::ServiceName[] = "OrlemCoreService";

CoreService::CoreService(int argc, char **argv)
    : QtService<QCoreApplication>(argc, argv, QString::fromLatin1(ServiceName))
{
    setStartupType(QtServiceBase::AutoStartup);
    setServiceFlags(QtServiceBase::CannotBeStopped);
    // Under systemd the port is bound by a socket unit at boot and kept across restarts and
    // upgrades: the first of the bridge's ports.
    setActivationSocket(QStringLiteral("127.0.0.1:27352"));
    setWatchdogSec(WatchdogSec);
    setServiceDescription(
        QStringLiteral("Orlem核心服务，若停止或卸载，可能会导致Orlem工作台无法正常工作。"));
    handler_ = new HttpHandler;
}

CoreService::~CoreService()
{
#ifdef Q_OS_UNIX
    delete watchdog_;
    watchdog_ = nullptr;
#endif
    delete handler_;
    handler_ = nullptr;
}

void CoreService::start()
{
    if (!handler_->start()) {
        stop();
        return;
    }
    setStatusDetail(QStringLiteral("The bridge listens on 127.0.0.1:%1").arg(handler_->port()));
#ifdef Q_OS_UNIX
    // Both loops that serve pages must turn: this one (controls) and the server thread's.
    HttpHandler *handler = handler_;
    watchdog_ = new SystemdWatchdog([handler](std::function<void()> answer) {
        return handler->runOnServerThread(std::move(answer));
    });
#endif
}

void CoreService::stop()
{
#ifdef Q_OS_UNIX
    delete watchdog_;
    watchdog_ = nullptr;
#endif
    if (handler_) {
        delete handler_;
        handler_ = nullptr;
    }
    QCoreApplication::quit();
}

void CoreService::processCommand(int code)
{
    stopSequencePosition = StopSequence::advance(stopSequencePosition, code);
    if (stopSequencePosition == StopSequence::Length) {
        stopSequencePosition = 0;
        stop();
    }
}
