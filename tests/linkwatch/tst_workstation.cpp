/*
 * Drives the workstation libraries over real loopback sockets against a FakeBackend and checks
 * what comes out of them: call reports at a delegate, losses and recoveries as signals, reconnect
 * results at observers. init() starts a new back end and puts its address into the global data
 * before a test; cleanup() releases the library singletons and then the back end, so a test starts
 * without connections or reports of the one before. Results arrive through the event loop, so a
 * test first causes something, then waits with a QTRY macro, then checks. Tests of pure functions
 * (texts, addresses, line splitting) use tables of rows and send nothing.
 */
#include "fakebackend.h"

#include <backendcaller.h>
#include <backendprotocol.h>
#include <browsermonitorsystem.h>
#include <networktexts.h>
#include <notifymanager.h>
#include <observerbase.h>
#include <orlemauthoritylogic.h>
#include <orlemgenerallogicmanager.h>
#include <orlemglobaldata.h>
#include <orleminfoslogic.h>
#include <orlemloginlogic.h>
#include <orlemmessage.h>
#include <orlemmonitornotify.h>
#include <orlemnetworknotify.h>
#include <orlempassportlogic.h>
#include <orlemprotocolmanager.h>
#include <orlemrequestpool.h>
#include <orlemservicetcplogic.h>
#include <orlemshoplocallogic.h>
#include <orlemtcplogicmanager.h>
#include <protocolconnection.h>
#include <superdir.h>

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <functional>

namespace {
// An upper limit, not a delay: the QTRY macros go on as soon as their condition holds, so only a
// failing test waits this long.
constexpr int kSignalTimeoutMs = 10000;

// Records what NotifyManager delivers. ids and results grow together, so results.at(i) belongs to
// ids.at(i).
class RecordingObserver : public ObserverBase
{
public:
    // Unsubscribes even when a failed check leaves the test early.
    ~RecordingObserver() override { NotifyManager::Instance()->RemoveAllMessage(this); }

    void OnNotify(int messageId, QSharedPointer<NotifyParam>,
                  QSharedPointer<NotifyParam> second) override
    {
        // Recorded before the hook below runs, so a hook that changes subscriptions finds this
        // notification already counted.
        ids.append(messageId);
        // A notification without a second parameter still gets an entry, a default OrlemResult,
        // which keeps the two lists equally long.
        results.append(second ? second->GetResult() : OrlemResult());
        if (onNotify)
            onNotify();
    }
    QList<int> ids;
    QList<OrlemResult> results;
    // Optional. It stays empty in tests that only record, and calling an empty std::function would
    // throw, hence the check in OnNotify().
    std::function<void()> onNotify;
};

// Collects the reports of finished calls in the order they finish, which for concurrent calls need
// not be the order in which they were made.
class RecordingDelegate : public IInterfacePerformanceMonitorDelegate
{
public:
    struct Report
    {
        QString name;
        bool success;
        // BackendCaller::NotSentMs (-1) for a call that never went out; 0 or more for one that
        // did, even if it failed.
        int elapsedMs;
        QString description;
    };
    void OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                const QString &description) override
    {
        reports.append({name, success, elapsedMs, description});
    }
    QList<Report> reports;
};

// Now, on the clock that NetworkOutage's monotonic fields are compared with. Wall time would not
// do for those comparisons, as it can be set back or forward during a test.
qint64 monotonicNowMs()
{
    QElapsedTimer clock;
    clock.start();
    // The reference is that of the clock, not of this timer, so values from separate calls can be
    // compared and subtracted. A timer just started gives its own start, which is the current
    // moment.
    return clock.msecsSinceReference();
}

// The protocol's waits, shortened so that a loss with several failed attempts takes well under
// a second; the heartbeat stays well inside the silence limit, so only a hung back end is silent.
ProtocolConnection::Timing shortTiming()
{
    ProtocolConnection::Timing timing;
    // A hung back end lets an attempt run to this limit: three failed attempts then take about 3 x
    // 200 ms plus the retry delays of at most 40 ms each.
    timing.attemptTimeoutMs = 200;
    timing.heartbeatIntervalMs = 50;
    // Eight heartbeat intervals (400 / 50), so a few late answers do not count as silence. The
    // number also stands in the expected text of the hung-back-end row of
    // lossIsOneEventWhateverTheAttempts_data(); change both together.
    timing.silenceTimeoutMs = 400;
    timing.retryInitialDelayMs = 20;
    timing.retryMaxDelayMs = 40;
    return timing;
}

// A port on which nothing listens: bound, read, released.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system pick a free one. The server is destroyed on return, after its port
    // has been read, and from then on a connection to that port is refused.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
} // namespace

// Qt Test finds the private slots by name: init() and cleanup() run around every test and every
// row of its table, and a slot ending in _data fills the table for the test of the same name.
class TestWorkstation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configDir_data();
    void configDir();

    void notifyIsQueuedAndFollowsSubscriptions();

    void describe_data();
    void describe();
    void endpointUrl_data();
    void endpointUrl();
    void takeLine_data();
    void takeLine();

    void callsAreReportedOnceWithStatus();
    void callWithoutBackendFails_data();
    void callWithoutBackendFails();
    void replyIsDescribed_data();
    void replyIsDescribed();
    void loginToClosingBackendIsNamed_data();
    void loginToClosingBackendIsNamed();
    void everyNetworkErrorHasAText();
    void clientStallIsNotTheNetworksTime();
    void concurrentCallsReportTheBackendsTime();
    void callTimeoutIsReportedWithItsLimit();
    void detachedDelegateHearsNothing();
    void loginSendsDigestInBodyAndOpensConnection();
    void httpsBackendNeverGetsPlainText();
    void lossAndRecoveryAreSignalled();
    void lossIsOneEventWhateverTheAttempts_data();
    void lossIsOneEventWhateverTheAttempts();
    void resetConnectReportsResult();
    void resetConnectWithoutConnectionFails();

