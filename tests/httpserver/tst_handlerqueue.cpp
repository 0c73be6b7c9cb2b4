// The handler queue's bound: a task beyond it is refused and never run; the queued ones all run.
// Costly tasks wait for their gate, on all threads but the one left for light tasks. Wake-ups
// deferred to a batch still reach every task.
#include "handlerqueue.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using ZemHttpServer::HandlerQueue;

class tst_HandlerQueue : public QObject
{
    Q_OBJECT

private slots:
    void taskBeyondBoundIsRefused();
    void lightTasksPassCostlyOnes();
    void deferredWakeUpsReachEveryTask_data();
    void deferredWakeUpsReachEveryTask();
};

void tst_HandlerQueue::taskBeyondBoundIsRefused()
{
    HandlerQueue queue;
    std::atomic<int> ran{0};
    std::atomic<bool> refusedRan{false};
    // No thread serves the queue yet: every task waits in it.
    for (int i = 0; i < HandlerQueue::MaxQueuedTasks; ++i)
        QVERIFY(queue.push([&ran] { ++ran; }));
    QVERIFY(!queue.push([&refusedRan] { refusedRan = true; }));

    std::thread handler([&queue] { queue.run(); });
    queue.waitUntilIdle();
    // Room again once the queue has drained.
    QVERIFY(queue.push([&ran] { ++ran; }));
    queue.close();
    handler.join();
    QCOMPARE(ran.load(), HandlerQueue::MaxQueuedTasks + 1);
    QVERIFY(!refusedRan);
}

void tst_HandlerQueue::lightTasksPassCostlyOnes()
{
    using Lane = HandlerQueue::Lane;
    constexpr int WaitMs = 10000;
    HandlerQueue queue;
    std::atomic<bool> gateOpen{false};
    queue.setCostlyGate([&gateOpen] { return gateOpen.load(); }, 1);
    std::atomic<int> costlyAtOnce{0};
    std::atomic<int> mostCostlyAtOnce{0};
    QSemaphore costlyMayFinish;
    QSemaphore costlyDone;
    QSemaphore lightDone;
    const auto costly = [&] {
        const int now = ++costlyAtOnce;
        int most = mostCostlyAtOnce.load();
        while (now > most && !mostCostlyAtOnce.compare_exchange_weak(most, now)) {
        }
        costlyMayFinish.acquire();
        --costlyAtOnce;
        costlyDone.release();
    };
    for (int i = 0; i < HandlerQueue::MaxQueuedTasks; ++i)
        QVERIFY(queue.push(costly, Lane::Costly));
    // The costly lane is full; the light one has room of its own.
    QVERIFY(!queue.push(costly, Lane::Costly));

    std::thread first([&queue] { queue.run(); });
    std::thread second([&queue] { queue.run(); });
    // The gate is shut: a light task runs, no costly one.
    QVERIFY(queue.push([&lightDone] { lightDone.release(); }));
    QVERIFY(lightDone.tryAcquire(1, WaitMs));
    QCOMPARE(costlyAtOnce.load(), 0);

    gateOpen = true;
    queue.gateOpened();
    QTRY_COMPARE(costlyAtOnce.load(), 1);
    // The other thread stays free for light tasks.
    QVERIFY(queue.push([&lightDone] { lightDone.release(); }));
    QVERIFY(lightDone.tryAcquire(1, WaitMs));

    costlyMayFinish.release(HandlerQueue::MaxQueuedTasks);
    QVERIFY(costlyDone.tryAcquire(HandlerQueue::MaxQueuedTasks, WaitMs));
    QCOMPARE(mostCostlyAtOnce.load(), 1);
    queue.close();
    first.join();
    second.join();
}

void tst_HandlerQueue::deferredWakeUpsReachEveryTask_data()
{
    QTest::addColumn<bool>("firstBlocks");
    QTest::addColumn<bool>("woken");
    QTest::newRow("quick tasks") << false << true;
    // One woken thread that blocks in its task must not hold up the rest of the batch.
    QTest::newRow("the first blocks until the others ran") << true << true;
    // Never woken for: the drain at the end runs them.
    QTest::newRow("drained without a wake-up") << false << false;
}

void tst_HandlerQueue::deferredWakeUpsReachEveryTask()
{
    QFETCH(bool, firstBlocks);
    QFETCH(bool, woken);
    constexpr int Threads = 4;
    constexpr int Tasks = 3;
    constexpr int WaitMs = 10000;
    HandlerQueue queue;
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&queue] { queue.run(); });
    QTRY_COMPARE(queue.sleepingThreads(), Threads);

    QSemaphore othersDone;
    std::atomic<int> ran{0};
    std::atomic<bool> firstSawOthers{!firstBlocks};
    QVERIFY(queue.push(
        [&] {
            if (firstBlocks)
                firstSawOthers = othersDone.tryAcquire(Tasks - 1, WaitMs);
            ++ran;
        },
        HandlerQueue::Lane::Light, true));
    for (int i = 1; i < Tasks; ++i) {
        QVERIFY(queue.push(
            [&] {
                ++ran;
                othersDone.release();
            },
            HandlerQueue::Lane::Light, true));
    }
    if (woken) {
        queue.wakeDeferred();
        QTRY_COMPARE_WITH_TIMEOUT(ran.load(), Tasks, WaitMs);
    }
    queue.waitUntilIdle();
    QCOMPARE(ran.load(), Tasks);
    QVERIFY(firstSawOthers);
    queue.close();
    for (std::thread &thread : threads)
        thread.join();
}

QTEST_GUILESS_MAIN(tst_HandlerQueue)
#include "tst_handlerqueue.moc"
