#pragma once

#include <QString>

#include <sys/types.h>

// Floods for the tests of the service's control sockets: connections that are held open, also
// by another local user, and the count of a process's descriptors.
namespace SocketFlood {

// Descriptors that the process holds open.
int openDescriptors(pid_t pid);

// Lowers the process's descriptor limit to what it holds now plus headroom: the new limit, or -1.
int leaveHeadroom(pid_t pid, int headroom);

// A connection to the local socket at path, made without waiting for room in its queue; -1 when
// there is none.
int connectLocal(const QString &path);

// Another user (root only) holding connections to a local socket, until this object goes.
class OtherUserConnections
{
public:
    OtherUserConnections(uid_t uid, gid_t gid, const QString &path, int count);
    ~OtherUserConnections();
    OtherUserConnections(const OtherUserConnections &) = delete;
    OtherUserConnections &operator=(const OtherUserConnections &) = delete;

    // How many connections the other user holds; -1 when it could not be made that user.
    int held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    int held_ = -1;
};

} // namespace SocketFlood
