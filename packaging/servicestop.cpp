// Stops the running OrlemCoreService by its stop sequence, as "-u" does, and returns once the
// service no longer runs; the unit refuses a stop from the service manager. Used by the
// package's maintainer scripts before the program is removed or replaced.
// Exit code 0 when the service does not run (any more), 1 when it still runs.
#include "coreservice.h"
#include "qtservicecontroller.h"
#include "stopsequence.h"

#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <cstdio>

namespace {
constexpr unsigned long PauseAfterCodeMs = 20;
// The bridge closes its listener and waits for its threads; sessions end within their own
// deadlines, well inside this.
constexpr int StopTimeoutMs = 60000;
constexpr unsigned long PollIntervalMs = 50;
} // namespace

int main()
{
    QtServiceController controller(QString::fromLatin1(CoreService::ServiceName));
    if (!controller.isRunning())
        return 0;
    for (const int code : StopSequence::Codes) {
        controller.sendCommand(code);
        QThread::msleep(PauseAfterCodeMs);
    }
    QDeadlineTimer deadline(StopTimeoutMs);
    while (controller.isRunning()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "The service %s did not stop\n", CoreService::ServiceName);
            return 1;
        }
        QThread::msleep(PollIntervalMs);
    }
    return 0;
}
