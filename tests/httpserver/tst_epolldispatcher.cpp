// The server thread's epoll event dispatcher: timers and zero timers, level-triggered socket
// notifiers removed mid-pass or on a reused number, wake-ups and interrupts from other threads.
#include "epolldispatcher.h"

#include <QtTest>

#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using ZemHttpServer::EpollEventDispatcher;

// ThreadSanitizer cannot see Qt's futex-based locks, which order a post from one thread before
// its delivery and deletion on another. Posts across threads are therefore made under a std::mutex
// that the receiving slot takes too: an order the sanitizer sees.

// Runs the tasks posted to it, on its own thread.
class TaskRunner : public QObject
{
    Q_OBJECT

public:
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        QMetaObject::invokeMethod(this, "runTasks", Qt::QueuedConnection);
    }

private slots:
    void runTasks()
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(tasks_);
        }
        for (const auto &task : tasks)
            task();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

// Takes posts from any thread: a queued call or an event.
class Receiver : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    // Set on the receiver's thread before any post.
    std::function<void()> onPost;

    void postCall()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QMetaObject::invokeMethod(this, "take", Qt::QueuedConnection);
    }
    void postEvent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }

protected:
    void customEvent(QEvent *) override { take(); }

private slots:
    void take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
        }
        onPost();
    }

private:
    std::mutex mutex_;
};

