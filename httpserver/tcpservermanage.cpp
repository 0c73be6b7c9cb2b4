#include "tcpservermanage.h"

#include "session.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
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
        ::close(fd);
        return -1;
    }
    return fd;
}
#endif

// QTcpServer::listen uses a backlog of 50; a burst of a few hundred connections overflows it, and
// the kernel then drops connection requests that the clients only retry a second later. So the
// socket is opened here with the system's largest backlog and handed to the listener.
bool listenWithFullBacklog(QTcpServer *listener, const QHostAddress &address, quint16 port)
{
#ifdef Q_OS_UNIX
    int fd = -1;
    const QAbstractSocket::NetworkLayerProtocol protocol = address.protocol();
    if (protocol == QAbstractSocket::IPv4Protocol) {
        sockaddr_in in4 = {};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(address.toIPv4Address());
        fd = openListeningSocket(AF_INET, reinterpret_cast<const sockaddr *>(&in4), sizeof(in4), 0);
    } else if (protocol == QAbstractSocket::IPv6Protocol ||
               protocol == QAbstractSocket::AnyIPProtocol) {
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
        fd = openListeningSocket(AF_INET6, reinterpret_cast<const sockaddr *>(&in6), sizeof(in6),
                                 v6only);
        if (fd < 0 && errno == EAFNOSUPPORT && protocol == QAbstractSocket::AnyIPProtocol)
            return listenWithFullBacklog(listener, QHostAddress(QHostAddress::AnyIPv4), port);
    }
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

} // namespace

TcpServerManage::TcpServerManage(const int &handlerThreadCount) : AbstractManage(handlerThreadCount)
{
}

TcpServerManage::~TcpServerManage()
{
    if (isRunning())
        close();
}

bool TcpServerManage::listen(const QHostAddress &address, const quint16 &port)
{
    listenAddress_ = address;
    listenPort_ = port;
    return begin();
}

bool TcpServerManage::isRunning() const
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return !listener_.isNull();
}

quint16 TcpServerManage::serverPort() const
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return boundPort_;
}

bool TcpServerManage::openListener()
{
    auto *listener = new QTcpServer;
    {
        const std::lock_guard<std::mutex> lock(listenerMutex_);
        listener_ = listener;
    }
    if (!listenWithFullBacklog(listener, listenAddress_, listenPort_)) {
        const std::lock_guard<std::mutex> lock(listenerMutex_);
        delete listener;
        listener_.clear();
        return false;
    }
    startAccepting(listener);
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    boundPort_ = listener->serverPort();
    return true;
}

void TcpServerManage::closeListener()
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    if (listener_) {
        // Gone before the descriptor is closed, so nothing watches a closed descriptor.
        delete acceptNotifier_;
        listener_->close();
        delete listener_.data();
    }
    listener_.clear();
    acceptNotifier_ = nullptr;
    acceptRetryTimer_ = nullptr;
    boundPort_ = 0;
}

#ifdef Q_OS_UNIX

// Qt 5's QTcpServer keeps the first error its socket engine reports, which is the EAGAIN that ends
// every batch of accepts; a later EMFILE then counts as temporary and is retried at once, flat out,
// for as long as descriptors are short. So the manage accepts on the listener's descriptor itself,
// and pauses for a moment when accepting fails for want of descriptors or memory. The connection
// waits in the backlog meanwhile and is served once resources are free again.
void TcpServerManage::startAccepting(QTcpServer *listener)
{
    listener->pauseAccepting();
    acceptNotifier_ =
        new QSocketNotifier(listener->socketDescriptor(), QSocketNotifier::Read, listener);
    acceptNotifier_->setEnabled(false);
    acceptRetryTimer_ = new QTimer(listener);
    acceptRetryTimer_->setSingleShot(true);
    acceptRetryTimer_->setInterval(AcceptRetryDelayMs);
    QSocketNotifier *notifier = acceptNotifier_;
    connect(acceptRetryTimer_, &QTimer::timeout, notifier,
            [notifier] { notifier->setEnabled(true); });
    connect(notifier, &QSocketNotifier::activated, listener,
            [this, listener] { acceptPending(listener); });
    // Enabled once wired.
    notifier->setEnabled(true);
}

void TcpServerManage::acceptPending(QTcpServer *listener)
{
    const int listenerDescriptor = int(listener->socketDescriptor());
    for (;;) {
        const int descriptor =
            ::accept4(listenerDescriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                acceptNotifier_->setEnabled(false);
                acceptRetryTimer_->start();
            }
            return;
        }
        // A child of the listener, as QTcpServer makes its pending connections.
        auto *socket = new QTcpSocket(listener);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(descriptor);
            continue;
        }
        registerSession(QPointer<Session>(new Session(QPointer<QIODevice>(socket))));
    }
}

#else

void TcpServerManage::startAccepting(QTcpServer *listener)
{
    connect(
        listener, &QTcpServer::newConnection, listener,
        [this, listener] { acceptPending(listener); }, Qt::DirectConnection);
    // QTcpServer stops accepting for good after an accept error it does not take for temporary.
    connect(
        listener, &QTcpServer::acceptError, listener,
        [listener] {
            QTimer::singleShot(AcceptRetryDelayMs, listener, &QTcpServer::resumeAccepting);
        },
        Qt::DirectConnection);
}

void TcpServerManage::acceptPending(QTcpServer *listener)
{
    while (QTcpSocket *socket = listener->nextPendingConnection())
        registerSession(QPointer<Session>(new Session(QPointer<QIODevice>(socket))));
}

#endif

} // namespace ZemHttpServer
