#pragma once

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#else
#include <QSemaphore>
#endif

namespace ZemHttpServer {

// Permits that sleeping threads wait for. On Linux one futex word: a release that finds a sleeper
// is one FUTEX_WAKE (QSemaphore's is a FUTEX_WAKE_OP over the two halves of its counter), and one
// that finds none, or an acquire that finds a permit, costs no system call.
class WakeSemaphore
{
public:
    void acquire()
    {
#ifdef Q_OS_LINUX
        int permits = permits_.load(std::memory_order_relaxed);
        for (;;) {
            if (permits > 0) {
                if (permits_.compare_exchange_weak(permits, permits - 1,
                                                   std::memory_order_acquire))
                    return;
                continue;
            }
            waiters_.fetch_add(1);
            // Sleeps only while the word still says no permit: a release in between changed it.
            ::syscall(SYS_futex, &permits_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            waiters_.fetch_sub(1);
            permits = permits_.load(std::memory_order_relaxed);
        }
#else
        semaphore_.acquire();
#endif
    }

    void release(int count = 1)
    {
#ifdef Q_OS_LINUX
        if (count <= 0)
            return;
        // Read after the permits are there: a waiter that counted itself later sees them
        // before it sleeps.
        permits_.fetch_add(count);
        if (waiters_.load() > 0)
            ::syscall(SYS_futex, &permits_, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
        semaphore_.release(count);
#endif
    }

private:
#ifdef Q_OS_LINUX
    std::atomic<int> permits_{0};
    std::atomic<int> waiters_{0};
#else
    QSemaphore semaphore_;
#endif
};

} // namespace ZemHttpServer
