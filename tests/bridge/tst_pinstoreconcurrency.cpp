/*
 * Puts the pin store under load from several threads and then compares its listing with the pins
 * that must remain. All threads work in one session, so they contend for the same entries, cached
 * text and version.
 */
#include "pinstore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <thread>
#include <vector>

// Several threads add, list and remove at once; afterwards exactly the pins that were added and
// not removed are listed. Meant to run under ThreadSanitizer as well.
class tst_PinStoreConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void concurrentAddListRemove();
};

void tst_PinStoreConcurrency::concurrentAddListRemove()
{
    constexpr quint32 session = 31;
    constexpr int threadCount = 8;
    constexpr int pinsPerThread = 200;
    // Set before the threads start, so all of them use session 31.
    PinStore::instance().setSessionProvider([] { return session; });

    // Threads only count failures; the check itself is made on the test's own thread after
    // joining.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([t, &failures] {
            PinStore &store = PinStore::instance(); // first use may race: created once
            for (int i = 0; i < pinsPerThread; ++i) {
                const QString pin = QStringLiteral("t%1-p%2").arg(t).arg(i);
                if (!store.addPin(pin, QStringLiteral("uuid")))
                    ++failures;
                // Odd pins go again at once and even ones stay, 100 for each thread. At most 8 *
                // 101 = 808 entries exist at a time, below the limit of 1000, so no add may be
                // refused.
                if (i % 2 == 1 && !store.removePin(QString::number(session), pin))
                    ++failures;
                // Listing in between makes the store write and keep its text while other threads
                // change the pins.
                if (i % 16 == 0)
                    store.pins();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(failures.load(), 0);

    QStringList expected;
    for (int t = 0; t < threadCount; ++t)
        for (int i = 0; i < pinsPerThread; i += 2)
            expected << QStringLiteral("t%1-p%2").arg(t).arg(i);
    expected.sort();

    // pins() leaves out the outermost quotes; with them and the brackets the text becomes a JSON
    // array.
    const QJsonArray array =
        QJsonDocument::fromJson("[\"" + PinStore::instance().pins().toUtf8() + "\"]").array();
    QStringList listed;
    for (const QJsonValue &v : array)
        listed << v.toString();
    // Both lists are sorted, as the store's hash order says nothing about the order of adding.
    listed.sort();
    QCOMPARE(listed, expected);
}

QTEST_GUILESS_MAIN(tst_PinStoreConcurrency)
#include "tst_pinstoreconcurrency.moc"
