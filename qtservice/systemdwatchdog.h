#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

class QTimer;

// Keeps systemd's watchdog fed while the service's loops turn: the main thread's, where this
// object lives, and those that the probe reaches. Each turn sends "WATCHDOG=1" only when the
// previous probe has been answered, then sends the next one; a hung loop thus stops the
// notifications and systemd restarts the service once the unit's WatchdogSec= has passed.
// Does nothing when systemd asks for no watchdog.
class SystemdWatchdog : public QObject
{
    Q_OBJECT

public:
    // Runs `answer` on the loops that matter (e.g. queued to another thread). False when it
    // could not be sent (nothing to probe any more): the main loop alone then counts.
    using Probe = std::function<bool(std::function<void()> answer)>;

    // Turns per watchdog interval: a probe has this share of the interval to come back.
    static constexpr int TurnsPerInterval = 4;

    explicit SystemdWatchdog(Probe probe, QObject *parent = nullptr);
    ~SystemdWatchdog() override;

    // Whether systemd asked this process for watchdog notifications.
    bool isActive() const;
    // One turn; the timer runs it TurnsPerInterval times per interval.
    void turn();

private:
    Probe probe_;
    QTimer *timer_ = nullptr;
    // Set by the probed loop, read by the main thread.
    std::shared_ptr<std::atomic<bool>> answered_;
};
