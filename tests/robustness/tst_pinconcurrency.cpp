// Many clients add and remove pins on the real bridge at once; nothing is lost or left over.
#include "bridgeprocess.h"
#include "rawhttp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;
constexpr int ClientCount = 24;
constexpr int PinsPerClient = 40;
const QByteArray ResultTrue = "{\"result\":true}";
} // namespace

class tst_PinConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void concurrentAddAndRemoveLoseNothing();
};

void tst_PinConcurrency::concurrentAddAndRemoveLoseNothing()
{
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole());
    bridgePort = bridge.port();

    // Each client adds its pins, each under two uuids for every third pin, and removes every odd
    // pin (all of its entries) again, while the others do the same and list the store.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const QByteArray session = QByteArray::number(BridgeProcess::ConsoleSession);
    for (int c = 0; c < ClientCount; ++c) {
        clients.emplace_back([c, &failures, session] {
            const auto expect = [&failures](const QByteArray &target, const QByteArray &body) {
                if (RawHttp::get(bridgePort, target) != body)
                    ++failures;
            };
            for (int i = 0; i < PinsPerClient; ++i) {
                const QByteArray pin = "c" + QByteArray::number(c) + "-p" + QByteArray::number(i);
                const int entries = i % 3 == 0 ? 2 : 1;
                for (int u = 0; u < entries; ++u)
                    expect("/?type=addPin&pin=" + pin + "&uuid=u" + QByteArray::number(u),
                           ResultTrue);
                if (i % 2 == 1) {
                    for (int u = 0; u < entries; ++u)
                        expect("/?type=removePin&sessionId=" + session + "&pin=" + pin, ResultTrue);
                }
                if (i % 8 == 0 && RawHttp::get(bridgePort, "/?type=getPin").isNull())
                    ++failures;
            }
        });
    }
    for (std::thread &client : clients)
        client.join();
    QCOMPARE(failures.load(), 0);

    QStringList expected;
    for (int c = 0; c < ClientCount; ++c) {
        for (int i = 0; i < PinsPerClient; i += 2) {
            const QString pin = QStringLiteral("c%1-p%2").arg(c).arg(i);
            expected << pin;
            if (i % 3 == 0)
                expected << pin;
        }
    }
    expected.sort();

    const QByteArray body = RawHttp::get(bridgePort, "/?type=getPin");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, body.left(200).constData());
    QStringList listed;
    for (const QJsonValue &value : document.object().value(QStringLiteral("pin")).toArray())
        listed << value.toString();
    listed.sort();
    QCOMPARE(listed, expected);

    // A pin removed twice more than it was added is gone: the store answers false.
    QCOMPARE(RawHttp::get(bridgePort, "/?type=removePin&sessionId=" + session + "&pin=c0-p1"),
             QByteArray("{\"result\":false}"));

    ::kill(bridge.pid(), SIGTERM);
    QString how;
    QVERIFY2(bridge.waitForCleanExit(15000, &how), qPrintable(how));
}

QTEST_GUILESS_MAIN(tst_PinConcurrency)
#include "tst_pinconcurrency.moc"
