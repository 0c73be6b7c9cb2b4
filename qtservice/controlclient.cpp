#include "controlclient.h"
#include "scopedfd.h"

#include <QByteArray>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace ControlClient {

namespace {

// Windows gives a service's control handler 30 s as well.
constexpr int ReplyTimeoutMs = 30000;
// A ping is answered from the service's main loop without any work: one that has no reply by
// then is hung (or stopped), not busy.
constexpr int PingReplyTimeoutMs = 10000;
// A connect waits this long for room in the service's queue of connections.
constexpr int ConnectTimeoutMs = 5000;
constexpr int MaxReplyBytes = 64;

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The reply line without '\n', or empty on timeout (then *timedOut is set), error or early close.
QByteArray readReply(int fd, int timeoutMs, bool *timedOut)
{
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < MaxReplyBytes) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            *timedOut = true;
        if (ready <= 0)
            return {};
        char buffer[MaxReplyBytes];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        reply.append(buffer, static_cast<int>(n));
    }
    const int end = reply.indexOf('\n');
    return end < 0 ? QByteArray() : reply.left(end + 1);
}

// Connected to the socket at path; invalid, with errno set, otherwise.
ScopedFd connectTo(const QString &socketPath)
{
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return {};
    const timeval timeout{ConnectTimeoutMs / 1000, (ConnectTimeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

bool peerUid(int fd, uid_t *uid)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    *uid = peer.uid;
    return true;
}

// The status socket of another user's service is believed when that user owns the folder it
// lies in and nobody else can write there (nobody else can have put a socket in it).
bool ownsRuntimeFolder(const QString &socketPath, uid_t uid)
{
    struct stat info = {};
    const QByteArray folder = QFileInfo(socketPath).path().toLocal8Bit();
    return ::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result exchange(int fd, const ControlProtocol::Request &request)
{
    if (!writeAll(fd, ControlProtocol::encode(request)))
        return errno == EAGAIN || errno == EWOULDBLOCK ? Result::NotAnswering : Result::NotRunning;
    bool timedOut = false;
    const int timeoutMs =
        request.verb == ServiceCodes::ServiceControl::Ping ? PingReplyTimeoutMs : ReplyTimeoutMs;
    const QByteArray reply = readReply(fd, timeoutMs, &timedOut);
    if (reply == ControlProtocol::ReplyHandled)
        return Result::Handled;
    if (reply == ControlProtocol::ReplyRefused)
        return Result::Refused;
    // Someone holds the socket open without a word: the process is there but not serving.
    return timedOut ? Result::NotAnswering : Result::NotRunning;
}

// A connect that failed because the listener's queue stayed full: the service is there (the
// socket is bound and listening) but does not take its connections.
Result connectFailure(int error)
{
    if (error == EACCES || error == EPERM)
        return Result::NoAccess;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS)
        return Result::NotAnswering;
    return Result::NotRunning;
}

} // namespace

Result send(const QString &socketPath, const ControlProtocol::Request &request)
{
    const ScopedFd fd = connectTo(socketPath);
    if (!fd.valid())
        return connectFailure(errno);
    uid_t peer = 0;
    if (!peerUid(fd.get(), &peer))
        return Result::NotRunning;
    // Another user's socket: not ours to command.
    const uid_t own = ::geteuid();
    if (own != 0 && !ControlProtocol::isTrustedPeer(peer, own))
        return Result::NoAccess;
    return exchange(fd.get(), request);
}

Result ping(const QString &statusSocketPath)
{
    const ScopedFd fd = connectTo(statusSocketPath);
    if (!fd.valid()) {
        // Anyone can fill the status socket's queue: a full one says nothing about the service.
        return Result::NotRunning;
    }
    uid_t peer = 0;
    if (!peerUid(fd.get(), &peer))
        return Result::NotRunning;
    const uid_t own = ::geteuid();
    if (own != 0 && !ControlProtocol::isTrustedPeer(peer, own) &&
        !ownsRuntimeFolder(statusSocketPath, peer))
        return Result::NotRunning;
    return exchange(fd.get(), {ServiceCodes::ServiceControl::Ping, 0});
}

} // namespace ControlClient