namespace {

// For what must happen: ample on a loaded host.
constexpr int WaitMs = 5000;
// For what must not happen: the loop has gone round many times by then.
constexpr int QuietMs = 150;

enum class TimerRemoval
{
    Kill,
    Delete
};
enum class NotifierRemoval
{
    DeleteSelf,
    DeleteOther,
    DisableOther
};
enum class Reuse
{
    RemovedThenClosed,
    ClosedThenRemoved,
    ClosedReusedThenRemoved
};
enum class PostSource
{
    QueuedCall,
    Timer,
    Notifier,
    Chain
};

// A connected pair of non-blocking stream sockets: [0] is watched on the loop, [1] is the peer.
struct SocketPair
{
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair()
    {
        for (int descriptor : fd) {
            if (descriptor >= 0)
                ::close(descriptor);
        }
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    bool isOpen() const { return fd[0] >= 0 && fd[1] >= 0; }
};

bool writeByte(int descriptor)
{
    const char byte = 'x';
    return ::send(descriptor, &byte, 1, MSG_NOSIGNAL) == 1;
}

void drain(int descriptor)
{
    char buffer[4096];
    while (::read(descriptor, buffer, sizeof buffer) > 0) {
    }
}

void fill(int descriptor)
{
    const std::vector<char> chunk(4096, 'x');
    while (::send(descriptor, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

// A server thread whose loop runs on an EpollEventDispatcher. Work is handed to it with call();
// what that creates is parented to context() and so deleted on the thread when its loop ends,
// while the dispatcher is still installed. Its waits are noted: 'B' for aboutToBlock, 'A' for
// awake, and whatever a test records.
class LoopThread : public QThread
{
public:
    LoopThread() : dispatcher_(EpollEventDispatcher::create())
    {
        if (!dispatcher_)
            return;
        setEventDispatcher(dispatcher_);
        QObject::connect(dispatcher_, &QAbstractEventDispatcher::aboutToBlock, [this] {
            blocked_ = true;
            record('B');
        });
        QObject::connect(dispatcher_, &QAbstractEventDispatcher::awake, [this] {
            blocked_ = false;
            ++awakes_;
            record('A');
        });
    }
    ~LoopThread() override
    {
        if (!isRunning())
            return;
        // Quit on the loop's own thread: one from here may end a loop between passes, which then
        // deletes its dispatcher in an order that only Qt's locks, unseen by ThreadSanitizer, keep.
        if (!call([this] { quit(); }))
            quit();
        // A loop that cannot be ended would leave a running QThread to destroy.
        if (!wait(2 * WaitMs))
            qFatal("the loop thread did not end");
    }

    bool begin()
    {
        if (!dispatcher_)
            return false;
        start();
        return QTest::qWaitFor([this] { return runner_.load() != nullptr; }, WaitMs);
    }
    EpollEventDispatcher *dispatcher() const { return dispatcher_; }
    QObject *context() const { return runner_; }

    // Runs fn on the loop and waits for it to have run.
    template <typename F> bool call(F fn)
    {
        struct Done
        {
            std::mutex mutex;
            std::condition_variable ran;
            bool flag = false;
        };
        const auto done = std::make_shared<Done>();
        runner_.load()->post([fn, done]() mutable {
            fn();
            std::lock_guard<std::mutex> lock(done->mutex);
            done->flag = true;
            done->ran.notify_one();
        });
        std::unique_lock<std::mutex> lock(done->mutex);
        return done->ran.wait_for(lock, std::chrono::milliseconds(WaitMs),
                                  [&done] { return done->flag; });
    }

    bool waitUntilBlocked() const
    {
        return QTest::qWaitFor([this] { return blocked_.load(); }, WaitMs);
    }
    int awakes() const { return awakes_; }

    void startLog()
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
        logging_ = true;
    }
    QByteArray log() const
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }
    void record(char entry)
    {
        if (!logging_)
            return;
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.append(entry);
    }

protected:
    void run() override
    {
        TaskRunner runner;
        runner_ = &runner;
        exec();
    }

private:
    EpollEventDispatcher *const dispatcher_;
    std::atomic<TaskRunner *> runner_{nullptr};
    std::atomic<bool> blocked_{false};
    std::atomic<int> awakes_{0};
    std::atomic<bool> logging_{false};
    mutable std::mutex logMutex_;
    QByteArray log_;
};

// Timers of its own, started with QObject::startTimer; each firing goes to onTimer.
class Ticker : public QObject
{
public:
    using QObject::QObject;

    std::function<void(Ticker *)> onTimer;
    std::vector<int> timerIds;
    QPointer<Ticker> peer;

    void killAll()
    {
        for (int id : timerIds)
            killTimer(id);
        timerIds.clear();
    }

protected:
    void timerEvent(QTimerEvent *) override { onTimer(this); }
};

} // namespace

Q_DECLARE_METATYPE(TimerRemoval)
Q_DECLARE_METATYPE(NotifierRemoval)
Q_DECLARE_METATYPE(Reuse)
Q_DECLARE_METATYPE(PostSource)

class tst_EpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void timerFiresOnTime_data();
    void timerFiresOnTime();
    void timersFireInDueOrder_data();
    void timersFireInDueOrder();
    void timerRemovedInSamePassNeverFires_data();
    void timerRemovedInSamePassNeverFires();
    void zeroTimerLetsOtherEventsThrough();
    void readNotifierIsLevelTriggered();
    void writeNotifierBesideReadNotifier();
    void notifierRemovedDuringActivation_data();
    void notifierRemovedDuringActivation();
    void reusedDescriptorNumberIsWatched_data();
    void reusedDescriptorNumberIsWatched();
    void postFromAnotherThreadWakesBlockedLoop_data();
    void postFromAnotherThreadWakesBlockedLoop();
    void blockedLoopEndsOnRequestFromAnotherThread_data();
    void blockedLoopEndsOnRequestFromAnotherThread();
    void postedDuringPassIsDelivered_data();
    void postedDuringPassIsDelivered();
};

void tst_EpollDispatcher::timerFiresOnTime_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<bool>("singleShot");
    QTest::newRow("precise, single-shot") << Qt::PreciseTimer << true;
    QTest::newRow("coarse, single-shot") << Qt::CoarseTimer << true;
    QTest::newRow("very coarse, single-shot") << Qt::VeryCoarseTimer << true;
    QTest::newRow("precise, repeating") << Qt::PreciseTimer << false;
    QTest::newRow("coarse, repeating") << Qt::CoarseTimer << false;
}

