// The handler queue's bound: a task beyond it is refused and never run; the queued ones all run.
#include "handlerqueue.h"

#include <QtTest>

#include <atomic>
#include <thread>

using ZemHttpServer::HandlerQueue;

class tst_HandlerQueue : public QObject
{
    Q_OBJECT

private slots:
    void taskBeyondBoundIsRefused();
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

QTEST_GUILESS_MAIN(tst_HandlerQueue)
#include "tst_handlerqueue.moc"
