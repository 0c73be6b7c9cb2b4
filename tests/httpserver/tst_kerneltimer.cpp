// The server thread's single-shot timer: it fires once per start, a start while it runs moves its
// deadline rather than adding a second firing, and a stopped one never fires.
#include "kerneltimer.h"

#include <QtTest>

using ZemHttpServer::KernelTimer;

class tst_KernelTimer : public QObject
{
    Q_OBJECT

private slots:
    void firesOncePerStart();
    void stoppedTimerNeverFires();
};

namespace {
constexpr int IntervalMs = 20;
// Long enough for any firing still due to have come, on a loaded host too.
constexpr int SettleMs = 50 * IntervalMs;
} // namespace

void tst_KernelTimer::firesOncePerStart()
{
    int fired = 0;
    KernelTimer timer(IntervalMs, [&fired] { ++fired; });
    QVERIFY(!timer.isActive());
    timer.start();
    QVERIFY(timer.isActive());
    // Started again before it fired: still one firing.
    timer.start();
    QTRY_COMPARE_WITH_TIMEOUT(fired, 1, SettleMs);
    QVERIFY(!timer.isActive());
    QTest::qWait(4 * IntervalMs);
    QCOMPARE(fired, 1);

    // Started again from its timeout, as the burst check does.
    int again = 0;
    KernelTimer *self = nullptr;
    KernelTimer restarting(IntervalMs, [&] {
        if (++again < 3)
            self->start();
    });
    self = &restarting;
    restarting.start();
    QTRY_COMPARE_WITH_TIMEOUT(again, 3, SettleMs);
    QVERIFY(!restarting.isActive());
}

void tst_KernelTimer::stoppedTimerNeverFires()
{
    int fired = 0;
    KernelTimer timer(IntervalMs, [&fired] { ++fired; });
    timer.start();
    timer.stop();
    QVERIFY(!timer.isActive());
    QTest::qWait(SettleMs / 4);
    QCOMPARE(fired, 0);
}

QTEST_GUILESS_MAIN(tst_KernelTimer)
#include "tst_kerneltimer.moc"
