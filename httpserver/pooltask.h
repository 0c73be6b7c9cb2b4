#pragma once

#include <QRunnable>
#include <QThreadPool>

#include <atomic>
#include <type_traits>
#include <utility>

namespace ZemHttpServer {

// A callable run once on a thread pool. QThreadPool hands tasks over under its own futex-based
// locks, which ThreadSanitizer cannot see; the release/acquire pair on ready_ makes the hand-over
// of everything the starting thread did visible to it. It costs two plain moves on x86.
template <typename Function> class PoolTask : public QRunnable
{
public:
    explicit PoolTask(Function &&function) : function_(std::move(function))
    {
        ready_.store(true, std::memory_order_release);
    }

    void run() override
    {
        if (ready_.load(std::memory_order_acquire))
            function_();
    }

private:
    Function function_;
    std::atomic<bool> ready_{false};
};

template <typename Function> void startOnPool(QThreadPool *pool, Function &&function)
{
    using Task = PoolTask<std::decay_t<Function>>;
    pool->start(new Task(std::decay_t<Function>(std::forward<Function>(function))));
}

} // namespace ZemHttpServer
