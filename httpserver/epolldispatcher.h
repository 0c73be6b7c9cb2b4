#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZemHttpServer {

// An event dispatcher for the server thread (Linux): its descriptors stay in one epoll set from
// registration to unregistration, so a loop pass waits in one epoll_wait on what is ready instead
// of building, polling and tearing down a poll set of every descriptor, as Qt's own does. Timers,
// posted events, wake-ups and interrupts behave as with Qt's dispatcher; timers of every type fire
// on time (no coarse slack).
class EpollEventDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    // Reports (ready descriptors) taken from the kernel per loop pass; more wait for the next.
    static constexpr int MaxReportsPerPass = 64;

    // Null where the kernel gives no epoll set or eventfd (descriptors short): the caller then
    // does without a thread.
    static EpollEventDispatcher *create();
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    EpollEventDispatcher(int epoll, int wake);

    // The notifiers of one descriptor, by QSocketNotifier::Type, and the events last asked of
    // the kernel for it. An unregistration asks nothing of the kernel: the descriptor mostly
    // closes next, which takes it out of the set, and events no notifier wants are dropped when
    // they are first reported. Without a notifier the descriptor may have been closed and its
    // number reused, so the kernel's set is asked again at the next registration. (A descriptor
    // closed while a copy stays open, as in a child between fork and exec, stays in the set until
    // the copy goes: its reports then find no notifier, or a newer one on its number, which finds
    // nothing to read.)
    struct Watch
    {
        QSocketNotifier *notifiers[3] = {nullptr, nullptr, nullptr};
        std::uint32_t events = 0;
        bool current = false;
    };
    struct Timer
    {
        int interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject *object = nullptr;
        std::int64_t dueNs = 0;
        // Its timer event is being delivered: a nested loop does not deliver it again.
        bool delivering = false;
        // Told apart from a timer started under the same id during a pass, which waits for the
        // next one.
        std::uint64_t registration = 0;
    };

    // Asks the kernel for what the descriptor's notifiers want; false where it refuses.
    bool updateWatch(int descriptor, Watch &watch);
    // The kernel reported events for the descriptor that no notifier wants any more.
    void dropUnwanted(int descriptor);
    // Until the next timer is due, in ms (-1: none; 0: due now).
    int waitTimeoutMs() const;
    int activateTimers();
    int activateNotifiers();
    void takeWakeUp();

    const int epoll_;
    const int wake_;
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> interrupted_{false};
    std::unordered_map<int, Watch> watches_;
    // Reported in this pass, activated after the timers; an unregistered one is nulled here.
    std::vector<QSocketNotifier *> pendingNotifiers_;
    // Reported in this pass with events no notifier wants.
    std::vector<int> unwanted_;
    std::unordered_map<int, Timer> timers_;
    // (due time, id) of every timer, soonest first.
    std::set<std::pair<std::int64_t, int>> timerOrder_;
    std::vector<int> dueTimers_;
    std::uint64_t registrations_ = 0;
};

} // namespace ZemHttpServer