void tst_EpollDispatcher::timerFiresOnTime()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(bool, singleShot);
    constexpr int IntervalMs = 30;
    // Only for clocks read a little apart; a timer of any type must not fire early.
    constexpr qint64 ToleranceNs = 1000000;
    const int expected = singleShot ? 1 : 3;

    std::mutex mutex;
    std::vector<qint64> firedAtNs;
    std::vector<int> remaining;
    std::atomic<int> fired{0};
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        auto *timer = new QTimer(loop.context());
        timer->setTimerType(type);
        timer->setSingleShot(singleShot);
        timer->setInterval(IntervalMs);
        const auto clock = std::make_shared<QElapsedTimer>();
        QObject::connect(timer, &QTimer::timeout, timer, [&, timer, clock] {
            std::lock_guard<std::mutex> lock(mutex);
            firedAtNs.push_back(clock->nsecsElapsed());
            if (timer->isActive())
                remaining.push_back(timer->remainingTime());
            if (++fired == expected)
                timer->stop();
        });
        clock->start();
        timer->start();
        std::lock_guard<std::mutex> lock(mutex);
        remaining.push_back(timer->remainingTime());
    }));
    QTRY_COMPARE_WITH_TIMEOUT(fired.load(), expected, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(fired.load(), expected);

    std::lock_guard<std::mutex> lock(mutex);
    for (int k = 0; k < expected; ++k) {
        const qint64 earliest = (k + 1) * IntervalMs * qint64(1000000) - ToleranceNs;
        QVERIFY2(firedAtNs[k] >= earliest,
                 qPrintable(QStringLiteral("firing %1 came %2 ns after the start")
                                .arg(k + 1)
                                .arg(firedAtNs[k])));
    }
    for (int left : remaining)
        QVERIFY2(left >= 0 && left <= IntervalMs, qPrintable(QString::number(left)));
}

void tst_EpollDispatcher::timersFireInDueOrder_data()
{
    QTest::addColumn<QList<int>>("intervals");
    // Every one is due before the loop looks again: one pass must still take them in due order.
    QTest::addColumn<bool>("allOverdue");
    QTest::newRow("started in due order") << QList<int>{10, 20, 30} << false;
    QTest::newRow("started in reverse") << QList<int>{30, 20, 10} << false;
    QTest::newRow("mixed, with a zero timer") << QList<int>{20, 0, 40, 10, 30} << false;
    QTest::newRow("reverse, all overdue") << QList<int>{30, 20, 10} << true;
    QTest::newRow("mixed, all overdue") << QList<int>{20, 0, 40, 10, 30} << true;
}

void tst_EpollDispatcher::timersFireInDueOrder()
{
    QFETCH(QList<int>, intervals);
    QFETCH(bool, allOverdue);

    std::mutex mutex;
    QList<int> order;
    std::atomic<int> fired{0};
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        for (int ms : intervals) {
            auto *timer = new QTimer(loop.context());
            timer->setTimerType(Qt::PreciseTimer);
            timer->setSingleShot(true);
            timer->setInterval(ms);
            QObject::connect(timer, &QTimer::timeout, timer, [&, ms] {
                std::lock_guard<std::mutex> lock(mutex);
                order.append(ms);
                ++fired;
            });
            timer->start();
        }
        if (allOverdue)
            QThread::msleep(*std::max_element(intervals.begin(), intervals.end()) + 10);
    }));
    QTRY_COMPARE_WITH_TIMEOUT(fired.load(), intervals.size(), WaitMs);
    QList<int> expected = intervals;
    std::sort(expected.begin(), expected.end());
    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(order, expected);
}

