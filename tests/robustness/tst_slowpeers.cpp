// Slow, silent and non-reading peers hold connections open; a normal request is answered while
// they hang, and the idle rule ends every one of them.
#include "bridgeprocess.h"
#include "pinstore.h"
#include "rawhttp.h"
#include "session.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

constexpr int SilentPeers = 100;
constexpr int TricklingPeers = 100;
constexpr int NonReadingPeers = 4;
// The program ends a connection that has not completed its request, or made write progress,
// within its idle interval; allow for a slow (sanitizer) build on top. The run also takes a
// shortened interval, as the other robustness tests do.
constexpr int IdleIntervalMs = ZemHttpServer::Session::IdleIntervalMs;
constexpr int ShortIdleIntervalMs = 2000;
constexpr int EndingGraceMs = 15000;
// Qt's default (coarse) timers may fire up to this share of their interval early.
constexpr int CoarseTimerEarlyPercent = 5;
// A reply far larger than the socket buffers, so a peer that never reads stalls its write: the
// store's bound in entries, each "<" written as a six-character escape (about 1.5 MB). Each pin
// is its number (three digits at most) and the escapes.
constexpr int LargePinCount = PinStore::MaxEntriesPerSession;
constexpr int LargePinEscapes = PinStore::MaxTextLength - 3;
static_assert(LargePinCount <= 1000, "pin numbers have three digits at most");
// The bridge's end of a non-reading peer's connection shows only in the kernel's connection
// table, which is read again at least this often.
constexpr int ConnectionTablePollMs = 100;

quint16 localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return ntohs(address.sin_port);
}

// Whether the bridge still holds its end of the connection from this client port open.
bool bridgeHoldsConnection(quint16 clientPort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local =
        "0100007F:" + QByteArray::number(bridgePort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote =
        "0100007F:" + QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // sl local rem st ...; 01 is ESTABLISHED, 08 CLOSE_WAIT (the peer closed, we did not).
        if (fields.size() > 3 && fields.at(1) == local && fields.at(2) == remote)
            return fields.at(3) == "01" || fields.at(3) == "08";
    }
    return false;
}

// Returns when one of the peers not yet ended is ended by the bridge (its close or reset), or
// after timeoutMs.
void awaitAnEnd(const std::vector<int> &fds, const std::vector<bool> &ended, int timeoutMs)
{
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!ended[i])
            polls.push_back({fds[i], POLLRDHUP, 0});
    }
    ::poll(polls.data(), polls.size(), timeoutMs);
}

} // namespace

class tst_SlowPeers : public QObject
{
    Q_OBJECT

private slots:
    void slowPeersDoNotDelayAndAreEnded_data();
    void slowPeersDoNotDelayAndAreEnded();
};

void tst_SlowPeers::slowPeersDoNotDelayAndAreEnded_data()
{
    QTest::addColumn<int>("testTimeoutMs"); // 0: none, the production interval
    QTest::addColumn<int>("intervalMs");
    QTest::newRow("production-interval") << 0 << IdleIntervalMs;
    QTest::newRow("shortened-interval") << ShortIdleIntervalMs << ShortIdleIntervalMs;
}

