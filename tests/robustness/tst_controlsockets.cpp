// The installed service's control sockets under attack: a full descriptor table, and another user
// crowding the status socket. Neither may cost the owner the service: its "-v" still says running
// and its "-u" still stops the service.
#include "bridgeprocess.h"
#include "socketflood.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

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
        BridgeProcess bridge;
        QVERIFY(bridge.installAndStart());
        bridgePort = bridge.port();
        const pid_t pid = bridge.pid();
        const int limit = SocketFlood::leaveHeadroom(pid, DescriptorHeadroom);
        QVERIFY(limit > 0);

        // Connects start at once; past the bridge's backlog they never complete.
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int i = 0; i < FloodConnections; ++i) {
            peers.push_back(std::make_unique<QTcpSocket>());
            peers.back()->connectToHost(QHostAddress::LocalHost, bridgePort);
        }
        std::vector<int> knocks;
        const auto closeKnocks = qScopeGuard([&knocks] {
            for (const int fd : knocks)
                ::close(fd);
        });
        QTRY_VERIFY_WITH_TIMEOUT(SocketFlood::openDescriptors(pid) >= limit - FullTableSlack,
                                 FillTimeoutMs);
        // Knocks on both control sockets while the table is full.
        for (const char *suffix : {".status.sock", ".sock"}) {
            const int fd = SocketFlood::connectLocal(socketPath(bridge, suffix));
            QVERIFY(fd >= 0);
            knocks.push_back(fd);
        }
        QVERIFY(QFileInfo(socketPath(bridge, ".sock")).exists());
        QVERIFY(QFileInfo(socketPath(bridge, ".status.sock")).exists());
        ownerStillDecides(bridge);
    }

    void statusSocketCrowdedByAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to crowd the status socket as another user");
        BridgeProcess bridge;
        // The status socket's folder must be reachable for the other user.
        QVERIFY(::chmod(bridge.filePath(QString()).toLocal8Bit().constData(), 0755) == 0);
        QVERIFY(bridge.installAndStart());
        bridgePort = bridge.port();

        const SocketFlood::OtherUserConnections crowd(
            NobodyUid, NogroupGid, socketPath(bridge, ".status.sock"), StatusFloodConnections);
        QVERIFY2(crowd.held() > 0, "the other user could not reach the status socket");
        ownerStillDecides(bridge);
    }
};

QTEST_GUILESS_MAIN(tst_ControlSockets)
#include "tst_controlsockets.moc"