private:
    void resetLibraries();
    void awaitNoDuplicateReports();

    // Made in init() and deleted in cleanup(); the parent given there is only a fallback for the
    // ownership.
    FakeBackend *m_backend = nullptr;
    // The managers hold a plain pointer to it. As a member it outlives them, since cleanup()
    // releases them after each test.
    RecordingDelegate m_delegate;
};

void TestWorkstation::init()
{
    m_backend = new FakeBackend(this);
    // Listening comes before Url() is read, because that address is where the test's calls go.
    QVERIFY(m_backend->Listen());
    OrlemGlobalData::Instance()->backendUrl = m_backend->Url();
    // Tests compare these two values literally, in the request headers and in the HELLO line, so a
    // change here has to be made there too.
    OrlemGlobalData::Instance()->deviceId = "0123456789abcdef";
    OrlemGlobalData::Instance()->workstationVersion = "6.7.1.0";
    // The delegate lives as long as the test object, while the tests count its reports from zero.
    m_delegate.reports.clear();
    // Two managers report calls, each to a delegate of its own. Both are set again for each test
    // because cleanup() releases them.
    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(&m_delegate);
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(&m_delegate);
}

void TestWorkstation::cleanup()
{
    // The libraries go first: a back end deleted under a live connection would look like a loss to
    // them and start reconnect attempts.
    resetLibraries();
    delete m_backend;
    m_backend = nullptr;
}

void TestWorkstation::resetLibraries()
{
    OrlemProtocolManager::ReleaseInstance();
    OrlemRequestPool::ReleaseInstance();
    OrlemTcpLogicManager::ReleaseInstance();
    OrlemGeneralLogicManager::ReleaseInstance();
    // The global data is not released like the managers, so its address is cleared by hand;
    // otherwise it would still name a back end that is about to go.
    OrlemGlobalData::Instance()->backendUrl = QUrl();
    // Drops notifications still queued for this test's observers.
    QCoreApplication::processEvents();
}

// Shows that no finished call reports twice. Waiting for a count alone cannot, since it passes as
// soon as the count is reached. A failed check in here returns only from this helper, though the
// running test is marked as failed.
void TestWorkstation::awaitNoDuplicateReports()
{
    // Every call has finished; one more call's report then travels a full round trip over a
    // socket, behind anything a finished call could still have queued.
    QTRY_COMPARE_WITH_TIMEOUT(OrlemProtocolManager::Instance()->CallsInFlight(), 0,
                              kSignalTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(OrlemRequestPool::Instance()->CallsInFlight(), 0, kSignalTimeoutMs);
    // With 3 reports so far, the wait is for a 4th, and that one must be GetServiceCategory. A
    // late duplicate would take its place and fail the name check.
    const int before = m_delegate.reports.size();
    OrlemTcpLogicManager::Instance()->GetServiceLogic()->GetServiceCategory();
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), before + 1, kSignalTimeoutMs);
    QCOMPARE(m_delegate.reports.last().name, QStringLiteral("GetServiceCategory"));
    // Takes the probe's own report away again, so the caller finds the list as it left it.
    m_delegate.reports.removeLast();
}

void TestWorkstation::configDir_data()
{
    QTest::addColumn<QByteArray>("orlemConfigDir");
    QTest::addColumn<QByteArray>("xdgConfigHome");
    QTest::addColumn<QString>("expected");

    const QString home = QDir::homePath();
    // The override is used as the directory itself, with only a separator added, whereas the other
    // two sources get Orlem/ appended.
    QTest::newRow("override-wins")
        << QByteArray("/srv/orlem") << QByteArray("/xdg") << QStringLiteral("/srv/orlem/");
    QTest::newRow("override-keeps-separator")
        << QByteArray("/srv/orlem/") << QByteArray() << QStringLiteral("/srv/orlem/");
    QTest::newRow("xdg-config-home")
        << QByteArray() << QByteArray("/xdg") << QStringLiteral("/xdg/Orlem/");
    QTest::newRow("home-fallback") << QByteArray() << QByteArray() << home + "/.config/Orlem/";
    // The XDG base directory specification demands absolute paths and has relative ones ignored,
    // so this row expects the same as the one with nothing set.
    QTest::newRow("relative-xdg-ignored")
        << QByteArray() << QByteArray("relative/dir") << home + "/.config/Orlem/";
}

void TestWorkstation::configDir()
{
    QFETCH(QByteArray, orlemConfigDir);
    QFETCH(QByteArray, xdgConfigHome);
    QFETCH(QString, expected);
    // The variables belong to the whole process, so they are put back after the one call under
    // test.
    const QByteArray savedOrlem = qgetenv("ORLEM_CONFIG_DIR");
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    // An empty value stands for a variable that is not set, both for the rows of the table and
    // when the saved values are restored.
    auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("ORLEM_CONFIG_DIR", orlemConfigDir);
    set("XDG_CONFIG_HOME", xdgConfigHome);
    // The object is created only now, with the row's environment already in place.
    const QString dir = SuperDir().GetConfigDirEx();
    set("ORLEM_CONFIG_DIR", savedOrlem);
    set("XDG_CONFIG_HOME", savedXdg);
    // Checked after the environment is restored: a failing QCOMPARE returns at once and would
    // leave the row's values to the following tests.
    QCOMPARE(dir, expected);
}

