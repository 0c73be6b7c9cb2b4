// End-to-end tests of the OrlemCoreService program: real processes, its command line and TCP.
#include "rawhttp.h"
#include "stopsequence.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int IoTimeoutMs = 5000;
constexpr int ProcessTimeoutMs = 15000;
constexpr quint16 FirstPort = 27352;
const quint16 BridgePorts[] = {27352, 9707, 12531};
const QString ServiceBinary = QStringLiteral(ORLEM_SERVICE_BINARY);

struct Result
{
    int exitCode = -1000;
    QString output;
};

using RawHttp::get;
using RawHttp::listening;

bool answers(quint16 port)
{
    return get(port, "/?type=test") == "{\"result\":true}";
}

} // namespace

class tst_OrlemCoreService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void consoleRunServesTheProtocol();
    void portFallback_data();
    void portFallback();
    void stopSequence_data();
    void stopSequence();
    void terminateIsRefused();
    void commandLineTexts_data();
    void commandLineTexts();
    void installAndUninstall();
    void longUninstallSendsNoCodes();

private:
    QProcessEnvironment environment() const;
    Result run(const QStringList &args) const;
    std::unique_ptr<QProcess> startConsole();
    void installAndStart();

    std::unique_ptr<QTemporaryDir> dir_;
};

void tst_OrlemCoreService::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(dir_->filePath("units")));
    QFile tty(dir_->filePath("tty-active"));
    QVERIFY(tty.open(QIODevice::WriteOnly));
    tty.write("tty4\n");
    for (quint16 port : BridgePorts)
        QVERIFY2(!listening(port), "a bridge port is in use before the test");
}

void tst_OrlemCoreService::cleanup()
{
    // Whatever a failed test left running: the stop sequence ends an installed service.
    if (QFile::exists(dir_->filePath("units/OrlemCoreService.service")))
        run({"-u"});
    for (quint16 port : BridgePorts)
        QTRY_VERIFY_WITH_TIMEOUT(!listening(port), ProcessTimeoutMs);
    dir_.reset();
}

QProcessEnvironment tst_OrlemCoreService::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORLEM_SERVICE_UNIT_DIR", dir_->filePath("units"));
    env.insert("ORLEM_SERVICE_RUNTIME_DIR", dir_->filePath("run"));
    env.insert("ORLEM_CONSOLE_TTY_FILE", dir_->filePath("tty-active"));
    env.insert("XDG_CONFIG_HOME", dir_->filePath("xdg/config"));
    env.insert("XDG_CONFIG_DIRS", dir_->filePath("xdg/etc"));
    env.insert("XDG_DATA_HOME", dir_->filePath("xdg/data"));
    env.insert("XDG_DATA_DIRS", dir_->filePath("xdg/share"));
    return env;
}