void tst_EpollDispatcher::timerRemovedInSamePassNeverFires_data()
{
    QTest::addColumn<TimerRemoval>("removal");
    QTest::addColumn<int>("timersEach");
    // The first to fire starts a long timer at once, which is likely to get a removed one's id.
    QTest::addColumn<bool>("restart");
    QTest::newRow("killed") << TimerRemoval::Kill << 1 << false;
    QTest::newRow("killed, three each") << TimerRemoval::Kill << 3 << false;
    QTest::newRow("object deleted") << TimerRemoval::Delete << 1 << false;
    QTest::newRow("object deleted, three each") << TimerRemoval::Delete << 3 << false;
    QTest::newRow("killed, id reused") << TimerRemoval::Kill << 3 << true;
    QTest::newRow("object deleted, id reused") << TimerRemoval::Delete << 3 << true;
}

void tst_EpollDispatcher::timerRemovedInSamePassNeverFires()
{
    QFETCH(TimerRemoval, removal);
    QFETCH(int, timersEach);
    QFETCH(bool, restart);
    constexpr int IntervalMs = 20;

    std::atomic<int> fired{0};
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        // Whichever timer fires first removes every other one, its object's and its peer's.
        const auto onTimer = [&](Ticker *self) {
            ++fired;
            self->killAll();
            if (Ticker *other = self->peer.data()) {
                if (removal == TimerRemoval::Kill)
                    other->killAll();
                else
                    delete other;
            }
            if (restart)
                self->timerIds.push_back(self->startTimer(60000, Qt::PreciseTimer));
        };
        auto *first = new Ticker(loop.context());
        auto *second = new Ticker(loop.context());
        first->peer = second;
        second->peer = first;
        for (Ticker *ticker : {first, second}) {
            ticker->onTimer = onTimer;
            for (int i = 0; i < timersEach; ++i)
                ticker->timerIds.push_back(ticker->startTimer(IntervalMs, Qt::PreciseTimer));
        }
        // All of them are due by the time the loop looks: they come in one pass.
        QThread::msleep(2 * IntervalMs);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(fired >= 1, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(fired.load(), 1);
}

void tst_EpollDispatcher::zeroTimerLetsOtherEventsThrough()
{
    SocketPair pair;
    QVERIFY(pair.isOpen());
    std::atomic<int> zeroFired{0};
    std::atomic<bool> posted{false};
    std::atomic<bool> read{false};
    std::atomic<bool> stopped{false};
    Receiver *receiver = nullptr;
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        receiver = new Receiver(loop.context());
        receiver->onPost = [&] { posted = true; };
        auto *notifier = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read, loop.context());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&] {
            drain(pair.fd[0]);
            read = true;
        });
        // Runs until both the posted call and the read have come through beside it.
        auto *zero = new QTimer(loop.context());
        zero->setInterval(0);
        QObject::connect(zero, &QTimer::timeout, zero, [&, zero] {
            ++zeroFired;
            if (posted && read) {
                zero->stop();
                stopped = true;
            }
        });
        zero->start();
    }));
    // A zero timer fires pass after pass: the loop never waits for something else.
    QTRY_VERIFY_WITH_TIMEOUT(zeroFired >= 100, WaitMs);

    QVERIFY(writeByte(pair.fd[1]));
    receiver->postCall();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.load(), WaitMs);
    const int atStop = zeroFired;
    QTest::qWait(QuietMs);
    QCOMPARE(zeroFired.load(), atStop);
}

