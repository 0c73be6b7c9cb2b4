// Stops the running OrlemCoreService by its stop sequence, as "-u" does, and returns once the
// service no longer runs; the unit refuses a stop from the service manager. Used by the
// package's maintainer scripts before the program is removed or replaced.
// Exit code 0 when the service does not run (any more), 1 when it still runs after the stop
// sequence, 2 when it runs but does not answer (hung, or stopped by a signal): the caller then
// has to end it by other means.
#include "coreservice.h"
#include "qtservicecontroller.h"
#include "stopsequencesender.h"

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <cstdio>

namespace {
// The bridge closes its listener and waits for its threads; sessions end within their own
// deadlines, well inside this.
constexpr int StopTimeoutMs = 60000;
constexpr unsigned long PollIntervalMs = 50;
constexpr int ExitStopped = 0;
constexpr int ExitStillRunning = 1;
constexpr int ExitNotAnswering = 2;

int notAnswering()
{
    std::fprintf(stderr, "The service %s is running but does not answer\n",
                 CoreService::ServiceName);
    return ExitNotAnswering;
}
} // namespace

int main()
{
    QtServiceController controller(QString::fromLatin1(CoreService::ServiceName));
    switch (controller.state()) {
    case QtServiceController::State::NotRunning:
        return ExitStopped;
    case QtServiceController::State::NotAnswering:
        return notAnswering();
    case QtServiceController::State::Running:
        break;
    }
    if (!sendStopSequence(controller) &&
        controller.state() == QtServiceController::State::NotAnswering)
        return notAnswering();
    // While it stops, its main loop waits for the bridge's threads and may not answer for a
    // while: only the deadline decides that it did not stop.
    QDeadlineTimer deadline(StopTimeoutMs);
    while (controller.state() != QtServiceController::State::NotRunning) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "The service %s did not stop\n", CoreService::ServiceName);
            return ExitStillRunning;
        }
        QThread::msleep(PollIntervalMs);
    }
    return ExitStopped;
}
