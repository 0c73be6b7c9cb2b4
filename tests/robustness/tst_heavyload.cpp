// Loads that cost the bridge memory, CPU or descriptors out of proportion: many large bodies at
// once, a full pin store read in loops, and peers that trickle their requests until the
// descriptor table is full. Each must leave room for a cheap request.
#include "abstractmanage.h"
#include "acceptor.h"
#include "bridgeprocess.h"
#include "loadgenerator.h"
#include "pinstore.h"
#include "rawhttp.h"
#include "requestparser.h"
#include "session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

const QByteArray TestReply = "{\"result\":true}";
// A sanitizer's allocator keeps freed memory in quarantine and checks every copy: resident memory
// and CPU time tell nothing about the program's own there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CostIsMeasurable = false;
#else
constexpr bool CostIsMeasurable = true;
#endif

// Bodies sent at once, each as large as a request may carry.
constexpr int ConcurrentBodies = 900;
// The bridge's peak resident memory with all of them in flight.
constexpr qint64 MaxPeakRssKib = 64 * 1024;

// getPin loops, as a page can run them.
constexpr int GetPinLoops = 12;
constexpr int MeasuredGetPins = 40;
constexpr int MeasuredTests = 20;
constexpr int LoopNiceness = 19;
// CPU time of one getPin over a full store. Rebuilding the reply on every call costs tens of
// milliseconds (more in a debug or sanitizer build); a copy of the kept text far less.
constexpr qint64 MaxCpuMsPerGetPin = 20;
// The middle latency of a test request beside the loops. With each getPin a rebuild, the test
// waits behind a queue of them for about half a second; otherwise a few milliseconds.
constexpr qint64 MaxMedianTestMs = 250;

// The descriptor table of the trickling case, systemd's default soft limit, and twice as many
// peers that never complete their request.
constexpr int TrickleFileLimit = 1024;
constexpr int TricklingPeers = 2 * TrickleFileLimit;
// Descriptors the test itself needs besides the peers.
constexpr int OwnSpareDescriptors = 64;
// Without room made, a request waits for the trickling peers' deadline.
constexpr qint64 MaxTrickleAnswerMs = ZemHttpServer::Session::IdleIntervalMs / 4;

// Connections kept in flight by one client, each for one request: as many as a busy page can
// open at once, and well under the bridge's connection bound, so that none of them may be ended
// to make room.
constexpr int SteadyRequests = 20000;
// A request not answered in this long is a stall, not load (sanitizer builds included).
constexpr long long SteadyTimeoutMs = 20000;

