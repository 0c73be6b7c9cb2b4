/*
 * Speaks HTTP to a port on the loopback address over bare sockets, with separate control of
 * connecting, sending, reading and the way a connection ends. get() builds on exchange(), which
 * connects, sends and reads within one time budget, and readReply() reads on until bodyOf()
 * accepts the reply as complete. Sockets from newSocket() are nonblocking, and their waits go
 * through waitFor() with a deadline. A descriptor returned by a function belongs to the caller,
 * while Connection and Peers keep their own.
 */
#include "rawhttp.h"

#include <QDeadlineTimer>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RawHttp {

namespace {

constexpr int ListeningProbeTimeoutMs = 1000;
constexpr int ReadChunkBytes = 64 * 1024; // 64 KiB

// Waits for the events on fd until the deadline; the events that occurred, or 0.
short waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        // The remaining time is computed anew on each pass, so interrupting signals do not
        // lengthen the wait. After the deadline it is 0, and poll() just checks.
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        // The result may hold POLLERR or POLLHUP without having been asked for, which is why
        // callers that want to write test for POLLOUT.
        if (ready > 0)
            return entry.revents;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

// Reads until the peer ends the connection, with end of file or a reset (true), or until the
// deadline (false). What arrives goes to `received` unless that is null.
bool readUntilEnd(int fd, const QDeadlineTimer &deadline, QByteArray *received)
{
    char buffer[ReadChunkBytes];
    for (;;) {
        // MSG_DONTWAIT leaves the waiting to waitFor() even on a blocking descriptor, such as one
        // from connectSlowReader().
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (received)
                received->append(buffer, static_cast<int>(n));
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return true; // reset
        if (!waitFor(fd, POLLIN, deadline))
            return false;
    }
}

int newSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Connects a socket from newSocket(); on failure the caller still owns it.
bool connectSocket(int fd, quint16 port, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !(waitFor(fd, POLLOUT, QDeadlineTimer(timeoutMs)) & POLLOUT))
            return false;
        // Writable means only that the attempt is over. SO_ERROR tells how it went, for example
        // ECONNREFUSED when nothing listens.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return false;
    }
    // Each send leaves at once, so separate sends arrive as separate chunks.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

} // namespace

int connectTo(quint16 port, int timeoutMs)
{
    const int fd = newSocket();
    if (fd >= 0 && !connectSocket(fd, port, timeoutMs)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, a send to a peer that has closed could end the test with SIGPIPE;
        // this way it fails with EPIPE. The call may take only part of the bytes, so `sent` marks
        // where the next one goes on.
        const ssize_t n = ::send(fd, bytes.constData() + sent,
                                 static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        if (!(waitFor(fd, POLLOUT, deadline) & POLLOUT))
            return false;
    }
    return true;
}

QByteArray readReply(int fd, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray reply;
    char buffer[ReadChunkBytes];
    for (;;) {
        // Null means incomplete, whereas a complete empty body is not null. A reply other than 200
        // never passes, so it is returned when the peer closes or the time is up.
        if (!bodyOf(reply).isNull())
            return reply;
        // This relies on a nonblocking descriptor, since a blocking one would wait here past the
        // deadline.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<int>(n));
            continue;
        }
        if (n == 0)
            return reply;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || !waitFor(fd, POLLIN, deadline))
            return reply;
    }
}

QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs)
{
    // The clock starts before the connection, so time spent connecting is taken from sending and
    // reading.
    const QDeadlineTimer deadline(timeoutMs);
    const int fd = connectTo(port, timeoutMs);
    if (fd < 0)
        return {};
    QByteArray reply;
    if (sendAll(fd, request, static_cast<int>(deadline.remainingTime())))
        reply = readReply(fd, static_cast<int>(deadline.remainingTime()));
    ::close(fd);
    return reply;
}

QByteArray get(quint16 port, const QByteArray &target, int timeoutMs)
{
    return bodyOf(
        exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeoutMs));
}

QByteArray bodyOf(const QByteArray &reply)
{
    const int headerEnd = reply.indexOf("\r\n\r\n");
    if (headerEnd < 0 || !reply.startsWith("HTTP/1.1 200 "))
        return {};
    const QList<QByteArray> lines = reply.left(headerEnd).split('\n');
    qint64 length = -1;
    for (const QByteArray &line : lines) {
        // Splitting at '\n' leaves a '\r' at the end of each line, which trimmed() removes before
        // the conversion.
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    const QByteArray body = reply.mid(headerEnd + 4);
    // The length must match exactly: with "Content-Length: 15" and 10 bytes so far the result is
    // null, and readReply() reads on.
    if (length < 0 || body.size() != length)
        return {};
    // Callers test isNull(), so an empty body is returned as an array that is empty but not null.
    return body.isEmpty() ? QByteArray("") : body;
}

bool closedByPeer(int fd, int timeoutMs)
{
    return readUntilEnd(fd, QDeadlineTimer(timeoutMs), nullptr);
}

bool isClosedByPeer(int fd)
{
    // With no time to wait, this reads and discards what has already arrived, then reports whether
    // the end follows it.
    return closedByPeer(fd, 0);
}

void resetAndClose(int fd)
{
    // Lingering for zero seconds makes close() drop unsent data and send a reset in place of the
    // normal end.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

Connection::Connection() : fd_(newSocket()) {}

Connection::Connection(quint16 port) : Connection()
{
    connectTo(port);
}

Connection::~Connection()
{
    close();
}

bool Connection::connectTo(quint16 port, int timeoutMs)
{
    connected_ = fd_ >= 0 && !connected_ && connectSocket(fd_, port, timeoutMs);
    return connected_;
}

bool Connection::send(const QByteArray &bytes, int timeoutMs)
{
    return connected_ && sendAll(fd_, bytes, timeoutMs);
}

QByteArray Connection::read(int waitMs)
{
    QByteArray received;
    // On a connection that stays open this takes the whole waitMs, as only the peer's end stops it
    // sooner. Once that end is seen, later calls return empty at once.
    if (connected_ && !closed_)
        closed_ = readUntilEnd(fd_, QDeadlineTimer(waitMs), &received);
    return received;
}

void Connection::reset()
{
    if (fd_ >= 0)
        resetAndClose(fd_);
    // Without this the destructor would close the same number again, which could by then be
    // another open file.
    fd_ = -1;
    connected_ = false;
}

void Connection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

bool Peers::open(quint16 port, const QByteArray &bytes)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // Stored before sending, so closeAll() and resetAll() cover the descriptor even if the send
    // fails.
    fds_.push_back(fd);
    return bytes.isEmpty() || sendAll(fd, bytes);
}

void Peers::closeAll()
{
    for (const int fd : fds_)
        ::close(fd);
    fds_.clear();
}

void Peers::resetAll()
{
    for (const int fd : fds_)
        resetAndClose(fd);
    fds_.clear();
}

bool listening(quint16 port)
{
    const int fd = connectTo(port, ListeningProbeTimeoutMs);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool raiseOwnFileLimit(int needed)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // A process may raise its soft limit up to the hard one without privileges. With a hard limit
    // of 4096 and 5000 needed, the limit is raised but the result is false.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= rlim_t(needed);
}

int connectSlowReader(quint16 port)
{
    // Both sizes are set before connect() because the handshake announces the segment size and the
    // first window. The small buffer fills soon when nobody reads, which holds up the sender.
    constexpr int SmallReceiveBufferBytes = 4096;
    constexpr int SmallSegmentBytes = 536;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SmallReceiveBufferBytes,
                 sizeof SmallReceiveBufferBytes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &SmallSegmentBytes, sizeof SmallSegmentBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace RawHttp
