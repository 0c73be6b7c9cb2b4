/*
 * Puts a process short of descriptors and holds connections to a local socket open. The descriptor
 * count feeds the new limit; connectLocal() makes one non-blocking connection, which
 * OtherUserConnections repeats in a forked child under another user id. That child reports its
 * count over one pipe and lives until the destructor closes the other.
 */
#include "socketflood.h"

#include <QDir>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SocketFlood {

int openDescriptors(pid_t pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

int leaveHeadroom(pid_t pid, int headroom)
{
    // Holding 20 descriptors with a headroom of 5 gives a limit of 25.
    const int limit = openDescriptors(pid) + headroom;
    // The hard limit drops with the soft one, so an unprivileged process cannot raise its limit
    // again.
    const rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    return ::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) == 0 ? limit : -1;
}

int connectLocal(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused, so a zero byte from the initialisation remains behind
    // the copied path.
    if (static_cast<size_t>(native.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

OtherUserConnections::OtherUserConnections(uid_t uid, gid_t gid, const QString &path, int count)
{
    // The child tells how many it holds through one pipe and holds them until the other closes.
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        int held = -1;
        // setuid() comes last: once root is given up, the groups can no longer be changed.
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            held = 0;
            for (int i = 0; i < count; ++i)
                held += connectLocal(path) >= 0 ? 1 : 0;
        }
        if (::write(ready[1], &held, sizeof held) != sizeof held)
            ::_exit(2);
        char byte;
        [[maybe_unused]] const ssize_t ended = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    int held = -1;
    if (child_ > 0 && ::read(ready[0], &held, sizeof held) == sizeof held)
        held_ = held;
    ::close(ready[0]);
}

OtherUserConnections::~OtherUserConnections()
{
    // Closing the pipe ends the child's read(); waiting before that would block forever.
    if (release_ >= 0)
        ::close(release_);
    if (child_ > 0)
        ::waitpid(child_, nullptr, 0);
}

} // namespace SocketFlood
