#include <log4qt/configtranslator.h>
#include <log4qt/logger.h>
#include <log4qt/properties.h>
#include <log4qt/propertyconfigurator.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// log4cxx 1.0 deletes a FixedWindowRollingPolicy's private data through the wrong type when a
// size-rolling file appender goes away: a fault wholly inside the library, which AddressSanitizer
// would report at exit after the shipped example (a rolling file) has been loaded.
extern "C" const char *__asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

using Log4Qt::ConfigTranslator;
using PropertyMap = QMap<QString, QString>;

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

    void configureWritesTranslatedConfiguration();
    void configureRefusesUnreadableFile();
    void shippedExampleLogsToStateFolder();

private:
    static QString readFile(const QString &path);
};

void TestLog4Qt::properties_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<PropertyMap>("expected");

    QTest::newRow("separators") << "a=1\nb : 2\nc 3\nd:\te"
                                << PropertyMap{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "e"}};
    QTest::newRow("comments-and-blanks")
        << "# one\n! two\n\n   \n  k = v  " << PropertyMap{{"k", "v  "}};
    QTest::newRow("continuation") << "k = first, \\\n    second\nnext=1"
                                  << PropertyMap{{"k", "first, second"}, {"next", "1"}};
    QTest::newRow("escaped-backslash-ends-line")
        << "k=C:\\\\\nnext=1" << PropertyMap{{"k", "C:\\"}, {"next", "1"}};
    QTest::newRow("comment-inside-continuation") << "k=a\\\n#b" << PropertyMap{{"k", "a#b"}};
    QTest::newRow("escapes") << "k=\\tx\\u4e2d\\n\\=" << PropertyMap{{"k", "\tx中\n="}};
    QTest::newRow("escaped-separator-in-key") << "a\\=b\\ c=d" << PropertyMap{{"a=b c", "d"}};
    QTest::newRow("utf8-and-crlf") << "k=日志\r\nj=2\r" << PropertyMap{{"k", "日志"}, {"j", "2"}};
    QTest::newRow("later-wins") << "k=1\nk=2" << PropertyMap{{"k", "2"}};
    QTest::newRow("empty-value") << "k=\nj" << PropertyMap{{"k", ""}, {"j", ""}};
    QTest::newRow("broken-unicode-escape") << "k=\\u12" << PropertyMap{{"k", "u12"}};
}

void TestLog4Qt::properties()
{
    QFETCH(QString, text);
    QFETCH(PropertyMap, expected);
    QCOMPARE(Log4Qt::Properties::parse(text), expected);
}

void TestLog4Qt::javaDatePattern_data()
{
    QTest::addColumn<QString>("qt");
    QTest::addColumn<QString>("java");

    QTest::newRow("milliseconds-24h") << "yyyy-MM-dd hh:mm:ss.zzz"
                                      << "yyyy-MM-dd HH:mm:ss.SSS";
    QTest::newRow("short-ms") << "s.z"
                              << "s.S";
    QTest::newRow("12h-with-ap") << "h:mm AP"
                                 << "h:mm a";
    QTest::newRow("12h-with-lower-ap") << "hh:mm ap"
                                       << "hh:mm a";
    QTest::newRow("explicit-24h") << "HH:mm"
                                  << "HH:mm";
    QTest::newRow("day-names") << "dddd, d MMMM yy; ddd"
                               << "EEEE, d MMMM yy; EEE";
    QTest::newRow("time-zone") << "hh:mm t"
                               << "HH:mm z";
    QTest::newRow("quoted-text") << "'at' hh 'o''clock'"
                                 << "'at' HH 'o''clock'";
    QTest::newRow("lone-quote") << "hh''mm"
                                << "HH''mm";
    QTest::newRow("unterminated-quote") << "hh 'tail"
                                        << "HH 'tail'";
    QTest::newRow("letters-not-tokens") << "yyyyMMdd_T"
                                        << "yyyyMMdd_'T'";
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
    QTest::newRow("modifiers") << "%-25d{yyyy-MM-dd hh:mm} [%t] %-5p"
                               << "%-25d{yyyy-MM-dd HH:mm} [%t] %-5p";
    QTest::newRow("two-dates") << "%d{hh} %d{zzz}"
                               << "%d{HH} %d{SSS}";
    QTest::newRow("named-format") << "%d{ISO8601} %c"
                                  << "%d{ISO8601} %c";
    QTest::newRow("plain-date") << "%d %m"
                                << "%d %m";
    QTest::newRow("percent-literal") << "100%% %m{hh}"
                                     << "100%% %m{hh}";
    QTest::newRow("unclosed-brace") << "%d{hh"
                                    << "%d{hh";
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
    QTest::newRow("console-target") << PropertyMap{{"log4j.rootLogger", "INFO, A"},
                                                   {a, "org.apache.log4j.ConsoleAppender"},
                                                   {a + ".target", "STDERR_TARGET"}}
                                    << PropertyMap{{"log4j.rootLogger", "INFO, A"},
                                                   {a, "org.apache.log4j.ConsoleAppender"},
                                                   {a + ".target", "System.err"},
                                                   {a + ".Encoding", "UTF-8"}};
    QTest::newRow("stdout-target-and-own-encoding")
        << PropertyMap{{a, "org.apache.log4j.ConsoleAppender"},
                       {a + ".Target", "STDOUT_TARGET"},
                       {a + ".encoding", "ISO-8859-1"}}
        << PropertyMap{{a, "org.apache.log4j.ConsoleAppender"},
                       {a + ".Target", "System.out"},
                       {a + ".encoding", "ISO-8859-1"}};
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
    QTest::newRow("daily-file-defaults")
        << PropertyMap{{a, "org.apache.log4j.DailyFileAppender"}, {a + ".fileName", "logs/run"}}
        << PropertyMap{{a, "org.apache.log4j.rolling.RollingFileAppender"},
                       {a + ".rollingPolicy", "org.apache.log4j.rolling.TimeBasedRollingPolicy"},
                       {a + ".rollingPolicy.FileNamePattern", "logs/run%d{_yyyy_MM_dd}"},
                       {a + ".Encoding", "UTF-8"}};
    QTest::newRow("other-appender-untouched")
        << PropertyMap{{a, "org.apache.log4j.net.SyslogAppender"}, {a + ".target", "x"}}
        << PropertyMap{{a, "org.apache.log4j.net.SyslogAppender"}, {a + ".target", "x"}};
}