void TestWorkstation::notifyIsQueuedAndFollowsSubscriptions()
{
    NotifyManager *manager = NotifyManager::Instance();
    RecordingObserver first;
    RecordingObserver second;
    // The order of the two subscriptions matters: first has to be called before second for its
    // hook to take effect within the same notification.
    manager->AddObserver(&first, {OrlemMessage::ReconnectResult});
    manager->AddObserver(&second, {OrlemMessage::ReconnectResult, 7});
    // The first observer unsubscribes the second while handling: the second must not be called.
    first.onNotify = [&] { manager->RemoveAllMessage(&second); };

    manager->Notify(7, {}, {});
    manager->Notify(OrlemMessage::ReconnectResult, {},
                    QSharedPointer<NotifyParam>::create(OrlemResult::Failure("boom")));
    // Notify() has returned twice, yet nobody was called: delivery waits for the event loop.
    QVERIFY(first.ids.isEmpty());
    QVERIFY(second.ids.isEmpty());

    QCoreApplication::processEvents();
    QCOMPARE(first.ids, QList<int>{OrlemMessage::ReconnectResult});
    QVERIFY(!first.results.first().IsSuccess());
    QCOMPARE(first.results.first().GetErrorText(), QStringLiteral("boom"));
    // Message 7 went to second alone. ReconnectResult then reached first, whose hook unsubscribed
    // second before its turn, so second holds 7 and nothing else although it had subscribed to
    // both.
    QCOMPARE(second.ids, QList<int>{7});

    manager->RemoveAllMessage(&first);
    // The subscription counts at delivery: first is unsubscribed by now and its list stays at one
    // entry.
    manager->Notify(OrlemMessage::ReconnectResult, {}, {});
    QCoreApplication::processEvents();
    QCOMPARE(first.ids.size(), 1);
}

void TestWorkstation::describe_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("description");

    QTest::newRow("ok") << 200 << "OK" << int(QNetworkReply::NoError) << true << "HTTP 200 OK";
    // An empty reason leaves no trailing space behind the status.
    QTest::newRow("no-content") << 204 << "" << int(QNetworkReply::NoError) << true << "HTTP 204";
    // No network error is not enough for success: a redirect arrives without one and still counts
    // as failed, because the status is outside 2xx.
    QTest::newRow("redirect-not-followed")
        << 302 << "Found" << int(QNetworkReply::NoError) << false << "HTTP 302 Found";
    QTest::newRow("not-found") << 404 << "Not Found" << int(QNetworkReply::ContentNotFoundError)
                               << false << "HTTP 404 Not Found";
    QTest::newRow("server-error") << 500 << "Internal Server Error"
                                  << int(QNetworkReply::InternalServerError) << false
                                  << "HTTP 500 Internal Server Error";
    // Status 0 means that no status line was received, so the text has to come from the network
    // error.
    QTest::newRow("refused") << 0 << "" << int(QNetworkReply::ConnectionRefusedError) << false
                             << "连接被拒绝";
    // An error outweighs a good status: the reply began with 200 but was cut off, so the
    // description names the cut and not the status.
    QTest::newRow("cut-after-status")
        << 200 << "OK" << int(QNetworkReply::RemoteHostClosedError) << false << "后端关闭了连接";
    QTest::newRow("closed-before-status")
        << 0 << "" << int(QNetworkReply::RemoteHostClosedError) << false
        << "没有收到 HTTP 回复（后端发来的不是 HTTP，或在回复前关闭了连接）";
    // The only row in which the network text handed in by describe() shows up; a TLS failure's
    // text carries a reason that the error code lacks.
    QTest::newRow("tls-keeps-detail") << 0 << "" << int(QNetworkReply::SslHandshakeFailedError)
                                      << false << "TLS 握手失败（network text）";
    // Qt's catch-all for a request cut before any reply (a POST it does not send again).
    QTest::newRow("unknown-before-status")
        << 0 << "" << int(QNetworkReply::UnknownNetworkError) << false
        << "没有收到 HTTP 回复（后端发来的不是 HTTP，或在回复前关闭了连接）";
}

void TestWorkstation::describe()
{
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(int, error);
    QFETCH(bool, success);
    QFETCH(QString, description);
    const auto networkError = static_cast<QNetworkReply::NetworkError>(error);
    QCOMPARE(BackendCaller::IsSuccess(status, networkError), success);
    // The network text is the same for all rows, so a row that expects none of it also proves that
    // it was left out.
    QCOMPARE(BackendCaller::Describe(status, reason, networkError, "network text"), description);
}

void TestWorkstation::endpointUrl_data()
{
    QTest::addColumn<QUrl>("backend");
    QTest::addColumn<QString>("expected");

    // The plus sign has to travel as %2B, since servers that decode a query as form data read a
    // bare + as a space.
    QTest::newRow("host-port") << QUrl("http://127.0.0.1:8080")
                               << "http://127.0.0.1:8080/api/shopinfo?code=a%2Bb";
    // The back end's own path stays in front of the endpoint's, and its trailing slash is not
    // doubled.
    QTest::newRow("path-prefix") << QUrl("https://backend.example/orlem/")
                                 << "https://backend.example/orlem/api/shopinfo?code=a%2Bb";
    // From here on the rows expect an empty URL, the answer for an address that cannot be called:
    // none at all, a scheme other than http or https, or no host.
    QTest::newRow("empty") << QUrl() << "";
    QTest::newRow("other-scheme") << QUrl("ftp://127.0.0.1") << "";
    QTest::newRow("no-host") << QUrl("http:///x") << "";
}

void TestWorkstation::endpointUrl()
{
    QFETCH(QUrl, backend);
    QFETCH(QString, expected);
    QUrlQuery query;
    // Encoded before it is added, because QUrlQuery leaves a bare + in a value as it is.
    query.addQueryItem("code", QUrl::toPercentEncoding("a+b"));
    QCOMPARE(
        BackendCaller::EndpointUrl(backend, "/api/shopinfo", query).toString(QUrl::FullyEncoded),
        expected);
}

