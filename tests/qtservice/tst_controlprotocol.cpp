/*
 * Checks the text requests that a control client sends to a running service, where the control
 * socket lies, which user ids a service accepts as a peer, and how far a test run may shorten a
 * wait. The request and timeout tests are tables: a _data slot fills the rows, and the slot of the
 * same name runs once for each of them. Two tests change environment variables of the whole
 * process and unset them again, so that what follows starts without them.
 */
#include "controlprotocol.h"
#include "testtimeout.h"

#include <QtTest>

using Verb = ServiceCodes::ServiceControl;
// Test columns are stored in QVariant, so the enum has to be a declared metatype before addColumn
// and QFETCH can carry it.
Q_DECLARE_METATYPE(ServiceCodes::ServiceControl)

class tst_ControlProtocol : public QObject
{
    Q_OBJECT

private slots:
    void parseRequest_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<Verb>("verb");
        QTest::addColumn<int>("code");
        QTest::newRow("ping") << QByteArray("ping") << true << Verb::Ping << 0;
        QTest::newRow("stop") << QByteArray("stop") << true << Verb::Stop << 0;
        QTest::newRow("pause") << QByteArray("pause") << true << Verb::Pause << 0;
        QTest::newRow("resume") << QByteArray("resume") << true << Verb::Resume << 0;
        // The code runs from 0 to 127: both ends are accepted, 128 and -1 are not.
        QTest::newRow("command-lowest") << QByteArray("command 0") << true << Verb::Command << 0;
        QTest::newRow("command-highest")
            << QByteArray("command 127") << true << Verb::Command << 127;
        QTest::newRow("command-above-range")
            << QByteArray("command 128") << false << Verb::Ping << 0;
        QTest::newRow("command-negative") << QByteArray("command -1") << false << Verb::Ping << 0;
        // Refused for its form: the value would be 12, well inside the range.
        QTest::newRow("command-four-digits")
            << QByteArray("command 0012") << false << Verb::Ping << 0;
        QTest::newRow("command-without-code") << QByteArray("command") << false << Verb::Ping << 0;
        QTest::newRow("command-empty-code") << QByteArray("command ") << false << Verb::Ping << 0;
        QTest::newRow("command-letters") << QByteArray("command 1a") << false << Verb::Ping << 0;
        QTest::newRow("argument-on-stop") << QByteArray("stop 1") << false << Verb::Ping << 0;
        QTest::newRow("unknown-verb") << QByteArray("reboot") << false << Verb::Ping << 0;
        QTest::newRow("upper-case") << QByteArray("PING") << false << Verb::Ping << 0;
        QTest::newRow("empty") << QByteArray() << false << Verb::Ping << 0;
        // A leftover line ending is part of the line and spoils the verb, as upper case does.
        QTest::newRow("carriage-return") << QByteArray("ping\r") << false << Verb::Ping << 0;
    }

    void parseRequest()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        QFETCH(Verb, verb);
        QFETCH(int, code);
        const auto request = ControlProtocol::parseRequest(line);
        QCOMPARE(request.has_value(), valid);
        // A refused line gives an empty optional, which must not be dereferenced; the verb and
        // code in such rows are fillers.
        if (!valid)
            return;
        QCOMPARE(request->verb, verb);
        QCOMPARE(request->code, code);
        // What the sender writes is what the service reads.
        QCOMPARE(ControlProtocol::encode(*request), line + '\n');
    }

    void socketLocation()
    {
        qunsetenv("ORLEM_SERVICE_RUNTIME_DIR");
        QCOMPARE(ControlProtocol::socketPath("Svc"), QStringLiteral("/run/Svc/Svc.sock"));
        qputenv("ORLEM_SERVICE_RUNTIME_DIR", "/tmp/x");
        // The variable names the folder itself: the service's own subfolder, as in /run/Svc, is
        // not added to it.
        QCOMPARE(ControlProtocol::socketPath("Svc"), QStringLiteral("/tmp/x/Svc.sock"));
        qunsetenv("ORLEM_SERVICE_RUNTIME_DIR");
    }

    void trustedPeers()
    {
        QVERIFY(ControlProtocol::isTrustedPeer(1000, 1000));
        QVERIFY(ControlProtocol::isTrustedPeer(0, 1000));
        // The order of the arguments matters: 0 is accepted against 1000, but 1000 is refused
        // against 0.
        QVERIFY(!ControlProtocol::isTrustedPeer(1001, 1000));
        QVERIFY(!ControlProtocol::isTrustedPeer(1000, 0));
    }

    // The test setting only ever shortens a production wait.
    void testTimeout_data()
    {
        QTest::addColumn<QByteArray>("setting"); // null: unset
        QTest::addColumn<int>("boundMs");
        QTest::newRow("unset") << QByteArray() << 5000;
        QTest::newRow("shorter") << QByteArray("1500") << 1500;
        // Blanks around the number are dropped, whereas a sign or a unit makes the setting count
        // as absent.
        QTest::newRow("blanks") << QByteArray(" 1500\n") << 1500;
        QTest::newRow("equal") << QByteArray("5000") << 5000;
        QTest::newRow("longer-is-ignored") << QByteArray("60000") << 5000;
        QTest::newRow("minimum") << QByteArray("100") << 100;
        // A setting under 100 is not raised to 100; it is ignored, and the full 5000 applies.
        QTest::newRow("below-minimum") << QByteArray("99") << 5000;
        QTest::newRow("zero") << QByteArray("0") << 5000;
        QTest::newRow("negative") << QByteArray("-1") << 5000;
        QTest::newRow("plus-sign") << QByteArray("+1500") << 5000;
        QTest::newRow("unit") << QByteArray("1500ms") << 5000;
        QTest::newRow("empty") << QByteArray("") << 5000;
    }

    void testTimeout()
    {
        QFETCH(QByteArray, setting);
        QFETCH(int, boundMs);
        if (setting.isNull())
            qunsetenv(TestTimeout::Variable);
        else
            qputenv(TestTimeout::Variable, setting);
        const int bound = TestTimeout::bound(5000);
        // Unset before the comparison, because a failing QCOMPARE returns at once and would leave
        // the variable to the next test.
        qunsetenv(TestTimeout::Variable);
        QCOMPARE(bound, boundMs);
    }
};

QTEST_APPLESS_MAIN(tst_ControlProtocol)
#include "tst_controlprotocol.moc"
