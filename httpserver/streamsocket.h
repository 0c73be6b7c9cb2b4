#pragma once

#include "devicelistener.h"

#include <QByteArray>
#include <QIODevice>

#include <sys/types.h>

#include <chrono>
#include <mutex>

class QSocketNotifier;

namespace ZemHttpServer {

class ReadWatch;

// A connected TCP socket over a descriptor that the server accepted itself (Unix). QTcpSocket
// takes the end of the peer's data for a full close and drops what is still to be written; here
// a peer that has shut down only its sending side (a half-close) still gets its reply:
// - the end of the peer's data emits readChannelFinished() and the device stays open;
// - a reset or any other socket error closes the device, then emits readChannelFinished().
// Unbuffered: the reader must read everything on each readyRead().
class StreamSocket : public QIODevice
{
    Q_OBJECT

public:
    enum class Watch
    {
        // The descriptor is watched for the peer's bytes from the start.
        Now,
        // Only after readNow(), and only if the reader still wants more: a connection whose
        // request arrived with it never has its reads watched.
        AfterFirstRead
    };

    // Takes over `descriptor` (non-blocking) and closes it when closed or destroyed. With
    // `readWatch`, which must outlive it, its reads are watched there, or by a socket notifier of
    // its own while the read watch has room for one (ReadWatch::MaxNotifierWatches).
    explicit StreamSocket(int descriptor, QObject *parent = nullptr, Watch watch = Watch::Now,
                          ReadWatch *readWatch = nullptr);
    ~StreamSocket() override;

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override;
    void close() override;

    // From now on `listener` (or nobody, for null) is called in place of the readyRead(),
    // bytesWritten() and readChannelFinished() signals.
    void setListener(DeviceListener *listener) { listener_ = listener; }

    // Whether the peer has ended its sending side (or the connection).
    bool peerFinished() const { return peerFinished_; }

    // Reads what has arrived, as when the descriptor turns readable: a new connection's request
    // is mostly there already, and is taken without another wait in the event loop. When the
    // reader still wants more, it looks again for up to `lookAgainFor` before the descriptor is
    // watched (see Acceptor::RequestLookAgainUs).
    void readNow(std::chrono::microseconds lookAgainFor = std::chrono::microseconds(0));

    // Stops watching for the peer's bytes, its end or a reset: nothing more is expected of it (a
    // whole request has arrived). A reset then shows as a failed write; what the peer still
    // sends is read away when the socket closes, so that the close does not reset the
    // connection under a reply the peer has not read yet. From then on, a sendLastFromAnyThread
    // that sends all it is given and finds no bytes from the peer waiting also closes the
    // descriptor: a peer that sends more after that gets a reset, as from any server that closes.
    void stopWatchingReads();

    // Any thread, for a one-shot writer that owns the connection's only write: sends what the
    // kernel takes of `data` now, without waiting, and when all of it went, ends the sending
    // side after it, or closes the descriptor (see stopWatchingReads), which the device then no
    // longer touches. Returns the bytes sent; 0 when closed or on an error, which the owner's own
    // write then meets and reports.
    qint64 sendLastFromAnyThread(const char *data, qint64 size);

    // The read watch reports the descriptor readable (or finished, or failed); on its thread.
    void watchReported();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void onReadable();
    void onWritable();
    void watchWritable(bool on);
    void watchReadable();
    void finishReading();
    void failed();
    void drainUnread();
    // Turns the read notifier off for good, and gives its place back to the read watch.
    void stopReadNotifier();
    // Under descriptorMutex_: whether bytes from the peer wait to be read.
    // recv of one byte with MSG_PEEK, without waiting; retried when interrupted.
    ssize_t peekByte() const;
    bool hasUnreadBytes() const;
    // Whether the peer has bytes, its end or an error for a read, looking until `deadline`.
    bool awaitReadable(std::chrono::steady_clock::time_point deadline) const;
    void notifyReadable();
    void notifyBytesWritten(qint64 bytes);
    void notifyReadFinished();

    int descriptor_;
    DeviceListener *listener_ = nullptr;
    // Held while the descriptor is closed and by the calls from other threads, so that these never
    // reach a number the kernel has given to a newer connection.
    mutable std::mutex descriptorMutex_;
    ReadWatch *const readWatch_;
    // The descriptor's number as the read watch knows it, and whether a report is still due.
    int watchedDescriptor_ = -1;
    bool watchRegistered_ = false;
    bool watchArmed_ = false;
    // This socket's notifier counts among the read watch's MaxNotifierWatches.
    bool holdsNotifierPlace_ = false;
    QSocketNotifier *readNotifier_ = nullptr;
    QSocketNotifier *writeNotifier_ = nullptr;
    // What the kernel has not taken yet, from pendingOffset_ on.
    QByteArray pending_;
    int pendingOffset_ = 0;
    bool peerFinished_ = false;
    bool error_ = false;
    // Reads are wanted: until the peer's end, an error or stopWatchingReads().
    bool readsWanted_ = true;
    bool readFinished_ = false;
    // Reads were given up while the peer may still send: what it sent is read away at close.
    bool drainAtClose_ = false;
    // Set by stopWatchingReads on the owner's thread before the writer is handed the connection.
    bool closeWithLastWrite_ = false;
};

} // namespace ZemHttpServer