Result tst_OrlemCoreService::run(const QStringList &args) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ServiceBinary, args);
    Result result;
    if (!process.waitForFinished(ProcessTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.output = QStringLiteral("<timed out>");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2000;
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

std::unique_ptr<QProcess> tst_OrlemCoreService::startConsole()
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(ServiceBinary, {"-e"});
    process->waitForStarted(ProcessTimeoutMs);
    return process;
}

void tst_OrlemCoreService::installAndStart()
{
    const Result installed = run({"-i"});
    QCOMPARE(installed.exitCode, 0);
    const Result started = run({});
    QCOMPARE(started.exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(answers(FirstPort), ProcessTimeoutMs);
}

void tst_OrlemCoreService::consoleRunServesTheProtocol()
{
    // A registered desktop client for checkClient.
    const QString program = dir_->filePath("Orlem/orlem");
    QVERIFY(QDir().mkpath(dir_->filePath("Orlem")));
    QVERIFY(QDir().mkpath(dir_->filePath("xdg/data/applications")));
    QFile(program).open(QIODevice::WriteOnly);
    QFile entry(dir_->filePath("xdg/data/applications/orlem.desktop"));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nExec=\"" + program.toUtf8() + "\" %u\n");
    entry.close();
    QVERIFY(QDir().mkpath(dir_->filePath("xdg/config")));
    QFile mimeapps(dir_->filePath("xdg/config/mimeapps.list"));
    QVERIFY(mimeapps.open(QIODevice::WriteOnly));
    mimeapps.write("[Default Applications]\nx-scheme-handler/tavroworkstation=orlem.desktop\n");
    mimeapps.close();

    auto service = startConsole();
    QTRY_VERIFY_WITH_TIMEOUT(answers(FirstPort), ProcessTimeoutMs);

    QCOMPARE(get(FirstPort, "/?type=checkClient"), QByteArray("{\"result\":true}"));
    QCOMPARE(get(FirstPort, "/?type=test&callback=cb1"), QByteArray("cb1({\"result\":true})"));
    QCOMPARE(get(FirstPort, "/?type=test&callback="), QByteArray("({\"result\":true})"));
    QCOMPARE(get(FirstPort, "/?type=test&callback=%3Cscript%3Ealert(1)%3C%2Fscript%3E"),
             QByteArray("scriptalert1script({\"result\":true})"));
    QCOMPARE(get(FirstPort, "/?type=Test"), QByteArray("{}"));
    QCOMPARE(get(FirstPort, "/?type=addPin&pin=+%E5%BC%A0%22x+&uuid=u1"),
             QByteArray("{\"result\":true}"));
    QCOMPARE(get(FirstPort, "/?type=getPin"), QByteArray("{\"pin\":[\"\\u5f20\\\"x\"]}"));
    // The console session key comes from the active terminal: tty4.
    QCOMPARE(get(FirstPort, "/?type=removePin&sessionId=4&pin=%E5%BC%A0%22x"),
             QByteArray("{\"result\":true}"));
    QCOMPARE(get(FirstPort, "/other/path?type=getPin&callback=f"),
             QByteArray("f({\"pin\":[\"\"]})"));

    QTcpSocket v6;
    v6.connectToHost(QHostAddress::LocalHostIPv6, FirstPort);
    QVERIFY(!v6.waitForConnected(IoTimeoutMs));

    // A console run is not the installed service: commands do not reach it.
    for (const int code : StopSequence::Codes)
        run({"-c", QString::number(code)});
    QVERIFY(answers(FirstPort));

    ::kill(static_cast<pid_t>(service->processId()), SIGTERM);
    QVERIFY(service->waitForFinished(ProcessTimeoutMs));
    QCOMPARE(service->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service->exitCode(), 0);
    QVERIFY(!listening(FirstPort));
}

void tst_OrlemCoreService::portFallback_data()
{
    QTest::addColumn<int>("taken");
    QTest::newRow("27352-taken") << 1;
    QTest::newRow("27352-and-9707-taken") << 2;
    QTest::newRow("all-taken") << 3;
}

void tst_OrlemCoreService::portFallback()
{
    QFETCH(int, taken);
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    for (int i = 0; i < taken; ++i) {
        blockers.push_back(std::make_unique<QTcpServer>());
        QVERIFY(blockers.back()->listen(QHostAddress::LocalHost, BridgePorts[i]));
    }

    auto service = startConsole();
    if (taken < 3) {
        QTRY_VERIFY_WITH_TIMEOUT(answers(BridgePorts[taken]), ProcessTimeoutMs);
        ::kill(static_cast<pid_t>(service->processId()), SIGTERM);
    }
    // With every port taken the service stops itself at once.
    QVERIFY(service->waitForFinished(ProcessTimeoutMs));
    QCOMPARE(service->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service->exitCode(), 0);
    blockers.clear();
    for (quint16 port : BridgePorts)
        QVERIFY(!listening(port));
}

void tst_OrlemCoreService::stopSequence_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<bool>("stops");
    const auto &c = StopSequence::Codes;
    QTest::newRow("in-order") << QList<int>{c[0], c[1], c[2], c[3]} << true;
    QTest::newRow("wrong-code-resets") << QList<int>{c[0], c[1], 5, c[2], c[3]} << false;
    QTest::newRow("first-code-restarts")
        << QList<int>{c[0], c[1], c[2], c[0], c[1], c[2], c[3]} << true;
    QTest::newRow("first-code-twice") << QList<int>{c[0], c[0], c[1], c[2], c[3]} << true;
    QTest::newRow("out-of-order") << QList<int>{c[1], c[2], c[3]} << false;
    QTest::newRow("reset-then-complete") << QList<int>{c[0], 200, c[0], c[1], c[2], c[3]} << true;
}

