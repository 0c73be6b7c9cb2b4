#include "coreservice.h"
#include "qtservice.h"
#include "stopsequence.h"

#include <QThread>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {
constexpr unsigned long PauseAfterCodeMs = 20;
}

int main(int argc, char **argv)
{
#ifdef Q_OS_UNIX
    // A peer that resets before a write must not end the process; Qt would ignore SIGPIPE only
    // from its own first socket write on.
    std::signal(SIGPIPE, SIG_IGN);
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
