#include "acceptor.h"

#include "scopedfd.h"
#include "streamsocket.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ZemHttpServer {

namespace {

// Where /proc cannot list the open descriptors, the table is probed up to here.
constexpr int MaxProbedDescriptors = 4096;
// Of a descriptor table below four reserves, a quarter is kept free.
constexpr int SmallTableReserveShare = 4;

ScopedFd openListeningSocket(int family, const sockaddr *address, socklen_t length, int v6only)
{
    ScopedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fd;
    const int on = 1;
    // As QTcpServer does on Unix: a restarted server can bind while old connections linger.
    bool ok = ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    if (ok && family == AF_INET6)
        ok = ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == 0;
    if (ok)
        ok = ::bind(fd.get(), address, length) == 0 && ::listen(fd.get(), SOMAXCONN) == 0;
    if (!ok) {
        const int savedErrno = errno;
        fd.reset();
        errno = savedErrno;
    }
    return fd;
}

ScopedFd openListeningSocket(const QHostAddress &address, quint16 port)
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
        return ScopedFd();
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
    ScopedFd fd = openListeningSocket(AF_INET6, reinterpret_cast<const sockaddr *>(&in6),
                                      sizeof(in6), v6only);
    if (!fd.valid() && errno == EAFNOSUPPORT && protocol == QAbstractSocket::AnyIPProtocol)
        return openListeningSocket(QHostAddress(QHostAddress::AnyIPv4), port);
    return fd;
}

// The descriptors open in this process; -1 when it cannot be told.
int openDescriptorCount(int limit)
{
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        int count = 0;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
        // Without the one the listing itself held.
        return count - 1;
    }
    if (limit > MaxProbedDescriptors)
        return -1;
    int count = 0;
    for (int fd = 0; fd < limit; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            ++count;
    }
    return count;
}

} // namespace

// QTcpServer::listen uses a backlog of 50; a burst of a few hundred connections overflows it, and
// the kernel then drops connection requests that the clients only retry a second later. So the
// socket is opened here with the system's largest backlog and handed to the listener.
bool Acceptor::listen(QTcpServer *listener, const QHostAddress &address, quint16 port)
{
    ScopedFd fd = openListeningSocket(address, port);
    if (!fd.valid() || !listener->setSocketDescriptor(fd.get()))
        return false;
    fd.release();
    return true;
}

int Acceptor::descriptorRoom()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= rlim_t(INT_MAX))
        return INT_MAX;
    const int soft = int(limit.rlim_cur);
    const int open = openDescriptorCount(soft);
    // Unknown: only the reserve is taken off.
    const int used = open < 0 ? 0 : open;
    // A table smaller than a few reserves keeps a share of it.
    const int reserved = qMin(int(ReservedDescriptors), soft / SmallTableReserveShare);
    return qMax(0, soft - used - reserved);
}

// Qt 5's QTcpServer keeps the first error its socket engine reports, which is the EAGAIN that ends
// every batch of accepts; a later EMFILE then counts as temporary and is retried at once, flat out,
// for as long as descriptors are short. So connections are accepted on the listener's descriptor
// here, and the listener's own accepting stays paused; each connection goes to a StreamSocket.
Acceptor::Acceptor(QTcpServer *listener, ConnectionHandler handler, RoomHandler roomHandler,
                   BusyProbe busyProbe, ReadWatch *readWatch)
    : QObject(listener), listener_(listener), handler_(std::move(handler)),
      roomHandler_(std::move(roomHandler)), busyProbe_(std::move(busyProbe)), readWatch_(readWatch)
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

Acceptor::~Acceptor() = default;

void Acceptor::acceptPending()
{
    const int listenerDescriptor = int(listener_->socketDescriptor());
    const bool othersOpen = !busyProbe_ || busyProbe_();
    const int limit = othersOpen ? int(MaxAcceptsPerWake) : 1;
    for (int accepted = 0; accepted < limit;) {
        const int descriptor =
            ::accept4(listenerDescriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Room made frees descriptors at once: the waiting connection is taken now.
            if ((errno == EMFILE || errno == ENFILE) && roomHandler_ && roomHandler_())
                continue;
            pauseAfterError();
            return;
        }
        // Not a QTcpSocket: a peer that half-closes after its request must still get the reply.
        // Owned by the session made for it, which deletes it, rather than a child of the
        // listener: a child is taken out of its parent's list by a search through the others.
        ++accepted;
        // The lone connection woke an idle thread, and its request has mostly arrived by then:
        // taken now, not after another wait in the event loop, and watched for only if it has
        // not, after a short look again (RequestLookAgainUs). Among others, the thread took it
        // in a busy pass, and a read would mostly fail.
        auto *connection = new StreamSocket(
            descriptor, nullptr,
            othersOpen ? StreamSocket::Watch::Now : StreamSocket::Watch::AfterFirstRead,
            readWatch_);
        handler_(connection);
        if (!othersOpen && connection->isOpen())
            connection->readNow(std::chrono::microseconds(RequestLookAgainUs));
    }
}

void Acceptor::pauseAfterError()
{
    notifier_->setEnabled(false);
    retryTimer_->start();
}

} // namespace ZemHttpServer
