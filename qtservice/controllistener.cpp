/*
 * Binds a Unix stream socket to a path, accepts its connections by hand and passes each on through
 * connected(). listen() sets everything up; after that the notifier runs acceptConnections(),
 * which empties the kernel's queue and gives each descriptor to takeConnection(). A spare
 * descriptor on /dev/null is given up when accept fails for want of resources, and is opened again
 * as descriptors come free. The device and inode noted after the bind tell the destructor whether
 * the file at the path is still the one made here.
 */
#include "controllistener.h"

#include "ratelimitedlog.h"

#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Connections the kernel queues before they are accepted.
constexpr int ListenBacklog = ControlListener::MaxConnections;

// The accept errors after which the socket is still fine and only the process is short of
// something that comes back.
bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int openReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

ControlListener::ControlListener(QObject *parent) : QObject(parent) {}

ControlListener::~ControlListener()
{
    // The notifier watches fd_, so it has to go before the descriptor is closed.
    delete notifier_;
    notifier_ = nullptr;
    if (!fd_.valid())
        return;
    fd_.reset();
    // Someone else's socket at that path by now is not ours to remove.
    struct stat info = {};
    const QByteArray native = path_.toLocal8Bit();
    if (::lstat(native.constData(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
        ::unlink(native.constData());
}

bool ControlListener::listen(const QString &path, mode_t mode)
{
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must stay free for the closing zero: where sun_path holds 108 bytes, a path of 107
    // is the longest accepted.
    if (native.isEmpty() || static_cast<size_t>(native.size()) >= sizeof address.sun_path) {
        qWarning("Cannot listen on %s: the path is too long", native.constData());
        return false;
    }
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct stat info = {};
    // The mode is set before listen(): nobody can connect in between.
    ::unlink(native.constData());
    // bind() creates the file, so chmod() and lstat() can only follow it.
    if (!fd.valid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(native.constData(), mode) != 0 || ::lstat(native.constData(), &info) != 0 ||
        ::listen(fd.get(), ListenBacklog) != 0) {
        qWarning("Cannot listen on %s: %s", native.constData(), std::strerror(errno));
        return false;
    }
    // Members are set once every step has succeeded: if a first call fails, fd_ stays invalid and
    // the destructor leaves the path alone.
    path_ = path;
    fd_ = std::move(fd);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    reserve_.reset(openReserve());
    notifier_ = new QSocketNotifier(fd_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ControlListener::acceptConnections);
    return true;
}

void ControlListener::acceptConnections()
{
    restoreReserve();
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && outOfResources(errno) && reserve_.valid()) {
            // A full table fails accept also when nobody waits: then the reserve stays.
            reserve_.reset();
            fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // restoreReserve() may open a file and change errno, while the checks below need the
            // error of accept4().
            const int error = errno;
            if (fd < 0)
                restoreReserve();
            errno = error;
        }
        if (fd >= 0) {
            takeConnection(fd);
            continue;
        }
        // These errors concern one connection or an interrupted call, not the socket.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        // EAGAIN means that the queue is empty, and the notifier reports the next connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            pauseAccepting();
        return;
    }
}

void ControlListener::pauseAccepting()
{
    if (RateLimitedLog::instance().allow("ControlListener: cannot accept"))
        qDebug("ControlListener: cannot accept on %s (%s), again in %d ms", qPrintable(path_),
               std::strerror(errno), AcceptRetryIntervalMs);
    // A connection that still waits keeps the descriptor readable: an enabled notifier would fire
    // over and over during the pause.
    notifier_->setEnabled(false);
    QTimer::singleShot(AcceptRetryIntervalMs, this, [this] {
        notifier_->setEnabled(true);
        acceptConnections();
    });
}

void ControlListener::takeConnection(int fd)
{
    ScopedFd connection(fd);
    // A connection counts until its socket object is destroyed, not just disconnected. With 32
    // open, the next one is accepted and closed again when connection leaves scope.
    if (connections_ >= MaxConnections) {
        if (RateLimitedLog::instance().allow("ControlListener: too many connections"))
            qDebug("ControlListener: too many connections on %s, one refused", qPrintable(path_));
        return;
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(connection.get())) {
        delete socket;
        return;
    }
    // From here the socket owns the descriptor; until here ScopedFd closes it on failure.
    connection.release();
    ++connections_;
    connect(socket, &QObject::destroyed, this, [this] {
        --connections_;
        // The descriptor it held is free again.
        restoreReserve();
    });
    emit connected(socket);
}

void ControlListener::restoreReserve()
{
    if (!reserve_.valid())
        reserve_.reset(openReserve());
}
