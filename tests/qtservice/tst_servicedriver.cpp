// How the host feeds requests to a service: on the main thread, one after another, in order, and
// never before start(). The senders on other threads are the Windows control dispatcher's way in.

#include "qtservice.h"
#include "servicedriver.h"

#include <QtTest>

#include <atomic>
#include <thread>

using ServiceCodes::ServiceControl;
// Needed for the ServiceControl column of controlsFollowTheFlags.
Q_DECLARE_METATYPE(ServiceControl)

namespace {

// QCoreApplication wants its arguments to stay valid while it exists, so they live outside the
// tests.
int argc = 1;
char programName[] = "tst_servicedriver";
char *argv[] = {programName, nullptr};

// Writes down each hook call in order, so that a test can compare the whole run afterwards. The
// members have no lock: they rely on the driver calling the hooks on one thread, and the tests
// read them after run() has returned.
class DriverService : public QtService<QCoreApplication>
{
public:
    explicit DriverService(ServiceFlags flags) : QtService<QCoreApplication>(argc, argv, "Drv")
    {
        setServiceFlags(flags);
    }

    std::function<void()> onStart;
    QStringList events;
    bool overlap = false;
    bool offMainThread = false;

protected:
    void start() override
    {
        events << QStringLiteral("start");
        if (onStart)
            onStart();
    }
    void stop() override
    {
        events << QStringLiteral("stop");
        // Ends the event loop that driver.run() is waiting in.
        QCoreApplication::quit();
    }
    void pause() override { events << QStringLiteral("pause"); }
    void resume() override { events << QStringLiteral("resume"); }
    void processCommand(int code) override
    {
        // busy_ can still be set here just when a second command came in during processEvents()
        // below. Both flags keep their first hit, so one bad call among many is not lost.
        overlap = overlap || busy_;
        offMainThread = offMainThread || QThread::currentThread() != application()->thread();
        busy_ = true;
        // A hook that lets the loop turn must still not see the next request.
        QCoreApplication::processEvents();
        events << QString::number(code);
        busy_ = false;
    }

private:
    bool busy_ = false;
};

} // namespace

class tst_ServiceDriver : public QObject
{
    Q_OBJECT

private slots:
    void commandsFromOtherThreadsRunInOrderOnTheMainThread()
    {
        constexpr int Senders = 4;
        constexpr int CodesPerSender = 25;
        DriverService service(QtServiceBase::CannotBeStopped);
        ServiceDriver driver(service);
        QVERIFY(driver.createApplication());

        // Written by the sender threads and read by the main thread, hence atomic.
        std::atomic<int> handled{0};
        std::atomic<bool> stopRefused{false};
        std::atomic<bool> terminated{false};
        std::vector<std::thread> senders;
        std::thread closer;
        // The threads are created from start(), so their requests arrive while the service is
        // running. They use locals of this slot by reference, which is sound because they are
        // joined before it ends.
        service.onStart = [&] {
            for (int s = 0; s < Senders; ++s) {
                // The sender's number is copied, since the loop variable changes while the thread
                // runs.
                senders.emplace_back([&, s] {
                    for (int i = 0; i < CodesPerSender; ++i) {
                        if (driver.submitAndWait(ServiceControl::Command, s * CodesPerSender + i))
                            ++handled;
                    }
                });
            }
            // The senders need the main thread to serve them, so joining them there would block
            // both sides; a further thread does it. It starts after the last emplace_back, when
            // the vector no longer moves.
            closer = std::thread([&] {
                for (std::thread &sender : senders)
                    sender.join();
                // CannotBeStopped refuses a stop but not a terminate, which is what ends the run
                // here.
                stopRefused = !driver.submitAndWait(ServiceControl::Stop, 0);
                terminated = driver.submitAndWait(ServiceControl::Terminate, 0);
            });
        };
        QCOMPARE(driver.run(), 0);
        closer.join();

        QCOMPARE(handled.load(), Senders * CodesPerSender);
        QVERIFY(stopRefused);
        QVERIFY(terminated);
        QVERIFY(!service.overlap);
        QVERIFY(!service.offMainThread);
        QCOMPARE(service.events.first(), QStringLiteral("start"));
        QCOMPARE(service.events.last(), QStringLiteral("stop"));
        // 100 commands between "start" and "stop" make 102 events.
        QCOMPARE(service.events.size(), Senders * CodesPerSender + 2);
        // Each sender's codes arrive in the order it sent them.
        std::vector<int> last(Senders, -1);
        for (const QString &event : service.events.mid(1, Senders * CodesPerSender)) {
            // A code tells its sender: sender 2 sends 50 to 74, so 52 / 25 gives 2 again. Codes of
            // different senders may mix, but each sender's own have to rise.
            const int code = event.toInt();
            QVERIFY(code > last[code / CodesPerSender]);
            last[code / CodesPerSender] = code;
        }
        // The run has ended: senders no longer wait.
        QVERIFY(!driver.submitAndWait(ServiceControl::Command, 1));
    }