void TestWorkstation::takeLine_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("rest");

    // The longest line allowed, counted without its terminator. It has to match the limit in
    // ProtocolConnection.
    const QByteArray limit(1024, 'x');
    const auto line = int(ProtocolConnection::LineStatus::Line);
    const auto incomplete = int(ProtocolConnection::LineStatus::Incomplete);
    const auto tooLong = int(ProtocolConnection::LineStatus::TooLong);
    QTest::newRow("line") << QByteArray("PONG\nPI") << line << QByteArray("PONG")
                          << QByteArray("PI");
    // The carriage return is dropped together with the newline.
    QTest::newRow("crlf") << QByteArray("WELCOME\r\n") << line << QByteArray("WELCOME")
                          << QByteArray();
    // A complete line of length zero is still a line, not a wait for more bytes.
    QTest::newRow("empty-line") << QByteArray("\n") << line << QByteArray() << QByteArray();
    QTest::newRow("incomplete") << QByteArray("WELC") << incomplete << QByteArray()
                                << QByteArray("WELC");
    QTest::newRow("at-limit") << limit + "\n" << line << limit << QByteArray();
    // On TooLong nothing is taken: the buffer stays whole and the line empty.
    QTest::newRow("over-limit") << limit + "x\n" << tooLong << QByteArray() << limit + "x\n";
    // Byte 1025 settles it without a newline, so a peer that never ends its line is noticed at the
    // limit.
    QTest::newRow("over-limit-unterminated")
        << limit + "x" << tooLong << QByteArray() << limit + "x";
    // Exactly 1024 bytes may still become a valid line, as the newline can be the next byte to
    // arrive.
    QTest::newRow("at-limit-unterminated") << limit << incomplete << QByteArray() << limit;
}

void TestWorkstation::takeLine()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, status);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, rest);
    QByteArray taken;
    // TakeLine() changes the buffer in place, so the last check compares what is left for the next
    // call.
    QCOMPARE(int(ProtocolConnection::TakeLine(buffer, &taken)), status);
    QCOMPARE(taken, line);
    QCOMPARE(buffer, rest);
}

void TestWorkstation::callsAreReportedOnceWithStatus()
{
    // Only this path fails, which shows that one call's failure does not colour the reports of the
    // others.
    m_backend->SetStatus("/api/shopinfo", 404);
    OrlemTcpLogicManager::Instance()->GetAuthorityLogic()->GetSubPinsList();
    OrlemTcpLogicManager::Instance()->GetOrlemShopLocalLogic()->GetShopInfo();
    OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL("abc", "shop.example");
    // Passes the moment the third report is in; the call after it shows that no fourth one
    // follows.
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 3, kSignalTimeoutMs);
    awaitNoDuplicateReports();
    QCOMPARE(m_delegate.reports.size(), 3);

    // The three calls run side by side and may finish in any order, so they are looked up by name.
    QMap<QString, RecordingDelegate::Report> byName;
    for (const auto &report : m_delegate.reports)
        byName.insert(report.name, report);
    QVERIFY(byName.value("GetSubPinsList").success);
    QCOMPARE(byName.value("GetSubPinsList").description, QStringLiteral("HTTP 200 OK"));
    QVERIFY(!byName.value("GetShopInfo").success);
    QCOMPARE(byName.value("GetShopInfo").description, QStringLiteral("HTTP 404 Not Found"));
    QVERIFY(byName.value("GetAutoLoginURL").success);
    for (const auto &report : m_delegate.reports)
        QVERIFY(report.elapsedMs >= 0);

    // Without this flag the loop would also pass if the request had never arrived.
    bool sawAutoLogin = false;
    for (const auto &request : m_backend->Requests()) {
        QCOMPARE(request.headers.value("x-orlem-device"), QByteArray("0123456789abcdef"));
        QCOMPARE(request.headers.value("x-orlem-version"), QByteArray("6.7.1.0"));
        if (request.path == "/api/autologinurl") {
            sawAutoLogin = true;
            QCOMPARE(request.query.queryItemValue("code"), QStringLiteral("abc"));
            QCOMPARE(request.query.queryItemValue("host"), QStringLiteral("shop.example"));
        }
    }
    QVERIFY(sawAutoLogin);

    // A back end that is gone: the network error's text.
    OrlemGlobalData::Instance()->backendUrl =
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    // The managers already exist, so this relies on the address being read from the global data
    // for each call.
    OrlemTcpLogicManager::Instance()->GetAuthorityLogic()->GetSubPinsList();
    // Four, because awaitNoDuplicateReports() removed the report of its own call from the list.
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 4, kSignalTimeoutMs);
    QVERIFY(!m_delegate.reports.last().success);
    QCOMPARE(m_delegate.reports.last().description, QStringLiteral("连接被拒绝"));
}

void TestWorkstation::callWithoutBackendFails_data()
{
    QTest::addColumn<QUrl>("backend");
    QTest::addColumn<QString>("description");

    QTest::newRow("no-back-end") << QUrl() << "未配置后端";
    // The text repeats the address as given and shows the accepted forms, so that a user can
    // correct it.
    QTest::newRow("invalid-address")
        << QUrl("ftp://127.0.0.1:21")
        << "后端地址无效：ftp://127.0.0.1:21（应为 http://主机:端口 或 https://主机:端口）";
#if !QT_CONFIG(ssl)
    // Only for a Qt without TLS. With TLS the same address would lead to a real connection attempt
    // and another text.
    QTest::newRow("https-without-tls")
        << QUrl("https://127.0.0.1:1")
        << "已拒绝 https 后端：此版本的 Qt 不含 TLS，不会以明文发送任何数据";
#endif
}

void TestWorkstation::callWithoutBackendFails()
{
    QFETCH(QUrl, backend);
    QFETCH(QString, description);
    OrlemGlobalData::Instance()->backendUrl = backend;
    OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL("abc", "shop");
    QVERIFY(m_delegate.reports.isEmpty()); // never inside the caller's stack
    // Runs the event loop, which is when the queued report arrives.
    QTRY_COMPARE(m_delegate.reports.size(), 1);
    QCOMPARE(m_delegate.reports.first().name, QStringLiteral("GetAutoLoginURL"));
    QVERIFY(!m_delegate.reports.first().success);
    QCOMPARE(m_delegate.reports.first().description, description);
    // Never sent: no time at all, rather than a time of 0 ms.
    QCOMPARE(m_delegate.reports.first().elapsedMs, BackendCaller::NotSentMs);
    // Pins the value itself: it must stay outside the range of real times, or a call that was
    // never sent would look like a very fast one.
    QCOMPARE(BackendCaller::NotSentMs, -1);
}