void TestLog4Qt::translate()
{
    QFETCH(PropertyMap, log4qt);
    QFETCH(PropertyMap, log4cxx);
    QCOMPARE(ConfigTranslator::translate(log4qt), log4cxx);
}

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
    file.write(QStringLiteral("log4j.rootLogger=INFO, plain, daily\n"
                              "log4j.appender.plain=org.apache.log4j.FileAppender\n"
                              "log4j.appender.plain.fileName=%1/plain.log\n"
                              "log4j.appender.plain.layout=org.apache.log4j.PatternLayout\n"
                              "log4j.appender.plain.layout.ConversionPattern="
                              "%d{yyyy-MM-dd hh:mm:ss.zzz} %c %m%n\n"
                              "log4j.appender.daily=org.apache.log4j.DailyFileAppender\n"
                              "log4j.appender.daily.file=%1/daily.log\n"
                              "log4j.appender.daily.layout=org.apache.log4j.PatternLayout\n"
                              "log4j.appender.daily.layout.ConversionPattern=%m%n\n")
                   .arg(dir.path())
                   .toUtf8());
    file.close();

    QVERIFY(Log4Qt::PropertyConfigurator::configure(config));
    Log4Qt::Logger *logger = Log4Qt::Logger::logger("main");
    QCOMPARE(Log4Qt::Logger::logger("main"), logger);
    logger->info(QStringLiteral("调用失败 once"));

    const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} main 调用失败 once\\n$"));
    const QString plain = readFile(dir.filePath("plain.log"));
    QVERIFY2(line.match(plain).hasMatch(), qPrintable(plain));
    const QString daily =
        dir.filePath("daily" + QDate::currentDate().toString("_yyyy_MM_dd") + ".log");
    QCOMPARE(readFile(daily), QStringLiteral("调用失败 once\n"));
}

void TestLog4Qt::configureRefusesUnreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(!Log4Qt::PropertyConfigurator::configure(dir.filePath("missing.conf")));
    QVERIFY(!Log4Qt::PropertyConfigurator::configure(dir.path())); // a folder
    // Logging goes on without a configuration.
    Log4Qt::Logger::logger("unconfigured")->info("still running");
}

void TestLog4Qt::shippedExampleLogsToStateFolder()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    const bool configured = Log4Qt::PropertyConfigurator::configure(
        QStringLiteral(LINKWATCH_CONFIG_DIR "/LogConfig.conf"));
    qputenv("HOME", savedHome);
    QVERIFY(configured);

    Log4Qt::Logger::logger("main")->info(QStringLiteral("示例 line"));
    const QString log = readFile(home.filePath(".local/state/Orlem/linkwatch.log"));
    QVERIFY2(log.endsWith(QStringLiteral(" INFO  main - 示例 line\n")), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestLog4Qt)
#include "tst_log4qt.moc"
