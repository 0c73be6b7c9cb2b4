#include <linkwatchsettings.h>

#include <QTemporaryDir>
#include <QtTest>

namespace {
// A well-formed 1024-bit RSA public key (the shipped example's).
const char kPem[] = "-----BEGIN PUBLIC KEY-----\n"
                    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC7/3ESgpZQ7NcYKeIdP7COSA0A\n"
                    "PX7TqlsikB9o2J3yqLB33JbR8f69Q55+GKFwHvWLH1WedyBN28cHb9rnDmQoksnp\n"
                    "mdZKupd0hhV5f5rNlQmRdKUSz7uZCquPo09TF3HRsaSxAGztVF6mDmV9jL1DkORC\n"
                    "92RIbRMKic07KTy67QIDAQAB\n"
                    "-----END PUBLIC KEY-----";
const char kDigest[] = "5f4dcc3b5aa765d61d8327deb882cf99";

QString iniEscaped(const QString &text)
{
    return QString(text).replace("\n", "\\n");
}
} // namespace

class TestLinkwatchSettings : public QObject
{
    Q_OBJECT

private slots:
    void passwordDigest_data();
    void passwordDigest();
    void ipv4Address_data();
    void ipv4Address();
    void publicKey_data();
    void publicKey();
    void hostName_data();
    void hostName();
    void backendUrl_data();
    void backendUrl();
    void account_data();
    void account();

    void loadsCompleteFile();
    void namesMissingAndMalformedWithoutValues();
    void missingFileNamesEverySetting();
    void shippedExampleLacksOnlyTheCredentials();
};

void TestLinkwatchSettings::passwordDigest_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("md5-hex") << kDigest << true;
    QTest::newRow("uppercase") << QString(kDigest).toUpper() << false;
    QTest::newRow("31-digits") << QString(kDigest).left(31) << false;
    QTest::newRow("33-digits") << QString(kDigest) + "0" << false;
    QTest::newRow("non-hex") << QString(kDigest).replace(0, 1, "g") << false;
    QTest::newRow("empty") << "" << false;
}

void TestLinkwatchSettings::passwordDigest()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsPasswordDigest(value), valid);
}

void TestLinkwatchSettings::ipv4Address_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("10-net") << "10.0.0.1" << true;
    QTest::newRow("172-16-low-edge") << "172.16.0.0" << true;
    QTest::newRow("172-31-high-edge") << "172.31.255.255" << true;
    QTest::newRow("172-32-outside") << "172.32.0.1" << false;
    QTest::newRow("172-15-outside") << "172.15.255.255" << false;
    QTest::newRow("192-168") << "192.168.1.20" << true;
    QTest::newRow("public") << "8.8.8.8" << false;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("octet-over-255") << "10.0.0.256" << false;
    QTest::newRow("leading-zero") << "010.0.0.1" << false;
    QTest::newRow("short-form") << "10.1" << false;
    QTest::newRow("ipv6") << "fd00::1" << false;
    QTest::newRow("trailing-dot") << "10.0.0.1." << false;
}

void TestLinkwatchSettings::ipv4Address()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsPrivateIpv4Address(value), valid);
}

void TestLinkwatchSettings::publicKey_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    const QString pem = kPem;
    QTest::newRow("pem") << pem << true;
    QTest::newRow("trailing-line-feed") << pem + "\n" << false;
    QTest::newRow("crlf") << QString(pem).replace("\n", "\r\n") << false;
    QTest::newRow("private-key-marker")
        << QString(pem).replace("PUBLIC KEY", "RSA KEY!!!") << false;
    QString badChar = pem;
    badChar[40] = QLatin1Char('*');
    QTest::newRow("non-base64") << badChar << false;
    // Same length, lines regrouped 64/64/63/25.
    QStringList lines = pem.split('\n');
    lines[4] = lines[3].right(1) + lines[4];
    lines[3].chop(1);
    QTest::newRow("wrong-line-lengths") << lines.join('\n') << false;
    QString padded = pem;
    padded.replace(padded.indexOf("IDAQAB"), 6, "IDAQ==");
    QTest::newRow("padding-in-body") << padded << false;
}

void TestLinkwatchSettings::publicKey()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsPublicKeyPem(value), valid);
}

void TestLinkwatchSettings::hostName_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("dotted") << "shop.example.com" << true;
    QTest::newRow("single-label") << "localhost" << true;
    QTest::newRow("hyphen-inside") << "my-shop.example" << true;
    QTest::newRow("hyphen-first") << "-shop.example" << false;
    QTest::newRow("empty-label") << "shop..example" << false;
    QTest::newRow("url") << "http://shop.example" << false;
    QTest::newRow("with-port") << "shop.example:80" << false;
    QTest::newRow("label-63") << QString(63, 'a') + ".com" << true;
    QTest::newRow("label-64") << QString(64, 'a') + ".com" << false;
}

