// The public suffix check: libpsl where the program uses it, and the list compiled in for the
// platforms without libpsl, which must say the same for every rule of the list.
#include "publicsuffix.h"
#include "publicsuffixlist.h"

#include <QUrl>
#include <QtTest>

// The rules as raw text, one to a line. Taking them from here and not from the parsed list lets
// the test notice a rule that parsing lost.
extern const char PublicSuffixRules[];

class tst_PublicSuffix : public QObject
{
    Q_OBJECT

private slots:
    void isPublicSuffix_data();
    void isPublicSuffix();
    void compiledInAgreesOnEveryRule();
};

void tst_PublicSuffix::isPublicSuffix_data()
{
    QTest::addColumn<QByteArray>("domain");
    QTest::addColumn<bool>("publicSuffix");

    QTest::newRow("top-level") << QByteArray("com") << true;
    QTest::newRow("second-level") << QByteArray("co.uk") << true;
    QTest::newRow("registrable") << QByteArray("example.com") << false;
    QTest::newRow("under-second-level") << QByteArray("shop.co.uk") << false;
    QTest::newRow("private-section") << QByteArray("github.io") << true;
    QTest::newRow("wildcard-rule") << QByteArray("anything.ck") << true;
    QTest::newRow("exception-rule") << QByteArray("www.ck") << false;
    // A name that no rule covers is judged by its last label alone: "lan" is a suffix, "shop.lan"
    // is not.
    QTest::newRow("unknown-single-label") << QByteArray("lan") << true;
    QTest::newRow("unknown-two-labels") << QByteArray("shop.lan") << false;
    // Both checks take the ASCII form of a name, never the Unicode one.
    QTest::newRow("internationalized") << QByteArray("xn--55qx5d.cn") << true; // 公司.cn
}

void tst_PublicSuffix::isPublicSuffix()
{
    QFETCH(QByteArray, domain);
    QFETCH(bool, publicSuffix);
    QCOMPARE(PublicSuffix::isPublicSuffix(domain), publicSuffix);
    QCOMPARE(PublicSuffixList::compiledIn().isPublicSuffix(domain), publicSuffix);
}

void tst_PublicSuffix::compiledInAgreesOnEveryRule()
{
    const PublicSuffixList &list = PublicSuffixList::compiledIn();
    const QList<QByteArray> rules = QByteArray(PublicSuffixRules).split('\n');
    // An empty or badly cut list would leave the loop with little or nothing to compare and pass.
    QVERIFY2(list.ruleCount() > 5000, qPrintable(QString::number(list.ruleCount())));
    for (QByteArray rule : rules) {
        if (rule.isEmpty())
            continue;
        rule.replace('!', "").replace("*.", "");
        // toAce() returns an empty result for a name it cannot convert, which the next line
        // reports with the rule.
        const QByteArray domain = QUrl::toAce(QString::fromUtf8(rule));
        QVERIFY2(!domain.isEmpty(), rule.constData());
        // The rule's own name, a name under it and one under that.
        for (const QByteArray &name : {domain, "a." + domain, "b.a." + domain}) {
            QVERIFY2(list.isPublicSuffix(name) == PublicSuffix::isPublicSuffix(name),
                     name.constData());
        }
    }
}

QTEST_GUILESS_MAIN(tst_PublicSuffix)
#include "tst_publicsuffix.moc"
