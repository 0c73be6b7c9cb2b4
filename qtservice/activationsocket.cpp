#include "activationsocket.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include "systemddaemon.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

int ActivationSocket::take()
{
#ifdef Q_OS_UNIX
    // Removes the variables: programs that the service starts get nothing.
    const int count = SystemdDaemon::takeListenFds();
    if (count <= 0)
        return -1;
    // One socket is what the unit lists; more, or another kind, is not ours to guess about.
    const int fd = SystemdDaemon::ListenFdsStart;
    if (count != 1 || !SystemdDaemon::isListeningTcpSocket(fd)) {
        std::fprintf(stderr,
                     "Ignoring the %d socket(s) from the service manager: expected one "
                     "listening TCP socket\n",
                     count);
        for (int i = 0; i < count; ++i)
            ::close(SystemdDaemon::ListenFdsStart + i);
        return -1;
    }
    return fd;
#else
    return -1;
#endif
}

int ActivationSocket::duplicate()
{
#ifdef Q_OS_UNIX
    static const int inherited = take();
    if (inherited < 0)
        return -1;
    const int fd = ::fcntl(inherited, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Accepting takes connections until the queue is empty.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    return -1;
#endif
}
