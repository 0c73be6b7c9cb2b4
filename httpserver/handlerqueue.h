#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ZemHttpServer {

// The tasks waiting for a handler thread. Each thread of the handler pool runs run() for the
// manage's life, so a hand-over is one queue entry and, only when a thread sleeps, one wake-up.
// The waking thread has dropped the lock by then: a thread woken under the lock, on the same
// core, would at once block on it again.
// Each session holds at most one task here (one request per connection); beyond MaxQueuedTasks
// a task is refused, so that a flood of costly requests cannot delay a cheap one for long.
class HandlerQueue
{
public:
    using Task = std::function<void()>;

    // Tasks waiting for a thread: room for a few hundred requests arriving at once, while a full
    // queue of costly ones (a few milliseconds each) still drains within a second.
    static constexpr int MaxQueuedTasks = 256;

    // Any thread. Runs the task on one of the threads in run(); in order, when none is free.
    // False, and the task is dropped unrun, when MaxQueuedTasks are waiting already.
    bool push(Task task);
    // A handler thread: runs tasks until close(), then the ones still queued, then returns.
    void run();
    // Makes every run() return once the queue is empty.
    void close();
    // Blocks until no task is queued or running.
    void waitUntilIdle();

private:
    std::mutex mutex_;
    std::condition_variable taskReady_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    int sleeping_ = 0; // threads waiting in run()
    int running_ = 0;  // tasks being run
    bool closed_ = false;
};

} // namespace ZemHttpServer
