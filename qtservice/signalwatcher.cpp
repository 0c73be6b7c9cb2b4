/*
 * Turns termination signals into a Qt signal through a pipe: the handler only writes a byte, and
 * the notifier then has readPipe() emit from the event loop. The pipe and the saved actions are
 * shared by the whole process, so only one watcher may exist at a time.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// SIGHUP too: the terminal of a console run going away is a request to stop like any other.
constexpr std::array<int, 3> WatchedSignals = {SIGTERM, SIGINT, SIGHUP};

int pipeFds[2] = {-1, -1};
struct sigaction previousActions[WatchedSignals.size()];

extern "C" void onTerminationSignal(int signo)
{
    // The handler may interrupt code that has yet to check errno after a failed call.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signo);
    // Nothing to do when the pipe is full: a wake-up is already pending.
    [[maybe_unused]] const ssize_t ignored = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    // Non-blocking at both ends: a full pipe cannot hang the handler, and an empty one ends the
    // loop in readPipe().
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("SignalWatcher: cannot create the signal pipe");
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < WatchedSignals.size(); ++i)
        ::sigaction(WatchedSignals[i], &action, &previousActions[i]);
}

SignalWatcher::~SignalWatcher()
{
    if (pipeFds[0] < 0)
        return;
    // Handlers go first, so that no signal writes to a closed descriptor.
    for (size_t i = 0; i < WatchedSignals.size(); ++i)
        ::sigaction(WatchedSignals[i], &previousActions[i], nullptr);
    delete notifier_;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void SignalWatcher::readPipe()
{
    char buffer[16];
    // Drains everything, so three signals before the loop turns give one emit.
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
    }
    emit terminationRequested();
}
