/*
 * Checks the path a log4j-style properties file takes from text to log lines written through
 * log4cxx. The early, table-driven tests take one stage each: parsing into a map, expanding ${...}
 * variables, and rewriting Log4Qt names and Qt date patterns into the forms log4cxx expects. The
 * later tests send whole files through PropertyConfigurator::configure and read back what the
 * loggers wrote. The logging configuration belongs to the process, not to a test object, so it
 * outlasts the test that loaded it; a test that looks at output must configure first. Expected
 * problem texts are compared literally, so rewording a message means changing the rows here.
 */
#include <log4qt/configcheck.h>
#include <log4qt/configtranslator.h>
#include <log4qt/logger.h>
#include <log4qt/properties.h>
#include <log4qt/propertyconfigurator.h>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// log4cxx 1.0 deletes a FixedWindowRollingPolicy's private data through the wrong type when a
// size-rolling file appender goes away: a fault wholly inside the library, which AddressSanitizer
// would report at exit after the shipped example (a rolling file) has been loaded.
extern "C" const char *__asan_default_options()
{
    // The sanitizer's runtime asks for this string at start-up. It switches off the new/delete
    // mismatch check alone; the other checks keep their defaults.
    return "new_delete_type_mismatch=0";
}

using Log4Qt::ConfigTranslator;
using PropertyMap = QMap<QString, QString>;

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for its namesake, which then runs once per row.
class TestLog4Qt : public QObject
{
    Q_OBJECT

private slots:
    void properties_data();
    void properties();
    void javaDatePattern_data();
    void javaDatePattern();
    void conversionPattern_data();
    void conversionPattern();
    void translate_data();
    void translate();
    void expandVariables_data();
    void expandVariables();

    void configureRefusesBrokenFile_data();
    void configureRefusesBrokenFile();

    void configureWritesTranslatedConfiguration();
    void configureRefusesUnreadableFile();
    void shippedExampleLogsToStateFolder();

private:
    static QString readFile(const QString &path);
    static void writeFile(const QString &path, const QByteArray &bytes);
};

void TestLog4Qt::properties_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<PropertyMap>("expected");

    // '=', ':' and plain white space each end a key, and blanks around the separator belong to
    // neither side.
    QTest::newRow("separators") << "a=1\nb : 2\nc 3\nd:\te"
                                << PropertyMap{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "e"}};
    // Blanks before the key and around '=' go, but blanks at the end of the value stay, so the
    // result is "v" with two spaces.
    QTest::newRow("comments-and-blanks")
        << "# one\n! two\n\n   \n  k = v  " << PropertyMap{{"k", "v  "}};
    // A backslash at the end joins the next line and drops its indentation. The space before the
    // backslash is kept, which gives "first, second".
    QTest::newRow("continuation") << "k = first, \\\n    second\nnext=1"
                                  << PropertyMap{{"k", "first, second"}, {"next", "1"}};
    // The file text ends in two backslashes. They are one escaped backslash, not a continuation,
    // so "next" must still be a key of its own.
    QTest::newRow("escaped-backslash-ends-line")
        << "k=C:\\\\\nnext=1" << PropertyMap{{"k", "C:\\"}, {"next", "1"}};
    // '#' starts a comment only at the beginning of a logical line; after a continuation it is
    // part of the value.
    QTest::newRow("comment-inside-continuation") << "k=a\\\n#b" << PropertyMap{{"k", "a#b"}};
    QTest::newRow("escapes") << "k=\\tx\\u4e2d\\n\\=" << PropertyMap{{"k", "\tx中\n="}};
    // An escaped '=' or blank does not end the key, so the first bare blank does, and the key is
    // "a=b c".
    QTest::newRow("escaped-separator-in-key") << "a\\=b\\ c=d" << PropertyMap{{"a=b c", "d"}};
    // CRLF and a lone CR both end a line, and neither may leave a CR in the value.
    QTest::newRow("utf8-and-crlf") << "k=日志\r\nj=2\r" << PropertyMap{{"k", "日志"}, {"j", "2"}};
    QTest::newRow("later-wins") << "k=1\nk=2" << PropertyMap{{"k", "2"}};
    // A key without a value, or even without a separator, stays in the map with an empty value.
    QTest::newRow("empty-value") << "k=\nj" << PropertyMap{{"k", ""}, {"j", ""}};
    // With fewer than four hex digits the escape is not decoded: the backslash goes and "u12"
    // stays as text.
    QTest::newRow("broken-unicode-escape") << "k=\\u12" << PropertyMap{{"k", "u12"}};
}