qint64 statusKib(pid_t pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int openDescriptors(pid_t pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                .entryList(QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

// Fills the current console session with as many pins as it holds, each of the longest text,
// every character non-ASCII (written as \uXXXX in the reply).
bool fillPinStore()
{
    const QString pinText(PinStore::MaxTextLength, QChar(0x00e9));
    const QByteArray pin = QUrl::toPercentEncoding(pinText);
    for (int i = 0; i < PinStore::MaxEntriesPerSession; ++i) {
        const QByteArray target = "/?type=addPin&pin=" + pin + "&uuid=u" + QByteArray::number(i);
        if (RawHttp::get(bridgePort, target) != TestReply)
            return false;
    }
    return true;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

class tst_HeavyLoad : public QObject
{
    Q_OBJECT

private slots:
    void concurrentBodiesKeepMemoryBounded();
    void fullStoreGetPinIsCheap();
    void testAnsweredBesideGetPinLoops();
    void tricklingPeersLeaveRoomForARequest();
    void steadyStreamOfConnectionsIsAnswered_data();
    void steadyStreamOfConnectionsIsAnswered();
};

void tst_HeavyLoad::steadyStreamOfConnectionsIsAnswered_data()
{
    QTest::addColumn<int>("concurrency");
    QTest::newRow("16") << 16;
    QTest::newRow("256") << 256;
}

void tst_HeavyLoad::steadyStreamOfConnectionsIsAnswered()
{
    // Each answered connection is closed at once by the client and a new one opened: the bridge
    // must end the answered ones as fast as new ones come, or it reaches its connection bound
    // and ends connections still waiting for their request.
    QFETCH(int, concurrency);
    QVERIFY(RawHttp::raiseOwnFileLimit(concurrency + OwnSpareDescriptors));
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole());
    BenchOptions options;
    options.port = bridge.port();
    options.concurrency = concurrency;
    options.requests = SteadyRequests;
    options.durationMs = 0;
    options.timeoutMs = SteadyTimeoutMs;
    LoadGenerator load(options);
    RunResult result;
    std::string error;
    QVERIFY2(load.run(result, error), error.c_str());
    qInfo("%lld answered; failed: %lld connect, %lld reset, %lld closed, %lld bad, %lld stalled",
          result.completed, result.failedConnect, result.failedReset, result.failedClosed,
          result.failedBad, result.failedTimeout);
    QCOMPARE(result.failed(), 0LL);
    QCOMPARE(result.completed, static_cast<long long>(SteadyRequests));
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
}

void tst_HeavyLoad::concurrentBodiesKeepMemoryBounded()
{
    if (!RawHttp::raiseOwnFileLimit(ConcurrentBodies + OwnSpareDescriptors))
        QSKIP("this process may not open enough descriptors for the bodies");
    BridgeProcess bridge;
    // Room for every body's connection besides the bridge's reserve.
    QVERIFY(bridge.startConsole(ZemHttpServer::AbstractManage::MaxConnections +
                                ZemHttpServer::Acceptor::ReservedDescriptors +
                                OwnSpareDescriptors));
    bridgePort = bridge.port();

    const qint64 bodyBytes = ZemHttpServer::RequestParser::MaxBodyBytes;
    const QByteArray head =
        "POST /?type=test HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodyBytes) +
        "\r\n\r\n";
    // All but the last byte: every body is in flight at once, none complete.
    const QByteArray body(int(bodyBytes) - 1, 'b');
    std::vector<int> peers;
    const auto closePeers = qScopeGuard([&] {
        for (const int fd : peers)
            ::close(fd);
    });
    for (int i = 0; i < ConcurrentBodies; ++i) {
        const int fd = RawHttp::connectTo(bridgePort);
        QVERIFY(fd >= 0);
        peers.push_back(fd);
        QVERIFY(RawHttp::sendAll(fd, head + body));
    }
    for (const int fd : peers) {
        QVERIFY(RawHttp::sendAll(fd, "b"));
        QCOMPARE(RawHttp::bodyOf(RawHttp::readReply(fd)), TestReply);
    }
    const qint64 peakKib = statusKib(bridge.pid(), "VmHWM");
    qInfo("peak resident memory with %d bodies of %lld bytes: %lld KiB", ConcurrentBodies,
          bodyBytes, peakKib);
    QVERIFY(peakKib > 0);
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
    if (!CostIsMeasurable)
        QSKIP("resident memory of a sanitizer build is the sanitizer's");
    QVERIFY2(peakKib < MaxPeakRssKib, "the bridge keeps the bodies in memory");
}

void tst_HeavyLoad::fullStoreGetPinIsCheap()
{
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole());
    bridgePort = bridge.port();
    QVERIFY(fillPinStore());
    const QByteArray first = RawHttp::get(bridgePort, "/?type=getPin");
    QCOMPARE(first.count("\\u00e9"), PinStore::MaxEntriesPerSession * PinStore::MaxTextLength);

    const qint64 cpuBefore = bridge.cpuTimeMs();
    for (int i = 0; i < MeasuredGetPins; ++i)
        QCOMPARE(RawHttp::get(bridgePort, "/?type=getPin"), first);
    const qint64 cpuPerGetPin = (bridge.cpuTimeMs() - cpuBefore) / MeasuredGetPins;
    qInfo("bridge CPU time per full-store getPin: %lld ms", cpuPerGetPin);
    if (CostIsMeasurable)
        QVERIFY2(cpuPerGetPin <= MaxCpuMsPerGetPin, "each getPin rebuilds its reply");
    else
        qInfo("not compared: CPU time of a sanitizer build is mostly the sanitizer's");

    // A change is seen by the next getPin.
    QCOMPARE(
        RawHttp::get(
            bridgePort,
            "/?type=removePin&sessionId=" + QByteArray::number(BridgeProcess::ConsoleSession) +
                "&pin=" + QUrl::toPercentEncoding(QString(PinStore::MaxTextLength, QChar(0x00e9)))),
        TestReply);
    const QByteArray after = RawHttp::get(bridgePort, "/?type=getPin");
    QCOMPARE(after.count("\\u00e9"),
             (PinStore::MaxEntriesPerSession - 1) * PinStore::MaxTextLength);
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
}

void tst_HeavyLoad::testAnsweredBesideGetPinLoops()
{
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole());
    bridgePort = bridge.port();
    QVERIFY(fillPinStore());

    std::atomic<bool> stop{false};
    std::atomic<int> getPins{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> loops;
    const auto joinLoops = qScopeGuard([&] {
        stop = true;
        for (std::thread &loop : loops)
            loop.join();
    });
    for (int i = 0; i < GetPinLoops; ++i) {
        loops.emplace_back([&] {
            // Below the measuring thread: what is measured is the bridge's delay, not this
            // process's own threads crowding each other out.
            ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), LoopNiceness);
            while (!stop) {
                if (RawHttp::get(bridgePort, "/?type=getPin").isEmpty())
                    ++failures;
                else
                    ++getPins;
            }
        });
    }
    // Every loop is under way before the measured requests.
    QTRY_VERIFY_WITH_TIMEOUT(getPins >= 2 * GetPinLoops, 60000);

    std::vector<qint64> latencies;
    for (int i = 0; i < MeasuredTests; ++i) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), TestReply);
        latencies.push_back(timer.elapsed());
    }
    stop = true;
    const qint64 middle = median(latencies);
    qInfo("test beside %d getPin loops: median %lld ms, longest %lld ms (%d getPins answered)",
          GetPinLoops, middle, *std::max_element(latencies.begin(), latencies.end()),
          getPins.load());
    QVERIFY2(middle <= MaxMedianTestMs, "a test request waits behind the getPin loops");
    QCOMPARE(failures.load(), 0);
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
}

