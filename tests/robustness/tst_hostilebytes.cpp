// Hostile bytes on the wire: oversized parts, garbage, resets and peers that never read. Each
// connection ends cleanly and the bridge goes on answering.
#include "bridgeprocess.h"
#include "rawhttp.h"
#include "requestparser.h"

#include <QtTest>

#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

constexpr int OversizedBytes = 16 * 1024 * 1024; // 16 MiB
static_assert(OversizedBytes > ZemHttpServer::RequestParser::MaxHeadBytes &&
                  OversizedBytes > ZemHttpServer::RequestParser::MaxBodyBytes,
              "oversized parts must be past the parser's limits");
constexpr int GarbageBytes = 64 * 1024; // 64 KiB
constexpr int EndTimeoutMs = 10000;
constexpr int ParallelPeers = 100;

enum class Ending
{
    EndedWithoutReply, // the bridge ends the connection and sends no 200 reply
    EndedAnyReply,     // the bridge ends the connection, with or without a reply
    PeerResets,        // the peer resets the connection itself
    PeerNeverReads     // the peer stops reading and closes later
};

QByteArray repeatTo(const QByteArray &pattern, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes += pattern;
    bytes.truncate(size);
    return bytes;
}

// Whether every connection has bytes waiting to be read; reads nothing.
bool answeredAll(const std::vector<int> &fds)
{
    std::vector<pollfd> polls;
    for (const int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    return ::poll(polls.data(), polls.size(), 0) == int(polls.size());
}

QByteArray garbage(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x2545F491; // fixed seed: the same bytes on every run
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class tst_HostileBytes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostileBytes_data();
    void hostileBytes();

private:
    std::unique_ptr<BridgeProcess> bridge_;
};

void tst_HostileBytes::initTestCase()
{
    bridge_ = std::make_unique<BridgeProcess>();
    QVERIFY(bridge_->startConsole());
    bridgePort = bridge_->port();
}

void tst_HostileBytes::cleanupTestCase()
{
    // Ending cleanly after all of it: no crash, no hang, exit code 0.
    QVERIFY(!bridge_->hasExited());
    ::kill(bridge_->pid(), SIGTERM);
    QString how;
    QVERIFY2(bridge_->waitForCleanExit(15000, &how), qPrintable(how));
    bridge_.reset();
}

void tst_HostileBytes::hostileBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("peers"); // connections doing the same at once

    const QByteArray get = "GET /?type=test HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("oversized-request-line")
        << "GET /?" + repeatTo("a", OversizedBytes) + " HTTP/1.1\r\n\r\n"
        << Ending::EndedWithoutReply << 1;
    QTest::newRow("oversized-request-line-unterminated")
        << "GET /?" + repeatTo("a", OversizedBytes) << Ending::EndedWithoutReply << 1;
    QTest::newRow("oversized-header-line")
        << get + "X-Big: " + repeatTo("b", OversizedBytes) + "\r\n\r\n"
        << Ending::EndedWithoutReply << 1;
    QTest::newRow("oversized-header-block")
        << get + repeatTo("X-Pad: 0123456789abcdef\r\n", OversizedBytes) + "\r\n"
        << Ending::EndedWithoutReply << 1;
    QTest::newRow("many-tiny-headers") << get + repeatTo("a:b\r\n", OversizedBytes) + "\r\n"
                                       << Ending::EndedWithoutReply << 1;
    QTest::newRow("oversized-body")
        << "POST /?type=test HTTP/1.1\r\nContent-Length: " + QByteArray::number(OversizedBytes) +
               "\r\n\r\n" + repeatTo("c", OversizedBytes)
        << Ending::EndedWithoutReply << 1;
    QTest::newRow("body-longer-than-announced")
        << "POST /?type=test HTTP/1.1\r\nContent-Length: 4\r\n\r\n" + repeatTo("d", OversizedBytes)
        << Ending::EndedAnyReply << 1;
    QTest::newRow("binary-garbage") << garbage(GarbageBytes) << Ending::EndedWithoutReply << 1;
    QTest::newRow("binary-garbage-many")
        << garbage(GarbageBytes) << Ending::EndedWithoutReply << ParallelPeers;
    QTest::newRow("tls-client-hello")
        << QByteArray::fromHex("160301020001000001fc0303") + garbage(500)
        << Ending::EndedWithoutReply << 1;
    QTest::newRow("nul-and-high-bytes-in-target")
        << QByteArray("GET /?type=test") + QByteArray(1, '\0') + "\xff\xfe%00%ZZ HTTP/1.1\r\n\r\n"
        << Ending::EndedAnyReply << 1;
    QTest::newRow("huge-content-length-number")
        << QByteArray(
               "POST /?type=test HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n")
        << Ending::EndedAnyReply << 1;
    QTest::newRow("reset-mid-request-line")
        << QByteArray("GET /?type=addPin&pin=") << Ending::PeerResets << ParallelPeers;
    QTest::newRow("reset-mid-headers") << get + "X-Half: va" << Ending::PeerResets << ParallelPeers;
    QTest::newRow("reset-after-request")
        << QByteArray("GET /?type=getPin&callback=f HTTP/1.1\r\n\r\n") << Ending::PeerResets
        << ParallelPeers;
    QTest::newRow("reset-mid-body")
        << QByteArray("POST /?type=test HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf")
        << Ending::PeerResets << ParallelPeers;
    QTest::newRow("never-reads-reply") << QByteArray("GET /?type=getPin HTTP/1.1\r\n\r\n")
                                       << Ending::PeerNeverReads << ParallelPeers;
}

void tst_HostileBytes::hostileBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Ending, ending);
    QFETCH(int, peers);

    RawHttp::Peers connections;
    for (int i = 0; i < peers; ++i)
        QVERIFY(connections.open(bridgePort));
    const std::vector<int> &fds = connections.descriptors();
    for (const int fd : fds) {
        // The bridge may end the connection before it has taken every byte: a failed send is
        // part of the expected outcome.
        RawHttp::sendAll(fd, bytes, EndTimeoutMs);
    }

    switch (ending) {
    case Ending::EndedWithoutReply:
    case Ending::EndedAnyReply:
        for (const int fd : fds) {
            const QByteArray reply = RawHttp::readReply(fd, EndTimeoutMs);
            if (ending == Ending::EndedWithoutReply)
                QVERIFY2(!reply.startsWith("HTTP/1.1 200"), reply.left(100).constData());
            QVERIFY2(RawHttp::closedByPeer(fd, EndTimeoutMs),
                     "the bridge did not end the connection");
        }
        break;
    case Ending::PeerResets:
        connections.resetAll();
        break;
    case Ending::PeerNeverReads:
        // The bridge has written every reply, and none is read.
        QTRY_VERIFY_WITH_TIMEOUT(answeredAll(fds), EndTimeoutMs);
        break;
    }

    // The bridge goes on answering, and still serves the store.
    QVERIFY(!bridge_->hasExited());
    QCOMPARE(RawHttp::get(bridgePort, "/?type=test"), QByteArray("{\"result\":true}"));
    QCOMPARE(RawHttp::get(bridgePort, "/?type=getPin&callback=cb"),
             QByteArray("cb({\"pin\":[\"\"]})"));
}

QTEST_GUILESS_MAIN(tst_HostileBytes)
#include "tst_hostilebytes.moc"
