#pragma once

#include <QByteArray>
#include <QIODevice>

class QSocketNotifier;

namespace ZemHttpServer {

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
    // Takes over `descriptor` (non-blocking) and closes it when closed or destroyed.
    explicit StreamSocket(int descriptor, QObject *parent = nullptr);
    ~StreamSocket() override;

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override;
    void close() override;

    // Whether the peer has ended its sending side (or the connection).
    bool peerFinished() const { return peerFinished_; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void onReadable();
    void onWritable();
    void watchWritable(bool on);
    void finishReading();
    void failed();

    int descriptor_;
    QSocketNotifier *readNotifier_ = nullptr;
    QSocketNotifier *writeNotifier_ = nullptr;
    // What the kernel has not taken yet, from pendingOffset_ on.
    QByteArray pending_;
    int pendingOffset_ = 0;
    bool peerFinished_ = false;
    bool error_ = false;
};

} // namespace ZemHttpServer
