#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

// Qt's own count of posted events not yet delivered, over every thread.
extern uint qGlobalPostedEventsCount();

namespace ZemHttpServer {

namespace {

constexpr std::int64_t NsPerMs = 1000000;

std::int64_t nowNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint32_t eventsOf(const QSocketNotifier *const notifiers[3])
{
    std::uint32_t events = 0;
    if (notifiers[QSocketNotifier::Read])
        events |= EPOLLIN;
    if (notifiers[QSocketNotifier::Write])
        events |= EPOLLOUT;
    if (notifiers[QSocketNotifier::Exception])
        events |= EPOLLPRI;
    return events;
}

} // namespace

EpollEventDispatcher *EpollEventDispatcher::create()
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(epoll);
        return nullptr;
    }
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = wake;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
        ::close(wake);
        ::close(epoll);
        return nullptr;
    }
    return new EpollEventDispatcher(epoll, wake);
}

EpollEventDispatcher::EpollEventDispatcher(int epoll, int wake) : epoll_(epoll), wake_(wake) {}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(wake_);
    ::close(epoll_);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    interrupted_.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    // An event posted from now on comes with a wake-up, which ends the wait at once.
    const bool wait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !interrupted_.load();
    if (wait)
        emit aboutToBlock();
    const int timeoutMs = wait ? waitTimeoutMs() : 0;
    const bool notifiersIncluded = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    bool woken = false;
    if (notifiersIncluded) {
        epoll_event reports[MaxReportsPerPass];
        const int count = ::epoll_wait(epoll_, reports, MaxReportsPerPass, timeoutMs);
        for (int i = 0; i < count; ++i) {
            const int descriptor = reports[i].data.fd;
            if (descriptor == wake_) {
                woken = true;
                continue;
            }
            const auto found = watches_.find(descriptor);
            if (found == watches_.end())
                continue;
            // As with poll: a hang-up or an error is news for a reader, an error for a writer.
            const std::uint32_t events = reports[i].events;
            QSocketNotifier *const *notifiers = found->second.notifiers;
            const std::uint32_t wanted = eventsOf(notifiers);
            if (wanted == 0 || (events & (EPOLLIN | EPOLLOUT | EPOLLPRI) & ~wanted))
                unwanted_.push_back(descriptor);
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && notifiers[QSocketNotifier::Read])
                pendingNotifiers_.push_back(notifiers[QSocketNotifier::Read]);
            if ((events & (EPOLLOUT | EPOLLERR)) && notifiers[QSocketNotifier::Write])
                pendingNotifiers_.push_back(notifiers[QSocketNotifier::Write]);
            if ((events & EPOLLPRI) && notifiers[QSocketNotifier::Exception])
                pendingNotifiers_.push_back(notifiers[QSocketNotifier::Exception]);
        }
    } else {
        // Without the notifiers only a wake-up or a timer ends the wait.
        pollfd wake = {wake_, POLLIN, 0};
        woken = ::poll(&wake, 1, timeoutMs) > 0;
    }
    if (woken)
        takeWakeUp();
    // Before any notifier runs: one registered by it finds its descriptor's entry as it was.
    for (const int descriptor : unwanted_)
        dropUnwanted(descriptor);
    unwanted_.clear();

    int activated = 0;
    if (!flags.testFlag(QEventLoop::X11ExcludeTimers))
        activated += activateTimers();
    if (notifiersIncluded)
        activated += activateNotifiers();
    return woken || activated > 0;
}

void EpollEventDispatcher::takeWakeUp()
{
    std::uint64_t count = 0;
    while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Cleared after the read: a wake-up asked for from here on writes again. One asked for
    // between the read and here finds its event delivered by the next pass's sendPostedEvents.
    wakePending_.store(false);
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

bool EpollEventDispatcher::updateWatch(int descriptor, Watch &watch)
{
    const std::uint32_t events = eventsOf(watch.notifiers);
    if (watch.current && events == watch.events)
        return true;
    epoll_event event = {};
    event.events = events;
    event.data.fd = descriptor;
    int result = 0;
    if (events == 0) {
        // A descriptor already closed has left the set by itself.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, &event);
    } else if (!watch.current) {
        // Mostly a new descriptor; one still in the set since its last notifier went keeps its
        // registration where that asks for the same.
        result = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event);
        if (result != 0 && errno == EEXIST)
            result =
                events == watch.events ? 0 : ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event);
    } else {
        result = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event);
        if (result != 0 && errno == ENOENT)
            result = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event);
    }
    if (result != 0)
        return false;
    watch.events = events;
    watch.current = events != 0;
    return true;
}

