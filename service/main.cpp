#include "coreservice.h"
#include "qtservice.h"
#include "stopsequence.h"

#include <QThread>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <csignal>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
constexpr unsigned long PauseAfterCodeMs = 20;
// Blocks from this size on (large replies) get pages of their own, returned when freed: 128 KiB.
constexpr int OwnPagesFromBytes = 128 * 1024;
} // namespace

int main(int argc, char **argv)
{
    // Qt's own Unix event dispatcher instead of GLib's: the server thread waits and wakes once per
    // hand-over, and GLib's main loop costs several context switches and a good share of the
    // instructions of each request. Read when the application and each thread create their
    // dispatchers, so it is set before any of them; an explicit setting is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
#ifdef Q_OS_UNIX
    // A peer that resets before a write must not end the process; Qt would ignore SIGPIPE only
    // from its own first socket write on.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef __GLIBC__
    // glibc raises both thresholds after the first large block is freed, so the large replies of
    // a burst would stay resident in the handler threads' arenas, where even malloc_trim cannot
    // reach the top of the heap. Fixed thresholds keep them out of the arenas.
    ::mallopt(M_MMAP_THRESHOLD, OwnPagesFromBytes);
    ::mallopt(M_TRIM_THRESHOLD, OwnPagesFromBytes);
#endif
    // "-u" (the short form only) first makes the running service stop itself, then uninstalls.
    if (argc >= 2 && QString::fromLatin1(argv[1]) == QLatin1String("-u")) {
        QtServiceController controller(QString::fromLatin1(CoreService::ServiceName));
        for (const int code : StopSequence::Codes) {
            controller.sendCommand(code);
            QThread::msleep(PauseAfterCodeMs);
        }
    }

    CoreService service(argc, argv);
    return service.exec();
}
