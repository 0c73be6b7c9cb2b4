#include "controlclient.h"
#include "scopedfd.h"

#include <QByteArray>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ControlClient {

namespace {

// Windows gives a service's control handler 30 s as well.
constexpr int ReplyTimeoutMs = 30000;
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

// The reply line without '\n', or empty on timeout, error or early close.
QByteArray readReply(int fd)
{
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < MaxReplyBytes) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ReplyTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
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

// Connected to the socket at path, or -1.
int connectTo(const QString &socketPath)
{
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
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
    return ::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == uid && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result exchange(int fd, const ControlProtocol::Request &request)
{
    if (!writeAll(fd, ControlProtocol::encode(request)))
        return Result::NotRunning;
    const QByteArray reply = readReply(fd);
    if (reply == ControlProtocol::ReplyHandled)
        return Result::Handled;
    if (reply == ControlProtocol::ReplyRefused)
        return Result::Refused;
    return Result::NotRunning;
}

} // namespace

Result send(const QString &socketPath, const ControlProtocol::Request &request)
{
    const ScopedFd fd(connectTo(socketPath));
    uid_t peer = 0;
    if (fd.get() < 0 || !peerUid(fd.get(), &peer))
        return Result::NotRunning;
    // A socket that someone else put there is not our service.
    const uid_t own = ::geteuid();
    if (own != 0 && !ControlProtocol::isTrustedPeer(peer, own))
        return Result::NotRunning;
    return exchange(fd.get(), request);
}

Result ping(const QString &statusSocketPath)
{
    const ScopedFd fd(connectTo(statusSocketPath));
    uid_t peer = 0;
    if (fd.get() < 0 || !peerUid(fd.get(), &peer))
        return Result::NotRunning;
    const uid_t own = ::geteuid();
    if (own != 0 && !ControlProtocol::isTrustedPeer(peer, own) &&
        !ownsRuntimeFolder(statusSocketPath, peer))
        return Result::NotRunning;
    return exchange(fd.get(), {ControlProtocol::Verb::Ping, 0});
}

} // namespace ControlClient
