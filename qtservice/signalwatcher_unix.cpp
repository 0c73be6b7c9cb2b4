#include "scopedfd.h"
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

// The handler's copy of the pipe's write end: a signal handler can use nothing else.
volatile sig_atomic_t signalPipe = -1;

extern "C" void onTerminationSignal(int signo)
{
    const int savedErrno = errno;
    const char byte = static_cast<char>(signo);
    // Nothing to do when the pipe is full: a wake-up is already pending.
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe, &byte, 1);
    errno = savedErrno;
}

} // namespace

struct SignalWatcher::Watch
{
    ScopedFd readEnd;
    ScopedFd writeEnd;
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction previous[WatchedSignals.size()] = {};
};

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("SignalWatcher: cannot create the signal pipe");
        return;
    }
    watch_ = std::make_unique<Watch>();
    watch_->readEnd.reset(fds[0]);
    watch_->writeEnd.reset(fds[1]);
    watch_->notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    connect(watch_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (::read(watch_->readEnd.get(), buffer, sizeof buffer) > 0) {
        }
        emit terminationRequested();
    });

    signalPipe = fds[1];
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < WatchedSignals.size(); ++i)
        ::sigaction(WatchedSignals[i], &action, &watch_->previous[i]);
}

SignalWatcher::~SignalWatcher()
{
    if (!watch_)
        return;
    for (size_t i = 0; i < WatchedSignals.size(); ++i)
        ::sigaction(WatchedSignals[i], &watch_->previous[i], nullptr);
    signalPipe = -1;
    // The notifier goes before its descriptor.
    watch_->notifier.reset();
}