void tst_EpollDispatcher::readNotifierIsLevelTriggered()
{
    SocketPair pair;
    QVERIFY(pair.isOpen());
    std::atomic<int> activations{0};
    std::atomic<bool> drainNext{false};
    std::atomic<int> drainedAt{-1};
    QSocketNotifier *notifier = nullptr;
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        notifier = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read, loop.context());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&] {
            const int count = ++activations;
            if (drainNext.exchange(false)) {
                drain(pair.fd[0]);
                drainedAt = count;
            }
        });
    }));
    QTest::qWait(QuietMs);
    QCOMPARE(activations.load(), 0);

    // Left unread, the byte is reported pass after pass.
    QVERIFY(writeByte(pair.fd[1]));
    QTRY_VERIFY_WITH_TIMEOUT(activations >= 3, WaitMs);
    // Read, it is not reported again.
    drainNext = true;
    QTRY_VERIFY_WITH_TIMEOUT(drainedAt >= 0, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(activations.load(), drainedAt.load());

    // Disabled, the notifier hears nothing of new data; enabled again, it does.
    QVERIFY(loop.call([&] { notifier->setEnabled(false); }));
    const int atDisable = activations;
    QVERIFY(writeByte(pair.fd[1]));
    QTest::qWait(QuietMs);
    QCOMPARE(activations.load(), atDisable);
    drainedAt = -1;
    drainNext = true;
    QVERIFY(loop.call([&] { notifier->setEnabled(true); }));
    QTRY_VERIFY_WITH_TIMEOUT(drainedAt > atDisable, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(activations.load(), drainedAt.load());
}

void tst_EpollDispatcher::writeNotifierBesideReadNotifier()
{
    SocketPair pair;
    QVERIFY(pair.isOpen());
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<bool> fillNext{false};
    std::atomic<int> filledAt{-1};
    QSocketNotifier *writer = nullptr;
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        auto *reader = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read, loop.context());
        QObject::connect(reader, &QSocketNotifier::activated, reader, [&] {
            ++reads;
            drain(pair.fd[0]);
        });
        writer = new QSocketNotifier(pair.fd[0], QSocketNotifier::Write, loop.context());
        QObject::connect(writer, &QSocketNotifier::activated, writer, [&] {
            const int count = ++writes;
            if (fillNext.exchange(false)) {
                fill(pair.fd[0]);
                filledAt = count;
            }
        });
    }));
    // Writable all along, so reported pass after pass; that is nothing to the reader.
    QTRY_VERIFY_WITH_TIMEOUT(writes >= 3, WaitMs);
    QCOMPARE(reads.load(), 0);
    QVERIFY(writeByte(pair.fd[1]));
    QTRY_VERIFY_WITH_TIMEOUT(reads >= 1, WaitMs);

    // With its buffer full the socket is not writable, until the peer has read.
    fillNext = true;
    QTRY_VERIFY_WITH_TIMEOUT(filledAt >= 0, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(writes.load(), filledAt.load());
    QCOMPARE(reads.load(), 1);
    drain(pair.fd[1]);
    QTRY_VERIFY_WITH_TIMEOUT(writes > filledAt, WaitMs);

    // The writer's removal leaves the reader of the descriptor watched.
    QVERIFY(loop.call([&] { delete writer; }));
    QVERIFY(writeByte(pair.fd[1]));
    QTRY_VERIFY_WITH_TIMEOUT(reads >= 2, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(reads.load(), 2);
}

void tst_EpollDispatcher::notifierRemovedDuringActivation_data()
{
    // The other is a write notifier on the same descriptor, or a read one on another descriptor;
    // either way both are ready in the same pass.
    QTest::addColumn<bool>("sameDescriptor");
    QTest::addColumn<NotifierRemoval>("removal");
    QTest::newRow("deletes itself") << false << NotifierRemoval::DeleteSelf;
    QTest::newRow("deletes the other") << false << NotifierRemoval::DeleteOther;
    QTest::newRow("disables the other") << false << NotifierRemoval::DisableOther;
    QTest::newRow("deletes itself, one descriptor") << true << NotifierRemoval::DeleteSelf;
    QTest::newRow("deletes the other, one descriptor") << true << NotifierRemoval::DeleteOther;
    QTest::newRow("disables the other, one descriptor") << true << NotifierRemoval::DisableOther;
}

void tst_EpollDispatcher::notifierRemovedDuringActivation()
{
    QFETCH(bool, sameDescriptor);
    QFETCH(NotifierRemoval, removal);

    SocketPair first;
    SocketPair second;
    QVERIFY(first.isOpen() && second.isOpen());
    std::array<std::atomic<int>, 2> activations{};
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        const auto notifiers = std::make_shared<std::array<QPointer<QSocketNotifier>, 2>>();
        (*notifiers)[0] = new QSocketNotifier(first.fd[0], QSocketNotifier::Read, loop.context());
        (*notifiers)[1] =
            sameDescriptor
                ? new QSocketNotifier(first.fd[0], QSocketNotifier::Write, loop.context())
                : new QSocketNotifier(second.fd[0], QSocketNotifier::Read, loop.context());
        for (int i = 0; i < 2; ++i) {
            // Once each: the survivor is disabled, as its descriptor stays ready.
            const auto onActivated = [&activations, removal, notifiers, i] {
                ++activations[i];
                QSocketNotifier *self = (*notifiers)[i];
                QSocketNotifier *other = (*notifiers)[1 - i];
                switch (removal) {
                case NotifierRemoval::DeleteSelf:
                    delete self;
                    break;
                case NotifierRemoval::DeleteOther:
                    delete other;
                    self->setEnabled(false);
                    break;
                case NotifierRemoval::DisableOther:
                    if (other)
                        other->setEnabled(false);
                    self->setEnabled(false);
                    break;
                }
            };
            QSocketNotifier *notifier = (*notifiers)[i];
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, onActivated);
        }
        // Both ready before the loop waits again.
        writeByte(first.fd[1]);
        if (!sameDescriptor)
            writeByte(second.fd[1]);
    }));
    const int expected = removal == NotifierRemoval::DeleteSelf ? 2 : 1;
    QTRY_VERIFY_WITH_TIMEOUT(activations[0] + activations[1] >= expected, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(activations[0] + activations[1], expected);
    if (removal == NotifierRemoval::DeleteSelf) {
        QCOMPARE(activations[0].load(), 1);
        QCOMPARE(activations[1].load(), 1);
    }
}