void tst_HeavyLoad::tricklingPeersLeaveRoomForARequest()
{
    if (!RawHttp::raiseOwnFileLimit(TricklingPeers + OwnSpareDescriptors))
        QSKIP("this process may not open enough descriptors for the trickling peers");
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole(TrickleFileLimit));
    bridgePort = bridge.port();

    // Each starts a request and sends no more of it; past the bridge's room they wait in its
    // backlog, which takes them all.
    std::vector<int> peers;
    const auto closePeers = qScopeGuard([&] {
        for (const int fd : peers)
            ::close(fd);
    });
    const QByteArray start = "GET /?type=test HTTP/1.1\r\nHost: 127";
    for (int i = 0; i < TricklingPeers; ++i) {
        const int fd = RawHttp::connectTo(bridgePort);
        QVERIFY(fd >= 0);
        peers.push_back(fd);
        ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    QElapsedTimer timer;
    timer.start();
    const QByteArray answer =
        RawHttp::get(bridgePort, "/?type=test", ZemHttpServer::Session::IdleIntervalMs * 2);
    const qint64 answerMs = timer.elapsed();
    qInfo("test answered after %lld ms beside %d trickling peers", answerMs, TricklingPeers);
    QCOMPARE(answer, TestReply);
    QVERIFY2(answerMs <= MaxTrickleAnswerMs, "trickling peers lock the request out");

    // The connections leave the reserve free for the rest of the process.
    const int open = openDescriptors(bridge.pid());
    qInfo("descriptors open in the bridge: %d of %d", open, TrickleFileLimit);
    QVERIFY(TrickleFileLimit - open >= ZemHttpServer::Acceptor::ReservedDescriptors / 2);
    QVERIFY(!bridge.hasExited());
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
}

QTEST_GUILESS_MAIN(tst_HeavyLoad)
#include "tst_heavyload.moc"
