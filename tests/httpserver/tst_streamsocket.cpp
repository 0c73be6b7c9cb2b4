// The socket device of accepted connections, over a real connected socket pair.
#include "readwatch.h"
#include "streamsocket.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

using ZemHttpServer::ReadWatch;
using ZemHttpServer::StreamSocket;

namespace {

constexpr int WaitMs = 5000;

// One connected pair: the device's end (non-blocking) and the peer's end (blocking).
struct SocketPair
{
    int device = -1;
    int peer = -1;

    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        device = fds[0];
        peer = fds[1];
        ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }
};

// A connected TCP pair on the loopback address, the device's end non-blocking: a close with unread
// bytes resets a TCP connection, which a socket pair does not show.
struct TcpPair
{
    int device = -1;
    int peer = -1;

    TcpPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener >= 0 &&
            ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                device = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (listener >= 0)
            ::close(listener);
    }
    ~TcpPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
};

bool descriptorOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Reads until `count` bytes arrived, or the peer closed, or nothing came for a while.
QByteArray readFromPeer(int fd, int count)
{
    QByteArray all;
    char buffer[65536];
    while (all.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, WaitMs) <= 0)
            break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        all.append(buffer, int(n));
        // Lets the device's event loop send the next part.
        QCoreApplication::processEvents();
    }
    return all;
}

} // namespace

// Everything that has arrived, read as a session does: all of it on each readyRead().
class Reader : public QObject
{
public:
    explicit Reader(QIODevice *device)
    {
        connect(device, &QIODevice::readyRead, this, [this, device] { received += device->readAll(); });
    }
    QByteArray received;
};

class tst_StreamSocket : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatArrives();
    void largeStreamArrivesWholeInOrder();
    void largeWriteGoesOutWholeInOrder();
    void peerEndKeepsWriteSide();
    void writeToClosedPeerFails();
    void lastBytesEndTheStream_data();
    void lastBytesEndTheStream();
    void lastWriteClosesUnlessBytesWait_data();
    void lastWriteClosesUnlessBytesWait();
    void readWatchBeyondItsNotifiers();
};

void tst_StreamSocket::readsWhatArrives()
{
    SocketPair pair;
    QVERIFY(pair.device >= 0);
    StreamSocket socket(pair.device);
    QSignalSpy ready(&socket, &QIODevice::readyRead);
    QCOMPARE(::write(pair.peer, "GET / HTTP/1.1\r\n", 16), ssize_t(16));
    QVERIFY(ready.wait(WaitMs));
    QCOMPARE(socket.read(4), QByteArray("GET "));
    QCOMPARE(socket.readAll(), QByteArray("/ HTTP/1.1\r\n"));
    QCOMPARE(socket.readAll(), QByteArray());
    QVERIFY(!socket.peerFinished());
    QVERIFY(descriptorOpen(pair.device));
}

