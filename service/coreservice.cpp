#include "coreservice.h"

#include "httphandler.h"
#include "stopsequence.h"

namespace {

// How many codes of the stop sequence have arrived in order. Commands reach processCommand one
// after another on the main thread, so it needs no lock.
int stopSequencePosition = 0;

} // namespace

const char CoreService::ServiceName[] = "OrlemCoreService";

CoreService::CoreService(int argc, char **argv)
    : QtService<QCoreApplication>(argc, argv, QString::fromLatin1(ServiceName))
{
    setStartupType(QtServiceBase::AutoStartup);
    setServiceFlags(QtServiceBase::CannotBeStopped);
    setServiceDescription(
        QStringLiteral("Orlem核心服务，若停止或卸载，可能会导致Orlem工作台无法正常工作。"));
    handler_ = new HttpHandler;
}

CoreService::~CoreService()
{
    delete handler_;
    handler_ = nullptr;
}

void CoreService::start()
{
    if (!handler_->start())
        stop();
}

void CoreService::stop()
{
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
