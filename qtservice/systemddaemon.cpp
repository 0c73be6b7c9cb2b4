/*
 * Reads what the service manager put into the environment and answers it with plain system calls;
 * nothing is kept between calls. Numbers pass one strict parser, and settings meant for a single
 * process count only when the matching variable holds this process's id. A variable that is absent
 * or malformed is treated as no request and gives false or 0. takeListenFds() can give its count
 * only once, because it removes its variables, so the caller has to keep the result.
 */
#include "systemddaemon.h"

#include <QByteArray>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char NotifySocketVariable[] = "NOTIFY_SOCKET";
constexpr char ListenPidVariable[] = "LISTEN_PID";
constexpr char ListenFdsVariable[] = "LISTEN_FDS";
constexpr char ListenFdNamesVariable[] = "LISTEN_FDNAMES";
constexpr char WatchdogUsecVariable[] = "WATCHDOG_USEC";
constexpr char WatchdogPidVariable[] = "WATCHDOG_PID";

// A whole decimal number without sign, blanks or anything after it; false otherwise.
bool parseUnsigned(const char *text, unsigned long long *value)
{
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge value,
    // so the first character must already be a digit. This refuses empty text too.
    if (!text || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // Overflow shows only in errno, which is why it is cleared before the call; "3x" fails on the
    // second test.
    if (errno != 0 || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

// Whether the variable names this process: the service manager sets it for its main process,
// and a child that inherited the environment must not take what was meant for its parent.
bool namesThisProcess(const char *variable)
{
    unsigned long long pid = 0;
    return parseUnsigned(::getenv(variable), &pid) &&
           pid == static_cast<unsigned long long>(::getpid());
}

// The -1 of a failed query matches neither value that isListeningTcpSocket() compares with.
int intOption(int fd, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || length != sizeof value)
        return -1;
    return value;
}

} // namespace

bool SystemdDaemon::notify(const char *state)
{
    const char *const path = ::getenv(NotifySocketVariable);
    if (!path || !state)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t pathLength = std::strlen(path);
    // A path in the file system, or "@name" in the abstract namespace (a name of exactly its
    // length, without a terminating zero).
    if ((path[0] != '/' && path[0] != '@') || pathLength < 2 ||
        pathLength >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, pathLength);
    // The length counts the terminating zero, which the zeroed address supplies. For "@ab" the
    // name becomes a zero byte and "ab", and the length covers exactly those three bytes.
    socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + pathLength + 1);
    if (path[0] == '@') {
        address.sun_path[0] = '\0';
        addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + pathLength);
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const size_t length = std::strlen(state);
    const ssize_t sent = ::sendto(fd, state, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), addressLength);
    ::close(fd);
    return sent == ssize_t(length);
}

int SystemdDaemon::takeListenFds()
{
    int count = 0;
    unsigned long long fds = 0;
    // The upper limit keeps ListenFdsStart + count within int. A count of 2 means descriptors 3
    // and 4.
    if (namesThisProcess(ListenPidVariable) && parseUnsigned(::getenv(ListenFdsVariable), &fds) &&
        fds <= static_cast<unsigned long long>(INT_MAX - ListenFdsStart)) {
        count = int(fds);
        for (int fd = ListenFdsStart; fd < ListenFdsStart + count; ++fd) {
            // F_GETFD fails on a number that is not open, and one such gap voids the whole count.
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
                count = 0;
                break;
            }
        }
    }
    ::unsetenv(ListenPidVariable);
    ::unsetenv(ListenFdsVariable);
    ::unsetenv(ListenFdNamesVariable);
    return count;
}

bool SystemdDaemon::isListeningTcpSocket(int fd)
{
    struct stat status
    {
    };
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    if (intOption(fd, SO_TYPE) != SOCK_STREAM || intOption(fd, SO_ACCEPTCONN) != 1)
        return false;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    // A listening Unix stream socket passes the checks above; only the address family tells it
    // apart.
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

quint64 SystemdDaemon::watchdogIntervalUs()
{
    unsigned long long interval = 0;
    // The largest value stands for "infinite", no interval.
    if (!parseUnsigned(::getenv(WatchdogUsecVariable), &interval) || interval == ULLONG_MAX)
        return 0;
    // Without the process variable the interval applies; one that is present but malformed refuses
    // it.
    if (::getenv(WatchdogPidVariable) && !namesThisProcess(WatchdogPidVariable))
        return 0;
    return interval;
}
