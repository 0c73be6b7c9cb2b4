// The installed service's control sockets under attack: a full descriptor table, and another user
// crowding the status socket. Neither may cost the owner the service: its "-v" still says running
// and its "-u" still stops the service.
#include "bridgeprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors left to the bridge below its new limit, then taken by a flood of connections.
constexpr int DescriptorHeadroom = 16;
// Far more than the headroom: the rest wait in the bridge's backlog.
constexpr int FloodConnections = DescriptorHeadroom + 48;
// Below the limit by at most this many, the table counts as full (the bridge may keep a few
// descriptors in reserve of its own).
constexpr int FullTableSlack = 4;
// Silent connections on the status socket, more than its cap of connections.
constexpr int StatusFloodConnections = 40;
constexpr int FillTimeoutMs = 30000;
constexpr int StopTimeoutMs = 15000;
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NogroupGid = 65534;

const char Running[] = "is installed and running";
const char Uninstalled[] = "The service OrlemCoreService has been uninstalled.\n";

int openDescriptors(pid_t pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

// Starts a connect to the bridge without waiting: past the backlog it never completes.
int startTcpConnect()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(BridgeProcess::Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return fd;
}

// A connection to a local socket without waiting for room in its queue; -1 when there is none.
int connectLocal(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

class tst_ControlSockets : public QObject
{
    Q_OBJECT

private:
    static QString socketPath(const BridgeProcess &bridge, const char *suffix)
    {
        return bridge.filePath(QStringLiteral("run/OrlemCoreService") + QLatin1String(suffix));
    }

    // The owner's view and the owner's stop, after whatever the test did to the service.
    static void ownerStillDecides(BridgeProcess &bridge)
    {
        QString output;
        QCOMPARE(bridge.run({QStringLiteral("-v")}, &output), 0);
        QVERIFY2(output.contains(QLatin1String(Running)), qPrintable(output));
        QCOMPARE(bridge.run({QStringLiteral("-u")}, &output), 0);
        QCOMPARE(output, QString::fromLatin1(Uninstalled));
        QString how;
        QVERIFY2(bridge.waitForCleanExit(StopTimeoutMs, &how), qPrintable(how));
    }

private slots:
    void fullDescriptorTable()
    {
        QVERIFY(!BridgeProcess::anyPortListening());
        BridgeProcess bridge;
        QVERIFY(bridge.installAndStart());
        const pid_t pid = bridge.pid();
        const int limit = openDescriptors(pid) + DescriptorHeadroom;
        const rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

        std::vector<int> flood;
        const auto closeFlood = qScopeGuard([&flood] {
            for (const int fd : flood)
                ::close(fd);
        });
        for (int i = 0; i < FloodConnections; ++i)
            flood.push_back(startTcpConnect());
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(pid) >= limit - FullTableSlack, FillTimeoutMs);
        // Knocks on both control sockets while the table is full.
        for (const char *suffix : {".status.sock", ".sock"}) {
            const int fd = connectLocal(socketPath(bridge, suffix));
            QVERIFY(fd >= 0);
            flood.push_back(fd);
        }
        QVERIFY(QFileInfo(socketPath(bridge, ".sock")).exists());
        QVERIFY(QFileInfo(socketPath(bridge, ".status.sock")).exists());
        ownerStillDecides(bridge);
    }

    void statusSocketCrowdedByAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to crowd the status socket as another user");
        QVERIFY(!BridgeProcess::anyPortListening());
        BridgeProcess bridge;
        // The status socket's folder must be reachable for the other user.
        QVERIFY(::chmod(bridge.filePath(QString()).toLocal8Bit().constData(), 0755) == 0);
        QVERIFY(bridge.installAndStart());

        int ready[2];
        int release[2];
        QVERIFY(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0);
        const QString statusSocket = socketPath(bridge, ".status.sock");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(NogroupGid) != 0 ||
                ::setuid(NobodyUid) != 0)
                ::_exit(2);
            int held = 0;
            for (int i = 0; i < StatusFloodConnections; ++i)
                held += connectLocal(statusSocket) >= 0 ? 1 : 0;
            const char count = static_cast<char>(held);
            if (::write(ready[1], &count, 1) != 1)
                ::_exit(2);
            char byte;
            [[maybe_unused]] const ssize_t ended = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        QVERIFY(child > 0);
        ::close(ready[1]);
        ::close(release[0]);
        const auto reap = qScopeGuard([&] {
            ::close(release[1]);
            ::waitpid(child, nullptr, 0);
            ::close(ready[0]);
        });
        char held = 0;
        QCOMPARE(::read(ready[0], &held, 1), ssize_t(1));
        QVERIFY2(held > 0, "the other user could not reach the status socket");

        ownerStillDecides(bridge);
    }
};

QTEST_GUILESS_MAIN(tst_ControlSockets)
#include "tst_controlsockets.moc"
