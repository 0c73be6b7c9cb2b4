/*
 * A timer on the owning thread alternates between notifying systemd and sending a probe, whose
 * answer comes back through a shared flag.
 */
#include "systemdwatchdog.h"

#include "systemddaemon.h"

#include <QTimer>

SystemdWatchdog::SystemdWatchdog(Probe probe, QObject *parent)
    : QObject(parent), probe_(std::move(probe)),
      answered_(std::make_shared<std::atomic<bool>>(true))
{
    const quint64 intervalUs = SystemdDaemon::watchdogIntervalUs();
    if (intervalUs == 0)
        return;
    timer_ = new QTimer(this);
    // 30000000 µs gives a turn every 7500 ms; the minimum of 1 avoids a zero-interval timer, which
    // would fire constantly.
    timer_->setInterval(int(qMax<quint64>(1, intervalUs / 1000 / TurnsPerInterval)));
    connect(timer_, &QTimer::timeout, this, &SystemdWatchdog::turn);
    timer_->start();
    turn();
}

SystemdWatchdog::~SystemdWatchdog() = default;

bool SystemdWatchdog::isActive() const
{
    return timer_ != nullptr;
}

void SystemdWatchdog::turn()
{
    if (!answered_->load())
        return; // the probed loop has not turned since the last one
    SystemdDaemon::notify("WATCHDOG=1");
    if (!probe_)
        return;
    answered_->store(false);
    // The answer holds its own reference, so it may arrive after this object is gone.
    const std::shared_ptr<std::atomic<bool>> answered = answered_;
    if (!probe_([answered] { answered->store(true); }))
        answered_->store(true);
}