void TestLog4Qt::properties()
{
    QFETCH(QString, text);
    // The alias is needed here: the comma in QMap<QString, QString> would split the macro's
    // arguments.
    QFETCH(PropertyMap, expected);
    QCOMPARE(Log4Qt::Properties::parse(text), expected);
}

void TestLog4Qt::javaDatePattern_data()
{
    QTest::addColumn<QString>("qt");
    QTest::addColumn<QString>("java");

    // Without AP in the pattern Qt's "hh" counts 24 hours, which Java writes "HH"; "hh" in Java
    // would show 15:00 as 03.
    QTest::newRow("milliseconds-24h") << "yyyy-MM-dd hh:mm:ss.zzz"
                                      << "yyyy-MM-dd HH:mm:ss.SSS";
    QTest::newRow("short-ms") << "s.z"
                              << "s.S";
    // With AP present the hours run to 12 in Qt as well, so 'h' stays and only the marker changes.
    // The translation therefore has to look at the whole pattern before it can decide about 'h'.
    QTest::newRow("12h-with-ap") << "h:mm AP"
                                 << "h:mm a";
    QTest::newRow("12h-with-lower-ap") << "hh:mm ap"
                                       << "hh:mm a";
    QTest::newRow("explicit-24h") << "HH:mm"
                                  << "HH:mm";
    // Only the runs "ddd" and "dddd" are day names and turn into 'E'; a single 'd' is the day of
    // the month in both notations.
    QTest::newRow("day-names") << "dddd, d MMMM yy; ddd"
                               << "EEEE, d MMMM yy; EEE";
    QTest::newRow("time-zone") << "hh:mm t"
                               << "HH:mm z";
    // Quoted text is copied as it is, including the doubled quote that stands for one apostrophe.
    QTest::newRow("quoted-text") << "'at' hh 'o''clock'"
                                 << "'at' HH 'o''clock'";
    // A doubled quote outside quoted text is a literal apostrophe and opens nothing, so tokens
    // after it are still translated.
    QTest::newRow("lone-quote") << "hh''mm"
                                << "HH''mm";
    // The missing closing quote is added, because Java's pattern syntax rejects an open one.
    QTest::newRow("unterminated-quote") << "hh 'tail"
                                        << "HH 'tail'";
    // 'T' means nothing to Qt and prints as itself, but Java reserves all ASCII letters, so it has
    // to be quoted.
    QTest::newRow("letters-not-tokens") << "yyyyMMdd_T"
                                        << "yyyyMMdd_'T'";
    // Signs that are not letters, such as '_', need no quotes.
    QTest::newRow("file-date") << "_yyyy_MM_dd"
                               << "_yyyy_MM_dd";
}

void TestLog4Qt::javaDatePattern()
{
    QFETCH(QString, qt);
    QFETCH(QString, java);
    QCOMPARE(ConfigTranslator::javaDatePattern(qt), java);
}

void TestLog4Qt::conversionPattern_data()
{
    QTest::addColumn<QString>("log4qt");
    QTest::addColumn<QString>("log4cxx");

    QTest::newRow("date") << "%d{hh:mm:ss.zzz} %m%n"
                          << "%d{HH:mm:ss.SSS} %m%n";
    // The width and alignment between '%' and 'd' must not hide the date conversion, and must come
    // out unchanged.
    QTest::newRow("modifiers") << "%-25d{yyyy-MM-dd hh:mm} [%t] %-5p"
                               << "%-25d{yyyy-MM-dd HH:mm} [%t] %-5p";
    QTest::newRow("two-dates") << "%d{hh} %d{zzz}"
                               << "%d{HH} %d{SSS}";
    // ISO8601 is the name of a format, not a pattern. Run through the date translation, its
    // letters would be quoted and the name lost.
    QTest::newRow("named-format") << "%d{ISO8601} %c"
                                  << "%d{ISO8601} %c";
    QTest::newRow("plain-date") << "%d %m"
                                << "%d %m";
    // Braces count only after a date conversion: the "hh" behind %m stays, and "%%" is a literal
    // percent sign that starts no conversion.
    QTest::newRow("percent-literal") << "100%% %m{hh}"
                                     << "100%% %m{hh}";
    // Without a closing brace there is no format to translate, so the text passes through
    // unchanged.
    QTest::newRow("unclosed-brace") << "%d{hh"
                                    << "%d{hh";
    // A '%' with nothing after it is copied, not looked past.
    QTest::newRow("trailing-percent") << "%m%"
                                      << "%m%";
}