void tst_SlowPeers::slowPeersDoNotDelayAndAreEnded()
{
    QFETCH(int, testTimeoutMs);
    QFETCH(int, intervalMs);
    const int trickleIntervalMs = intervalMs / 8;
    const int normalRequestIntervalMs = intervalMs / 4;
    const int earliestEndMs = intervalMs * (100 - CoarseTimerEarlyPercent) / 100;
    BridgeProcess bridge;
    bridge.setTestTimeoutMs(testTimeoutMs);
    QVERIFY(bridge.startConsole());
    bridgePort = bridge.port();

    // A large store, so that "getPin" has a reply that a non-reading peer cannot take in.
    const QByteArray filler = QByteArray("%3C").repeated(LargePinEscapes);
    for (int i = 0; i < LargePinCount; ++i) {
        const QByteArray target = "/?type=addPin&pin=" + QByteArray::number(i) + filler + "&uuid=u";
        QCOMPARE(RawHttp::get(bridgePort, target), QByteArray("{\"result\":true}"));
    }

    std::vector<int> silent;
    std::vector<int> trickling;
    std::vector<int> nonReading;
    // Started before the first peer connects: none of them may end sooner than this long after.
    QElapsedTimer sinceFirstPeer;
    sinceFirstPeer.start();
    const auto closeAll = qScopeGuard([&] {
        for (const auto *group : {&silent, &trickling, &nonReading})
            for (const int fd : *group)
                ::close(fd);
    });
    for (int i = 0; i < SilentPeers; ++i) {
        silent.push_back(RawHttp::connectTo(bridgePort));
        QVERIFY(silent.back() >= 0);
    }
    for (int i = 0; i < TricklingPeers; ++i) {
        trickling.push_back(RawHttp::connectTo(bridgePort));
        QVERIFY(trickling.back() >= 0);
        // A whole request line, then a header that never ends: one byte every few seconds.
        QVERIFY(RawHttp::sendAll(trickling.back(), "GET /?type=test HTTP/1.1\r\nX-Slow: "));
    }
    for (int i = 0; i < NonReadingPeers; ++i) {
        const int fd = RawHttp::connectSlowReader(bridgePort);
        QVERIFY(fd >= 0);
        nonReading.push_back(fd);
        QVERIFY(RawHttp::sendAll(fd, "GET /?type=getPin HTTP/1.1\r\n\r\n"));
    }
    const QDeadlineTimer allConnected(intervalMs + EndingGraceMs);

    // While they all hang, normal requests are answered. A peer found ended here must have had
    // its whole interval (the check comes first, the clock after it).
    QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), QByteArray("{\"result\":true}"));
    for (const int fd : silent) {
        QVERIFY2(!RawHttp::isClosedByPeer(fd) || sinceFirstPeer.elapsed() >= earliestEndMs,
                 "a silent peer ended before the idle interval");
    }
    for (const int fd : trickling) {
        QVERIFY2(!RawHttp::isClosedByPeer(fd) || sinceFirstPeer.elapsed() >= earliestEndMs,
                 "a trickling peer ended before the idle interval");
    }
    std::vector<quint16> nonReadingPorts;
    for (const int fd : nonReading) {
        nonReadingPorts.push_back(localPort(fd));
        QVERIFY2(bridgeHoldsConnection(nonReadingPorts.back()) ||
                     sinceFirstPeer.elapsed() >= earliestEndMs,
                 "the large reply did not stall");
    }

    // Keep trickling until every peer is ended or the idle interval plus grace has passed.
    std::vector<bool> silentEnded(silent.size(), false);
    std::vector<bool> tricklingEnded(trickling.size(), false);
    QDeadlineTimer nextTrickle(trickleIntervalMs);
    QDeadlineTimer nextNormalRequest(normalRequestIntervalMs);
    int remaining = 0;
    do {
        remaining = 0;
        for (std::size_t i = 0; i < silent.size(); ++i) {
            silentEnded[i] = silentEnded[i] || RawHttp::isClosedByPeer(silent[i]);
            remaining += silentEnded[i] ? 0 : 1;
        }
        const bool trickleNow = nextTrickle.hasExpired();
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            tricklingEnded[i] = tricklingEnded[i] || RawHttp::isClosedByPeer(trickling[i]);
            if (!tricklingEnded[i] && trickleNow && !RawHttp::sendAll(trickling[i], "a", 1000))
                tricklingEnded[i] = true;
            remaining += tricklingEnded[i] ? 0 : 1;
        }
        if (trickleNow)
            nextTrickle.setRemainingTime(trickleIntervalMs);
        for (const quint16 port : nonReadingPorts)
            remaining += bridgeHoldsConnection(port) ? 1 : 0;
        if (nextNormalRequest.hasExpired()) {
            QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), QByteArray("{\"result\":true}"));
            nextNormalRequest.setRemainingTime(normalRequestIntervalMs);
        }
        std::vector<int> peers = silent;
        peers.insert(peers.end(), trickling.begin(), trickling.end());
        std::vector<bool> ended = silentEnded;
        ended.insert(ended.end(), tricklingEnded.begin(), tricklingEnded.end());
        awaitAnEnd(peers, ended, ConnectionTablePollMs);
    } while (remaining > 0 && !allConnected.hasExpired());

    const auto count = [](const std::vector<bool> &ended) {
        return static_cast<int>(std::count(ended.begin(), ended.end(), false));
    };
    QCOMPARE(count(silentEnded), 0);
    QCOMPARE(count(tricklingEnded), 0);
    for (const quint16 port : nonReadingPorts)
        QVERIFY2(!bridgeHoldsConnection(port), "a peer that never reads was not ended");

    QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), QByteArray("{\"result\":true}"));
    ::kill(bridge.pid(), SIGTERM);
    QString how;
    QVERIFY2(bridge.waitForCleanExit(15000, &how), qPrintable(how));
}

QTEST_GUILESS_MAIN(tst_SlowPeers)
#include "tst_slowpeers.moc"