void tst_StreamSocket::largeStreamArrivesWholeInOrder()
{
    // More than the kernel holds at once, so it arrives over many readyRead()s.
    SocketPair pair;
    StreamSocket socket(pair.device);
    Reader reader(&socket);
    const int total = 4 * 1024 * 1024 + 1000;
    QByteArray data(total, Qt::Uninitialized);
    for (int i = 0; i < total; ++i)
        data[i] = char(i % 251);
    // The peer writes from a thread of its own, since the kernel holds only part of it.
    std::thread writer([&] {
        for (int sent = 0; sent < total;) {
            const ssize_t n = ::write(pair.peer, data.constData() + sent, size_t(total - sent));
            if (n <= 0)
                return;
            sent += int(n);
        }
    });
    QDeadlineTimer deadline(WaitMs);
    while (reader.received.size() < total && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    writer.join();
    QVERIFY(reader.received == data);
}

void tst_StreamSocket::largeWriteGoesOutWholeInOrder()
{
    // Far more than a socket buffer takes at once: the rest goes out as the peer reads.
    SocketPair pair;
    StreamSocket socket(pair.device);
    QByteArray data(8 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 4096);
    qint64 written = 0;
    connect(&socket, &QIODevice::bytesWritten, [&](qint64 n) { written += n; });
    QCOMPARE(socket.write(data), qint64(data.size()));
    QVERIFY(socket.bytesToWrite() > 0);
    QVERIFY(written < data.size());
    const QByteArray received = readFromPeer(pair.peer, data.size());
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
    QTRY_COMPARE(written, qint64(data.size()));
    QCOMPARE(socket.bytesToWrite(), qint64(0));
}

void tst_StreamSocket::peerEndKeepsWriteSide()
{
    // The peer ends its sending while a large reply is still going out: the end is reported,
    // and the reply still goes out whole over the open device.
    SocketPair pair;
    StreamSocket socket(pair.device);
    Reader reader(&socket);
    QSignalSpy finished(&socket, &QIODevice::readChannelFinished);
    const QByteArray data(4 * 1024 * 1024, 'x');
    qint64 written = 0;
    connect(&socket, &QIODevice::bytesWritten, [&](qint64 n) { written += n; });
    socket.write(data);
    QVERIFY(socket.bytesToWrite() > 0);
    ::shutdown(pair.peer, SHUT_WR);
    QVERIFY(finished.wait(WaitMs));
    QVERIFY(socket.peerFinished());
    QVERIFY(socket.isOpen());
    QCOMPARE(readFromPeer(pair.peer, data.size()).size(), data.size());
    QTRY_COMPARE(written, qint64(data.size()));
    QCOMPARE(finished.count(), 1);
    QVERIFY(socket.isOpen());
    QVERIFY(descriptorOpen(pair.device));

    // What arrived before the end is read first; the device stays open for a reply after it.
    SocketPair quiet;
    StreamSocket idle(quiet.device);
    Reader idleReader(&idle);
    QSignalSpy idleFinished(&idle, &QIODevice::readChannelFinished);
    QCOMPARE(::write(quiet.peer, "tail", 4), ssize_t(4));
    ::shutdown(quiet.peer, SHUT_WR);
    QVERIFY(idleFinished.wait(WaitMs));
    QCOMPARE(idleReader.received, QByteArray("tail"));
    QVERIFY(idle.isOpen());
    QCOMPARE(idle.write("reply"), qint64(5));
    QCOMPARE(readFromPeer(quiet.peer, 5), QByteArray("reply"));
}

void tst_StreamSocket::writeToClosedPeerFails()
{
    // A peer that has gone entirely: the failed write closes the device, and the end of reading
    // is reported, as for a reset.
    SocketPair pair;
    StreamSocket socket(pair.device);
    QSignalSpy finished(&socket, &QIODevice::readChannelFinished);
    pair.closePeer();
    socket.write("reply");
    QTRY_VERIFY_WITH_TIMEOUT(!socket.isOpen(), WaitMs);
    QVERIFY(finished.count() >= 1);
    QVERIFY(!descriptorOpen(pair.device));
}

void tst_StreamSocket::lastBytesEndTheStream_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("fits the buffer") << 120;
    QTest::newRow("beyond the buffer") << 8 * 1024 * 1024;
}

void tst_StreamSocket::lastBytesEndTheStream()
{
    // A reply sent whole from another thread ends the stream with it; one the kernel takes only
    // in part does not, and its rest, written by the owner, follows it in order. Either way the
    // device still reads what the peer sends.
    QFETCH(int, size);
    SocketPair pair;
    StreamSocket socket(pair.device);
    Reader reader(&socket);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 13 + i / 1024);
    qint64 sent = 0;
    std::thread([&] { sent = socket.sendLastFromAnyThread(data.constData(), data.size()); }).join();
    QVERIFY(sent > 0);
    const bool whole = sent == data.size();
    QCOMPARE(whole, size < 65536);
    if (!whole)
        QCOMPARE(socket.write(data.constData() + sent, data.size() - sent), data.size() - sent);
    QVERIFY(readFromPeer(pair.peer, data.size()) == data);
    char byte;
    const ssize_t after = ::recv(pair.peer, &byte, 1, MSG_DONTWAIT);
    if (whole)
        QCOMPARE(after, ssize_t(0));
    else
        QVERIFY(after < 0 && errno == EAGAIN);
    QCOMPARE(::write(pair.peer, "more", 4), ssize_t(4));
    QTRY_COMPARE(reader.received, QByteArray("more"));
    QVERIFY(socket.isOpen());
}