    void requestsWaitForStart()
    {
        DriverService service(QtServiceBase::CannotBeStopped);
        ServiceDriver driver(service);
        QVERIFY(driver.createApplication());
        QList<bool> replies;
        // All three are submitted before run(), when no loop exists yet to handle them.
        driver.submit(ServiceControl::Command, 5, [&](bool ok) { replies << ok; });
        driver.submit(ServiceControl::Terminate, 0, [&](bool ok) { replies << ok; });
        driver.submit(ServiceControl::Command, 6, [&](bool ok) { replies << ok; });
        QCOMPARE(driver.run(), 0);
        QCOMPARE(service.events, (QStringList{"start", "5", "stop"}));
        // What was still waiting when the service stopped is dropped, and its sender told so.
        QCOMPARE(replies, (QList<bool>{true, true, false}));
    }

    void controlsFollowTheFlags_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<ServiceControl>("request");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QStringList>("events");
        using R = ServiceControl;
        const int cannotStop = QtServiceBase::CannotBeStopped;
        const int suspendable = QtServiceBase::CanBeSuspended;
        QTest::newRow("stop-refused")
            << cannotStop << R::Stop << false << QStringList{"start", "stop"};
        QTest::newRow("stop-accepted") << 0 << R::Stop << true << QStringList{"start", "stop"};
        QTest::newRow("pause-refused")
            << cannotStop << R::Pause << false << QStringList{"start", "stop"};
        QTest::newRow("pause-accepted")
            << suspendable << R::Pause << true << QStringList{"start", "pause", "stop"};
        QTest::newRow("resume-refused") << 0 << R::Resume << false << QStringList{"start", "stop"};
        QTest::newRow("resume-accepted")
            << suspendable << R::Resume << true << QStringList{"start", "resume", "stop"};
        // Shows that a terminate is carried out under the same flag that refuses a stop in the
        // first row.
        QTest::newRow("terminate-despite-flags")
            << cannotStop << R::Terminate << true << QStringList{"start", "stop"};
    }

    void controlsFollowTheFlags()
    {
        QFETCH(int, flags);
        QFETCH(ServiceControl, request);
        QFETCH(bool, handled);
        QFETCH(QStringList, events);
        // With parentheses instead of braces this line would declare a function.
        DriverService service{QtServiceBase::ServiceFlags(flags)};
        ServiceDriver driver(service);
        QVERIFY(driver.createApplication());
        QList<bool> replies;
        driver.submit(request, 0, [&](bool ok) { replies << ok; });
        // Ends the run where the request itself did not. After an accepted stop it is left over,
        // so "stop" is still logged once. The empty callback means that no reply is wanted.
        driver.submit(ServiceControl::Terminate, 0, {});
        QCOMPARE(driver.run(), 0);
        QCOMPARE(replies, QList<bool>{handled});
        QCOMPARE(service.events, events);
    }
};

// Each test has the driver create the application, so the test program must not hold one already.
QTEST_APPLESS_MAIN(tst_ServiceDriver)
#include "tst_servicedriver.moc"