void TestLog4Qt::conversionPattern()
{
    QFETCH(QString, log4qt);
    QFETCH(QString, log4cxx);
    QCOMPARE(ConfigTranslator::conversionPattern(log4qt), log4cxx);
}

void TestLog4Qt::translate_data()
{
    QTest::addColumn<PropertyMap>("log4qt");
    QTest::addColumn<PropertyMap>("log4cxx");

    const QString a = "log4j.appender.A";
    // The value changes while the key keeps its spelling. Encoding is added because the file names
    // none; the logger line passes through.
    QTest::newRow("console-target") << PropertyMap{{"log4j.rootLogger", "INFO, A"},
                                                   {a, "org.apache.log4j.ConsoleAppender"},
                                                   {a + ".target", "STDERR_TARGET"}}
                                    << PropertyMap{{"log4j.rootLogger", "INFO, A"},
                                                   {a, "org.apache.log4j.ConsoleAppender"},
                                                   {a + ".target", "System.err"},
                                                   {a + ".Encoding", "UTF-8"}};
    // The lower-case "encoding" counts as the appender's own choice, so no second Encoding key may
    // appear beside it.
    QTest::newRow("stdout-target-and-own-encoding")
        << PropertyMap{{a, "org.apache.log4j.ConsoleAppender"},
                       {a + ".Target", "STDOUT_TARGET"},
                       {a + ".encoding", "ISO-8859-1"}}
        << PropertyMap{{a, "org.apache.log4j.ConsoleAppender"},
                       {a + ".Target", "System.out"},
                       {a + ".encoding", "ISO-8859-1"}};
    // The class prefix and the option names change to log4cxx's. Under the layout only the date
    // format's value is translated; its key stays.
    QTest::newRow("log4qt-names") << PropertyMap{{a, "Log4Qt::FileAppender"},
                                                 {a + ".fileName", "/tmp/x.log"},
                                                 {a + ".appendFile", "false"},
                                                 {a + ".layout", "Log4Qt::TTCCLayout"},
                                                 {a + ".layout.dateFormat", "hh:mm:ss.zzz"}}
                                  << PropertyMap{{a, "org.apache.log4j.FileAppender"},
                                                 {a + ".File", "/tmp/x.log"},
                                                 {a + ".Append", "false"},
                                                 {a + ".layout", "org.apache.log4j.TTCCLayout"},
                                                 {a + ".layout.dateFormat", "HH:mm:ss.SSS"},
                                                 {a + ".Encoding", "UTF-8"}};
    // One daily appender becomes a rolling appender plus a time-based policy. The date goes in
    // front of the file's suffix, so "linkwatch.log" turns into "linkwatch%d{_yyyy_MM_dd}.log".
    // The options file, datePattern and keepDays have no counterpart in the result and must be
    // gone from it.
    QTest::newRow("daily-file") << PropertyMap{{a, "org.apache.log4j.DailyFileAppender"},
                                               {a + ".file", "/var/log/app.d/linkwatch.log"},
                                               {a + ".datePattern", "_yyyy_MM_dd"},
                                               {a + ".keepDays", "7"},
                                               {a + ".layout", "org.apache.log4j.PatternLayout"}}
                                << PropertyMap{{a, "org.apache.log4j.rolling.RollingFileAppender"},
                                               {a + ".rollingPolicy",
                                                "org.apache.log4j.rolling.TimeBasedRollingPolicy"},
                                               {a + ".rollingPolicy.FileNamePattern",
                                                "/var/log/app.d/linkwatch%d{_yyyy_MM_dd}.log"},
                                               {a + ".layout", "org.apache.log4j.PatternLayout"},
                                               {a + ".Encoding", "UTF-8"}};
    // Without a datePattern "_yyyy_MM_dd" is used, and a file name without a suffix gets the date
    // at its end.
    QTest::newRow("daily-file-defaults")
        << PropertyMap{{a, "org.apache.log4j.DailyFileAppender"}, {a + ".fileName", "logs/run"}}
        << PropertyMap{{a, "org.apache.log4j.rolling.RollingFileAppender"},
                       {a + ".rollingPolicy", "org.apache.log4j.rolling.TimeBasedRollingPolicy"},
                       {a + ".rollingPolicy.FileNamePattern", "logs/run%d{_yyyy_MM_dd}"},
                       {a + ".Encoding", "UTF-8"}};
    // A class the translator does not handle keeps its options and gains no Encoding, even when an
    // option is called "target".
    QTest::newRow("other-appender-untouched")
        << PropertyMap{{a, "org.apache.log4j.net.SyslogAppender"}, {a + ".target", "x"}}
        << PropertyMap{{a, "org.apache.log4j.net.SyslogAppender"}, {a + ".target", "x"}};
}