void tst_StreamSocket::lastWriteClosesUnlessBytesWait_data()
{
    QTest::addColumn<QByteArray>("stray");
    QTest::newRow("nothing unread") << QByteArray();
    QTest::newRow("bytes after the request") << QByteArray("xyz");
}

void tst_StreamSocket::lastWriteClosesUnlessBytesWait()
{
    // Once reads have stopped, the whole last write closes the descriptor with it, unless the
    // peer has sent more: a close then would reset the connection and drop the reply, so the
    // stream only ends, and the owner's close reads the rest away.
    QFETCH(QByteArray, stray);
    TcpPair pair;
    QVERIFY(pair.device >= 0);
    StreamSocket socket(pair.device);
    Reader reader(&socket);
    const QByteArray request = "GET / HTTP/1.1\r\n\r\n";
    QCOMPARE(::write(pair.peer, request.constData(), size_t(request.size())),
             ssize_t(request.size()));
    QTRY_COMPARE(reader.received, request);
    socket.stopWatchingReads();
    if (!stray.isEmpty()) {
        QCOMPARE(::write(pair.peer, stray.constData(), size_t(stray.size())),
                 ssize_t(stray.size()));
        pollfd p{pair.device, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, WaitMs), 1);
    }
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    qint64 sent = 0;
    std::thread([&] { sent = socket.sendLastFromAnyThread(reply.constData(), reply.size()); })
        .join();
    QCOMPARE(sent, qint64(reply.size()));
    QCOMPARE(readFromPeer(pair.peer, reply.size() + 1), reply);
    QCOMPARE(descriptorOpen(pair.device), !stray.isEmpty());
    socket.close();
    QVERIFY(!socket.isOpen());
    char byte;
    QCOMPARE(::recv(pair.peer, &byte, 1, MSG_DONTWAIT), ssize_t(0));
}

void tst_StreamSocket::readWatchBeyondItsNotifiers()
{
    // The sockets beyond the read watch's notifier places are watched through its epoll set: each
    // report reads what came and watches again, the peer's end still shows, and a socket deleted
    // with a report pending is not reached by it.
    ReadWatch watch;
    QVERIFY(watch.isValid());
    constexpr int Count = ReadWatch::MaxNotifierWatches + 2;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<StreamSocket>> sockets;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < Count; ++i) {
        pairs.emplace_back(new SocketPair);
        QVERIFY(pairs.back()->device >= 0);
        sockets.emplace_back(
            new StreamSocket(pairs.back()->device, nullptr, StreamSocket::Watch::Now, &watch));
        readers.emplace_back(new Reader(sockets.back().get()));
    }
    const auto send = [&](int i, const QByteArray &bytes) {
        return ::write(pairs[i]->peer, bytes.constData(), size_t(bytes.size())) ==
               ssize_t(bytes.size());
    };
    for (int i = 0; i < Count; ++i)
        QVERIFY(send(i, QByteArray::number(i)));
    for (int i = 0; i < Count; ++i)
        QTRY_COMPARE(readers[i]->received, QByteArray::number(i));

    const int last = Count - 1;
    QVERIFY(send(last, "more"));
    QTRY_COMPARE(readers[last]->received, QByteArray::number(last) + "more");
    QSignalSpy finished(sockets[last].get(), &QIODevice::readChannelFinished);
    pairs[last]->closePeer();
    QVERIFY(finished.wait(WaitMs));

    const int gone = Count - 2;
    QVERIFY(send(gone, "late"));
    pollfd p{pairs[gone]->device, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, WaitMs), 1);
    sockets[gone].reset();
    QCoreApplication::processEvents();
    // A newer socket, likely on the gone one's number, is watched as its own.
    SocketPair fresh;
    StreamSocket socket(fresh.device, nullptr, StreamSocket::Watch::Now, &watch);
    Reader reader(&socket);
    QCOMPARE(::write(fresh.peer, "x", 1), ssize_t(1));
    QTRY_COMPARE(reader.received, QByteArray("x"));
}

QTEST_GUILESS_MAIN(tst_StreamSocket)
#include "tst_streamsocket.moc"