void TestWorkstation::replyIsDescribed_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("description");

    QTest::newRow("not-http") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n")
                              << "没有收到 HTTP 回复（后端发来的不是 HTTP，或在回复前关闭了连接）";
    // The length is given because the fourth byte is zero; without it the byte array would end
    // there.
    QTest::newRow("binary") << QByteArray("\x16\x03\x01\x00\xff\r\n\r\n", 9)
                            << "没有收到 HTTP 回复（后端发来的不是 HTTP，或在回复前关闭了连接）";
    // 99 bytes are promised and 2 arrive before the close, so the call fails in spite of its
    // status 200.
    QTest::newRow("cut-mid-body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{}")
                                  << "后端关闭了连接";
    // The reason is passed on as the back end wrote it, not replaced by the standard phrase for
    // 503.
    QTest::newRow("http") << QByteArray("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")
                          << "HTTP 503 Busy";
}

void TestWorkstation::replyIsDescribed()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, description);
    m_backend->SetRawReply("/api/shopinfo", reply);
    OrlemTcpLogicManager::Instance()->GetOrlemShopLocalLogic()->GetShopInfo();
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 1, kSignalTimeoutMs);
    QVERIFY(!m_delegate.reports.first().success);
    QCOMPARE(m_delegate.reports.first().description, description);
    // The request did go out, so it has a time even though it failed, unlike the calls of
    // callWithoutBackendFails().
    QVERIFY(m_delegate.reports.first().elapsedMs >= 0);
}

void TestWorkstation::loginToClosingBackendIsNamed_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("closes-at-once") << QByteArray();
    QTest::newRow("not-http") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n");
}

// A POST is not sent again by Qt: a back end that closes before replying must read the same as
// for the calls Qt retries.
void TestWorkstation::loginToClosingBackendIsNamed()
{
    QFETCH(QByteArray, reply);
    m_backend->SetRawReply(QLatin1String(BackendProtocol::LoginPath), reply);
    OrlemTcpLogicManager::Instance()->GetLoginLogic()->StartLogin("shop01", "digest", "2",
                                                                  QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 1, kSignalTimeoutMs);
    QCOMPARE(m_delegate.reports.first().name, QStringLiteral("StartLogin"));
    QCOMPARE(m_delegate.reports.first().description, NetworkTexts::NoHttpReply());
}

// Every error Qt can report has a Chinese text of its own; Qt's English stays out of it unless
// it adds something (a TLS reason).
void TestWorkstation::everyNetworkErrorHasAText()
{
    // Walks the enum through its meta-object, so errors that another Qt version adds are tested
    // without a change here.
    const QMetaEnum replyErrors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    QSet<QString> texts;
    for (int i = 0; i < replyErrors.keyCount(); ++i) {
        const auto error = static_cast<QNetworkReply::NetworkError>(replyErrors.value(i));
        const QString text = NetworkTexts::ReplyError(error, "Unknown error");
        // NoError is the one value that must have no text, and it is not counted among the texts
        // either.
        if (error == QNetworkReply::NoError) {
            QVERIFY(text.isEmpty());
            continue;
        }
        // Texts with this prefix do not count as an error's own, so a value that gets only such a
        // text fails here under its enum name.
        QVERIFY2(!text.isEmpty() && !text.contains("Unknown error") && !text.contains("网络错误 "),
                 replyErrors.key(i));
        texts.insert(text);
    }
    // Named apart, but for the few that mean the same to a user.
    QVERIFY(texts.size() >= replyErrors.keyCount() - 4);

    const QMetaEnum socketErrors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
    // Unlike the reply errors, the socket errors have no value for success, so none is skipped.
    for (int i = 0; i < socketErrors.keyCount(); ++i) {
        const auto error = static_cast<QAbstractSocket::SocketError>(socketErrors.value(i));
        const QString text = NetworkTexts::SocketError(error, "Unknown error");
        QVERIFY2(!text.isEmpty() && !text.contains("Unknown error") &&
                     !text.contains("套接字错误 "),
                 socketErrors.key(i));
    }
    // Where Qt's text adds a reason, it stays beside ours.
    QVERIFY(NetworkTexts::ReplyError(QNetworkReply::SslHandshakeFailedError, "certificate expired")
                .contains("certificate expired"));
}

void TestWorkstation::clientStallIsNotTheNetworksTime()
{
    // The client asks, then stays busy (a window starting up, a chart being drawn): the call's
    // time is the back end's delay and the network's, not the stall. The back end runs on a
    // thread of its own, as a real one would, so the stall holds up only the client.
    constexpr int kStallMs = 1500;
    // Well below the stall, so that the two times cannot be confused: about 200 ms is right, while
    // 1500 ms or more would mean that the stall was counted.
    constexpr int kAnswerMs = 200;
    QThread backendThread;
    backendThread.start();
    // Gives invokeMethod() an object that lives in the back end's thread, so that the functions
    // passed with it run there.
    QObject *anchor = new QObject;
    anchor->moveToThread(&backendThread);
    FakeBackend *backend = nullptr;
    QMetaObject::invokeMethod(
        anchor,
        [&backend] {
            // Created inside that thread, because sockets and timers work in the thread their
            // object belongs to. It gets no parent and is deleted further down.
            backend = new FakeBackend;
            backend->SetDelayRangeMs(kAnswerMs, kAnswerMs);
            backend->Listen();
        },
        Qt::BlockingQueuedConnection);
    OrlemGlobalData::Instance()->backendUrl = backend->Url();

    OrlemTcpLogicManager::Instance()->GetAuthorityLogic()->GetSubPinsList();
    // Blocks this thread's event loop. The answer arrives after some 200 ms, but nothing here can
    // handle it until the sleep ends.
    QThread::msleep(kStallMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 1, kSignalTimeoutMs);
    // A copy, kept for the checks after the teardown.
    const RecordingDelegate::Report report = m_delegate.reports.first();

    // Deleted in its own thread while that thread's event loop still runs; only then is the thread
    // told to quit.
    QMetaObject::invokeMethod(
        anchor, [backend] { delete backend; }, Qt::BlockingQueuedConnection);
    backendThread.quit();
    backendThread.wait();
    delete anchor;

    // Checked last because a failing check leaves the function at once, and Qt aborts the program
    // when a running QThread is destroyed.
    QVERIFY2(report.success, qPrintable(report.description));
    QVERIFY2(report.elapsedMs >= kAnswerMs && report.elapsedMs < kStallMs,
             qPrintable(QString::number(report.elapsedMs)));
}

