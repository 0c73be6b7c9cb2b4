/*
 * Passes tasks through two deques, guarded by mutex_, to the threads that loop in run(). A wake-up
 * is counted in woken_ under the lock and released as a semaphore permit after it; the thread in
 * sleep() takes the permit and uncounts itself. push(), wakeDeferred() and gateOpened() ask
 * wakeNeeded() first, so that wake-ups match the tasks that can start. close() and waitUntilIdle()
 * lift the gate and wake the sleepers to empty both lanes.
 */
#include "handlerqueue.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace ZemHttpServer {

void HandlerQueue::setCostlyGate(Gate gate, int maxRunning)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    costlyGate_ = std::move(gate);
    // At least one: a limit of 0 would hold costly tasks back for as long as the gate applies.
    maxCostlyRunning_ = std::max(1, maxRunning);
}

bool HandlerQueue::costlyMayStart() const
{
    if (costly_.empty())
        return false;
    if (closed_ || draining_ || !costlyGate_)
        return true;
    // The gate is called with mutex_ held, so it must not call back into this queue.
    return costlyRunning_ < maxCostlyRunning_ && costlyGate_();
}

int HandlerQueue::runnableCount() const
{
    int count = int(light_.size());
    if (costlyMayStart()) {
        // With 2 light tasks, 5 costly ones, a limit of 3 and 1 costly task running, 2 slots are
        // left and the count is 4.
        const int slots =
            costlyGate_ && !closed_ && !draining_ ? maxCostlyRunning_ - costlyRunning_ : INT_MAX;
        count += std::min(int(costly_.size()), slots);
    }
    return count;
}

bool HandlerQueue::wakeNeeded() const
{
    // A busy thread takes the next task itself before it sleeps, but it may block in its task:
    // only woken threads count as on their way.
    return sleeping_ > woken_ && runnableCount() > woken_;
}

bool HandlerQueue::push(Task task, Lane lane, bool deferWake)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Task> &tasks = lane == Lane::Light ? light_ : costly_;
        if (tasks.size() >= std::size_t(MaxQueuedTasks))
            return false;
        tasks.push_back(std::move(task));
        if (!wakeNeeded())
            return true;
        if (deferWake) {
            wakeDeferred_ = true;
            return true;
        }
        ++woken_;
    }
    wakeUps_.release();
    return true;
}

void HandlerQueue::wakeDeferred()
{
    // The lock is retaken for each wake-up, so tasks that a woken thread has taken meanwhile no
    // longer count.
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!wakeDeferred_)
                return;
            if (!wakeNeeded()) {
                wakeDeferred_ = false;
                return;
            }
            ++woken_;
        }
        wakeUps_.release();
    }
}

void HandlerQueue::gateOpened()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!wakeNeeded())
            return;
        ++woken_;
    }
    wakeUps_.release();
}

void HandlerQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool light = !light_.empty();
        if (light || costlyMayStart()) {
            std::deque<Task> &tasks = light ? light_ : costly_;
            Task task = std::move(tasks.front());
            tasks.pop_front();
            // Counted under the same lock as the pop, so waitUntilIdle() cannot see empty lanes
            // and miss the task in hand.
            ++running_;
            if (!light)
                ++costlyRunning_;
            lock.unlock();
            task();
            task = nullptr; // whatever it holds goes before the idle check
            lock.lock();
            if (!light)
                --costlyRunning_;
            if (--running_ == 0 && light_.empty() && costly_.empty())
                idle_.notify_all();
            continue;
        }
        if (closed_ && light_.empty() && costly_.empty())
            return;
        sleep(lock);
    }
}

void HandlerQueue::sleep(std::unique_lock<std::mutex> &lock)
{
    ++sleeping_;
    lock.unlock();
    // A permit released after the unlock but before this call is kept by the semaphore, so no
    // wake-up is lost.
    wakeUps_.acquire();
    lock.lock();
    --sleeping_;
    --woken_;
}

void HandlerQueue::wakeAll(std::unique_lock<std::mutex> &lock)
{
    // With 5 threads asleep and 2 of them woken already, 3 permits are released.
    const int asleep = sleeping_ - woken_;
    woken_ = sleeping_;
    wakeDeferred_ = false;
    lock.unlock();
    wakeUps_.release(asleep);
    lock.lock();
}

int HandlerQueue::sleepingThreads() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return sleeping_ - woken_;
}

void HandlerQueue::close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    wakeAll(lock);
}

void HandlerQueue::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    draining_ = true;
    // Costly tasks that waited for the gate may start now, and deferred wake-ups are due.
    if (!light_.empty() || !costly_.empty())
        wakeAll(lock);
    idle_.wait(lock, [this] { return light_.empty() && costly_.empty() && running_ == 0; });
    draining_ = false;
}

} // namespace ZemHttpServer
