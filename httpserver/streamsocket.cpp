#include "streamsocket.h"

#ifdef Q_OS_LINUX
#include "readwatch.h"
#endif

#include <QSocketNotifier>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ZemHttpServer {

namespace {

// Read away at close from a peer no longer watched; beyond it, a peer still streaming gets its
// reset.
constexpr int MaxDrainedBytesAtClose = 65536;

} // namespace

StreamSocket::StreamSocket(int descriptor, QObject *parent, Watch watch, ReadWatch *readWatch)
    : QIODevice(parent), descriptor_(descriptor), readWatch_(readWatch)
{
    if (watch == Watch::Now)
        watchReadable();
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void StreamSocket::readNow(std::chrono::microseconds lookAgainFor)
{
    onReadable();
    if (lookAgainFor.count() > 0 && readsWanted_ && descriptor_ >= 0 && !peerFinished_ && !error_ &&
        awaitReadable(std::chrono::steady_clock::now() + lookAgainFor))
        onReadable();
    watchReadable();
}

bool StreamSocket::awaitReadable(std::chrono::steady_clock::time_point deadline) const
{
    for (;;) {
        if (peekByte() >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A peer that shares this core gets it meanwhile.
        sched_yield();
    }
}

void StreamSocket::watchReadable()
{
    if (readNotifier_ || !readsWanted_ || descriptor_ < 0 || watchArmed_)
        return;
#ifdef Q_OS_LINUX
    if (readWatch_) {
        if (readWatch_->takeNotifierPlace()) {
            holdsNotifierPlace_ = true;
        } else if (readWatch_->watchOnce(descriptor_, this, watchRegistered_)) {
            watchedDescriptor_ = descriptor_;
            watchArmed_ = true;
            return;
        }
    }
#endif
    readNotifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
    connect(readNotifier_, &QSocketNotifier::activated, this, &StreamSocket::onReadable);
}

void StreamSocket::stopReadNotifier()
{
    if (!readNotifier_)
        return;
    readNotifier_->setEnabled(false);
#ifdef Q_OS_LINUX
    if (holdsNotifierPlace_) {
        readWatch_->returnNotifierPlace();
        holdsNotifierPlace_ = false;
    }
#endif
}

void StreamSocket::watchReported()
{
    watchArmed_ = false;
    // Reads given up: the descriptor may be a writer's to close by now (sendLastFromAnyThread).
    if (!readsWanted_ || descriptor_ < 0)
        return;
    onReadable();
    watchReadable();
}

StreamSocket::~StreamSocket()
{
    close();
}

qint64 StreamSocket::bytesToWrite() const
{
    return pending_.size() - pendingOffset_;
}

void StreamSocket::close()
{
    if (!isOpen())
        return;
    // The notifiers go before the descriptor they watch. One the writer closed (see
    // sendLastFromAnyThread) is off already: deleting it touches no newer connection's number.
    stopReadNotifier();
    delete readNotifier_;
    delete writeNotifier_;
    readNotifier_ = writeNotifier_ = nullptr;
#ifdef Q_OS_LINUX
    if (watchRegistered_) {
        readWatch_->forget(watchedDescriptor_, this);
        watchRegistered_ = watchArmed_ = false;
    }
#endif
    {
        const std::lock_guard<std::mutex> lock(descriptorMutex_);
        if (descriptor_ >= 0) {
            if (drainAtClose_)
                drainUnread();
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }
    pending_.clear();
    pendingOffset_ = 0;
    QIODevice::close();
}

void StreamSocket::stopWatchingReads()
{
    if (!readsWanted_)
        return;
    readsWanted_ = false;
    drainAtClose_ = true;
    stopReadNotifier();
    // Nothing waits to be written: no notifier watches the descriptor any more, and a writer may
    // close it.
    closeWithLastWrite_ = !writeNotifier_ && pending_.size() == pendingOffset_;
}

void StreamSocket::drainUnread()
{
    if (peerFinished_ || error_)
        return;
    char discard[4096];
    for (int drained = 0; drained < MaxDrainedBytesAtClose;) {
        const ssize_t n = ::recv(descriptor_, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) {
            drained += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

qint64 StreamSocket::sendLastFromAnyThread(const char *data, qint64 size)
{
    const std::lock_guard<std::mutex> lock(descriptorMutex_);
    qint64 sent = 0;
    // Sent at once, not held back for the end of the stream: the peer, which waits for it, is
    // woken by this call, and the look for unread bytes and the close below come after.
    while (descriptor_ >= 0 && sent < size) {
        const ssize_t n = ::send(descriptor_, data + sent, size_t(size - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    // A rest is written by the owner, and the stream ended by its close.
    if (descriptor_ >= 0 && sent == size) {
        if (closeWithLastWrite_ && !hasUnreadBytes()) {
            // The owner's close later has no descriptor left to close: two system calls fewer.
            ::close(descriptor_);
            descriptor_ = -1;
        } else {
            // Bytes the peer sent after its request would turn a close into a reset, which can
            // cost the peer a reply it has not read yet: the owner reads them away and closes
            // later.
            ::shutdown(descriptor_, SHUT_WR);
        }
    }
    return sent;
}

ssize_t StreamSocket::peekByte() const
{
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(descriptor_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool StreamSocket::hasUnreadBytes() const
{
    // The peer's end (0) or an error leave nothing to read.
    return peekByte() > 0;
}

qint64 StreamSocket::readData(char *data, qint64 maxSize)
{
    if (descriptor_ < 0 || peerFinished_ || error_ || maxSize <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(descriptor_, data, size_t(maxSize), 0);
        if (n > 0)
            return n;
        if (n == 0) {
            peerFinished_ = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error_ = true;
        }
        // Both are acted on once the reader has returned (onReadable), not under its read.
        return 0;
    }
}

qint64 StreamSocket::writeData(const char *data, qint64 maxSize)
{
    if (descriptor_ < 0 || error_)
        return -1;
    qint64 sent = 0;
    if (pending_.size() == pendingOffset_) {
        while (sent < maxSize) {
            const ssize_t n =
                ::send(descriptor_, data + sent, size_t(maxSize - sent), MSG_NOSIGNAL);
            if (n >= 0) {
                sent += n;
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error_ = true;
            break;
        }
    }
    if (error_) {
        // Reported from the notifier, which fires at once, so the writer sees no re-entry.
        watchWritable(true);
        return maxSize;
    }
    if (sent < maxSize) {
        if (pendingOffset_ > 0) {
            pending_.remove(0, pendingOffset_);
            pendingOffset_ = 0;
        }
        pending_.append(data + sent, int(maxSize - sent));
        watchWritable(true);
    }
    if (sent > 0)
        notifyBytesWritten(sent);
    return maxSize;
}

void StreamSocket::onReadable()
{
    notifyReadable();
    if (error_) {
        failed();
    } else if (peerFinished_) {
        finishReading();
    }
}

void StreamSocket::onWritable()
{
    if (error_) {
        failed();
        return;
    }
    qint64 sent = 0;
    while (pendingOffset_ < pending_.size()) {
        const ssize_t n = ::send(descriptor_, pending_.constData() + pendingOffset_,
                                 size_t(pending_.size() - pendingOffset_), MSG_NOSIGNAL);
        if (n >= 0) {
            pendingOffset_ += int(n);
            sent += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failed();
            return;
        }
        break;
    }
    if (pendingOffset_ == pending_.size()) {
        pending_.clear();
        pendingOffset_ = 0;
        watchWritable(false);
    }
    if (sent > 0)
        notifyBytesWritten(sent);
}

void StreamSocket::watchWritable(bool on)
{
    // Created on first need: a reply that fits the socket's buffer needs none.
    if (!writeNotifier_) {
        if (!on)
            return;
        writeNotifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Write, this);
        connect(writeNotifier_, &QSocketNotifier::activated, this, &StreamSocket::onWritable);
    }
    writeNotifier_->setEnabled(on);
}

void StreamSocket::finishReading()
{
    // Nothing more will arrive; the write side stays usable.
    if (readFinished_)
        return;
    readFinished_ = true;
    readsWanted_ = false;
    stopReadNotifier();
    notifyReadFinished();
}

void StreamSocket::notifyReadable()
{
    if (listener_)
        listener_->deviceReadable();
    else
        emit readyRead();
}

void StreamSocket::notifyBytesWritten(qint64 bytes)
{
    if (listener_)
        listener_->deviceBytesWritten(bytes);
    else
        emit bytesWritten(bytes);
}

void StreamSocket::notifyReadFinished()
{
    if (listener_)
        listener_->deviceReadFinished();
    else
        emit readChannelFinished();
}

void StreamSocket::failed()
{
    error_ = true;
    peerFinished_ = true;
    readsWanted_ = false;
    readFinished_ = true;
    close();
    notifyReadFinished();
}

} // namespace ZemHttpServer
