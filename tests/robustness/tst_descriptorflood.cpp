// A flood of connections past the bridge's descriptor limit: no CPU spin while it cannot accept,
// and normal requests are answered again once the flood ends.
#include "acceptor.h"
#include "bridgeprocess.h"
#include "rawhttp.h"
#include "session.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

constexpr int FileLimit = 64;
// The bridge leaves part of its table free for the rest of the process (a quarter of a table
// this small); connections take the others.
constexpr int ConnectionDescriptors =
    FileLimit - qMin(ZemHttpServer::Acceptor::ReservedDescriptors, FileLimit / 4);
// Far more than the limit: the bridge runs out of descriptors and the rest wait in its backlog.
constexpr int FloodConnections = 300;
constexpr int ExhaustTimeoutMs = BridgeProcess::DefaultTimeoutMs;
// How long the bridge is watched, out of descriptors, for an accept loop that must not spin.
constexpr int ExhaustedWindowMs = 3000;
// A spinning accept loop burns a whole core; an idle one next to nothing. Half a core is neither.
constexpr qint64 MaxCpuMsInWindow = ExhaustedWindowMs / 2;
// Silent connections the bridge accepted end by its idle rule at the latest; allows for a slow
// (sanitizer) build on top.
constexpr int RecoveryTimeoutMs = ZemHttpServer::Session::IdleIntervalMs + 15000;

int openDescriptors(pid_t pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

// Starts a connect without waiting: past the backlog the handshake never completes.
int startConnect()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridgePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return fd;
}

} // namespace

class tst_DescriptorFlood : public QObject
{
    Q_OBJECT

private slots:
    void floodPastDescriptorLimit_data();
    void floodPastDescriptorLimit();
};

void tst_DescriptorFlood::floodPastDescriptorLimit_data()
{
    QTest::addColumn<bool>("sendRequests");
    // Silent connections hold a descriptor each; with requests, the handler threads are also
    // busy while no descriptor is left.
    QTest::newRow("silent-connections") << false;
    QTest::newRow("complete-requests") << true;
}

void tst_DescriptorFlood::floodPastDescriptorLimit()
{
    QFETCH(bool, sendRequests);
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole(FileLimit));
    bridgePort = bridge.port();

    // The request path has run once before the flood, as in any running bridge. (UBSan checks a
    // virtual call it has not seen before by probing memory through a pipe, which fails while
    // descriptors are exhausted, and then reports a false type error.)
    QCOMPARE(RawHttp::get(bridgePort, "/?type=getPin"), QByteArray("{\"pin\":[\"\"]}"));

    RawHttp::Peers flood;
    for (int i = 0; i < FloodConnections; ++i)
        flood.adopt(startConnect());
    // Every descriptor the bridge lets connections have is taken; the rest of the flood waits in
    // the backlog or ends the oldest silent ones. (A descriptor inherited above the limit counts
    // too, hence "at least".)
    QTRY_VERIFY_WITH_TIMEOUT(openDescriptors(bridge.pid()) >= ConnectionDescriptors,
                             ExhaustTimeoutMs);
    if (sendRequests) {
        // Every second connection asks; the silent ones keep the descriptors exhausted while
        // the requests are handled, inside the window below.
        const QByteArray request = "GET /?type=getPin HTTP/1.1\r\n\r\n";
        for (std::size_t i = 0; i < flood.descriptors().size(); i += 2) {
            ::send(flood.descriptors()[i], request.constData(), request.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    const qint64 cpuBefore = bridge.cpuTimeMs();
    QTest::qWait(ExhaustedWindowMs);
    const qint64 cpuUsed = bridge.cpuTimeMs() - cpuBefore;
    qInfo("CPU time over %d ms with descriptors exhausted: %lld ms", ExhaustedWindowMs, cpuUsed);
    QVERIFY2(cpuUsed <= MaxCpuMsInWindow, "the bridge spins while it cannot accept");
    QVERIFY(!bridge.hasExited());

    flood.closeAll();
    const QDeadlineTimer recovery(RecoveryTimeoutMs);
    QByteArray answer;
    while (answer != "{\"result\":true}" && !recovery.hasExpired() && !bridge.hasExited())
        answer = RawHttp::get(bridgePort, "/?type=test", 1000);
    QCOMPARE(answer, QByteArray("{\"result\":true}"));
    qInfo("answered again %lld ms after the flood ended",
          RecoveryTimeoutMs - recovery.remainingTime());
    // Fully usable again, not just one lucky accept.
    for (int i = 0; i < 20; ++i)
        QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), QByteArray("{\"result\":true}"));

    ::kill(bridge.pid(), SIGTERM);
    QString how;
    QVERIFY2(bridge.waitForCleanExit(15000, &how), qPrintable(how));
}

QTEST_GUILESS_MAIN(tst_DescriptorFlood)
#include "tst_descriptorflood.moc"
