/*
 * Pins down which setting values are accepted and what loading a configuration file yields. The
 * table-driven test feeds single key and value pairs to IsValid; the others pass a path to Load,
 * mostly for a file written into a temporary directory, and inspect the result. Load reports
 * trouble through the problems list: an empty list goes with CanLogin() being true, while a bad or
 * absent setting gets its own message naming the key, the expected form and the path. The order
 * and wording of those messages are part of what is checked.
 */
#include <linkwatchsettings.h>

#include <QRandomGenerator>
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

// Turns each real line feed into a backslash and an n, so that the multi-line key fits in one INI
// entry; loadsCompleteFile expects the line feeds back after loading. It works on a copy because
// replace changes the string in place.
QString iniEscaped(const QString &text)
{
    return QString(text).replace("\n", "\\n");
}
} // namespace

class TestLinkwatchSettings : public QObject
{
    Q_OBJECT

private slots:
    void validValues_data();
    void validValues();

    void loadsCompleteFile();
    void namesMissingAndMalformedWithoutValues();
    void missingFileNamesEverySetting();
    void shippedExampleIsComplete();
    void randomBytesAreAFormatError();
};

// Each block takes one key and varies one property at a time around a value that is accepted, so a
// failing row points at a single rule. Row names start with the kind of value, then the case.
void TestLinkwatchSettings::validValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");

    {
        const QString key = LinkwatchSettings::PasswordDigestKey;
        QTest::newRow("passwordDigest/md5-hex") << key << kDigest << true;
        // The digest must be exactly 32 lower-case hex digits; the same digits in upper case are
        // refused, not folded.
        QTest::newRow("passwordDigest/uppercase") << key << QString(kDigest).toUpper() << false;
        QTest::newRow("passwordDigest/31-digits") << key << QString(kDigest).left(31) << false;
        QTest::newRow("passwordDigest/33-digits") << key << QString(kDigest) + "0" << false;
        QTest::newRow("passwordDigest/non-hex")
            << key << QString(kDigest).replace(0, 1, "g") << false;
        QTest::newRow("passwordDigest/empty") << key << "" << false;
    }

    {
        const QString key = LinkwatchSettings::Ipv4AddressKey;
        QTest::newRow("ipv4Address/10-net") << key << "10.0.0.1" << true;
        QTest::newRow("ipv4Address/172-16-low-edge") << key << "172.16.0.0" << true;
        QTest::newRow("ipv4Address/172-31-high-edge") << key << "172.31.255.255" << true;
        QTest::newRow("ipv4Address/172-32-outside") << key << "172.32.0.1" << false;
        QTest::newRow("ipv4Address/172-15-outside") << key << "172.15.255.255" << false;
        QTest::newRow("ipv4Address/192-168") << key << "192.168.1.20" << true;
        QTest::newRow("ipv4Address/public") << key << "8.8.8.8" << false;
        QTest::newRow("ipv4Address/loopback") << key << "127.0.0.1" << false;
        QTest::newRow("ipv4Address/octet-over-255") << key << "10.0.0.256" << false;
        QTest::newRow("ipv4Address/leading-zero") << key << "010.0.0.1" << false;
        QTest::newRow("ipv4Address/short-form") << key << "10.1" << false;
        QTest::newRow("ipv4Address/ipv6") << key << "fd00::1" << false;
        QTest::newRow("ipv4Address/trailing-dot") << key << "10.0.0.1." << false;
    }

    {
        const QString key = LinkwatchSettings::PublicKeyKey;
        const QString pem = kPem;
        QTest::newRow("publicKey/pem") << key << pem << true;
        // The text must end right after the last dash of the END line, and lines are parted by a
        // bare line feed.
        QTest::newRow("publicKey/trailing-line-feed") << key << pem + "\n" << false;
        QTest::newRow("publicKey/crlf") << key << QString(pem).replace("\n", "\r\n") << false;
        // The replacement is 10 characters long like the text it replaces, so the length stays
        // right and just the markers are wrong.
        QTest::newRow("publicKey/private-key-marker")
            << key << QString(pem).replace("PUBLIC KEY", "RSA KEY!!!") << false;
        QString badChar = pem;
        // The BEGIN line and its line feed fill indexes 0 to 26, so index 40 falls inside the
        // first base64 line.
        badChar[40] = QLatin1Char('*');
        QTest::newRow("publicKey/non-base64") << key << badChar << false;
        // Same length, lines regrouped 64/64/63/25.
        QStringList lines = pem.split('\n');
        // The last character of the third body line has to be copied before chop removes it; the
        // total length then stays the same, while 64/24 becomes 63/25.
        lines[4] = lines[3].right(1) + lines[4];
        lines[3].chop(1);
        QTest::newRow("publicKey/wrong-line-lengths") << key << lines.join('\n') << false;
        QString padded = pem;
        // The length is kept here too. The four body lines hold 3 * 64 + 24 = 216 base64
        // characters, which is 162 bytes, a multiple of three, so a key of this shape has no
        // padding.
        padded.replace(padded.indexOf("IDAQAB"), 6, "IDAQ==");
        QTest::newRow("publicKey/padding-in-body") << key << padded << false;
    }

    {
        const QString key = LinkwatchSettings::ShopHostKey;
        QTest::newRow("hostName/dotted") << key << "shop.example.com" << true;
        QTest::newRow("hostName/single-label") << key << "localhost" << true;
        QTest::newRow("hostName/hyphen-inside") << key << "my-shop.example" << true;
        QTest::newRow("hostName/hyphen-first") << key << "-shop.example" << false;
        QTest::newRow("hostName/empty-label") << key << "shop..example" << false;
        QTest::newRow("hostName/url") << key << "http://shop.example" << false;
        QTest::newRow("hostName/with-port") << key << "shop.example:80" << false;
        // A host name label may have at most 63 characters.
        QTest::newRow("hostName/label-63") << key << QString(63, 'a') + ".com" << true;
        QTest::newRow("hostName/label-64") << key << QString(64, 'a') + ".com" << false;
    }

    {
        const QString key = LinkwatchSettings::BackendUrlKey;
        QTest::newRow("backendUrl/http") << key << "http://127.0.0.1:18080" << true;
        // A path after the host is accepted, unlike a query or a user name.
        QTest::newRow("backendUrl/https-prefix") << key << "https://backend.example/orlem" << true;
        QTest::newRow("backendUrl/no-scheme") << key << "127.0.0.1:18080" << false;
        QTest::newRow("backendUrl/ftp") << key << "ftp://backend.example" << false;
        QTest::newRow("backendUrl/credentials") << key << "http://user:pw@backend.example" << false;
        QTest::newRow("backendUrl/query") << key << "http://backend.example/?a=1" << false;
        // Ports end at 65535.
        QTest::newRow("backendUrl/bad-port") << key << "http://backend.example:99999" << false;
    }

    {
        const QString key = LinkwatchSettings::AccountKey;
        QTest::newRow("account/plain") << key << "shop01" << true;
        QTest::newRow("account/chinese") << key << "测试店铺" << true;
        QTest::newRow("account/inner-space") << key << "shop 01" << false;
        QTest::newRow("account/control") << key << "shop\x01" << false;
        // The longest accepted account is 128 characters; one more is refused.
        QTest::newRow("account/128-chars") << key << QString(128, 'a') << true;
        QTest::newRow("account/129-chars") << key << QString(129, 'a') << false;
    }
    // A key that is not a known setting is invalid whatever its value.
    QTest::newRow("unknown-key") << "Linkwatch/Nope"
                                 << "x" << false;
}

