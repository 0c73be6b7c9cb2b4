#pragma once

#include <QByteArray>

#include <vector>

// Blocking POSIX-socket helpers for talking to an HTTP server on 127.0.0.1 with literal bytes,
// from any thread, also from threads that have no Qt event loop. Every call is bounded by a
// timeout.
namespace RawHttp {

constexpr int DefaultTimeoutMs = 10000;

// One client connection that sends literal bytes and reads whatever comes back.
class Connection
{
public:
    // Takes a descriptor only; connectTo() connects it.
    Connection();
    // Connected, or !isConnected().
    explicit Connection(quint16 port);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connectTo(quint16 port, int timeoutMs = DefaultTimeoutMs);
    bool isConnected() const { return connected_; }
    int descriptor() const { return fd_; }

    // False when the peer has already closed or reset the connection, or the timeout passed.
    bool send(const QByteArray &bytes, int timeoutMs = DefaultTimeoutMs);
    // Whatever arrives until the peer closes the connection or waitMs pass; closed() tells which.
    QByteArray read(int waitMs);
    QByteArray readUntilClosed(int timeoutMs = DefaultTimeoutMs) { return read(timeoutMs); }
    // True once the peer has closed (or reset) the connection.
    bool closed() const { return closed_; }

    // Vanishes with a reset, as a peer that crashes.
    void reset();
    void close();

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// Raw connections that a test holds at once; whatever is left of them is closed when it goes.
class Peers
{
public:
    Peers() = default;
    ~Peers() { closeAll(); }
    Peers(const Peers &) = delete;
    Peers &operator=(const Peers &) = delete;

    // One more connection to 127.0.0.1:port, with `bytes` sent on it when given; false when the
    // connect or the send fails.
    bool open(quint16 port, const QByteArray &bytes = {});
    // A descriptor the test opened in a way of its own.
    void adopt(int fd) { fds_.push_back(fd); }
    const std::vector<int> &descriptors() const { return fds_; }

    void closeAll();
    // They vanish with resets, as peers that crash.
    void resetAll();

private:
    std::vector<int> fds_;
};

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(quint16 port, int timeoutMs = DefaultTimeoutMs);

// Sends all bytes; false when the peer refused them (reset, closed) or the timeout passed.
bool sendAll(int fd, const QByteArray &bytes, int timeoutMs = DefaultTimeoutMs);

// Reads until the peer closes, a whole Content-Length reply has arrived, or the timeout passes.
QByteArray readReply(int fd, int timeoutMs = DefaultTimeoutMs);

// One request on a connection of its own: the whole reply, or empty.
QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = DefaultTimeoutMs);

// GET of target; the body of a 200 reply, or a null QByteArray on any failure.
QByteArray get(quint16 port, const QByteArray &target, int timeoutMs = DefaultTimeoutMs);

// The body of a whole 200 reply with a matching Content-Length, or a null QByteArray.
QByteArray bodyOf(const QByteArray &reply);

// Whether the peer has ended the connection (end of file or reset) within the timeout; bytes
// that arrive first are read and dropped.
bool closedByPeer(int fd, int timeoutMs);

// Whether the peer has ended the connection already, without waiting.
bool isClosedByPeer(int fd);

// Ends the connection with a reset instead of an orderly close.
void resetAndClose(int fd);

// Whether anything accepts connections on 127.0.0.1:port.
bool listening(quint16 port);

// A blocking socket connected to 127.0.0.1:port that takes in little: a small receive buffer and
// small segments, which also keep the sender's buffer small, so a reply of more than a few dozen
// KiB stalls until it is read. -1 on failure.
int connectSlowReader(quint16 port);

// Raises this process's soft descriptor limit to its hard one; whether `needed` descriptors fit.
bool raiseOwnFileLimit(int needed);

} // namespace RawHttp