void EpollEventDispatcher::dropUnwanted(int descriptor)
{
    const auto found = watches_.find(descriptor);
    if (found == watches_.end())
        return;
    // Registered as current: the descriptor is open, so the kernel's entry is its own.
    found->second.current = true;
    updateWatch(descriptor, found->second);
    if (found->second.events == 0)
        watches_.erase(found);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int descriptor = int(notifier->socket());
    const int type = int(notifier->type());
    if (descriptor < 0 || type < 0 || type > 2)
        return;
    Watch &watch = watches_[descriptor];
    if (watch.notifiers[type] && watch.notifiers[type] != notifier)
        qWarning("QSocketNotifier: Multiple socket notifiers for same socket %d", descriptor);
    watch.notifiers[type] = notifier;
    if (!updateWatch(descriptor, watch)) {
        qWarning("QSocketNotifier: Invalid socket %d, not watched (%s)", descriptor,
                 qPrintable(qt_error_string(errno)));
        watch.notifiers[type] = nullptr;
    }
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    std::replace(pendingNotifiers_.begin(), pendingNotifiers_.end(), notifier,
                 static_cast<QSocketNotifier *>(nullptr));
    const int descriptor = int(notifier->socket());
    const int type = int(notifier->type());
    const auto found = watches_.find(descriptor);
    if (found == watches_.end() || type < 0 || type > 2 ||
        found->second.notifiers[type] != notifier)
        return;
    Watch &watch = found->second;
    watch.notifiers[type] = nullptr;
    if (!eventsOf(watch.notifiers))
        watch.current = false;
}

int EpollEventDispatcher::activateNotifiers()
{
    int activated = 0;
    // By index: an activation may unregister (null) any entry, but adds none.
    for (std::size_t i = 0; i < pendingNotifiers_.size(); ++i) {
        QSocketNotifier *notifier = pendingNotifiers_[i];
        if (!notifier)
            continue;
        pendingNotifiers_[i] = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++activated;
    }
    pendingNotifiers_.clear();
    return activated;
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType,
                                         QObject *object)
{
    if (timerId < 1 || interval < 0 || !object)
        return;
    unregisterTimer(timerId);
    Timer timer;
    timer.interval = interval;
    timer.type = timerType;
    timer.object = object;
    timer.dueNs = nowNs() + std::int64_t(interval) * NsPerMs;
    timer.registration = ++registrations_;
    timers_.emplace(timerId, timer);
    timerOrder_.emplace(timer.dueNs, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = timers_.find(timerId);
    if (found == timers_.end())
        return false;
    timerOrder_.erase({found->second.dueNs, timerId});
    timers_.erase(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    bool any = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.object == object) {
            timerOrder_.erase({it->second.dueNs, it->first});
            it = timers_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> list;
    for (const auto &entry : timers_) {
        if (entry.second.object == object)
            list.append(TimerInfo(entry.first, entry.second.interval, entry.second.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = timers_.find(timerId);
    if (found == timers_.end())
        return -1;
    const std::int64_t left = found->second.dueNs - nowNs();
    return left <= 0 ? 0 : int(std::min<std::int64_t>((left + NsPerMs - 1) / NsPerMs, INT_MAX));
}

int EpollEventDispatcher::waitTimeoutMs() const
{
    // One whose timer event runs (a nested loop) is not waited for.
    auto next = timerOrder_.begin();
    while (next != timerOrder_.end() && timers_.at(next->second).delivering)
        ++next;
    if (next == timerOrder_.end())
        return -1;
    const std::int64_t left = next->first - nowNs();
    if (left <= 0)
        return 0;
    // Rounded up: a wait that ends early only costs another one.
    return int(std::min<std::int64_t>((left + NsPerMs - 1) / NsPerMs, INT_MAX));
}

int EpollEventDispatcher::activateTimers()
{
    if (timerOrder_.empty())
        return 0;
    const std::int64_t now = nowNs();
    // Each timer due now fires once, soonest first; one started meanwhile waits for the next pass.
    dueTimers_.clear();
    for (auto it = timerOrder_.begin(); it != timerOrder_.end() && it->first <= now; ++it)
        dueTimers_.push_back(it->second);
    const std::uint64_t registeredBefore = registrations_;
    int activated = 0;
    for (const int id : dueTimers_) {
        const auto found = timers_.find(id);
        if (found == timers_.end() || found->second.delivering ||
            found->second.registration > registeredBefore)
            continue;
        Timer &timer = found->second;
        timerOrder_.erase({timer.dueNs, id});
        const std::int64_t interval = std::int64_t(timer.interval) * NsPerMs;
        // As Qt does: the next deadline keeps the rhythm, unless the loop fell behind it.
        timer.dueNs += interval;
        if (timer.dueNs < now)
            timer.dueNs = now + interval;
        timerOrder_.emplace(timer.dueNs, id);
        timer.delivering = true;
        QObject *object = timer.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++activated;
        // The timer may be gone (killed, its object deleted) or registered anew under its id.
        const auto after = timers_.find(id);
        if (after != timers_.end())
            after->second.delivering = false;
    }
    return activated;
}

void EpollEventDispatcher::wakeUp()
{
    // One write until the loop has taken it: the counter never saturates.
    if (wakePending_.exchange(true))
        return;
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollEventDispatcher::interrupt()
{
    interrupted_.store(true);
    wakeUp();
}

void EpollEventDispatcher::flush() {}

} // namespace ZemHttpServer
