#include "bridgeports.h"
#include "coreservice.h"
#include "localecodec.h"
#include "qtservice.h"
#include "session.h"
#include "stopsequencesender.h"
#include "testtimeout.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <csignal>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
// Blocks from this size on get pages of their own, mapped for them and unmapped when freed:
// 32 MiB, past the largest reply (a full getPin with its callback is about 3 MB of UTF-16).
constexpr int OwnPagesFromBytes = 32 * 1024 * 1024;
// Free memory at the top of the heap is handed back to the system beyond this much: 32 MiB.
constexpr int KeptFreeBytes = 32 * 1024 * 1024;
// Every thread allocates from one heap: the burst's end trims all of it.
constexpr int AllocatorArenas = 1;

bool isOption(int argc, char **argv, const char *shortForm, const char *longForm)
{
    if (argc < 2)
        return false;
    const QString option = QString::fromLatin1(argv[1]);
    return option == QLatin1String(shortForm) || option == QLatin1String(longForm);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef Q_OS_LINUX
    // Local 8-bit text is converted as before, without loading ICU's converter tables (see
    // LocaleCodec); first, since the service host converts its arguments.
    LocaleCodec::install();
#endif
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
    // A large reply (a full getPin is 1.5 MB, built in three buffers) in pages of its own costs a
    // page fault per 4 KiB on every request, most of its CPU time. So large blocks come from the
    // heap and stay there while a burst lasts; at its end malloc_trim hands the free pages back
    // (HttpHandler). malloc_trim cannot shrink the top of the arenas that glibc gives further
    // threads, so there is one arena; the handler threads allocate little of their own.
    ::mallopt(M_ARENA_MAX, AllocatorArenas);
    ::mallopt(M_MMAP_THRESHOLD, OwnPagesFromBytes);
    ::mallopt(M_TRIM_THRESHOLD, KeptFreeBytes);
#endif
    // A test run may shorten the sessions' deadline; without the setting it stays as it is.
    if (qEnvironmentVariableIsSet(TestTimeout::Variable)) {
        using ZemHttpServer::Session;
        Session::setIdleIntervalForTesting(TestTimeout::bound(Session::IdleIntervalMs));
    }
    // "-u" (the short form only) first makes the running service stop itself, then uninstalls.
    if (argc >= 2 && QString::fromLatin1(argv[1]) == QLatin1String("-u")) {
        QtServiceController controller(QString::fromLatin1(CoreService::ServiceName));
        sendStopSequence(controller);
    }

    // The service says its port in its runtime folder; a console run only in one named for it.
    BridgePorts::setPortFileEnabled(!isOption(argc, argv, "-e", "-exec") ||
                                    qEnvironmentVariableIsSet("ORLEM_SERVICE_RUNTIME_DIR"));
    CoreService service(argc, argv);
    return service.exec();
}
