// Sessions that end while handler threads still read and answer them: a handler held at a gate
// while its session ends, then idle timeouts during the handler, peers that vanish mid-request,
// and a manage deleted under load. Meant to run under AddressSanitizer and ThreadSanitizer.
#include "chunkdevice.h"
#include "rawhttp.h"
#include "session.h"
#include "tcpservermanage.h"
#include "testserver.h"

#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using ZemHttpServer::AbstractManage;
using ZemHttpServer::RequestParser;
using ZemHttpServer::Session;
using ZemHttpServer::TcpServerManage;

namespace {

constexpr int GateTimeoutMs = 10000;
const char ReplyToEndedSession[] =
    "ZemHttpServer::Session::replyText: current session this is null";

// A manage without a listener: the test makes sessions on its own thread, over chunk devices, and
// the manage runs their handlers on its handler threads as it does for accepted connections.
class DeviceManage : public AbstractManage
{
public:
    explicit DeviceManage(int handlerThreads) : AbstractManage(handlerThreads)
    {
        startHandlerThreads(); // no listen here
    }

    // The session is deleted once it has ended and no handler uses it any more.
    QPointer<Session> adopt(ChunkDevice *device)
    {
        const QPointer<Session> session = new Session(QPointer<QIODevice>(device));
        registerSession(session);
        return session;
    }
    bool isRunning() const override { return false; }

protected:
    bool openListener() override { return false; }
    void closeListener() override {}
};

constexpr int HandlerThreadCount = 4;
// Shorter than the longest handler, so sessions end while handlers still use them.
constexpr int IdleIntervalMs = 25;
constexpr int MaxHandlerSleepMs = 50;
constexpr int ClientThreadCount = 4;
constexpr int RequestsPerClient = 60;
constexpr int ReadTimeoutMs = 5000;

enum class Peer
{
    ReadsReply,
    VanishesAfterRequest,
    VanishesMidRequest,
    ClosesMidRequest,
    SendsNothing,
    SendsBodyInPieces,
    SendsGarbage,
    Count
};

// What must hold whichever way each race goes.
struct Tally
{
    std::atomic<int> handlersStarted{0};
    std::atomic<int> inconsistentQueries{0};
    std::atomic<int> badReplies{0};
};

void handle(Tally &tally, const QPointer<Session> &session)
{
    if (session.isNull())
        return; // ended before this handler started
    ++tally.handlersStarted;
    const QMap<QString, QString> query = session->queryParameters();
    QThread::msleep(query.value(QStringLiteral("sleep")).toULong());
    // Still readable, and unchanged, however the session ended meanwhile.
    if (session->queryParameters() != query)
        ++tally.inconsistentQueries;
    session->replyText(query.value(QStringLiteral("reply")));
}

void runPeer(quint16 port, Peer peer, int sleepMs, int serial, Tally &tally)
{
    const QByteArray reply = "r" + QByteArray::number(serial);
    const QByteArray request =
        "GET /?reply=" + reply + "&sleep=" + QByteArray::number(sleepMs) + " HTTP/1.1\r\n\r\n";
    RawHttp::Connection client(port);
    if (!client.isConnected())
        return; // the manage is being deleted
    switch (peer) {
    case Peer::ReadsReply: {
        client.send(request);
        const QByteArray received = client.readUntilClosed(ReadTimeoutMs);
        // Either the whole reply, or nothing when the idle timer won the race.
        if ((received != textResponse(reply) && !received.isEmpty()) || !client.closed())
            ++tally.badReplies;
        break;
    }
    case Peer::VanishesAfterRequest:
        client.send(request);
        QThread::msleep(sleepMs / 2);
        client.reset();
        break;
    case Peer::VanishesMidRequest:
        client.send(request.left(request.size() - 3));
        client.reset();
        break;
    case Peer::ClosesMidRequest:
        client.send(request.left(request.size() / 2 + 4));
        client.close();
        break;
    case Peer::SendsNothing:
        client.close();
        break;
    case Peer::SendsBodyInPieces:
        client.send("POST /?reply=" + reply + " HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
        QThread::msleep(sleepMs / 4);
        client.send("cd");
        client.readUntilClosed(ReadTimeoutMs);
        break;
    case Peer::SendsGarbage:
        client.send("GET / HTTP/1.1\r\nno colon here\r\n\r\n");
        client.readUntilClosed(ReadTimeoutMs);
        break;
    case Peer::Count:
        break;
    }
}

} // namespace

class tst_SessionLifetime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sessionEndsWhileHandlersWait();
    void sessionsEndingUnderHandlers();
    void deleteManageUnderLoad();
};

