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
// Bounded by the sessions: each holds at most one task here (one request per connection), and
// each has a descriptor of its own.
class HandlerQueue
{
public:
    using Task = std::function<void()>;

    // Any thread. Runs the task on one of the threads in run(); in order, when none is free.
    void push(Task task);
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