void TestLog4Qt::translate()
{
    QFETCH(PropertyMap, log4qt);
    QFETCH(PropertyMap, log4cxx);
    // Whole maps are compared, so a leftover or extra key fails the row just as a wrong value
    // does.
    QCOMPARE(ConfigTranslator::translate(log4qt), log4cxx);
}

void TestLog4Qt::expandVariables_data()
{
    QTest::addColumn<PropertyMap>("properties");
    QTest::addColumn<PropertyMap>("expanded");
    // Empty means the row must expand without a problem; otherwise it is the end of the first
    // problem reported.
    QTest::addColumn<QString>("problem");

    // A variable's value may use variables itself: f needs dir, which needs base, giving
    // "/srv/logs/a.log".
    QTest::newRow("file-variable-nested")
        << PropertyMap{{"dir", "${base}/logs"}, {"base", "/srv"}, {"f", "${dir}/a.log"}}
        << PropertyMap{{"dir", "/srv/logs"}, {"base", "/srv"}, {"f", "/srv/logs/a.log"}} << "";
    // The environment wins over the file for ${LW_VAR}, but the property LW_VAR itself keeps the
    // value from the file.
    QTest::newRow("environment-first") << PropertyMap{{"LW_VAR", "file"}, {"f", "${LW_VAR}"}}
                                       << PropertyMap{{"LW_VAR", "file"}, {"f", "env"}} << "";
    // An environment variable set to nothing does not hide a value in the file.
    QTest::newRow("empty-environment-falls-to-file")
        << PropertyMap{{"LW_EMPTY", "file"}, {"f", "${LW_EMPTY}"}}
        << PropertyMap{{"LW_EMPTY", "file"}, {"f", "file"}} << "";
    // With no value in the file either, the empty environment value is used: that is a defined
    // variable, unlike the one in the "undefined" row.
    QTest::newRow("empty-environment-only")
        << PropertyMap{{"f", "a${LW_EMPTY}b"}} << PropertyMap{{"f", "ab"}} << "";
    QTest::newRow("self-cycle") << PropertyMap{{"logdir", "${logdir}/x"}} << PropertyMap{}
                                << "变量循环引用：logdir → logdir";
    // The chain is named from the first variable followed: property a asks for b, b asks for a,
    // and a asks for b again. Both are dropped, while the unrelated "ok" survives.
    QTest::newRow("two-step-cycle") << PropertyMap{{"a", "${b}"}, {"b", "x${a}"}, {"ok", "1"}}
                                    << PropertyMap{{"ok", "1"}} << "变量循环引用：b → a → b";
    QTest::newRow("undefined") << PropertyMap{{"f", "${LW_UNDEFINED}/x.log"}} << PropertyMap{}
                               << "f 中的变量 ${LW_UNDEFINED} 没有定义";
    QTest::newRow("unclosed") << PropertyMap{{"f", "${dir/x.log"}} << PropertyMap{}
                              << "f 的值中 ${ 缺少配对的 }";
    PropertyMap chain;
    // Builds v0 = ${v1} up to v39 = ${v40}, forty steps where 32 are allowed. "f" sorts before
    // "v0" in the map, and the first problem is expected to be f's.
    for (int i = 0; i < 40; ++i)
        chain.insert(QString("v%1").arg(i), QString("${v%1}").arg(i + 1));
    // The chain ends in a real value, so depth is the only thing wrong with it.
    chain.insert("v40", "end");
    PropertyMap deep = chain;
    deep.insert("f", "${v0}");
    QTest::newRow("deep-chain") << deep << PropertyMap() << "f 中的变量嵌套超过 32 层";
    PropertyMap doubling{{"f", "${d0}"}};
    // Each level doubles the next: d0 would hold 2^20 copies of "xxxx", 4194304 characters. d6
    // comes to exactly 65536 and d5 to 131072. The nesting stays under 32, so only the length
    // limit can stop this row.
    for (int i = 0; i < 20; ++i)
        doubling.insert(QString("d%1").arg(i), QString("${d%1}${d%1}").arg(i + 1));
    doubling.insert("d20", "xxxx");
    QTest::newRow("blow-up") << doubling << PropertyMap() << "展开后超过 65536 个字符";
}

