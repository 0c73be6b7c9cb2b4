// Who holds a port: from lists in the format of /proc/net/tcp{,6} (fixtures), and from the real
// lists for a socket this test binds.
#include "portholder.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// fromLists() puts this heading before the rows of each fixture, as in the real lists.
const char Header[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                      "retrnsmt   uid  timeout inode\n";

// Builds one list row from a hex "address:port", a hex state and a decimal uid; the other columns
// are fillers. The row ends with a line break, so rows can be joined with +.
QByteArray line(const char *local, const char *state, int uid)
{
    return QByteArray("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + QByteArray::number(uid) +
           "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

} // namespace

class tst_PortHolder : public QObject
{
    Q_OBJECT

private slots:
    // Ports are printed in hex (27352 = 6AD8), IPv4 addresses as a word in the machine's byte
    // order (127.0.0.1 = 0100007F on x86).
    void fromLists_data()
    {
        QTest::addColumn<QByteArray>("tcp");
        QTest::addColumn<QByteArray>("tcp6");
        QTest::addColumn<int>("uid"); // -1: nobody known
        // The bytes are swapped on a little-endian machine and left alone on a big-endian one,
        // which gives the word as that machine's list would print it. Without the padding,
        // 0x0100007F would come out as 100007F, one digit short.
        const QByteArray loopback = QByteArray::number(qFromBigEndian<quint32>(0x7f000001u), 16)
                                        .toUpper()
                                        .rightJustified(8, '0');
        const QByteArray other = QByteArray::number(qFromBigEndian<quint32>(0x0a000001u), 16)
                                     .toUpper()
                                     .rightJustified(8, '0');
        const QByteArray mapped = "0000000000000000" +
                                  QByteArray::number(qFromBigEndian<quint32>(0x0000ffffu), 16)
                                      .toUpper()
                                      .rightJustified(8, '0') +
                                  loopback;
        QTest::newRow("loopback-listener")
            << line(loopback + ":6AD8", "0A", 65534) << QByteArray() << 65534;
        QTest::newRow("wildcard-listener")
            << line("00000000:6AD8", "0A", 1000) << QByteArray() << 1000;
        // The listener (state 0A) wins over the socket that is merely bound (07), although its row
        // comes second. The next row shows that a bound socket counts when there is no listener.
        QTest::newRow("listener-before-bound-socket")
            << line(loopback + ":6AD8", "07", 33) + line(loopback + ":6AD8", "0A", 1000)
            << QByteArray() << 1000;
        QTest::newRow("bound-only") << line(loopback + ":6AD8", "07", 33) << QByteArray() << 33;
        QTest::newRow("ipv6-wildcard")
            << QByteArray() << line("00000000000000000000000000000000:6AD8", "0A", 1001) << 1001;
        QTest::newRow("ipv6-mapped-loopback")
            << QByteArray() << line(mapped + ":6AD8", "0A", 1002) << 1002;
        QTest::newRow("ipv6-loopback-does-not-collide")
            << QByteArray() << line("00000000000000000000000001000000:6AD8", "0A", 1003) << -1;
        QTest::newRow("other-address") << line(other + ":6AD8", "0A", 1000) << QByteArray() << -1;
        QTest::newRow("other-port") << line(loopback + ":6AD9", "0A", 1000) << QByteArray() << -1;
        QTest::newRow("connection-from-the-port")
            << line(loopback + ":1234", "01", 1000) << QByteArray() << -1;
        // Rows with missing or senseless columns are passed over.
        QTest::newRow("garbage") << QByteArray("\n: : :\nxx yy zz\n") << QByteArray() << -1;
    }

    void fromLists()
    {
        QFETCH(QByteArray, tcp);
        QFETCH(QByteArray, tcp6);
        QFETCH(int, uid);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const auto &[name, text] : {std::pair{"tcp", tcp}, std::pair{"tcp6", tcp6}}) {
            // A null text means that the list does not exist at all, so the lookup also has to
            // cope with one list missing.
            if (text.isNull())
                continue;
            // The file object ends with each turn of the loop, which flushes and closes the file
            // before the lookup reads it.
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(Header + text);
        }
        const std::optional<uint> found = PortHolder::uid(27352, dir.path());
        // The row's -1 stands for an empty result.
        QCOMPARE(found ? int(*found) : -1, uid);
    }

    void missingListsTellNothing()
    {
        QVERIFY(!PortHolder::uid(27352, QStringLiteral("/nonexistent")));
        QCOMPARE(PortHolder::describe(27352, QStringLiteral("/nonexistent")), QString());
    }

    void realListener()
    {
        if (!QFile::exists(QStringLiteral("/proc/net/tcp")))
            QSKIP("no /proc/net/tcp");
        QTcpServer server;
        // Port 0 lets the system pick a free port, so the test cannot clash with another program.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const std::optional<uint> found = PortHolder::uid(server.serverPort());
        QVERIFY(found);
        QCOMPARE(*found, uint(::geteuid()));
        QVERIFY(PortHolder::describe(server.serverPort())
                    .startsWith(QStringLiteral("uid %1").arg(::geteuid())));
    }
};

// QTcpServer needs an application object for its socket notifications, though no display.
QTEST_GUILESS_MAIN(tst_PortHolder)
#include "tst_portholder.moc"
