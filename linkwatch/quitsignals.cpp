/*
 * Carries SIGTERM, SIGINT and SIGHUP from the signal handler through a pipe into the Qt event
 * loop, where quitting is an ordinary call.
 */
#include "quitsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe calls here; a full pipe already holds a wake-up.
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    (void)written;
}
} // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent)
{
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] {
        char bytes[16];
        // The pipe is emptied completely, as leftover bytes would trigger the notifier again;
        // being non-blocking, read() fails once nothing is left and ends the loop.
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
}

void QuitSignals::Install()
{
    // A second call changes nothing. The pipe must exist before the handlers are set, because
    // onSignal writes to it.
    if (g_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    new QuitSignals(QCoreApplication::instance());
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}
#else
QuitSignals::QuitSignals(QObject *parent) : QObject(parent) {}

void QuitSignals::Install() {}
#endif
