// The TCP manage: listening, the server thread, the handler pool and shutdown.
#include "rawhttp.h"
#include "session.h"
#include "tcpservermanage.h"
#include "testserver.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using ZemHttpServer::Session;
using ZemHttpServer::TcpServerManage;

namespace {

constexpr int HandlerThreadCount = 4;
constexpr int IdleIntervalMs = 700;
// The service's own deadline for a request.
constexpr int ServerDeadlineMs = 30000;
// How long a blocked handler pool is watched for a fifth callback that must not start.
constexpr int QuietWatchMs = 300;
// How long a deletion is given to return while its handlers still run, which it must not.
constexpr int EarlyReturnWatchMs = 300;

const QHostAddress Loopback(QHostAddress::LocalHost);

QStringList manageLines(const QStringList &lines)
{
    return lines.filter(QStringLiteral("ZemHttpServer::Manage"));
}

// The line ss prints for the socket listening on `port`, split in fields: the state, then the
// waiting connections and the backlog (ss reports them as its receive and send queue).
QStringList listenerFields(const QString &ss, quint16 port)
{
    QProcess process;
    process.start(ss, {QStringLiteral("-ltnH"), QStringLiteral("sport = :%1").arg(port)});
    if (!process.waitForFinished())
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput()).simplified().split(' ');
}

// Connections waiting in the listening socket's backlog; -1 when ss cannot tell.
int backlogLength(const QString &ss, quint16 port)
{
    const QStringList fields = listenerFields(ss, port);
    bool ok = false;
    const int length = fields.size() >= 2 ? fields.at(1).toInt(&ok) : -1;
    return ok ? length : -1;
}

// Gives sessions the service's own deadline until the returned guard goes: for connections that
// wait longer than this file's short deadline may allow under load.
auto serverDeadlineWhileInScope()
{
    Session::setIdleIntervalForTesting(ServerDeadlineMs);
    return qScopeGuard([] { Session::setIdleIntervalForTesting(IdleIntervalMs); });
}

// Lets handler threads through one at a time, and counts them.
class Gate
{
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        ++running_;
        opened_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
        --running_;
    }
    void open(int permits)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            permits_ += permits;
        }
        opened_.notify_all();
    }
    int entered() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    int running() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    int permits_ = 0;
    int entered_ = 0;
    int running_ = 0;
};

} // namespace

class tst_TcpServerManage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void requestReachesCallbackOnHandlerThread();
    void handlerThreadsAskForAShortSlice();
    void takenPortFailsQuietlyAndNextListenWorks();
    void listenFromOtherThread();
    void secondListenWhileRunning();
    void closeStopsAndNextListenWorks();
    void backlogIsTheSystemMaximum();
    void requestsAfterTheAcceptAmongOpenConnections();
    void fiveRequestsFourHandlerThreads();
    void repliedSessionEndsWithoutFurtherTraffic_data();
    void repliedSessionEndsWithoutFurtherTraffic();
    void handedOverRequestKeepsItsDeadline();
    void noCallback();
    void deleteWaitsForHandlers();
    void deleteEndsOpenSessions();
    void deleteNeverStarted();
};

void tst_TcpServerManage::initTestCase()
{
    Session::setIdleIntervalForTesting(IdleIntervalMs);
}

void tst_TcpServerManage::requestReachesCallbackOnHandlerThread()
{
    TcpServerManage manage(HandlerThreadCount);
    std::atomic<QThread *> handlerThread{nullptr};
    manage.setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        handlerThread = QThread::currentThread();
        if (session)
            session->replyText(QStringLiteral("ok"));
    });
    QVERIFY(!manage.isRunning());
    QVERIFY(manage.listen(Loopback, 0));
    QVERIFY(manage.isRunning());
    QVERIFY(manage.serverPort() != 0);

    RawHttp::Connection client(manage.serverPort());
    client.send("GET /?type=test HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("ok"));
    QVERIFY(handlerThread.load() != nullptr);
    QVERIFY(handlerThread.load() != QThread::currentThread());
}