void TestWorkstation::concurrentCallsReportTheBackendsTime()
{
    // Every call waits 3 s at the back end. Five test ticks' worth at once: a call queued inside
    // the client behind others would report its queueing on top, or time out.
    constexpr int kAnswerMs = 3000;
    constexpr int kRounds = 5;
    // The same value for both ends of the range, so the delay is fixed and the times below can be
    // checked closely.
    m_backend->SetDelayRangeMs(kAnswerMs, kAnswerMs);
    for (int round = 0; round < kRounds; ++round) {
        OrlemTcpLogicManager *tcp = OrlemTcpLogicManager::Instance();
        tcp->GetAuthorityLogic()->GetSubPinsList();
        tcp->GetOrlemInfos()->GetLumoMenus();
        tcp->GetOrlemShopLocalLogic()->GetShopInfo();
        tcp->GetServiceLogic()->GetServiceCategory();
        OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL("abc", "shop");
    }
    // Too short for calls that queue. Qt opens at most six HTTP/1 connections per host and access
    // manager, so 25 calls through one manager would take five batches of 3 s, 15 s in all,
    // against the 9 s allowed here.
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 5 * kRounds, 3 * kAnswerMs);
    for (const auto &report : m_delegate.reports) {
        QVERIFY2(report.success, qPrintable(report.name + ": " + report.description));
        // The 500 ms are room for the machine. A call that waited for one batch before it would
        // show about 6000 ms, far above the 3500 allowed.
        QVERIFY2(report.elapsedMs >= kAnswerMs && report.elapsedMs <= kAnswerMs + 500,
                 qPrintable(QStringLiteral("%1: %2 ms").arg(report.name).arg(report.elapsedMs)));
    }
}

void TestWorkstation::callTimeoutIsReportedWithItsLimit()
{
    // Several at once: a timer that may fire early would show in one of them.
    constexpr int kLimitMs = 300;
    constexpr int kCalls = 6;
    // Far longer than the limit, so no answer can arrive before the timeout.
    m_backend->SetDelayRangeMs(5000, 5000);
    // A caller of its own with a short limit. Its reports go to the function given with each call,
    // not to m_delegate.
    BackendCaller caller(nullptr, kLimitMs);
    QList<RecordingDelegate::Report> reports;
    for (int call = 0; call < kCalls; ++call) {
        caller.Get(
            "GetShopInfo", "/api/shopinfo", QUrlQuery(),
            [&](const QString &name, bool success, int elapsedMs, const QString &description) {
                reports.append({name, success, elapsedMs, description});
            });
    }
    // Counted as soon as Get() returns, before the event loop has run.
    QCOMPARE(caller.CallsInFlight(), kCalls);
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), kCalls, kSignalTimeoutMs);
    for (const auto &report : reports) {
        QVERIFY(!report.success);
        // The text names the limit, so 300 has to follow kLimitMs.
        QCOMPARE(report.description, QStringLiteral("超时：300 ms 内没有完整的响应"));
        // A coarse Qt timer may fire up to 5 % early, here at 285 ms, and the report would then
        // claim a timeout before its limit had passed.
        QVERIFY2(report.elapsedMs >= kLimitMs, qPrintable(QString::number(report.elapsedMs)));
    }
    QCOMPARE(caller.CallsInFlight(), 0);
}

void TestWorkstation::detachedDelegateHearsNothing()
{
    // With no delegate there is no report to wait for, so the back end's signal proves that the
    // calls were really made.
    QSignalSpy received(m_backend, &FakeBackend::RequestReceived);
    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(nullptr);
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(nullptr);
    OrlemTcpLogicManager::Instance()->GetAuthorityLogic()->GetSubPinsList();
    OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL("abc", "shop");
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, kSignalTimeoutMs);
    // Both calls finished: a report, had there been one, was made as they finished.
    QTRY_COMPARE_WITH_TIMEOUT(OrlemProtocolManager::Instance()->CallsInFlight(), 0,
                              kSignalTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(OrlemRequestPool::Instance()->CallsInFlight(), 0, kSignalTimeoutMs);
    // Means something only after the waits above; earlier, the list would be empty in any case.
    QVERIFY(m_delegate.reports.isEmpty());

    // Through the browser monitor, a report becomes the monitor signal.
    QSignalSpy monitor(OrlemMonitorNotify::Instance(), &OrlemMonitorNotify::InterfacePerformance);
    // This manager alone is enough, since it is the one that reports GetAutoLoginURL.
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(BrowserMonitorSystem::Instance());
    OrlemGeneralLogicManager::Instance()->passportLogic->GetAutoLoginURL("abc", "shop");
    QTRY_COMPARE_WITH_TIMEOUT(monitor.size(), 1, kSignalTimeoutMs);
    QCOMPARE(monitor.first().at(0).toString(), QStringLiteral("GetAutoLoginURL"));
    QCOMPARE(monitor.first().at(1).toBool(), true);
    // Argument 2, the elapsed time, is left out because it differs from run to run.
    QCOMPARE(monitor.first().at(3).toString(), QStringLiteral("HTTP 200 OK"));
}

