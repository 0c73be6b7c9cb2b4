#include "acceptor.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include "streamsocket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace ZemHttpServer {

namespace {

#ifdef Q_OS_UNIX
int openListeningSocket(int family, const sockaddr *address, socklen_t length, int v6only)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // As QTcpServer does on Unix: a restarted server can bind while old connections linger.
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    if (ok && family == AF_INET6)
        ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == 0;
    if (ok)
        ok = ::bind(fd, address, length) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        const int savedErrno = errno;
        ::close(fd);
        errno = savedErrno;
        return -1;
    }
    return fd;
}

int openListeningSocket(const QHostAddress &address, quint16 port)
{
    const QAbstractSocket::NetworkLayerProtocol protocol = address.protocol();
    if (protocol == QAbstractSocket::IPv4Protocol) {
        sockaddr_in in4 = {};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        return openListeningSocket(AF_INET, reinterpret_cast<const sockaddr *>(&in4), sizeof(in4),
                                   0);
    }
    if (protocol != QAbstractSocket::IPv6Protocol && protocol != QAbstractSocket::AnyIPProtocol)
        return -1;
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&in6.sin6_addr, &bytes, sizeof(in6.sin6_addr));
    const QString scope = address.scopeId();
    if (!scope.isEmpty()) {
        bool numeric = false;
        in6.sin6_scope_id = scope.toUInt(&numeric);
        if (!numeric)
            in6.sin6_scope_id = ::if_nametoindex(scope.toLatin1().constData());
    }
    // Like QTcpServer: Any takes IPv4 connections too, an IPv6 address only IPv6 ones.
    const int v6only = protocol == QAbstractSocket::IPv6Protocol ? 1 : 0;
    const int fd = openListeningSocket(AF_INET6, reinterpret_cast<const sockaddr *>(&in6),
                                       sizeof(in6), v6only);
    if (fd < 0 && errno == EAFNOSUPPORT && protocol == QAbstractSocket::AnyIPProtocol)
        return openListeningSocket(QHostAddress(QHostAddress::AnyIPv4), port);
    return fd;
}
#endif

} // namespace

// QTcpServer::listen uses a backlog of 50; a burst of a few hundred connections overflows it, and
// the kernel then drops connection requests that the clients only retry a second later. So the
// socket is opened here with the system's largest backlog and handed to the listener.
bool Acceptor::listen(QTcpServer *listener, const QHostAddress &address, quint16 port)
{
#ifdef Q_OS_UNIX
    const int fd = openListeningSocket(address, port);
    if (fd < 0)
        return false;
    if (!listener->setSocketDescriptor(fd)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    return listener->listen(address, port);
#endif
}

#ifdef Q_OS_UNIX

// Qt 5's QTcpServer keeps the first error its socket engine reports, which is the EAGAIN that ends
// every batch of accepts; a later EMFILE then counts as temporary and is retried at once, flat out,
// for as long as descriptors are short. So connections are accepted on the listener's descriptor
// here, and the listener's own accepting stays paused; each connection goes to a StreamSocket.
Acceptor::Acceptor(QTcpServer *listener, ConnectionHandler handler)
    : QObject(listener), listener_(listener), handler_(std::move(handler))
{
    listener->pauseAccepting();
    notifier_ = new QSocketNotifier(listener->socketDescriptor(), QSocketNotifier::Read, this);
    notifier_->setEnabled(false);
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    retryTimer_->setInterval(RetryDelayMs);
    connect(retryTimer_, &QTimer::timeout, notifier_, [this] { notifier_->setEnabled(true); });
    connect(notifier_, &QSocketNotifier::activated, this, &Acceptor::acceptPending);
    // Enabled once wired.
    notifier_->setEnabled(true);
}

void Acceptor::acceptPending()
{
    const int listenerDescriptor = int(listener_->socketDescriptor());
    for (;;) {
        const int descriptor =
            ::accept4(listenerDescriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                pauseAfterError();
            return;
        }
        // A child of the listener, as QTcpServer makes its pending connections. Not a QTcpSocket:
        // a peer that half-closes after its request must still get the reply.
        handler_(new StreamSocket(descriptor, listener_));
    }
}

void Acceptor::pauseAfterError()
{
    notifier_->setEnabled(false);
    retryTimer_->start();
}

#else

Acceptor::Acceptor(QTcpServer *listener, ConnectionHandler handler)
    : QObject(listener), listener_(listener), handler_(std::move(handler))
{
    connect(listener, &QTcpServer::newConnection, this, &Acceptor::acceptPending);
    // QTcpServer stops accepting for good after an accept error it does not take for temporary.
    connect(listener, &QTcpServer::acceptError, this, &Acceptor::pauseAfterError);
}

void Acceptor::acceptPending()
{
    while (QTcpSocket *socket = listener_->nextPendingConnection())
        handler_(socket);
}

void Acceptor::pauseAfterError()
{
    QTimer::singleShot(RetryDelayMs, listener_, &QTcpServer::resumeAccepting);
}

#endif

Acceptor::~Acceptor() = default;

} // namespace ZemHttpServer