void TestLog4Qt::expandVariables()
{
    QFETCH(PropertyMap, properties);
    QFETCH(PropertyMap, expanded);
    QFETCH(QString, problem);
    // Starts out empty rather than as a copy of the process environment, so variables on the
    // machine cannot change a row's result.
    QProcessEnvironment environment;
    environment.insert("LW_VAR", "env");
    environment.insert("LW_EMPTY", "");
    QStringList problems;
    const PropertyMap result =
        Log4Qt::ConfigCheck::expandVariables(properties, environment, &problems);
    if (problem.isEmpty()) {
        QCOMPARE(problems, QStringList());
        QCOMPARE(result, expanded);
        return;
    }
    QVERIFY(!problems.isEmpty());
    QVERIFY2(problems.first().endsWith(problem), qPrintable(problems.first()));
    // An empty expected map also serves rows that do not spell out the survivors. In "deep-chain",
    // for example, v40 resolves and stays in the result.
    if (!expanded.isEmpty())
        QCOMPARE(result, expanded);
    // A property that cannot be expanded must be left out, not handed on half expanded.
    for (const QString &value : result)
        QVERIFY(!value.contains("${"));
}

void TestLog4Qt::configureRefusesBrokenFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");

    // Uses ${logdir} without defining it, so each row that adds a head decides what is wrong with
    // the variable.
    const QByteArray rest = "log4j.appender.A=org.apache.log4j.FileAppender\n"
                            "log4j.appender.A.File=${logdir}/broken.log\n"
                            "log4j.appender.A.layout=org.apache.log4j.PatternLayout\n";
    QTest::newRow("variable-cycle") << "log4j.rootLogger=INFO, A\nlogdir=${logdir}/x\n" + rest
                                    << "变量循环引用：logdir → logdir";
    QTest::newRow("undefined-variable") << "log4j.rootLogger=INFO, A\n" + rest
                                        << "log4j.appender.A.File 中的变量 ${logdir} 没有定义";
    QTest::newRow("unknown-appender-class")
        << QByteArray(
               "log4j.rootLogger=INFO, A\nlog4j.appender.A=org.apache.log4j.NoSuchAppender\n")
        << "log4j.appender.A 的类 org.apache.log4j.NoSuchAppender 不是已知的 appender";
    // The class exists but is a layout, so knowing the name is not enough: it has to be known as
    // an appender.
    QTest::newRow("layout-as-appender")
        << QByteArray("log4j.rootLogger=INFO, A\nlog4j.appender.A=org.apache.log4j.PatternLayout\n")
        << "不是已知的 appender";
    // Appender A is complete, which leaves the undefined name in the logger's list as the only
    // problem.
    QTest::newRow("undefined-appender")
        << QByteArray("log4j.rootLogger=INFO, A, Missing\nlog4j.appender.A="
                      "org.apache.log4j.ConsoleAppender\n"
                      "log4j.appender.A.layout=org.apache.log4j.SimpleLayout\n")
        << "log4j.rootLogger 使用的 appender Missing 没有定义";
    QTest::newRow("unknown-layout")
        << QByteArray(
               "log4j.rootLogger=INFO, A\nlog4j.appender.A=org.apache.log4j.ConsoleAppender\n"
               "log4j.appender.A.layout=org.apache.log4j.NoLayout\n")
        << "不是已知的 layout";
    // The minus sign only asks for left alignment; the limit applies to the number after it.
    // Accepted, such a width would pad each message to almost a billion characters.
    QTest::newRow("huge-field-width")
        << QByteArray(
               "log4j.rootLogger=INFO, A\nlog4j.appender.A=org.apache.log4j.ConsoleAppender\n"
               "log4j.appender.A.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.A.layout.ConversionPattern=%-999999999m%n\n")
        << "中的字段宽度超过 1000";
    // The file is readable but holds only a comment. That is reported as a problem, whereas a
    // missing file is not.
    QTest::newRow("no-logger") << QByteArray("# nothing here\n") << "没有配置任何 logger";
    // The stray byte sits in a comment, so the encoding is checked for the file as a whole, not
    // just for the values used.
    QTest::newRow("latin1-bytes") << QByteArray("log4j.rootLogger=INFO\n# caf\xe9\n")
                                  << "不是 UTF-8 文本";
    QByteArray random(4096, Qt::Uninitialized);
    QRandomGenerator generator(20240501); // fixed seed: the same bytes every run
    for (char &byte : random)
        byte = char(generator.bounded(256));
    QTest::newRow("random-bytes") << random << "不是 UTF-8 文本";
    // One byte over the limit. The content is a single long comment, so without the size check
    // this row would report a missing logger instead.
    QTest::newRow("too-large") << QByteArray(1024 * 1024 + 1, '#') << "文件大于 1048576 字节";
    // Only the first problem is spelled out; the rest are a number. The count is 1, for b,
    // although the file configures no logger either.
    QTest::newRow("several-problems")
        << QByteArray("a=${a}\nb=${b}\n") << "变量循环引用：a → a（另有 1 处问题）";
}