void tst_EpollDispatcher::reusedDescriptorNumberIsWatched_data()
{
    QTest::addColumn<Reuse>("reuse");
    QTest::newRow("notifier removed, then descriptor closed") << Reuse::RemovedThenClosed;
    QTest::newRow("descriptor closed, then notifier removed") << Reuse::ClosedThenRemoved;
    QTest::newRow("closed, number reused, then removed") << Reuse::ClosedReusedThenRemoved;
}

void tst_EpollDispatcher::reusedDescriptorNumberIsWatched()
{
    QFETCH(Reuse, reuse);

    SocketPair old;
    SocketPair fresh;
    QVERIFY(old.isOpen() && fresh.isOpen());
    const int number = old.fd[0];
    std::atomic<int> oldReads{0};
    std::atomic<int> freshReads{0};
    QSocketNotifier *oldNotifier = nullptr;
    LoopThread loop;
    QVERIFY(loop.begin());
    QVERIFY(loop.call([&] {
        oldNotifier = new QSocketNotifier(number, QSocketNotifier::Read, loop.context());
        QObject::connect(oldNotifier, &QSocketNotifier::activated, oldNotifier, [&] {
            ++oldReads;
            drain(number);
        });
    }));
    QVERIFY(writeByte(old.fd[1]));
    QTRY_VERIFY_WITH_TIMEOUT(oldReads >= 1, WaitMs);

    std::atomic<bool> reused{false};
    QVERIFY(loop.call([&] {
        // The fresh socket takes the old one's number.
        const auto takeNumber = [&] {
            reused = ::dup2(fresh.fd[0], number) == number;
            ::close(fresh.fd[0]);
            fresh.fd[0] = number;
        };
        switch (reuse) {
        case Reuse::RemovedThenClosed:
            delete oldNotifier;
            ::close(number);
            takeNumber();
            break;
        case Reuse::ClosedThenRemoved:
            ::close(number);
            delete oldNotifier;
            takeNumber();
            break;
        case Reuse::ClosedReusedThenRemoved:
            ::close(number);
            takeNumber();
            delete oldNotifier;
            break;
        }
        old.fd[0] = -1;
        auto *notifier = new QSocketNotifier(number, QSocketNotifier::Read, loop.context());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&] {
            ++freshReads;
            drain(number);
        });
    }));
    QVERIFY(reused);
    QTest::qWait(QuietMs);
    QCOMPARE(freshReads.load(), 0);
    QVERIFY(writeByte(fresh.fd[1]));
    QTRY_VERIFY_WITH_TIMEOUT(freshReads >= 1, WaitMs);
    QTest::qWait(QuietMs);
    QCOMPARE(freshReads.load(), 1);
    QCOMPARE(oldReads.load(), 1);
}