void tst_SessionLifetime::initTestCase()
{
    Session::setIdleIntervalForTesting(IdleIntervalMs);
}

void tst_SessionLifetime::cleanupTestCase()
{
    Session::setIdleIntervalForTesting(Session::IdleIntervalMs);
}

void tst_SessionLifetime::sessionEndsWhileHandlersWait()
{
    // One handler thread: the second session's handler waits behind the first one's.
    DeviceManage manage(1);
    QSemaphore entered;
    QSemaphore gate;
    std::atomic<int> nullSessions{0};
    manage.setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        if (session.isNull()) {
            ++nullSessions;
            return;
        }
        entered.release();
        gate.acquire();
        session->replyText(QStringLiteral("late"));
    });

    auto *first = new ChunkDevice;
    auto *second = new ChunkDevice;
    const std::shared_ptr<const QByteArray> firstWritten = first->written();
    const std::shared_ptr<const QByteArray> secondWritten = second->written();
    const QPointer<Session> firstSession = manage.adopt(first);
    const QPointer<Session> secondSession = manage.adopt(second);

    first->deliver("GET /?n=1 HTTP/1.1\r\n\r\n");
    QVERIFY(entered.tryAcquire(1, GateTimeoutMs)); // its handler runs and waits at the gate
    second->deliver("GET /?n=2 HTTP/1.1\r\n\r\n"); // its handler is queued
    // Both peers reset now: later bytes of a handed-over request could not end the sessions.
    first->resetByPeer();
    second->resetByPeer();

    // The waiting handler's reply goes nowhere; the queued one gets a null session.
    QTest::ignoreMessage(QtDebugMsg, ReplyToEndedSession);
    gate.release();
    QTRY_VERIFY(firstSession.isNull() && secondSession.isNull());
    QCOMPARE(nullSessions.load(), 1);
    QCOMPARE(*firstWritten, QByteArray());
    QCOMPARE(*secondWritten, QByteArray());
}

void tst_SessionLifetime::sessionsEndingUnderHandlers()
{
    MessageCapture capture; // replies to ended sessions and parser errors are expected here
    Tally tally;
    TcpServerManage manage(HandlerThreadCount);
    manage.setHttpAcceptedCallback(
        [&tally](const QPointer<Session> &session) { handle(tally, session); });
    QVERIFY(manage.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = manage.serverPort();

    std::vector<std::thread> clients;
    for (int c = 0; c < ClientThreadCount; ++c) {
        clients.emplace_back([port, c, &tally] {
            QRandomGenerator random(quint32(c + 1));
            for (int i = 0; i < RequestsPerClient; ++i) {
                const auto peer = Peer(random.bounded(int(Peer::Count)));
                runPeer(port, peer, random.bounded(MaxHandlerSleepMs + 1),
                        c * RequestsPerClient + i, tally);
            }
        });
    }
    for (std::thread &client : clients)
        client.join();

    QCOMPARE(tally.inconsistentQueries.load(), 0);
    QCOMPARE(tally.badReplies.load(), 0);
}

void tst_SessionLifetime::deleteManageUnderLoad()
{
    MessageCapture capture;
    for (int round = 0; round < 5; ++round) {
        Tally tally;
        auto *manage = new TcpServerManage(HandlerThreadCount);
        manage->setHttpAcceptedCallback(
            [&tally](const QPointer<Session> &session) { handle(tally, session); });
        QVERIFY(manage->listen(QHostAddress(QHostAddress::LocalHost), 0));
        const quint16 port = manage->serverPort();

        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < ClientThreadCount; ++c) {
            clients.emplace_back([port, c, round, &tally, &stop] {
                QRandomGenerator random(quint32(round * ClientThreadCount + c + 1));
                for (int i = 0; !stop; ++i) {
                    const auto peer = Peer(random.bounded(int(Peer::Count)));
                    runPeer(port, peer, random.bounded(MaxHandlerSleepMs + 1), i, tally);
                }
            });
        }
        // Handlers have been at work for a while (some are asleep in a request), sessions are
        // open and half-read: all of it goes now.
        QTRY_VERIFY_WITH_TIMEOUT(tally.handlersStarted >= 2 * HandlerThreadCount, GateTimeoutMs);
        delete manage;
        stop = true;
        for (std::thread &client : clients)
            client.join();
        QCOMPARE(tally.inconsistentQueries.load(), 0);
        QCOMPARE(tally.badReplies.load(), 0);
    }
}

QTEST_GUILESS_MAIN(tst_SessionLifetime)
#include "tst_sessionlifetime.moc"