void TestWorkstation::loginSendsDigestInBodyAndOpensConnection()
{
    // The spy exists before the login starts, so the signal cannot slip past it.
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    OrlemTcpLogicManager::Instance()->GetLoginLogic()->StartLogin(
        "shop+owner", "0123456789abcdef0123456789abcdef", "2", QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 1, kSignalTimeoutMs);
    QCOMPARE(m_delegate.reports.first().name, QStringLiteral("StartLogin"));
    QVERIFY(m_delegate.reports.first().success);

    const FakeBackend::Request login = m_backend->Requests().first();
    QCOMPARE(login.method, QByteArray("POST"));
    QCOMPARE(login.path, QStringLiteral("/api/login"));
    // Nothing of the login may appear in the address, where logs and proxies would see it.
    QVERIFY(login.query.isEmpty());
    // The + of the account is encoded, as form data would turn it into a space, and the empty last
    // field is still sent with its name.
    QCOMPARE(
        login.body,
        QByteArray("account=shop%2Bowner&digest=0123456789abcdef0123456789abcdef&type=2&extra="));

    // The test never calls OpenConnection(): the connection follows from the login.
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kSignalTimeoutMs);
    QVERIFY(OrlemProtocolManager::Instance()->IsConnected());
    // The version, then the device id, both as init() set them.
    QCOMPARE(m_backend->LastHello(), QByteArray("HELLO 6.7.1.0 0123456789abcdef"));
}

void TestWorkstation::httpsBackendNeverGetsPlainText()
{
    // The plain back end behind an https address: the login and the greeting must fail rather
    // than go out unencrypted.
    QUrl url = m_backend->Url();
    url.setScheme("https");
    // Replaces the plain address before the first call, so nothing has been sent over http by
    // then.
    OrlemGlobalData::Instance()->backendUrl = url;
    QSignalSpy disconnected(OrlemNetworkNotify::Instance(),
                            &OrlemNetworkNotify::NetworkDisconnected);
    OrlemTcpLogicManager::Instance()->GetLoginLogic()->StartLogin(
        "shop01", "0123456789abcdef0123456789abcdef", "2", QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_delegate.reports.size(), 1, kSignalTimeoutMs);
    QVERIFY(!m_delegate.reports.first().success);
    // The login has failed, but the protocol connection is tried all the same. Its failure is
    // signalled as a loss, and that shows the attempt is over before the back end is checked for
    // plain text.
    QTRY_VERIFY_WITH_TIMEOUT(!disconnected.isEmpty(), kSignalTimeoutMs);
    QVERIFY(!OrlemProtocolManager::Instance()->IsConnected());
    // A HELLO or a parsed request would mean that readable bytes went out in spite of the https
    // address.
    QCOMPARE(m_backend->HelloCount(), 0);
    QVERIFY(m_backend->Requests().isEmpty());
}

void TestWorkstation::lossAndRecoveryAreSignalled()
{
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    QSignalSpy disconnected(OrlemNetworkNotify::Instance(),
                            &OrlemNetworkNotify::NetworkDisconnected);
    OrlemProtocolManager *protocol = OrlemProtocolManager::Instance();
    protocol->OpenConnection();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kSignalTimeoutMs);

    // Lost, one refused attempt, then back: one loss, one recovery.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
    // The mode is changed first; the other way round, a quick reconnect could still be greeted.
    m_backend->DropProtocolConnections();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, kSignalTimeoutMs);
    QElapsedTimer outage;
    // Started once the loss has been seen, to give the upper bound for the waits checked below.
    outage.start();
    QVERIFY(!protocol->IsConnected());
    // An exact count can be waited for here: the next attempt comes only about 2 s later, which
    // leaves time to see the 1 and to switch the back end to Welcome.
    QTRY_COMPARE_WITH_TIMEOUT(protocol->GetLastOutage().failedAttempts, 1, kSignalTimeoutMs);
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(connected.size(), 1);
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Welcome);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, kSignalTimeoutMs);
    QCOMPARE(disconnected.size(), 1);
    QVERIFY(protocol->IsConnected());
    QCOMPARE(m_backend->ProtocolConnectionCount(), 1);
    // The client's own waits: 1 s before the refused attempt, 2 s before the last one (coarse
    // timers may fire up to 5 % early, and each wait is read in whole milliseconds, up to 1 ms
    // short); never more than the outage itself.
    const qint64 backoffMs = protocol->GetReconnectBackoffMs();
    // Both waits make 3000 ms; 5 % less is 2850, and 1 ms of rounding for each of them gives 2848.
    QVERIFY2(backoffMs >= 2850 - 2 && backoffMs <= outage.elapsed(),
             qPrintable(QString::number(backoffMs)));

    // Released in silence.
    OrlemProtocolManager::ReleaseInstance();
    QCoreApplication::processEvents();
    // Still the one loss from before: releasing the manager closes its connection without
    // signalling another.
    QCOMPARE(disconnected.size(), 1);
    QTRY_COMPARE(m_backend->ProtocolConnectionCount(), 0);
}

void TestWorkstation::lossIsOneEventWhateverTheAttempts_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("reason");

    QTest::newRow("dropped") << "drop"
                             << "后端关闭了连接";
    // The 400 comes from silenceTimeoutMs in shortTiming().
    QTest::newRow("hung-back-end") << "freeze"
                                   << "400 ms 内没有收到后端的任何消息";
    QTest::newRow("reset-by-request") << "reset"
                                      << "连接按请求重置";
    // A connection that never came up counts as a loss too, with the reason of its first attempt.
    QTest::newRow("opening-failed") << "refuse-opening"
                                    << "后端关闭了连接";
}