void tst_EpollDispatcher::postFromAnotherThreadWakesBlockedLoop_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("postsEach");
    // Bare wakeUp() calls each thread makes, half before its posts and half after.
    QTest::addColumn<int>("wakeUpsEach");
    // An event posted to an object, else a queued call.
    QTest::addColumn<bool>("asEvent");
    QTest::newRow("posted event") << 1 << 1 << 0 << true;
    QTest::newRow("queued call") << 1 << 1 << 0 << false;
    QTest::newRow("queued calls from four threads") << 4 << 250 << 0 << false;
    QTest::newRow("wake-ups from four threads") << 4 << 1 << 20000 << true;
}

void tst_EpollDispatcher::postFromAnotherThreadWakesBlockedLoop()
{
    QFETCH(int, threads);
    QFETCH(int, postsEach);
    QFETCH(int, wakeUpsEach);
    QFETCH(bool, asEvent);

    std::atomic<int> delivered{0};
    Receiver *receiver = nullptr;
    LoopThread loop;
    QVERIFY(loop.begin());
    loop.startLog();
    QVERIFY(loop.call([&] {
        receiver = new Receiver(loop.context());
        receiver->onPost = [&] {
            loop.record('D');
            ++delivered;
        };
    }));
    // Nothing is due on the loop: it waits with no timeout, until woken.
    QVERIFY(loop.waitUntilBlocked());

    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            while (!go) {
            }
            EpollEventDispatcher *dispatcher = loop.dispatcher();
            for (int i = 0; i < wakeUpsEach / 2; ++i)
                dispatcher->wakeUp();
            for (int i = 0; i < postsEach; ++i) {
                if (asEvent)
                    receiver->postEvent();
                else
                    receiver->postCall();
            }
            for (int i = 0; i < wakeUpsEach / 2; ++i)
                dispatcher->wakeUp();
        });
    }
    go = true;
    for (std::thread &poster : posters)
        poster.join();
    QTRY_COMPARE_WITH_TIMEOUT(delivered.load(), threads * postsEach, WaitMs);

    // Back to sleep rather than spinning on a wake-up taken but never consumed.
    QVERIFY(loop.waitUntilBlocked());
    const int awakes = loop.awakes();
    QTest::qWait(QuietMs);
    QVERIFY2(loop.awakes() - awakes <= 2, qPrintable(QString::number(loop.awakes() - awakes)));

    // Every announced wait is followed by awake before anything else, and the first delivery
    // came out of a wait.
    const QByteArray log = loop.log();
    const int firstDelivery = log.indexOf('D');
    QVERIFY(firstDelivery > 0);
    QVERIFY(log.lastIndexOf('B', firstDelivery) >= 0);
    for (int i = 0; i + 1 < log.size(); ++i) {
        if (log[i] == 'B')
            QVERIFY2(
                log[i + 1] == 'A',
                qPrintable(
                    QStringLiteral("at %1 of %2").arg(i).arg(QString::fromLatin1(log.mid(i, 20)))));
    }
}

