// The codec for local 8-bit text converts as Qt's own UTF-8 codec, which is what Qt takes for
// the locale on Linux whatever the locale says (checked here in a process of its own with the C
// locale, where a Qt without ICU would take ASCII or Latin-1).
#include "localecodec.h"

#include <QProcess>
#include <QTextDecoder>
#include <QtTest>

namespace {
// 106 is the number IANA gives UTF-8 as its MIBenum; mibEnum() returns it and codecForMib() finds
// a codec by it.
constexpr int Utf8Mib = 106;
// Set in the environment, this turns the same executable into a helper that prints one number and
// runs no tests; main() looks for it first.
constexpr char PrintMibVariable[] = "TST_LOCALECODEC_PRINT_MIB";
} // namespace

class tst_LocaleCodec : public QObject
{
    Q_OBJECT

private:
    // The reference for the comparisons below. Both pointers are borrowed from QTextCodec's
    // registry, so the test must not delete them.
    QTextCodec *qt_ = nullptr;
    QTextCodec *locale_ = nullptr;

private slots:
    void initTestCase()
    {
        // Has to come before install(): afterwards the codec for the locale is no longer the one
        // Qt picked itself.
        QCOMPARE(QTextCodec::codecForLocale()->mibEnum(), Utf8Mib);
        qt_ = QTextCodec::codecForMib(Utf8Mib);
        LocaleCodec::install();
        locale_ = QTextCodec::codecForLocale();
        // Were both pointers the same, every later comparison would hold a codec against itself
        // and pass without testing anything.
        QVERIFY(locale_ != qt_);
        // Lookups still find Qt's codec.
        QCOMPARE(QTextCodec::codecForMib(Utf8Mib), qt_);
        QCOMPARE(QTextCodec::codecForName("UTF-8"), qt_);
    }

    void qtTakesUtf8ForTheCLocale()
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"LANG", "LANGUAGE", "LC_CTYPE", "LC_MESSAGES"})
            environment.remove(QLatin1String(name));
        // LC_ALL outranks LANG and the other LC_ variables, so the child sees the C locale
        // whatever the caller had set.
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        environment.insert(QLatin1String(PrintMibVariable), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        // The child is this test program again. A new process is needed because initTestCase() has
        // already replaced the locale's codec in this one.
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(process.waitForFinished());
        QCOMPARE(process.readAllStandardOutput().trimmed(), QByteArray::number(Utf8Mib));
    }

    void decodesAsQt_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Empty but not null, which matters for the isNull() comparison in decodesAsQt().
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("ascii") << QByteArray("/etc/orlem/OrlemCoreService.ini");
        // Sequences of two, three and four bytes; the last is U+1F600, which takes two UTF-16
        // units.
        QTest::newRow("non-ascii") << QByteArray("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBFname");
        QTest::newRow("only a byte order mark") << QByteArray("\xEF\xBB\xBF");
        QTest::newRow("byte order mark later") << QByteArray("a\xEF\xBB\xBF");
        QTest::newRow("invalid byte") << QByteArray("a\xFFz");
        // If it were accepted, C0 AF would give 0x2F, a slash, which has a one-byte form.
        QTest::newRow("overlong") << QByteArray("\xC0\xAF");
        // ED A0 80 works out as 0xD000 + 0x800 = U+D800, half of a surrogate pair and no character
        // by itself.
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80x");
        QTest::newRow("cut at the end") << QByteArray("ab\xE2\x82");
        // The length is given because the constructor would otherwise stop at the nul and keep
        // only "a".
        QTest::newRow("nul inside") << QByteArray("a\0b", 3);
        // The literal is split because "a" is a hex digit and would be read as part of the \xBF
        // escape.
        QTest::newRow("lone continuation bytes") << QByteArray("\x80\xBF" "a");
        // F4 90 80 80 works out as 0x100000 + 0x10000 = 0x110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80");
        QTest::newRow("five-byte form") << QByteArray("\xF8\x88\x80\x80\x80");
        QTest::newRow("part of a byte order mark") << QByteArray("\xEF\xBBx");
        QTest::newRow("byte order mark, then invalid") << QByteArray("\xEF\xBB\xBF\xFF");
    }

    void decodesAsQt()
    {
        QFETCH(QByteArray, bytes);
        const QString expected = qt_->toUnicode(bytes.constData(), bytes.size());
        const QString actual = locale_->toUnicode(bytes.constData(), bytes.size());
        QCOMPARE(actual, expected);
        // QString compares null and empty as equal, so the line above cannot tell them apart.
        QCOMPARE(actual.isNull(), expected.isNull());
        QCOMPARE(QString::fromLocal8Bit(bytes.constData(), bytes.size()), expected);
    }

    void encodesAsQt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString(QLatin1String(""));
        QTest::newRow("non-ascii") << QStringLiteral("caf\u00e9 \u20ac \U0001F600");
        const auto units = [](std::initializer_list<ushort> list) {
            return QString(reinterpret_cast<const QChar *>(list.begin()), int(list.size()));
        };
        QTest::newRow("low surrogate at the end") << units({'x', 0xDC00});
        QTest::newRow("low surrogate inside") << units({'x', 0xDC00, 'y'});
        QTest::newRow("high surrogate at the end") << units({'x', 0xD800});
        QTest::newRow("only a high surrogate") << units({0xD800});
        QTest::newRow("pair at the end") << units({'x', 0xD800, 0xDC00});
        QTest::newRow("pair reversed") << units({0xDC00, 0xD800});
        QTest::newRow("two high surrogates") << units({'x', 0xD800, 0xD800});
        QTest::newRow("two low surrogates") << units({0xDC00, 0xDC00});
        // The first unit stands alone and the next two form U+10000; an encoder that takes the
        // units two by two would miss the pair.
        QTest::newRow("high, pair") << units({0xD800, 0xD800, 0xDC00});
        QTest::newRow("byte order mark") << QString(QChar(0xFEFF)) + QLatin1Char('a');
    }

    void encodesAsQt()
    {
        QFETCH(QString, text);
        QCOMPARE(locale_->fromUnicode(text), qt_->fromUnicode(text));
        QCOMPARE(text.toLocal8Bit(), qt_->fromUnicode(text));
    }

    // A stream's decoder carries a character cut between two reads over to the next.
    void streamsAsQt()
    {
        const QByteArray bytes("\xEF\xBB\xBF"
                               "caf\xC3\xA9 \xF0\x9F\x98\x80!");
        // The text is 14 bytes long. Cuts at 1 and 2 split the byte order mark, 7 splits the
        // two-byte character and 10 to 12 the four-byte one; 0 and 14 leave one part empty.
        for (int cut = 0; cut <= bytes.size(); ++cut) {
            // A decoder keeps state between calls, so each cut needs a new pair.
            QTextDecoder ours(locale_);
            QTextDecoder theirs(qt_);
            const QString actual = ours.toUnicode(bytes.left(cut)) + ours.toUnicode(bytes.mid(cut));
            const QString expected =
                theirs.toUnicode(bytes.left(cut)) + theirs.toUnicode(bytes.mid(cut));
            QCOMPARE(actual, expected);
        }
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(PrintMibVariable)) {
        QCoreApplication app(argc, argv);
        // Asked only after the application object exists, because its constructor sets up the
        // locale from the environment.
        std::printf("%d\n", QTextCodec::codecForLocale()->mibEnum());
        return 0;
    }
    QCoreApplication app(argc, argv);
    tst_LocaleCodec test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localecodec.moc"
