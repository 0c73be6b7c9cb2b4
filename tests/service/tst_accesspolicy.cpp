// Who may call the bridge: the pure decision, the list's forms and the settings file.
#include "accesspolicy.h"
#include "messagecapture.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_AccessPolicy : public QObject
{
    Q_OBJECT

private slots:
    void loopbackHost_data();
    void loopbackHost();
    void malformedList_data();
    void malformedList();
    void settingsFile_data();
    void settingsFile();
};

void tst_AccessPolicy::loopbackHost_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("loopback");

    QTest::newRow("ipv4") << QByteArray("127.0.0.1") << true;
    QTest::newRow("ipv4-port") << QByteArray("127.0.0.1:27352") << true;
    QTest::newRow("name") << QByteArray("localhost") << true;
    QTest::newRow("name-any-case-port") << QByteArray("LocalHost:9707") << true;
    QTest::newRow("ipv6") << QByteArray("[::1]") << true;
    QTest::newRow("ipv6-port") << QByteArray("[::1]:12531") << true;
    QTest::newRow("other-name") << QByteArray("evil.example") << false;
    QTest::newRow("loopback-as-prefix") << QByteArray("127.0.0.1.evil.com") << false;
    QTest::newRow("name-as-prefix") << QByteArray("localhost.evil.com:80") << false;
    QTest::newRow("userinfo-before") << QByteArray("evil.com@127.0.0.1") << false;
    QTest::newRow("userinfo-after") << QByteArray("127.0.0.1@evil.com") << false;
    QTest::newRow("other-loopback-address") << QByteArray("127.0.0.2") << false;
    QTest::newRow("any-address") << QByteArray("0.0.0.0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("port-empty") << QByteArray("localhost:") << false;
    QTest::newRow("port-not-digits") << QByteArray("localhost:80x") << false;
    QTest::newRow("port-too-large") << QByteArray("127.0.0.1:65536") << false;
    QTest::newRow("two-ports") << QByteArray("127.0.0.1:80:80") << false;
    QTest::newRow("trailing-dot") << QByteArray("localhost.") << false;
    QTest::newRow("ipv6-unbracketed") << QByteArray("::1") << false;
}

void tst_AccessPolicy::loopbackHost()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, loopback);
    QCOMPARE(AccessPolicy::isLoopbackHost(host), loopback);
}

void tst_AccessPolicy::malformedList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("badEntry"); // null: a good list

    QTest::newRow("good-forms") << QStringLiteral(
                                       " https://shop.example.com\thttps://*.example.com  "
                                       "http://127.0.0.1:8080 http://[::1]:80 ")
                                << QString();
    QTest::newRow("no-scheme") << "https://a.example shop.example.com"
                               << "shop.example.com";
    QTest::newRow("other-scheme") << "ftp://files.example"
                                  << "ftp://files.example";
    QTest::newRow("path") << "https://shop.example.com/"
                          << "https://shop.example.com/";
    QTest::newRow("query") << "https://shop.example.com?x"
                           << "https://shop.example.com?x";
    QTest::newRow("userinfo") << "https://user@shop.example.com"
                              << "https://user@shop.example.com";
    QTest::newRow("wildcard-alone") << "https://*"
                                    << "https://*";
    QTest::newRow("wildcard-inside") << "https://shop.*.com"
                                     << "https://shop.*.com";
    QTest::newRow("port-empty") << "http://127.0.0.1:"
                                << "http://127.0.0.1:";
    QTest::newRow("port-zero") << "http://127.0.0.1:0"
                               << "http://127.0.0.1:0";
    QTest::newRow("empty-label") << "https://shop..example.com"
                                 << "https://shop..example.com";
    QTest::newRow("comma-separated") << "https://a.example,https://b.example"
                                     << "https://a.example,https://b.example";
    QTest::newRow("non-ascii-host")
        << QStringLiteral("https://商店.example") << QStringLiteral("https://商店.example");
}

void tst_AccessPolicy::malformedList()
{
    QFETCH(QString, list);
    QFETCH(QString, badEntry);

    QString named;
    const AccessPolicy policy = AccessPolicy::fromList(list, &named);
    QCOMPARE(named, badEntry);
    QVERIFY(!policy.servesEverySite());
    if (badEntry.isNull())
        return;
    // A malformed list refuses even the sites it names correctly.
    AccessPolicy::Request request;
    request.method = QStringLiteral("GET");
    request.origins = {"https://a.example"};
    QCOMPARE(policy.decide(request).action, AccessPolicy::Action::Refuse);
}

void tst_AccessPolicy::settingsFile_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<bool>("everySite");
    QTest::addColumn<QString>("logged"); // a piece of the one line logged; empty: none

    QTest::newRow("no-file") << QByteArray() << true << QString();
    QTest::newRow("no-key") << QByteArray("[Bridge]\nOther=1\n") << true << QString();
    QTest::newRow("empty-value") << QByteArray("[Bridge]\nAllowedOrigins=\n") << true << QString();
    QTest::newRow("key-in-other-section")
        << QByteArray("[General]\nAllowedOrigins=https://a.example\n") << true << QString();
    QTest::newRow("list") << QByteArray("[Bridge]\nAllowedOrigins=https://a.example\n") << false
                          << QString();
    QTest::newRow("quoted-list")
        << QByteArray("[Bridge]\nAllowedOrigins=\"https://a.example https://b.example\"\n") << false
        << QString();
    QTest::newRow("malformed-entry")
        << QByteArray("[Bridge]\nAllowedOrigins=https://a.example a.example\n") << false
        << QStringLiteral("malformed entry \"a.example\"");
    QTest::newRow("unquoted-commas")
        << QByteArray("[Bridge]\nAllowedOrigins=https://a.example, https://b.example\n") << false
        << QStringLiteral("malformed entry \"https://a.example,https://b.example\"");
}

void tst_AccessPolicy::settingsFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, everySite);
    QFETCH(QString, logged);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!content.isNull()) {
        QFile file(dir.filePath(QLatin1String(AccessPolicy::SettingsFileName)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    MessageCapture capture;
    const AccessPolicy policy = AccessPolicy::fromConfigDir(dir.path());
    QCOMPARE(policy.servesEverySite(), everySite);
    const QStringList lines = capture.lines();
    if (logged.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(logged), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(dir.path()), qPrintable(lines.first()));
    }
}

QTEST_GUILESS_MAIN(tst_AccessPolicy)
#include "tst_accesspolicy.moc"