void tst_TcpServerManage::handlerThreadsAskForAShortSlice()
{
    // The kernel's sched_attr; its slice field reads back as asked where custom slices exist.
    struct
    {
        quint32 size, policy;
        quint64 flags;
        qint32 nice;
        quint32 priority;
        quint64 runtime, deadline, period;
        quint32 utilizationMin, utilizationMax;
    } attributes = {};
    const auto runtimeOfThisThread = [&attributes]() -> qint64 {
        attributes = {};
        if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0)
            return -1;
        return qint64(attributes.runtime);
    };
    // A thread that asked for nothing reads back the default slice, so the case tells the two
    // apart only where the default differs.
    const qint64 defaultSlice = runtimeOfThisThread();
    if (defaultSlice <= 0 || quint64(defaultSlice) == TcpServerManage::HandlerSliceNs)
        QSKIP("the kernel reports no scheduler slice that tells the request apart");

    TcpServerManage manage(HandlerThreadCount);
    std::atomic<qint64> handlerSlice{0};
    std::atomic<int> handlerNice{100};
    manage.setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        handlerSlice = runtimeOfThisThread();
        handlerNice = attributes.nice;
        if (session)
            session->replyText(QStringLiteral("ok"));
    });
    QVERIFY(manage.listen(Loopback, 0));
    RawHttp::Connection client(manage.serverPort());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("ok"));
    QCOMPARE(quint64(handlerSlice.load()), TcpServerManage::HandlerSliceNs);
    // The niceness the process was given is kept.
    QCOMPARE(handlerNice.load(), ::getpriority(PRIO_PROCESS, 0));
}

void tst_TcpServerManage::takenPortFailsQuietlyAndNextListenWorks()
{
    QTcpServer other;
    QVERIFY(other.listen(Loopback, 0));

    TestServer server;
    server.manage.reset(new TcpServerManage(HandlerThreadCount));
    server.manage->setHttpAcceptedCallback(recordingHandler(server.recorder));
    {
        MessageCapture capture;
        QVERIFY(!server.manage->listen(Loopback, other.serverPort()));
        QVERIFY(!server.manage->isRunning());
        QCOMPARE(server.manage->serverPort(), quint16(0));
        // The same manage, right away, on the next port.
        QVERIFY(server.manage->listen(Loopback, 0));
        QCOMPARE(manageLines(capture.lines()), QStringList());
    }
    RawHttp::Connection client(server.manage->serverPort());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("ok"));
}

void tst_TcpServerManage::listenFromOtherThread()
{
    TcpServerManage manage(HandlerThreadCount);
    bool listened = true;
    QTest::ignoreMessage(QtDebugMsg,
                         "ZemHttpServer::Manage::listen: error: listen from other thread");
    std::thread other([&] { listened = manage.listen(Loopback, 0); });
    other.join();
    QVERIFY(!listened);
    QVERIFY(!manage.isRunning());
}

void tst_TcpServerManage::secondListenWhileRunning()
{
    TestServer server;
    QVERIFY(server.start());
    QTest::ignoreMessage(QtDebugMsg, "ZemHttpServer::Manage::close: error: already running");
    QVERIFY(!server.manage->listen(Loopback, 0));
    QVERIFY(server.manage->isRunning());
    QCOMPARE(server.manage->serverPort(), server.port);

    RawHttp::Connection client(server.port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("ok"));
}

