/*
 * Runs a callback once, a fixed interval after the latest start, on a timerfd or, failing that, a
 * single-shot QTimer. The constructor makes that choice for the object's life, and start and stop
 * follow it. An expiry makes the descriptor readable, its notifier calls fired(), and the read
 * there decides whether the callback runs.
 */
#include "kerneltimer.h"

#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace ZemHttpServer {

KernelTimer::KernelTimer(int intervalMs, std::function<void()> onTimeout, QObject *parent)
    : QObject(parent), intervalMs_(intervalMs), onTimeout_(std::move(onTimeout))
{
#ifdef Q_OS_LINUX
    descriptor_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (descriptor_ >= 0) {
        notifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &KernelTimer::fired);
        return;
    }
#endif
    fallback_ = new QTimer(this);
    fallback_->setSingleShot(true);
    fallback_->setInterval(intervalMs_);
    connect(fallback_, &QTimer::timeout, this, [this] { onTimeout_(); });
}

KernelTimer::~KernelTimer()
{
#ifdef Q_OS_LINUX
    // The notifier goes before the descriptor it watches.
    delete notifier_;
    if (descriptor_ >= 0)
        ::close(descriptor_);
#endif
}

#ifdef Q_OS_LINUX
namespace {

bool arm(int descriptor, int intervalMs)
{
    itimerspec spec = {};
    spec.it_value.tv_sec = intervalMs / 1000;
    // The rest below a second: 2500 ms gives 2 s and 500000000 ns.
    spec.it_value.tv_nsec = long(intervalMs % 1000) * 1000000L;
    // A zero value would disarm it: a zero interval fires at once.
    if (intervalMs <= 0)
        spec.it_value.tv_nsec = 1;
    // With it_interval zero it expires once; arming again replaces the deadline and discards an
    // unread expiry.
    return ::timerfd_settime(descriptor, 0, &spec, nullptr) == 0;
}

} // namespace
#endif

void KernelTimer::start()
{
#ifdef Q_OS_LINUX
    if (descriptor_ >= 0) {
        active_ = arm(descriptor_, intervalMs_);
        return;
    }
#endif
    fallback_->start();
}

void KernelTimer::stop()
{
#ifdef Q_OS_LINUX
    if (descriptor_ >= 0) {
        const itimerspec disarmed = {};
        ::timerfd_settime(descriptor_, 0, &disarmed, nullptr);
        active_ = false;
        return;
    }
#endif
    fallback_->stop();
}

bool KernelTimer::isActive() const
{
    // fallback_ exists only without a timerfd, so it tells which state counts.
    return fallback_ ? fallback_->isActive() : active_;
}

void KernelTimer::fired()
{
#ifdef Q_OS_LINUX
    // Reading resets the count; left unread, it would keep the notifier firing.
    std::uint64_t expirations = 0;
    // Nothing to read: it was started again or stopped since it fired.
    while (::read(descriptor_, &expirations, sizeof expirations) < 0) {
        if (errno != EINTR)
            return;
    }
    // Cleared first, so a start() inside the callback stays recorded.
    active_ = false;
    onTimeout_();
#endif
}

} // namespace ZemHttpServer