void TestLog4Qt::configureRefusesBrokenFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // A working configuration first: a refused file must leave it in place.
    const QString good = dir.filePath("good.conf");
    // arg() replaces only '%' followed by a digit, so %m and %n reach the file untouched. With
    // this pattern the log holds the bare messages.
    writeFile(good, QStringLiteral("log4j.rootLogger=INFO, G\n"
                                   "log4j.appender.G=org.apache.log4j.FileAppender\n"
                                   "log4j.appender.G.File=%1/good.log\n"
                                   "log4j.appender.G.layout=org.apache.log4j.PatternLayout\n"
                                   "log4j.appender.G.layout.ConversionPattern=%m%n\n")
                        .arg(dir.path())
                        .toUtf8());
    QVERIFY(Log4Qt::PropertyConfigurator::configure(good));

    const QString broken = dir.filePath("LogConfig.conf");
    writeFile(broken, content);
    QString reported;
    QVERIFY(!Log4Qt::PropertyConfigurator::configure(broken, &reported));
    // Searches inside the message, because some rows give only its middle or its end.
    QVERIFY2(reported.contains(problem), qPrintable(reported));
    // The message has to fit on one line, however many problems there are.
    QVERIFY(!reported.contains('\n'));

    // The whole file must be this one line: the earlier appender still works, is attached once,
    // and got nothing from the refused load.
    Log4Qt::Logger::logger("main")->info("after");
    QCOMPARE(readFile(dir.filePath("good.log")), QStringLiteral("after\n"));
    // A refusal must come before any appender opens its file. The refused file's own name,
    // LogConfig.conf, matches neither filter.
    QVERIFY(QDir(dir.path()).entryList({"*broken*", "x"}).isEmpty());
}

