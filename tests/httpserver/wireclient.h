#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// A blocking loopback client that sends literal bytes and reads whatever comes back. Plain
// sockets, so it needs no event loop and can run on any thread.
class WireClient
{
public:
    static constexpr int DefaultTimeoutMs = 10000;

    // Creates the socket only; connectTo() connects it.
    WireClient()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        const int on = 1;
        // Each send leaves at once, so separate sends arrive as separate chunks.
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    explicit WireClient(quint16 port) : WireClient() { connectTo(port); }

    bool connectTo(quint16 port)
    {
        if (fd_ < 0)
            return false;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
            close();
        return fd_ >= 0;
    }
    ~WireClient() { close(); }
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    bool isConnected() const { return fd_ >= 0; }

    // False when the peer has already closed or reset the connection.
    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return fd_ >= 0;
    }

    // Reads until the server closes the connection or timeoutMs pass; closed() tells which.
    QByteArray readUntilClosed(int timeoutMs = DefaultTimeoutMs)
    {
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        while (fd_ >= 0 && !closed_) {
            const int left = timeoutMs - int(timer.elapsed());
            if (left <= 0)
                break;
            readSome(received, left);
        }
        return received;
    }

    // Whatever arrives within waitMs, without waiting for the close.
    QByteArray readFor(int waitMs)
    {
        QByteArray received;
        QElapsedTimer timer;
        timer.start();
        while (fd_ >= 0 && !closed_) {
            const int left = waitMs - int(timer.elapsed());
            if (left <= 0)
                break;
            readSome(received, left);
        }
        return received;
    }

    // True once the server has closed (or reset) the connection.
    bool closed() const { return closed_; }

    // Vanishes with a reset, as a peer that crashes.
    void reset()
    {
        if (fd_ < 0)
            return;
        const linger abortive = {1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        close();
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    void readSome(QByteArray &received, int timeoutMs)
    {
        pollfd p = {fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready <= 0)
            return;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n > 0)
            received.append(chunk, int(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            closed_ = true;
    }

    int fd_ = -1;
    bool closed_ = false;
};