void TestLinkwatchSettings::hostName()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsHostName(value), valid);
}

void TestLinkwatchSettings::backendUrl_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("http") << "http://127.0.0.1:18080" << true;
    QTest::newRow("https-prefix") << "https://backend.example/orlem" << true;
    QTest::newRow("no-scheme") << "127.0.0.1:18080" << false;
    QTest::newRow("ftp") << "ftp://backend.example" << false;
    QTest::newRow("credentials") << "http://user:pw@backend.example" << false;
    QTest::newRow("query") << "http://backend.example/?a=1" << false;
    QTest::newRow("bad-port") << "http://backend.example:99999" << false;
}

void TestLinkwatchSettings::backendUrl()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsBackendUrl(value), valid);
}

void TestLinkwatchSettings::account_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "shop01" << true;
    QTest::newRow("chinese") << "测试店铺" << true;
    QTest::newRow("inner-space") << "shop 01" << false;
    QTest::newRow("control") << "shop\x01" << false;
    QTest::newRow("128-chars") << QString(128, 'a') << true;
    QTest::newRow("129-chars") << QString(129, 'a') << false;
}

void TestLinkwatchSettings::account()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsAccount(value), valid);
}

void TestLinkwatchSettings::loadsCompleteFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LinkwatchSettings::FileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[Linkwatch]\nTestAccount=测试店铺\nTestPasswordDigest=%1\n"
                              "IPv4Address=192.168.1.20\nPublicKey=\"%2\"\n"
                              "ShopHost=shop.example.com\n[Workstation]\n"
                              "BackendUrl=http://127.0.0.1:18080\n")
                   .arg(kDigest, iniEscaped(kPem))
                   .toUtf8());
    file.close();

    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    QCOMPARE(settings.problems, QStringList());
    QVERIFY(settings.CanLogin());
    QCOMPARE(settings.account, QStringLiteral("测试店铺").toUtf8());
    QCOMPARE(settings.passwordDigest, QByteArray(kDigest));
    QCOMPARE(settings.ipv4Address, QStringLiteral("192.168.1.20"));
    QCOMPARE(settings.publicKey, QByteArray(kPem));
    QCOMPARE(settings.shopHost, QStringLiteral("shop.example.com"));
    QCOMPARE(settings.backendUrl, QUrl("http://127.0.0.1:18080"));
}

void TestLinkwatchSettings::namesMissingAndMalformedWithoutValues()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LinkwatchSettings::FileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray secret = "5F4DCC3B5AA765D61D8327DEB882CF99";
    file.write("[Linkwatch]\nTestAccount=shop01\nTestPasswordDigest=" + secret +
               "\nIPv4Address=8.8.8.8\nShopHost=shop,example\n");
    file.close();

    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    const QString prefix = QStringLiteral("配置文件 %1 ").arg(path);
    QCOMPARE(settings.problems,
             QStringList({prefix + "中的设置 Linkwatch/TestPasswordDigest 格式不正确",
                          prefix + "中的设置 Linkwatch/IPv4Address 格式不正确",
                          prefix + "缺少设置 Linkwatch/PublicKey",
                          prefix + "中的设置 Linkwatch/ShopHost 格式不正确",
                          prefix + "缺少设置 Workstation/BackendUrl"}));
    for (const QString &problem : settings.problems)
        QVERIFY(!problem.contains(secret, Qt::CaseInsensitive));
    QCOMPARE(settings.account, QByteArray("shop01"));
    QVERIFY(settings.passwordDigest.isEmpty());
    QVERIFY(!settings.CanLogin());
    QVERIFY(settings.backendUrl.isEmpty());
}

void TestLinkwatchSettings::missingFileNamesEverySetting()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LinkwatchSettings::FileName);
    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    QCOMPARE(settings.problems.size(), 7);
    QCOMPARE(settings.problems.first(), QStringLiteral("配置文件 %1 不存在或无法读取").arg(path));
    for (const QString &problem : settings.problems)
        QVERIFY(problem.contains(path));
    QVERIFY(!settings.CanLogin());
}

void TestLinkwatchSettings::shippedExampleLacksOnlyTheCredentials()
{
    const QString path = QStringLiteral(LINKWATCH_CONFIG_DIR "/Linkwatch.ini");
    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    const QString prefix = QStringLiteral("配置文件 %1 ").arg(QFileInfo(path).absoluteFilePath());
    QCOMPARE(settings.problems, QStringList({prefix + "缺少设置 Linkwatch/TestAccount",
                                             prefix + "缺少设置 Linkwatch/TestPasswordDigest"}));
    QVERIFY(LinkwatchSettings::IsPublicKeyPem(QString::fromLatin1(settings.publicKey)));
}

QTEST_GUILESS_MAIN(TestLinkwatchSettings)
#include "tst_linkwatchsettings.moc"
