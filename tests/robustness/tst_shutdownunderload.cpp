// Stopping the bridge while requests are in flight: the stop sequence and SIGTERM end the
// process cleanly (exit code 0, no crash, no hang) and nothing is left listening.
#include "bridgeprocess.h"
#include "rawhttp.h"
#include "stopsequence.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

constexpr int LoadClients = 8;
constexpr int HangingPeers = 20; // connections with half a request when the stop comes
constexpr int MinimumAnsweredBeforeStop = 300;
constexpr int LoadStartTimeoutMs = 20000;
constexpr int ExitTimeoutMs = 20000;
constexpr int ClientRequestTimeoutMs = 5000;
// A client whose request was refused (the bridge is gone) pauses this long before the next, so
// the clients do not spin against a closed port; nothing waits on it.
constexpr unsigned long RefusedPauseMs = 5;

enum class Stop
{
    SigtermConsole,
    SigtermService,
    CommandCodes, // four "-c" invocations with the codes of the stop sequence
    Uninstall     // "-u": the stop sequence, then the uninstall
};

// Clients that send requests back to back until told to stop; a request may fail once the
// bridge is going away, but none may hang past its timeout.
class Load
{
public:
    void start()
    {
        for (int c = 0; c < LoadClients; ++c) {
            threads_.emplace_back([this, c] {
                for (int i = 0; !stop_; ++i) {
                    const QByteArray pin =
                        "s" + QByteArray::number(c) + "-" + QByteArray::number(i);
                    const QByteArray target = i % 3 == 0   ? "/?type=addPin&pin=" + pin + "&uuid=u"
                                              : i % 3 == 1 ? QByteArray("/?type=getPin&callback=f")
                                                           : QByteArray("/?type=test");
                    if (!RawHttp::get(bridgePort, target, ClientRequestTimeoutMs).isNull())
                        ++answered_;
                    else
                        QThread::msleep(RefusedPauseMs);
                }
            });
        }
    }
    void finish()
    {
        stop_ = true;
        for (std::thread &thread : threads_)
            thread.join();
        threads_.clear();
    }
    ~Load() { finish(); }
    int answered() const { return answered_; }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
};

} // namespace

Q_DECLARE_METATYPE(Stop)

class tst_ShutdownUnderLoad : public QObject
{
    Q_OBJECT

private slots:
    void stopWhileBusy_data();
    void stopWhileBusy();
};

void tst_ShutdownUnderLoad::stopWhileBusy_data()
{
    QTest::addColumn<Stop>("stop");
    QTest::newRow("sigterm-console") << Stop::SigtermConsole;
    QTest::newRow("sigterm-service") << Stop::SigtermService;
    QTest::newRow("stop-sequence-commands") << Stop::CommandCodes;
    QTest::newRow("uninstall") << Stop::Uninstall;
}

void tst_ShutdownUnderLoad::stopWhileBusy()
{
    QFETCH(Stop, stop);
    BridgeProcess bridge;
    if (stop == Stop::SigtermConsole)
        QVERIFY(bridge.startConsole());
    else
        QVERIFY(bridge.installAndStart());
    bridgePort = bridge.port();

    RawHttp::Peers hanging;
    for (int i = 0; i < HangingPeers; ++i)
        QVERIFY(hanging.open(bridgePort, "GET /?type=test HTTP/1.1\r\nHost: 1"));
    Load load;
    load.start();
    QTRY_VERIFY_WITH_TIMEOUT(load.answered() >= MinimumAnsweredBeforeStop, LoadStartTimeoutMs);

    switch (stop) {
    case Stop::SigtermConsole:
    case Stop::SigtermService:
        QCOMPARE(::kill(bridge.pid(), SIGTERM), 0);
        break;
    case Stop::CommandCodes:
        for (const int code : StopSequence::Codes)
            QCOMPARE(bridge.run({QStringLiteral("-c"), QString::number(code)}), 0);
        break;
    case Stop::Uninstall:
        QCOMPARE(bridge.run({QStringLiteral("-u")}), 0);
        QVERIFY(
            !QFile::exists(bridge.environment().value(QStringLiteral("ORLEM_SERVICE_UNIT_DIR")) +
                           QStringLiteral("/OrlemCoreService.service")));
        break;
    }

    QString how;
    QVERIFY2(bridge.waitForCleanExit(ExitTimeoutMs, &how), qPrintable(how));
    qInfo("pid %d: %s, %d requests answered", int(bridge.pid()), qPrintable(how), load.answered());
    load.finish(); // every client returns: none hangs on a half-served request
    QVERIFY(!RawHttp::listening(bridgePort));
    for (const int fd : hanging.descriptors())
        QVERIFY(RawHttp::closedByPeer(fd, 1000));
}

QTEST_GUILESS_MAIN(tst_ShutdownUnderLoad)
#include "tst_shutdownunderload.moc"
