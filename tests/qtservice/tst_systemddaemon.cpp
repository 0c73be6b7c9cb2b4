// systemd's service protocol as the service speaks it: notifications to a socket of the test's
// own, descriptors passed at start (a real socket put where the service manager puts it) and
// the kinds of socket taken as a listening TCP socket.
#include "systemddaemon.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound to `name`: a path, or "@name" in the abstract namespace.
int boundDatagramSocket(const QByteArray &name)
{
    // If the socket call fails, fd is -1, the bind is skipped and -1 is returned at the end, so
    // callers have a single failure value to check.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No length check is made here, so the name must fit sun_path, 108 bytes on Linux including
    // the terminator. The zeroed address supplies that terminator.
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // A path's length counts its terminating null: a 6-byte name gives the offset of sun_path plus
    // 7.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    // In the abstract namespace a null byte takes the place of the '@', and every byte within the
    // length belongs to the name. The extra one for a terminator is therefore dropped; with it,
    // the socket would be bound to a different name.
    if (name.startsWith('@')) {
        address.sun_path[0] = '\0';
        length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    }
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns a TCP socket bound to loopback, or -1. The port stays 0, so the kernel picks a free one
// and parallel runs do not collide. Without `listening` the socket is bound only.
int tcpSocket(bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 1) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class tst_SystemdDaemon : public QObject
{
    Q_OBJECT

private slots:
    void notifyReachesTheSocketNamed_data()
    {
        QTest::addColumn<bool>("abstract");
        QTest::newRow("path") << false;
        QTest::newRow("abstract") << true;
    }

    void notifyReachesTheSocketNamed()
    {
        QFETCH(bool, abstract);
        QTemporaryDir dir;
        // Abstract names are not confined to a directory, so the process id keeps simultaneous
        // runs apart; the path variant gets that from its temporary directory.
        const QByteArray name = abstract
                                    ? "@orlem-tst-systemddaemon-" + QByteArray::number(::getpid())
                                    : dir.filePath(QStringLiteral("notify")).toLocal8Bit();
        const int fd = boundDatagramSocket(name);
        QVERIFY(fd >= 0);
        qputenv("NOTIFY_SOCKET", name);
        QVERIFY(SystemdDaemon::notify("READY=1"));
        char buffer[64] = {};
        // MSG_DONTWAIT makes a missing datagram fail at once with -1 instead of hanging the test.
        // The 7 is the length of READY=1, so a trailing newline or null in the message would fail
        // here.
        QCOMPARE(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), ssize_t(7));
        QCOMPARE(QByteArray(buffer), QByteArray("READY=1"));
        ::close(fd);

        qunsetenv("NOTIFY_SOCKET");
        QVERIFY(!SystemdDaemon::notify("READY=1"));
        // Neither an absolute path nor an '@' name, so notify must refuse it.
        qputenv("NOTIFY_SOCKET", "relative/path");
        QVERIFY(!SystemdDaemon::notify("READY=1"));
        qunsetenv("NOTIFY_SOCKET");
    }

    // The descriptors are this process's only when LISTEN_PID names it; the variables go either
    // way, so that a program started later takes nothing.
    void takeListenFds_data()
    {
        // Both variables are kept as raw text so that rows can hold malformed values.
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<QByteArray>("fds");
        QTest::addColumn<int>("expected");
        const QByteArray self = QByteArray::number(::getpid());
        QTest::newRow("ours") << self << QByteArray("1") << 1;
        QTest::newRow("another process's")
            << QByteArray::number(::getpid() + 1) << QByteArray("1") << 0;
        // An empty pid makes the test unset LISTEN_PID rather than set it to an empty string.
        QTest::newRow("no pid") << QByteArray() << QByteArray("1") << 0;
        // The whole value has to be a number; reading just the leading 1 would wrongly give one
        // descriptor.
        QTest::newRow("not a number") << self << QByteArray("1x") << 0;
        QTest::newRow("negative") << self << QByteArray("-1") << 0;
    }

    void takeListenFds()
    {
        QFETCH(QByteArray, pid);
        QFETCH(QByteArray, fds);
        QFETCH(int, expected);
        // A listening socket where the service manager puts the first one, without
        // close-on-exec; whatever the test process had there is put back afterwards.
        const int saved = ::fcntl(SystemdDaemon::ListenFdsStart, F_DUPFD_CLOEXEC, 10);
        const int listening = tcpSocket(true);
        QVERIFY(listening >= 0);
        // The copy dup2 makes lacks close-on-exec although the original has it, so finding the
        // flag later shows that takeListenFds set it.
        QCOMPARE(::dup2(listening, SystemdDaemon::ListenFdsStart), SystemdDaemon::ListenFdsStart);
        ::close(listening);
        if (pid.isEmpty())
            qunsetenv("LISTEN_PID");
        else
            qputenv("LISTEN_PID", pid);
        qputenv("LISTEN_FDS", fds);
        qputenv("LISTEN_FDNAMES", "bridge");

        QCOMPARE(SystemdDaemon::takeListenFds(), expected);
        const int flags = ::fcntl(SystemdDaemon::ListenFdsStart, F_GETFD);
        // Accepted descriptors must have gained close-on-exec; in the refused rows the flag must
        // still be clear, as the descriptor is not ours to change.
        QCOMPARE(bool(flags & FD_CLOEXEC), expected > 0);
        QVERIFY(!qEnvironmentVariableIsSet("LISTEN_PID"));
        QVERIFY(!qEnvironmentVariableIsSet("LISTEN_FDS"));
        QVERIFY(!qEnvironmentVariableIsSet("LISTEN_FDNAMES"));

        // A negative value means nothing could be duplicated from that number beforehand, so it is
        // closed instead of restored.
        if (saved >= 0) {
            ::dup2(saved, SystemdDaemon::ListenFdsStart);
            ::close(saved);
        } else {
            ::close(SystemdDaemon::ListenFdsStart);
        }
    }

    void listeningTcpSocket_data()
    {
        QTest::addColumn<int>("fd");
        QTest::addColumn<bool>("expected");
        int pipeFds[2];
        QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
        ::close(pipeFds[1]);
        const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(local >= 0);
        // The sockets are opened while the table is built, and the test body closes each one after
        // its row's check.
        QTest::newRow("listening tcp") << tcpSocket(true) << true;
        QTest::newRow("bound, not listening") << tcpSocket(false) << false;
        QTest::newRow("local stream") << local << false;
        QTest::newRow("pipe") << pipeFds[0] << false;
        // An invalid descriptor must simply yield false; the test body skips closing it.
        QTest::newRow("closed") << -1 << false;
    }

    void listeningTcpSocket()
    {
        QFETCH(int, fd);
        QFETCH(bool, expected);
        QCOMPARE(SystemdDaemon::isListeningTcpSocket(fd), expected);
        if (fd >= 0)
            ::close(fd);
    }
};

QTEST_GUILESS_MAIN(tst_SystemdDaemon)
#include "tst_systemddaemon.moc"