void TestWorkstation::lossIsOneEventWhateverTheAttempts()
{
    QFETCH(QString, cause);
    QFETCH(QString, reason);
    constexpr int kFailedAttempts = 3;
    const ProtocolConnection::Timing timing = shortTiming();
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    QSignalSpy disconnected(OrlemNetworkNotify::Instance(),
                            &OrlemNetworkNotify::NetworkDisconnected);
    OrlemProtocolManager *protocol = OrlemProtocolManager::Instance();
    // Set before the connection is opened, so that the first attempt already runs with the short
    // waits.
    protocol->SetConnectionTiming(timing);
    // A null date: before the first opening there is no sign of life to report.
    QCOMPARE(protocol->GetLastOutage().lastSignOfLife, QDateTime());

    // Taken before the opening, as the lower bound for the sign of life checked below.
    const qint64 openedMs = monotonicNowMs();
    if (cause == "refuse-opening") {
        m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
        protocol->OpenConnection();
    } else {
        protocol->OpenConnection();
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kSignalTimeoutMs);
    }
    // The hung back end stays hung; the others refuse every attempt until told otherwise.
    const qint64 causedMs = monotonicNowMs();
    if (cause == "drop") {
        m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
        m_backend->DropProtocolConnections();
    } else if (cause == "freeze") {
        m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Frozen);
    } else if (cause == "reset") {
        m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
        // The back end already refuses, so this reset cannot recover at once and runs into failed
        // attempts like the other causes.
        protocol->ResetConnect();
    }
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, kSignalTimeoutMs);
    const qint64 lostMs = monotonicNowMs();
    // At least, not exactly: with 20 to 40 ms between attempts the count may pass three from one
    // look to the next.
    QTRY_VERIFY_WITH_TIMEOUT(protocol->GetLastOutage().failedAttempts >= kFailedAttempts,
                             kSignalTimeoutMs);

    // A copy, to be compared with the state after the recovery; the attempts go on meanwhile.
    NetworkOutage outage = protocol->GetLastOutage();
    QCOMPARE(disconnected.size(), 1);
    // Refused from the start, the connection was never up; in the other rows it came up once,
    // before the cause.
    QCOMPARE(connected.size(), cause == "refuse-opening" ? 0 : 1);
    QCOMPARE(outage.reason, reason);
    QVERIFY(!outage.recovered);
    QVERIFY(!outage.lastAttemptReason.isEmpty());
    QVERIFY(outage.lastSignOfLife.isValid());
    QCOMPARE(outage.lastSignOfLife.timeSpec(), Qt::UTC);
    // When life was last seen: at the opening for a connection never up; at the cause for a
    // drop or a reset; for a hung back end, at least the silence limit before the loss.
    const qint64 lifeMs = outage.lastSignOfLifeMonotonicMs;
    if (cause == "refuse-opening") {
        QVERIFY(lifeMs >= openedMs && lifeMs <= causedMs);
    } else if (cause == "freeze") {
        // Only the opening bounds it from below: the last answer may have come shortly before the
        // freeze, so causedMs would be too strict.
        QVERIFY(lifeMs >= openedMs);
        QVERIFY2(lostMs - lifeMs >= timing.silenceTimeoutMs,
                 qPrintable(QStringLiteral("life %1, lost %2").arg(lifeMs).arg(lostMs)));
    } else {
        QVERIFY(lifeMs >= causedMs && lifeMs <= lostMs);
    }

    // An attempt may be under way whose HELLO has already gone unanswered. It still fails, so the
    // count can grow until a later attempt is greeted.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Welcome);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), cause == "refuse-opening" ? 1 : 2,
                              kSignalTimeoutMs);
    QCOMPARE(disconnected.size(), 1);
    const NetworkOutage recovered = protocol->GetLastOutage();
    QVERIFY(recovered.recovered);
    QVERIFY(recovered.recoveredMonotonicMs >= lifeMs);
    QVERIFY(recovered.recoveredAt >= recovered.lastSignOfLife);
    QCOMPARE(recovered.reason, reason);
    // Failed attempts must not move the sign of life or the reason: both still describe the
    // beginning of the outage.
    QCOMPARE(recovered.lastSignOfLifeMonotonicMs, lifeMs);
    QVERIFY(recovered.failedAttempts >= outage.failedAttempts);
}

void TestWorkstation::resetConnectReportsResult()
{
    RecordingObserver observer;
    NotifyManager::Instance()->AddObserver(&observer, {OrlemMessage::ReconnectResult});
    QSignalSpy connected(OrlemNetworkNotify::Instance(), &OrlemNetworkNotify::NetworkConnected);
    QSignalSpy disconnected(OrlemNetworkNotify::Instance(),
                            &OrlemNetworkNotify::NetworkDisconnected);
    OrlemProtocolManager *protocol = OrlemProtocolManager::Instance();
    protocol->OpenConnection();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, kSignalTimeoutMs);

    protocol->ResetConnect();
    // Checked without running the event loop: ResetConnect() signals the loss before it returns.
    QCOMPARE(disconnected.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(observer.ids.size(), 1, kSignalTimeoutMs);
    QVERIFY(observer.results.first().IsSuccess());
    // The connection is already up when the result arrives, so a success can be relied on at once.
    QCOMPARE(connected.size(), 2);
    // One greeting for each connection: the opening and the reset.
    QCOMPARE(m_backend->HelloCount(), 2);

    // The back end refuses: the reconnect result carries the reason.
    m_backend->SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
    // The working connection is given up even though the new one will be refused, which makes this
    // the second loss.
    protocol->ResetConnect();
    QTRY_COMPARE_WITH_TIMEOUT(observer.ids.size(), 2, kSignalTimeoutMs);
    QVERIFY(!observer.results.last().IsSuccess());
    QCOMPARE(observer.results.last().GetErrorText(), QStringLiteral("后端关闭了连接"));
    QCOMPARE(disconnected.size(), 2); // the refused attempt is part of the second loss
    QCOMPARE(connected.size(), 2);
}

void TestWorkstation::resetConnectWithoutConnectionFails()
{
    RecordingObserver observer;
    NotifyManager::Instance()->AddObserver(&observer, {OrlemMessage::ReconnectResult});
    QSignalSpy disconnected(OrlemNetworkNotify::Instance(),
                            &OrlemNetworkNotify::NetworkDisconnected);
    // OpenConnection() was never called. The request is answered with a failure instead of opening
    // a connection, so that whoever waits for the result is not left waiting.
    OrlemProtocolManager::Instance()->ResetConnect();
    QTRY_COMPARE(observer.ids.size(), 1);
    QVERIFY(!observer.results.first().IsSuccess());
    QCOMPARE(observer.results.first().GetErrorText(),
             QStringLiteral("协议连接尚未打开（没有测试登录或没有后端地址）"));
    // Nothing was connected, so nothing was lost: the failure reaches the observer only.
    QCOMPARE(disconnected.size(), 0);
}

// Creates a QCoreApplication, which is enough for sockets and timers and needs no display. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestWorkstation)
#include "tst_workstation.moc"