void tst_OrlemCoreService::stopSequence()
{
    QFETCH(QList<int>, codes);
    QFETCH(bool, stops);
    installAndStart();

    for (const int code : codes) {
        const Result sent = run({"-c", QString::number(code)});
        QCOMPARE(sent.exitCode, 0);
    }
    // The sender returns once the code is handled; a stop then frees the port promptly.
    if (stops) {
        QTRY_VERIFY_WITH_TIMEOUT(!listening(FirstPort), ProcessTimeoutMs);
        QVERIFY(run({"-v"}).output.contains("is installed and not running"));
    } else {
        QVERIFY(answers(FirstPort));
        QVERIFY(run({"-v"}).output.contains("is installed and running"));
    }
}

void tst_OrlemCoreService::terminateIsRefused()
{
    installAndStart();
    const Result result = run({"-t"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.output.contains("The service could not be stopped."),
             qPrintable(result.output));
    QVERIFY(answers(FirstPort));
    for (const char *option : {"-p", "-r"}) {
        QCOMPARE(run({QString::fromLatin1(option)}).exitCode, 0);
        QVERIFY(answers(FirstPort));
    }
}

void tst_OrlemCoreService::commandLineTexts_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // the whole output, or its start when it ends with "..."

    const QString versionText = QStringLiteral(
        "The service\n\tOrlemCoreService\n\t%1\n\nis not installed and not running\n\n");
    QTest::newRow("version") << QStringList{"-v"} << 0 << versionText;
    QTest::newRow("version-long") << QStringList{"-version"} << 0 << versionText;
    QTest::newRow("help") << QStringList{"-h"} << 0
                          << QStringLiteral("\n%1 -[i|u|e|t|p|r|c|v|h]\n...");
    QTest::newRow("unknown-argument-starts")
        << QStringList{"--bogus"} << 252
        << QStringLiteral("The service OrlemCoreService could not start\n");
    QTest::newRow("no-argument-not-installed")
        << QStringList{} << 252 << QStringLiteral("The service OrlemCoreService could not start\n");
    QTest::newRow("uninstall-not-installed")
        << QStringList{"-u"} << 0
        << QStringLiteral("The service OrlemCoreService is not installed\n");
}

void tst_OrlemCoreService::commandLineTexts()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    if (expected.contains("%1"))
        expected = expected.arg(ServiceBinary);

    const Result result = run(args);
    QCOMPARE(result.exitCode, exitCode);
    if (expected.endsWith("...")) {
        expected.chop(3);
        QVERIFY2(result.output.startsWith(expected), qPrintable(result.output));
    } else {
        QCOMPARE(result.output, expected);
    }
    for (quint16 port : BridgePorts)
        QVERIFY(!listening(port)); // management commands never bind a port
}

void tst_OrlemCoreService::installAndUninstall()
{
    const QString unitPath = dir_->filePath("units/OrlemCoreService.service");
    Result result = run({"-i"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output,
             QStringLiteral("The service OrlemCoreService has been installed under: %1\n")
                 .arg(QFileInfo(ServiceBinary).canonicalFilePath()));
    QFile unit(unitPath);
    QVERIFY(unit.open(QIODevice::ReadOnly));
    const QString unitText = QString::fromUtf8(unit.readAll());
    QVERIFY(unitText.contains(QStringLiteral("Orlem核心服务")));
    QVERIFY(
        unitText.contains("ExecStart=\"" + QFileInfo(ServiceBinary).canonicalFilePath() + "\""));

    result = run({"-i"});
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService is already installed\n"));

    QVERIFY(run({"-v"}).output.contains("is installed and not running"));
    QCOMPARE(run({}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(answers(FirstPort), ProcessTimeoutMs);
    QVERIFY(run({"-v"}).output.contains("is installed and running"));

    // "-u" makes the running service stop itself, then removes it.
    result = run({"-u"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService has been uninstalled.\n"));
    QVERIFY(!QFile::exists(unitPath));
    QTRY_VERIFY_WITH_TIMEOUT(!listening(FirstPort), ProcessTimeoutMs);
}

void tst_OrlemCoreService::longUninstallSendsNoCodes()
{
    installAndStart();
    const Result result = run({"-uninstall"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService has been uninstalled.\n"));
    QVERIFY(answers(FirstPort)); // still running

    // Re-register it so that the stop sequence can reach it again.
    QCOMPARE(run({"-i"}).exitCode, 0);
    QCOMPARE(run({"-u"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!listening(FirstPort), ProcessTimeoutMs);
}

QTEST_GUILESS_MAIN(tst_OrlemCoreService)
#include "tst_orlemcoreservice.moc"
