// The watchdog's notifications, received on a notification socket of the test's own (the
// variables that systemd sets for a service). Turns are driven by the test; the interval is
// long enough that the timer never turns on its own meanwhile.
#include "systemdwatchdog.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr const char *HourUs = "3600000000";
}

class tst_SystemdWatchdog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;
    int socket_ = -1;

    // The notifications that have arrived (a local datagram arrives with the send).
    QByteArrayList received()
    {
        QByteArrayList messages;
        char buffer[256];
        for (;;) {
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return messages;
            messages.append(QByteArray(buffer, int(n)));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        const QByteArray path = dir_.filePath(QStringLiteral("notify")).toLocal8Bit();
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(socket_ >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        qputenv("NOTIFY_SOCKET", path);
    }

    void cleanupTestCase() { ::close(socket_); }

    void init()
    {
        qputenv("WATCHDOG_USEC", HourUs);
        qputenv("WATCHDOG_PID", QByteArray::number(::getpid()));
        received();
    }

    // A turn notifies only when the loop probed by the previous turn has answered.
    void notifiesWhileTheProbedLoopAnswers()
    {
        std::function<void()> pending;
        int probes = 0;
        SystemdWatchdog watchdog([&](std::function<void()> answer) {
            ++probes;
            pending = std::move(answer);
            return true;
        });
        QVERIFY(watchdog.isActive());
        QCOMPARE(received(), QByteArrayList{"WATCHDOG=1"});
        QCOMPARE(probes, 1);

        watchdog.turn();
        watchdog.turn();
        QCOMPARE(received(), QByteArrayList());
        QCOMPARE(probes, 1);

        pending();
        watchdog.turn();
        QCOMPARE(received(), QByteArrayList{"WATCHDOG=1"});
        QCOMPARE(probes, 2);
    }

    // Nothing left to probe (the listener closed): the main loop alone counts.
    void probeThatCannotBeSentDoesNotStopTheNotifications()
    {
        SystemdWatchdog watchdog([](std::function<void()>) { return false; });
        watchdog.turn();
        QCOMPARE(received(), (QByteArrayList{"WATCHDOG=1", "WATCHDOG=1"}));
    }

    void inactiveUnlessAskedForThisProcess_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::newRow("no-interval") << QByteArray() << QByteArray::number(::getpid());
        QTest::newRow("another-process")
            << QByteArray(HourUs) << QByteArray::number(::getpid() + 1);
    }

    void inactiveUnlessAskedForThisProcess()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        if (usec.isEmpty())
            qunsetenv("WATCHDOG_USEC");
        else
            qputenv("WATCHDOG_USEC", usec);
        qputenv("WATCHDOG_PID", pid);
        bool probed = false;
        SystemdWatchdog watchdog([&](std::function<void()>) { return probed = true; });
        QVERIFY(!watchdog.isActive());
        QVERIFY(!probed);
        QCOMPARE(received(), QByteArrayList());
    }
};

QTEST_GUILESS_MAIN(tst_SystemdWatchdog)
#include "tst_systemdwatchdog.moc"
