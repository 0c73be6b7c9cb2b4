/*
 * Brings every request to the service onto the main thread. Requests made there enter queue_
 * through submit(); other threads block in submitAndWait(), whose inbox_ a queued call empties
 * into the same queue. Once start() has returned, processQueue() passes them one by one to
 * handle() and the result to the reply. A stop sets finished_, after which submit() refuses at
 * once, and shutdown() answers false to whatever still waits. queue_ and the flags started_, busy_
 * and finished_ have no lock and belong to the main thread.
 */
#include "servicedriver.h"

#include "qtservicebase.h"

#include "signalwatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

using ServiceCodes::ServiceControl;

// One sender blocked in submitAndWait(). The sender, waiters_ and the queued reply share
// ownership, so a late reply still finds it alive.
struct ServiceDriver::Waiter
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool handled = false;

    // The first result wins: a request answered true stays true when shutdown() then calls
    // finish(false) on the same waiter.
    void finish(bool result)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (finished)
            return;
        finished = true;
        handled = result;
        done.notify_all();
    }
};

ServiceDriver::ServiceDriver(QtServiceBase &service) : service_(service) {}

ServiceDriver::~ServiceDriver()
{
    shutdown();
    // Notifiers go before the application does.
    delete signalWatcher_;
    if (ownsApplication_)
        delete QCoreApplication::instance();
}

bool ServiceDriver::createApplication()
{
    const bool existed = QCoreApplication::instance() != nullptr;
    service_.createApplication(service_.argc_, service_.argv_.data());
    if (!QCoreApplication::instance())
        return false;
    // An application that existed before the call stays with its creator; the destructor deletes
    // only one made here.
    ownsApplication_ = !existed;
    return true;
}

bool ServiceDriver::createApplication(const QStringList &arguments)
{
    service_.setApplicationArguments(arguments);
    return createApplication();
}

int ServiceDriver::run()
{
    watchTerminationSignals();
    // start() runs once the loop turns, as the first thing it does.
    QMetaObject::invokeMethod(this, &ServiceDriver::startService, Qt::QueuedConnection);
    const int result = service_.executeApplication();
    shutdown();
    // Its notifier must go before the application does.
    delete signalWatcher_;
    signalWatcher_ = nullptr;
    return result;
}

void ServiceDriver::watchTerminationSignals()
{
    auto *watcher = new SignalWatcher;
    signalWatcher_ = watcher;
    // No reply, as nobody waits for a signal's outcome. Terminate also passes over the
    // CannotBeStopped check that Stop meets in handle().
    connect(watcher, &SignalWatcher::terminationRequested, this,
            [this] { submit(ServiceControl::Terminate, 0, {}); });
}

void ServiceDriver::startService()
{
    service_.start();
    started_ = true;
    emit started();
    processQueue();
}

void ServiceDriver::submit(ServiceControl request, int code, Reply reply)
{
    if (finished_) {
        if (reply)
            reply(false);
        return;
    }
    queue_.push_back({request, code, std::move(reply)});
    // Called from inside a hook, this returns at once on busy_, and the outer loop takes the
    // request up after the hook.
    processQueue();
}

void ServiceDriver::processQueue()
{
    // A hook that spins an event loop must not see the next request before it returns.
    if (!started_ || busy_)
        return;
    busy_ = true;
    while (!queue_.empty() && !finished_) {
        Pending next = std::move(queue_.front());
        queue_.pop_front();
        const bool handled = handle(next.request, next.code);
        if (next.reply)
            next.reply(handled);
    }
    busy_ = false;
}

bool ServiceDriver::handle(ServiceControl request, int code)
{
    const QtServiceBase::ServiceFlags flags = service_.serviceFlags();
    switch (request) {
    case ServiceControl::Ping:
        return true;
    case ServiceControl::Command:
        service_.processCommand(code);
        return true;
    case ServiceControl::Pause:
        if (!flags.testFlag(QtServiceBase::CanBeSuspended))
            return false;
        service_.pause();
        return true;
    case ServiceControl::Resume:
        if (!flags.testFlag(QtServiceBase::CanBeSuspended))
            return false;
        service_.resume();
        return true;
    case ServiceControl::Stop:
        if (flags.testFlag(QtServiceBase::CannotBeStopped))
            return false;
        break;
    case ServiceControl::Terminate:
        break;
    }
    // A stop ends the run even when the service's stop() leaves the loop running.
    finished_ = true;
    // With finished_ already set, a request that arrives while stop() spins an event loop is
    // refused, not queued. With Stop and then Command 5 in queue_, Stop replies true, the loop in
    // processQueue() ends and Command gets false from shutdown().
    service_.stop();
    QCoreApplication::quit();
    return true;
}

bool ServiceDriver::submitAndWait(ServiceControl request, int code)
{
    auto waiter = std::make_shared<Waiter>();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        waiters_.push_back(waiter);
        // A filled inbox already has a wake-up on its way, so only the first sender of a batch
        // posts one.
        const bool wasEmpty = inbox_.empty();
        inbox_.push_back({request, code, [waiter](bool handled) { waiter->finish(handled); }});
        if (wasEmpty)
            wakeMainThread();
    }

    // mutex_ is released by now: drainInbox() and shutdown() need it before they can get this
    // waiter finished.
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->done.wait(lock, [&waiter] { return waiter->finished; });
    const bool handled = waiter->handled;
    lock.unlock();

    const std::lock_guard<std::mutex> listLock(mutex_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    return handled;
}

void ServiceDriver::wakeMainThread()
{
    // Queued: the hooks run on the main thread only. The requests themselves travel through
    // inbox_, under mutex_; the event only says that there are some.
    QMetaObject::invokeMethod(this, &ServiceDriver::drainInbox, Qt::QueuedConnection);
}

void ServiceDriver::drainInbox()
{
    std::deque<Pending> arrived;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        arrived.swap(inbox_);
    }
    for (Pending &pending : arrived)
        submit(pending.request, pending.code, std::move(pending.reply));
}

void ServiceDriver::shutdown()
{
    finished_ = true;
    while (!queue_.empty()) {
        Pending dropped = std::move(queue_.front());
        queue_.pop_front();
        if (dropped.reply)
            dropped.reply(false);
    }
    std::vector<std::shared_ptr<Waiter>> waiting;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // Dropped without calling the replies; their senders are released through the copy of
        // waiters_, outside mutex_.
        inbox_.clear();
        waiting = waiters_;
    }
    for (const auto &waiter : waiting)
        waiter->finish(false);
}