void tst_TcpServerManage::closeStopsAndNextListenWorks()
{
    TestServer server;
    QVERIFY(server.start());
    const quint16 firstPort = server.port;
    // close() is a protected slot: reached by name, as a queued caller would.
    QVERIFY(QMetaObject::invokeMethod(server.manage.get(), "close", Qt::DirectConnection));
    QVERIFY(!server.manage->isRunning());
    QVERIFY(!RawHttp::Connection(firstPort).isConnected());

    QTest::ignoreMessage(QtDebugMsg, "ZemHttpServer::Manage::close: error: not running");
    QVERIFY(QMetaObject::invokeMethod(server.manage.get(), "close", Qt::DirectConnection));

    // A stopped manage starts again, on another port, and serves.
    QTcpServer other;
    QVERIFY(other.listen(Loopback, 0));
    QVERIFY(!server.manage->listen(Loopback, other.serverPort()));
    QVERIFY(server.manage->listen(Loopback, 0));
    RawHttp::Connection client(server.manage->serverPort());
    QVERIFY(client.isConnected());
    client.send("GET /?reply=again HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("again"));
}

void tst_TcpServerManage::backlogIsTheSystemMaximum()
{
    // For a listening socket, ss reports the backlog as its send queue.
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        QSKIP("ss (iproute2) is not installed");
    int systemMaximum = SOMAXCONN;
    std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
    if (int configured = 0; somaxconn >> configured)
        systemMaximum = qMin(systemMaximum, configured);

    TestServer server;
    QVERIFY(server.start());
    const QStringList fields = listenerFields(ss, server.port);
    QVERIFY2(fields.size() >= 3, qPrintable(fields.join(' ')));
    QCOMPARE(fields.at(0), QStringLiteral("LISTEN"));
    QCOMPARE(fields.at(2).toInt(), systemMaximum);
}

void tst_TcpServerManage::requestsAfterTheAcceptAmongOpenConnections()
{
    // Connections taken while others are open are read only once their requests arrive: many
    // more of them than have notifiers of their own, all taken from the backlog before any sends.
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        QSKIP("ss (iproute2) is not installed");
    constexpr int Count = 40;
    // The connections wait, silent, for the look at the backlog: longer than this file's short
    // deadline may take under load.
    const auto deadline = serverDeadlineWhileInScope();
    TcpServerManage manage(HandlerThreadCount);
    manage.setHttpAcceptedCallback([](const QPointer<Session> &session) {
        if (session)
            session->replyText(QStringLiteral("done"));
    });
    QVERIFY(manage.listen(Loopback, 0));

    std::vector<std::unique_ptr<RawHttp::Connection>> clients;
    for (int i = 0; i < Count; ++i) {
        clients.emplace_back(new RawHttp::Connection(manage.serverPort()));
        QVERIFY(clients.back()->isConnected());
    }
    QTRY_COMPARE(backlogLength(ss, manage.serverPort()), 0);
    for (const auto &client : clients)
        QVERIFY(client->send("GET / HTTP/1.1\r\n\r\n"));
    for (const auto &client : clients)
        QCOMPARE(client->readUntilClosed(), textResponse("done"));
}

void tst_TcpServerManage::fiveRequestsFourHandlerThreads()
{
    Gate gate;
    TcpServerManage manage(HandlerThreadCount);
    manage.setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        gate.pass();
        if (session)
            session->replyText(QStringLiteral("done"));
    });
    QVERIFY(manage.listen(Loopback, 0));

    std::vector<std::unique_ptr<RawHttp::Connection>> clients;
    for (int i = 0; i < HandlerThreadCount + 1; ++i) {
        clients.emplace_back(new RawHttp::Connection(manage.serverPort()));
        clients.back()->send("GET / HTTP/1.1\r\n\r\n");
    }
    QTRY_COMPARE(gate.running(), HandlerThreadCount);
    QTest::qWait(QuietWatchMs); // the fifth must not start
    QCOMPARE(gate.entered(), HandlerThreadCount);

    // One callback returns: the fifth starts.
    gate.open(1);
    QTRY_COMPARE(gate.entered(), HandlerThreadCount + 1);
    gate.open(HandlerThreadCount);
    for (const auto &client : clients)
        QCOMPARE(client->readUntilClosed(), textResponse("done"));
}

void tst_TcpServerManage::repliedSessionEndsWithoutFurtherTraffic_data()
{
    QTest::addColumn<int>("replyAfterMs");
    // Replied at once: the server thread ends the session before it next sleeps.
    QTest::newRow("at once") << 0;
    // Replied once the server thread has gone back to sleep: the handler thread has to wake it.
    QTest::newRow("after the server thread slept") << 100;
}

void tst_TcpServerManage::repliedSessionEndsWithoutFurtherTraffic()
{
    // A session whose reply a handler thread wrote is ended and deleted by the server thread with
    // no other connection, timer or request to wake it: well before its idle deadline would.
    QFETCH(int, replyAfterMs);
    const auto deadline = serverDeadlineWhileInScope();
    TcpServerManage manage(HandlerThreadCount);
    std::mutex mutex;
    QPointer<Session> replied;
    manage.setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        QThread::msleep(ulong(replyAfterMs));
        {
            const std::lock_guard<std::mutex> lock(mutex);
            replied = session;
        }
        if (session)
            session->replyText(QStringLiteral("ok"));
    });
    QVERIFY(manage.listen(Loopback, 0));
    RawHttp::Connection client(manage.serverPort());
    client.send("GET /?type=test HTTP/1.1\r\n\r\n");
    QCOMPARE(client.readUntilClosed(), textResponse("ok"));
    const auto ended = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return replied.isNull();
    };
    QTRY_VERIFY_WITH_TIMEOUT(ended(), ServerDeadlineMs / 3);
}