void tst_EpollDispatcher::blockedLoopEndsOnRequestFromAnotherThread_data()
{
    // A QEventLoop ended by QThread::quit(), else a bare processEvents() loop by interrupt().
    QTest::addColumn<bool>("viaInterrupt");
    QTest::newRow("QThread::quit") << false;
    QTest::newRow("interrupt") << true;
}

void tst_EpollDispatcher::blockedLoopEndsOnRequestFromAnotherThread()
{
    QFETCH(bool, viaInterrupt);

    std::atomic<bool> blocked{false};
    std::atomic<bool> stop{false};
    EpollEventDispatcher *dispatcher = EpollEventDispatcher::create();
    QVERIFY(dispatcher);
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { blocked = true; });
    std::unique_ptr<QThread> thread(QThread::create([&] {
        if (viaInterrupt) {
            while (!stop)
                QThread::currentThread()->eventDispatcher()->processEvents(
                    QEventLoop::WaitForMoreEvents);
        } else {
            QEventLoop loop;
            loop.exec();
        }
    }));
    thread->setEventDispatcher(dispatcher);
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(blocked.load(), WaitMs);

    if (viaInterrupt) {
        stop = true;
        dispatcher->interrupt();
    } else {
        thread->quit();
    }
    const bool ended = thread->wait(WaitMs);
    if (!ended) {
        // Ended some other way, so the thread can be destroyed.
        stop = true;
        thread->quit();
        dispatcher->wakeUp();
        if (!thread->wait(WaitMs))
            qFatal("the loop thread did not end");
    }
    QVERIFY(ended);
}

void tst_EpollDispatcher::postedDuringPassIsDelivered_data()
{
    QTest::addColumn<PostSource>("source");
    QTest::newRow("deleteLater in a queued call") << PostSource::QueuedCall;
    QTest::newRow("deleteLater in a timer's timeout") << PostSource::Timer;
    QTest::newRow("deleteLater in a notifier's activation") << PostSource::Notifier;
    QTest::newRow("queued call posting the next") << PostSource::Chain;
}

void tst_EpollDispatcher::postedDuringPassIsDelivered()
{
    QFETCH(PostSource, source);
    constexpr int ChainLength = 100;

    SocketPair pair;
    QVERIFY(pair.isOpen());
    std::atomic<bool> destroyed{false};
    std::atomic<int> links{0};
    std::function<void()> link;
    LoopThread loop;
    link = [&] {
        if (++links < ChainLength)
            QMetaObject::invokeMethod(loop.context(), link, Qt::QueuedConnection);
    };
    QVERIFY(loop.begin());
    // Nothing else reaches the loop afterwards: what the loop posts itself must wake it.
    QVERIFY(loop.call([&] {
        if (source == PostSource::Chain) {
            link();
            return;
        }
        auto *victim = new QObject;
        QObject::connect(victim, &QObject::destroyed, [&] { destroyed = true; });
        switch (source) {
        case PostSource::QueuedCall:
            victim->deleteLater();
            break;
        case PostSource::Timer: {
            auto *timer = new QTimer(loop.context());
            timer->setSingleShot(true);
            timer->setInterval(10);
            QObject::connect(timer, &QTimer::timeout, victim, [victim] { victim->deleteLater(); });
            timer->start();
            break;
        }
        case PostSource::Notifier: {
            auto *notifier = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read, loop.context());
            QObject::connect(notifier, &QSocketNotifier::activated, victim, [&, victim] {
                drain(pair.fd[0]);
                victim->deleteLater();
            });
            writeByte(pair.fd[1]);
            break;
        }
        case PostSource::Chain:
            break;
        }
    }));
    if (source == PostSource::Chain)
        QTRY_COMPARE_WITH_TIMEOUT(links.load(), ChainLength, WaitMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(destroyed.load(), WaitMs);
}

QTEST_GUILESS_MAIN(tst_EpollDispatcher)
#include "tst_epolldispatcher.moc"
