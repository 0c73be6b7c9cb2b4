#include "handlerqueue.h"

#include <utility>

namespace ZemHttpServer {

bool HandlerQueue::push(Task task)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.size() >= std::size_t(MaxQueuedTasks))
            return false;
        tasks_.push_back(std::move(task));
        // Every queued task has a woken thread on its way unless sleepers are short of tasks:
        // a busy thread takes the next task itself before it sleeps.
        wake = sleeping_ >= int(tasks_.size());
    }
    if (wake)
        taskReady_.notify_one();
    return true;
}

void HandlerQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            ++running_;
            lock.unlock();
            task();
            task = nullptr; // whatever it holds goes before the idle check
            lock.lock();
            if (--running_ == 0 && tasks_.empty())
                idle_.notify_all();
            continue;
        }
        if (closed_)
            return;
        ++sleeping_;
        taskReady_.wait(lock);
        --sleeping_;
    }
}

void HandlerQueue::close()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    taskReady_.notify_all();
}

void HandlerQueue::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

} // namespace ZemHttpServer