void TestLinkwatchSettings::validValues()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(LinkwatchSettings::IsValid(key, value), valid);
}

void TestLinkwatchSettings::loadsCompleteFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LinkwatchSettings::FileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The two-argument arg fills both places in one pass, so a percent sign inside a value would
    // not be taken for a placeholder. The text is written as UTF-8, the encoding in which the
    // account is expected back.
    file.write(QStringLiteral("[Linkwatch]\nTestAccount=测试店铺\nTestPasswordDigest=%1\n"
                              "IPv4Address=192.168.1.20\nPublicKey=\"%2\"\n"
                              "ShopHost=shop.example.com\n[Workstation]\n"
                              "BackendUrl=http://127.0.0.1:18080\n")
                   .arg(kDigest, iniEscaped(kPem))
                   .toUtf8());
    // Closing flushes the buffered bytes; Load opens the path on its own and could otherwise see
    // an incomplete file.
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
    // A digest in upper case is malformed yet still sensitive, so it shows that a message about a
    // rejected value doesn't quote it.
    const QByteArray secret = "5F9706BFAF87B74CDA08AE7B830DC6D0";
    file.write("[Linkwatch]\nTestAccount=shop01\nTestPasswordDigest=" + secret +
               "\nIPv4Address=8.8.8.8\nShopHost=shop,example\n");
    file.close();

    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    auto problem = [&](const QString &key, const QString &fault) {
        return QStringLiteral("设置 %1 %2，应为：%3（配置文件 %4）")
            .arg(key, fault, LinkwatchSettings::ExpectedForm(key), path);
    };
    // Messages follow a fixed order of settings, not one grouped by fault: a value that is present
    // but refused reads 格式不正确, an absent one 缺失. TestAccount is fine and so has no entry.
    QCOMPARE(settings.problems, QStringList({problem("Linkwatch/TestPasswordDigest", "格式不正确"),
                                             problem("Linkwatch/IPv4Address", "格式不正确"),
                                             problem("Linkwatch/PublicKey", "缺失"),
                                             problem("Linkwatch/ShopHost", "格式不正确"),
                                             problem("Workstation/BackendUrl", "缺失")}));
    QVERIFY(LinkwatchSettings::ExpectedForm("Linkwatch/TestPasswordDigest")
                .contains("32 位小写十六进制"));
    // Ignoring case also catches a message that quotes the digest after lowering it.
    for (const QString &problem : settings.problems)
        QVERIFY(!problem.contains(secret, Qt::CaseInsensitive));
    // Valid settings are kept when others fail, while refused or absent ones stay empty.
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
    // One message for the file itself, which comes first, and one for each of the six settings.
    QCOMPARE(settings.problems.size(), 7);
    QCOMPARE(settings.problems.first(), QStringLiteral("配置文件 %1 不存在或无法读取").arg(path));
    for (const QString &problem : settings.problems)
        QVERIFY(problem.contains(path));
    QVERIFY(settings.problems.at(1).startsWith("设置 Linkwatch/TestAccount 缺失，应为："));
    QVERIFY(!settings.CanLogin());
}

void TestLinkwatchSettings::shippedExampleIsComplete()
{
    // The example signs in to the demo back end as it is.
    const QString path = QStringLiteral(LINKWATCH_CONFIG_DIR "/Linkwatch.ini");
    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    QCOMPARE(settings.problems, QStringList());
    QVERIFY(settings.CanLogin());
    QCOMPARE(settings.backendUrl, QUrl("http://127.0.0.1:18080"));
}

void TestLinkwatchSettings::randomBytesAreAFormatError()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LinkwatchSettings::FileName);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QRandomGenerator generator(7); // fixed seed: the same bytes every run
    QByteArray bytes(4096, Qt::Uninitialized);
    // The array starts uninitialized, so the loop must write all 4096 bytes; bounded(256) gives 0
    // to 255.
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    file.write(bytes);
    file.close();
    const LinkwatchSettings settings = LinkwatchSettings::Load(path);
    QVERIFY(!settings.CanLogin());
    // A lower bound leaves room for a message about the file besides those for the six settings.
    QVERIFY(settings.problems.size() >= 6);
}

// Creates a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestLinkwatchSettings)
#include "tst_linkwatchsettings.moc"