// A failed check in here marks the test as failed but returns only from this helper. The file is
// closed on return, so the bytes can be read by path straight afterwards.
void TestLog4Qt::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Gives an empty string when the file cannot be opened, so to the callers a missing log looks like
// an empty one.
QString TestLog4Qt::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TestLog4Qt::configureWritesTranslatedConfiguration()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath("LogConfig.conf");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Two appenders hang on the root logger, so one message must reach both files. arg() fills in
    // both places marked %1.
    file.write(QStringLiteral("log4j.rootLogger=INFO, plain, daily\n"
                              "log4j.appender.plain=org.apache.log4j.FileAppender\n"
                              "log4j.appender.plain.fileName=%1/日志.log\n"
                              "log4j.appender.plain.layout=org.apache.log4j.PatternLayout\n"
                              "log4j.appender.plain.layout.ConversionPattern="
                              "%d{yyyy-MM-dd hh:mm:ss.zzz} %c %m%n\n"
                              "log4j.appender.daily=org.apache.log4j.DailyFileAppender\n"
                              "log4j.appender.daily.file=%1/daily.log\n"
                              "log4j.appender.daily.layout=org.apache.log4j.PatternLayout\n"
                              "log4j.appender.daily.layout.ConversionPattern=%m%n\n")
                   .arg(dir.path())
                   .toUtf8());
    // Must come before configure, which opens the file by its path and would otherwise miss bytes
    // still in the buffer.
    file.close();

    QVERIFY(Log4Qt::PropertyConfigurator::configure(config));
    Log4Qt::Logger *logger = Log4Qt::Logger::logger("main");
    // The same name gives the same object, so a caller may look a logger up once or every time.
    QCOMPARE(Log4Qt::Logger::logger("main"), logger);
    logger->info(QStringLiteral("调用失败 once"));

    // Spans the file from start to end, so a second event would fail it. It also shows that the Qt
    // date pattern was translated, milliseconds included.
    const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} main 调用失败 once\\n$"));
    // log4cxx's own reader would take these bytes as ISO-8859-1 and write to a mangled name.
    const QString plain = readFile(dir.filePath("日志.log"));
    QVERIFY2(line.match(plain).hasMatch(), qPrintable(plain));
    // No datePattern is configured, so the name shows the default one, placed before ".log".
    const QString daily =
        dir.filePath("daily" + QDate::currentDate().toString("_yyyy_MM_dd") + ".log");
    QCOMPARE(readFile(daily), QStringLiteral("调用失败 once\n"));
}

// Both calls return false and only the text tells them apart: empty for a file that is absent, a
// message for a path that exists but cannot be read as a file.
void TestLog4Qt::configureRefusesUnreadableFile()
{
    QTemporaryDir dir;
    QString problem;
    QVERIFY(!Log4Qt::PropertyConfigurator::configure(dir.filePath("missing.conf"), &problem));
    QCOMPARE(problem, QString()); // no file is the normal way to run without logging
    QVERIFY(!Log4Qt::PropertyConfigurator::configure(dir.path(), &problem)); // a folder
    QCOMPARE(problem, QStringLiteral("无法读取文件"));
    // Logging goes on without a configuration.
    Log4Qt::Logger::logger("unconfigured")->info("still running");
}

void TestLog4Qt::shippedExampleLogsToStateFolder()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray savedHome = qgetenv("HOME");
    // Points the home folder at a temporary one while the file is loaded, so the log below lands
    // there and not in the user's own folder.
    qputenv("HOME", home.path().toUtf8());
    const bool configured = Log4Qt::PropertyConfigurator::configure(
        QStringLiteral(LINKWATCH_CONFIG_DIR "/LogConfig.conf"));
    // Put back before the result is checked: a failing QVERIFY returns at once and would leave
    // later code with the temporary home.
    qputenv("HOME", savedHome);
    QVERIFY(configured);

    Log4Qt::Logger::logger("main")->info(QStringLiteral("示例 line"));
    const QString log = readFile(home.filePath(".local/state/Orlem/linkwatch.log"));
    // Only the end is compared, since a changing timestamp comes first. The two blanks after INFO
    // are one of padding, to five characters, and one separator.
    QVERIFY2(log.endsWith(QStringLiteral(" INFO  main - 示例 line\n")), qPrintable(log));
}

// Runs on a QCoreApplication, so no display is needed. The include after it brings in the
// generated meta-object code, which a Q_OBJECT class in a .cpp file needs.
QTEST_GUILESS_MAIN(TestLog4Qt)
#include "tst_log4qt.moc"