void tst_TcpServerManage::handedOverRequestKeepsItsDeadline()
{
    // The request comes whole with a lone connection, so it is handed over in the pass that
    // accepted it, before the session's idle timer has been started; the handler then blocks
    // well past the deadline. The deadline still ends the session: the late reply goes nowhere
    // and the peer's connection ends without one.
    TcpServerManage manage(HandlerThreadCount);
    Gate gate;
    const auto release = qScopeGuard([&gate] { gate.open(1); });
    manage.setHttpAcceptedCallback([&gate](const QPointer<Session> &session) {
        gate.pass();
        if (session)
            session->replyText(QStringLiteral("late"));
    });
    QVERIFY(manage.listen(Loopback, 0));
    RawHttp::Connection client(manage.serverPort());
    QVERIFY(client.send("GET /?type=test HTTP/1.1\r\n\r\n"));
    QTRY_COMPARE(gate.entered(), 1);
    QTest::qWait(3 * IdleIntervalMs);
    QTest::ignoreMessage(QtDebugMsg,
                         "ZemHttpServer::Session::replyText: current session this is null");
    gate.open(1);
    QCOMPARE(client.readUntilClosed(), QByteArray());
    QVERIFY(client.closed());
}

void tst_TcpServerManage::noCallback()
{
    TcpServerManage manage(HandlerThreadCount);
    QVERIFY(manage.listen(Loopback, 0));
    QTest::ignoreMessage(
        QtDebugMsg,
        "ZemHttpServer::Manage::handleAccepted: error, httpAcceptedCallback_ is nullptr");
    RawHttp::Connection client(manage.serverPort());
    client.send("GET / HTTP/1.1\r\n\r\n");
    // No answer; the idle timer closes the connection.
    QCOMPARE(client.readUntilClosed(), QByteArray());
    QVERIFY(client.closed());
}

void tst_TcpServerManage::deleteWaitsForHandlers()
{
    Gate gate;
    std::atomic<int> returned{0};
    auto *manage = new TcpServerManage(HandlerThreadCount);
    manage->setHttpAcceptedCallback([&](const QPointer<Session> &session) {
        gate.pass();
        // The session is still there to be read, whatever happens on the server thread.
        if (session)
            session->queryParameters();
        ++returned;
    });
    QVERIFY(manage->listen(Loopback, 0));
    RawHttp::Connection first(manage->serverPort());
    RawHttp::Connection second(manage->serverPort());
    first.send("GET /?n=1 HTTP/1.1\r\n\r\n");
    second.send("GET /?n=2 HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(gate.running(), 2);

    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(EarlyReturnWatchMs));
        gate.open(2);
    });
    delete manage;
    QCOMPARE(returned.load(), 2);
    opener.join();
    QVERIFY(first.readUntilClosed().isEmpty());
    QVERIFY(first.closed());
}

void tst_TcpServerManage::deleteEndsOpenSessions()
{
    // Idle, partly sent and complete-but-unanswered sessions are all ended by the deletion, long
    // before their idle timers would fire.
    Session::setIdleIntervalForTesting(Session::IdleIntervalMs);
    auto *manage = new TcpServerManage(HandlerThreadCount);
    std::atomic<int> handled{0};
    manage->setHttpAcceptedCallback([&](const QPointer<Session> &) { ++handled; });
    QVERIFY(manage->listen(Loopback, 0));
    RawHttp::Connection idle(manage->serverPort());
    RawHttp::Connection partial(manage->serverPort());
    RawHttp::Connection unanswered(manage->serverPort());
    partial.send("GET / HTTP/1.1\r\n");
    unanswered.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(handled.load(), 1);

    delete manage;
    Session::setIdleIntervalForTesting(IdleIntervalMs);
    for (RawHttp::Connection *client : {&idle, &partial, &unanswered}) {
        QCOMPARE(client->readUntilClosed(), QByteArray());
        QVERIFY(client->closed());
    }
}

void tst_TcpServerManage::deleteNeverStarted()
{
    MessageCapture capture;
    delete new TcpServerManage(HandlerThreadCount);
    QCOMPARE(capture.lines(), QStringList());
}

QTEST_GUILESS_MAIN(tst_TcpServerManage)
#include "tst_tcpservermanage.moc"
