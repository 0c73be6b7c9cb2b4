#pragma once

#include "wakesemaphore.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ZemHttpServer {

// The tasks waiting for a handler thread. Each thread of the handler pool runs run() for the
// manage's life, so a hand-over is one queue entry and, only when a thread sleeps, one wake-up.
// The waking thread has dropped the lock by then: a thread woken under the lock, on the same
// core, would at once block on it again. Sleepers wait on a semaphore, not a condition variable:
// a thread woken from a condition variable takes the lock back marked as contended and pays a
// further system call to release it.
// Two lanes: light tasks go first; costly ones (large replies) run on all threads but one at
// most, and only while the gate (the reply budget) has room, so that a flood of costly requests
// neither starves a light one nor builds more replies than the memory bound allows. Each session
// holds at most one task here (one request per connection); beyond MaxQueuedTasks in its lane a
// task is refused, so that a flood cannot delay a request for long.
class HandlerQueue
{
public:
    using Task = std::function<void()>;
    using Gate = std::function<bool()>;

    enum class Lane
    {
        Light,
        Costly
    };

    // Tasks waiting for a thread, per lane: room for a few hundred requests arriving at once,
    // while a full queue of costly ones (a few milliseconds each) still drains within a second.
    static constexpr int MaxQueuedTasks = 256;

    // Before the first push: costly tasks start only while `gate` returns true, on at most
    // `maxRunning` threads at once. Without it they start like light ones, after them.
    void setCostlyGate(Gate gate, int maxRunning);

    // Any thread. Runs the task on one of the threads in run(); in order within its lane, when
    // none is free. False, and the task is dropped unrun, when MaxQueuedTasks wait in its lane.
    // With `deferWake`, a sleeping thread is woken only by the next wakeDeferred().
    bool push(Task task, Lane lane = Lane::Light, bool deferWake = false);
    // Wakes sleeping threads for the tasks pushed with deferWake, one at a time, each only while
    // runnable tasks still outnumber the threads woken for them: a thread that shares the
    // waker's core runs at once and takes every task it finds, so one wake-up serves a batch,
    // while a thread that blocks in a task leaves the next one to another.
    void wakeDeferred();
    // Any thread: the gate may have opened; a sleeping thread takes a waiting costly task.
    void gateOpened();
    // A handler thread: runs tasks until close(), then the ones still queued, then returns.
    void run();
    // The threads asleep in run() and not yet woken; for tests.
    int sleepingThreads() const;
    // Makes every run() return once the queue is empty.
    void close();
    // Blocks until no task is queued or running; costly tasks start regardless of the gate
    // meanwhile.
    void waitUntilIdle();

private:
    // Under the lock.
    bool costlyMayStart() const;
    int runnableCount() const;
    void sleep(std::unique_lock<std::mutex> &lock);
    // Under the lock: a sleeping thread not woken yet, and more runnable tasks than woken threads.
    bool wakeNeeded() const;
    // Wakes every sleeping thread not woken yet.
    void wakeAll(std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    // One permit per wake-up; a permit left over wakes a thread once for nothing.
    WakeSemaphore wakeUps_;
    std::condition_variable idle_;
    std::deque<Task> light_;
    std::deque<Task> costly_;
    Gate costlyGate_;
    int maxCostlyRunning_ = 0;
    int costlyRunning_ = 0;
    int sleeping_ = 0; // threads waiting in run(), the woken ones until they have the lock
    int woken_ = 0;    // of them: released, not back yet
    bool wakeDeferred_ = false;
    int running_ = 0;  // tasks being run
    bool closed_ = false;
    bool draining_ = false;
};

} // namespace ZemHttpServer
