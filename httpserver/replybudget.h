#pragma once

#include <QtGlobal>

#include <atomic>
#include <functional>

namespace ZemHttpServer {

// The bytes of built replies that wait in this process for peers to take them, over every session
// of a manage. Past the bound, costly requests wait in the handler queue for room instead of
// building more (HandlerQueue): a flood of slow readers of large replies cannot fill the memory.
class ReplyBudget
{
public:
    // Reply bytes held for peers at most before costly requests wait: 16 MiB, about ten full-store
    // pin replies.
    static constexpr qint64 MaxReplyBytesInFlight = 16 * 1024 * 1024;

    // Runs, on the releasing thread, whenever a release brings the count below the bound. Set it
    // before any charge.
    void setRoomMadeCallback(std::function<void()> callback) { roomMade_ = std::move(callback); }

    // Any thread.
    void charge(qint64 bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(qint64 bytes)
    {
        const qint64 before = bytes_.fetch_sub(bytes, std::memory_order_relaxed);
        if (before >= MaxReplyBytesInFlight && before - bytes < MaxReplyBytesInFlight && roomMade_)
            roomMade_();
    }
    bool hasRoom() const { return bytes_.load(std::memory_order_relaxed) < MaxReplyBytesInFlight; }
    qint64 bytesInFlight() const { return bytes_.load(std::memory_order_relaxed); }

private:
    std::atomic<qint64> bytes_{0};
    std::function<void()> roomMade_;
};

} // namespace ZemHttpServer
