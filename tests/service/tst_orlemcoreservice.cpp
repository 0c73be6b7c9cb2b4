// End-to-end tests of the OrlemCoreService program: real processes, its command line and TCP.
#include "bridgeprocess.h"
#include "ownnetwork.h"
#include "rawhttp.h"
#include "stopsequence.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

constexpr int IoTimeoutMs = 5000;
constexpr int ProcessTimeoutMs = BridgeProcess::DefaultTimeoutMs;
// In the order in which the bridge tries them: portFallback() expects entry n when the n entries
// before it are taken.
const auto &FixedPorts = BridgeProcess::FixedPorts;

struct Result
{
    // A Linux exit status lies between 0 and 255, so this start value cannot pass for a real one.
    int exitCode = -1000;
    QString output;
};

using RawHttp::get;
using RawHttp::listening;

// Asks for more than an open port: the reply must be exactly the protocol's answer to "test", so
// another program on the port does not count.
bool answers(quint16 port)
{
    return get(port, "/?type=test") == "{\"result\":true}";
}

} // namespace

// Each test works on a BridgeProcess of its own, made in init(). It runs the program either in the
// foreground with startConsole(), ended by SIGTERM, or as an installed service with
// installAndStart(), which the command line then controls through run(). The port found after the
// start is the way to tell from outside whether the service still lives.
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
    Result run(const QStringList &args) const;
    // Sends SIGTERM to the console run and checks that it ends in order.
    void stopConsole();
    // The port in the bridge's port file; 0 when there is none.
    quint16 announcedPort() const;

    std::unique_ptr<BridgeProcess> bridge_;
};

void tst_OrlemCoreService::init()
{
    bridge_ = std::make_unique<BridgeProcess>();
    // When this fails, Qt Test skips the test function, so the tests need not check the process
    // object themselves.
    QVERIFY(bridge_->isValid());
}

void tst_OrlemCoreService::cleanup()
{
    // Whatever a failed test left running: an installed service is stopped and removed, a
    // console run is killed.
    bridge_.reset();
}

quint16 tst_OrlemCoreService::announcedPort() const
{
    QFile file(bridge_->portFilePath());
    // toUInt() gives 0 for empty or non-numeric text as well, so 0 covers a missing and an
    // unreadable number alike.
    return file.open(QIODevice::ReadOnly) ? quint16(file.readAll().trimmed().toUInt()) : 0;
}

Result tst_OrlemCoreService::run(const QStringList &args) const
{
    Result result;
    result.exitCode = bridge_->run(args, &result.output);
    return result;
}

// A failed check here returns from this helper only; the failure is recorded, but the calling test
// goes on with its next line.
void tst_OrlemCoreService::stopConsole()
{
    // Without this, a process that had ended by itself could pass for one that SIGTERM stopped.
    QVERIFY(!bridge_->hasExited());
    ::kill(bridge_->pid(), SIGTERM);
    QString how;
    QVERIFY2(bridge_->waitForCleanExit(ProcessTimeoutMs, &how), qPrintable(how));
}

void tst_OrlemCoreService::consoleRunServesTheProtocol()
{
    // A registered desktop client for checkClient.
    const QString program = bridge_->filePath("Orlem/orlem");
    QVERIFY(QDir().mkpath(bridge_->filePath("Orlem")));
    QVERIFY(QDir().mkpath(bridge_->filePath("xdg/data/applications")));
    // Opening for writing creates the file, empty; the temporary QFile closes it again at the end
    // of the statement.
    QFile(program).open(QIODevice::WriteOnly);
    QFile entry(bridge_->filePath("xdg/data/applications/orlem.desktop"));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    // The quotes keep a path with spaces in one piece, and %u is where a desktop puts the URL.
    entry.write("[Desktop Entry]\nType=Application\nExec=\"" + program.toUtf8() + "\" %u\n");
    entry.close();
    QVERIFY(QDir().mkpath(bridge_->filePath("xdg/config")));
    QFile mimeapps(bridge_->filePath("xdg/config/mimeapps.list"));
    QVERIFY(mimeapps.open(QIODevice::WriteOnly));
    // Names the entry above as the default handler of the scheme, by its file name, so the two
    // must stay the same.
    mimeapps.write("[Default Applications]\nx-scheme-handler/tavroworkstation=orlem.desktop\n");
    mimeapps.close();

    QVERIFY(bridge_->startConsole());
    const quint16 port = bridge_->port();

    QCOMPARE(get(port, "/?type=checkClient"), QByteArray("{\"result\":true}"));
    QCOMPARE(get(port, "/?type=test&callback=cb1"), QByteArray("cb1({\"result\":true})"));
    // An empty callback still gives the parentheses, just with no name before them; leaving the
    // parameter out, as answers() does, gives bare JSON.
    QCOMPARE(get(port, "/?type=test&callback="), QByteArray("({\"result\":true})"));
    // The callback decodes to <script>alert(1)</script>. Only its letters and the digit come back,
    // so no markup from the request can reach the reply.
    QCOMPARE(get(port, "/?type=test&callback=%3Cscript%3Ealert(1)%3C%2Fscript%3E"),
             QByteArray("scriptalert1script({\"result\":true})"));
    // The type is compared with its case: "Test" is not "test", and an unknown type gets an empty
    // object.
    QCOMPARE(get(port, "/?type=Test"), QByteArray("{}"));
    // "+" decodes to a space, %E5%BC%A0 to U+5F20 and %22 to a quote. The getPin reply below shows
    // the pin without the outer spaces, so they are trimmed.
    QCOMPARE(get(port, "/?type=addPin&pin=+%E5%BC%A0%22x+&uuid=u1"),
             QByteArray("{\"result\":true}"));
    QCOMPARE(get(port, "/?type=getPin"), QByteArray("{\"pin\":[\"\\u5f20\\\"x\"]}"));
    // The console session key comes from the active terminal: tty4.
    QCOMPARE(get(port, "/?type=removePin&sessionId=4&pin=%E5%BC%A0%22x"),
             QByteArray("{\"result\":true}"));
    // The path before the query plays no part. With the last pin removed, the list holds one empty
    // string instead of being an empty array.
    QCOMPARE(get(port, "/other/path?type=getPin&callback=f"), QByteArray("f({\"pin\":[\"\"]})"));

    QTcpSocket v6;
    v6.connectToHost(QHostAddress::LocalHostIPv6, port);
    // The port is open on the IPv4 loopback address only, so the same port on ::1 has to refuse.
    QVERIFY(!v6.waitForConnected(IoTimeoutMs));

    // A console run is not the installed service: commands do not reach it.
    for (const int code : StopSequence::Codes)
        run({"-c", QString::number(code)});
    QVERIFY(answers(port));

    stopConsole();
    QVERIFY(!listening(port));
    QCOMPARE(announcedPort(), quint16(0)); // its port file goes with it
}

void tst_OrlemCoreService::portFallback_data()
{
    // How many entries at the front of the port list are occupied before the bridge starts.
    QTest::addColumn<int>("taken");
    QTest::newRow("none-taken") << 0;
    QTest::newRow("27352-taken") << 1;
    QTest::newRow("27352-and-9707-taken") << 2;
    QTest::newRow("all-taken") << 3;
}

// Without the setting, the bridge's own list in its order: in a network namespace of its own.
void tst_OrlemCoreService::portFallback()
{
    ORLEM_REQUIRE_OWN_NETWORK();
    QFETCH(int, taken);
    bridge_->setPortList(QByteArray());
    // Held by pointer because a QTcpServer can be neither copied nor moved. The servers have to
    // live until the bridge has made its choice.
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    for (int i = 0; i < taken; ++i) {
        blockers.push_back(std::make_unique<QTcpServer>());
        QVERIFY(blockers.back()->listen(QHostAddress::LocalHost, FixedPorts[i]));
    }

    if (taken < 3) {
        QVERIFY(bridge_->startConsole());
        // With one port taken, FixedPorts[0] is blocked and FixedPorts[1] expected. The branch
        // keeps the index below 3, as no fourth port is looked up.
        QCOMPARE(bridge_->port(), FixedPorts[taken]);
        stopConsole();
    } else {
        // With every port taken the service stops itself at once.
        QVERIFY(!bridge_->startConsole());
        QString how;
        // Finding no port must still be an orderly end, not a crash or a hang.
        QVERIFY2(bridge_->waitForCleanExit(ProcessTimeoutMs, &how), qPrintable(how));
    }
    // The blockers listen on the fixed ports themselves, so they have to go before the check that
    // nobody does.
    blockers.clear();
    QVERIFY(!BridgeProcess::anyFixedPortListening());
}

void tst_OrlemCoreService::stopSequence_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<bool>("stops");
    // Rows are built from the shared constants, so they follow when the codes change; only the 5
    // is written out, as the wrong code.
    const auto &c = StopSequence::Codes;
    QTest::newRow("in-order") << QList<int>{c[0], c[1], c[2], c[3]} << true;
    // The first two codes count, 5 throws them away, and the last two then arrive without a
    // beginning, so the service keeps running.
    QTest::newRow("wrong-code-resets") << QList<int>{c[0], c[1], 5, c[2], c[3]} << false;
    // The first code in fourth place drops the three before it but counts as a new beginning, so
    // the three codes after it complete the sequence.
    QTest::newRow("first-code-restarts")
        << QList<int>{c[0], c[1], c[2], c[0], c[1], c[2], c[3]} << true;
    // A repeated first code is again a beginning, not a wrong code: the count stays at one and the
    // rest completes it.
    QTest::newRow("first-code-twice") << QList<int>{c[0], c[0], c[1], c[2], c[3]} << true;
    QTest::newRow("out-of-order") << QList<int>{c[1], c[2], c[3]} << false;
    QTest::newRow("reset-then-complete")
        << QList<int>{c[0], c[1], 5, c[0], c[1], c[2], c[3]} << true;
}

void tst_OrlemCoreService::stopSequence()
{
    QFETCH(QList<int>, codes);
    QFETCH(bool, stops);
    // Codes reach only the installed service; a console run ignores them, as
    // consoleRunServesTheProtocol() checks.
    QVERIFY(bridge_->installAndStart());
    const quint16 port = bridge_->port();

    for (const int code : codes) {
        // Each code is sent by a process of its own, and run() returns its exit code, so the next
        // one starts only after it has ended and the order holds.
        const Result sent = run({"-c", QString::number(code)});
        QCOMPARE(sent.exitCode, 0);
    }
    // The sender returns once the code is handled; a stop then frees the port promptly.
    if (stops) {
        QTRY_VERIFY_WITH_TIMEOUT(!listening(port), ProcessTimeoutMs);
        // Stopping leaves the registration in place: the service is down but still installed.
        QVERIFY(run({"-v"}).output.contains("is installed and not running"));
    } else {
        QVERIFY(answers(port));
        QVERIFY(run({"-v"}).output.contains("is installed and running"));
    }
}

void tst_OrlemCoreService::terminateIsRefused()
{
    QVERIFY(bridge_->installAndStart());
    const Result result = run({"-t"});
    QCOMPARE(result.exitCode, 0);
    // The exit code is 0 although the stop was refused, so only the text tells the outcome.
    QVERIFY2(result.output.contains("The service could not be stopped."),
             qPrintable(result.output));
    QVERIFY(answers(bridge_->port()));
    // These two options also end with 0 and leave the service answering.
    for (const char *option : {"-p", "-r"}) {
        QCOMPARE(run({QString::fromLatin1(option)}).exitCode, 0);
        QVERIFY(answers(bridge_->port()));
    }
}

void tst_OrlemCoreService::commandLineTexts_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected"); // the whole output, or its start when it ends with "..."

    // %1 stands for the program's path, which commandLineTexts() fills in.
    const QString versionText = QStringLiteral(
        "The service\n\tOrlemCoreService\n\t%1\n\nis not installed and not running\n\n");
    QTest::newRow("version") << QStringList{"-v"} << 0 << versionText;
    QTest::newRow("version-long") << QStringList{"-version"} << 0 << versionText;
    QTest::newRow("help") << QStringList{"-h"} << 0
                          << QStringLiteral("\n%1 -[i|u|e|t|p|r|c|v|h]\n...");
    // An unknown argument ends as no argument does: the program tries to start the service and,
    // with none installed, gives the same text and code 252.
    QTest::newRow("unknown-argument-starts")
        << QStringList{"--bogus"} << 252
        << QStringLiteral("The service OrlemCoreService could not start\n");
    QTest::newRow("no-argument-not-installed")
        << QStringList{} << 252 << QStringLiteral("The service OrlemCoreService could not start\n");
    // Nothing to uninstall counts as success, unlike nothing to start.
    QTest::newRow("uninstall-not-installed")
        << QStringList{"-u"} << 0
        << QStringLiteral("The service OrlemCoreService is not installed\n");
}

void tst_OrlemCoreService::commandLineTexts()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    // QString::arg() prints a warning when the text has no place marker, and several rows have
    // none.
    if (expected.contains("%1"))
        expected = expected.arg(BridgeProcess::binaryPath());

    const Result result = run(args);
    QCOMPARE(result.exitCode, exitCode);
    if (expected.endsWith("...")) {
        // Drops the three dots, which only mark the row as a prefix and are not part of the
        // output.
        expected.chop(3);
        QVERIFY2(result.output.startsWith(expected), qPrintable(result.output));
    } else {
        QCOMPARE(result.output, expected);
    }
    QCOMPARE(announcedPort(), quint16(0)); // management commands never bind a port
}

void tst_OrlemCoreService::installAndUninstall()
{
    const QString unitPath = bridge_->filePath("units/OrlemCoreService.service");
    Result result = run({"-i"});
    QCOMPARE(result.exitCode, 0);
    // The install message and the unit file carry the path with symbolic links resolved, while
    // "-v" prints the path as the program was called.
    QCOMPARE(result.output,
             QStringLiteral("The service OrlemCoreService has been installed under: %1\n")
                 .arg(QFileInfo(BridgeProcess::binaryPath()).canonicalFilePath()));
    QFile unit(unitPath);
    QVERIFY(unit.open(QIODevice::ReadOnly));
    const QString unitText = QString::fromUtf8(unit.readAll());
    // The Chinese text shows that the unit file is written as UTF-8, whatever the locale of the
    // run.
    QVERIFY(unitText.contains(QStringLiteral("Orlem核心服务")));
    QVERIFY(
        unitText.contains("ExecStart=\"" + QFileInfo(BridgeProcess::binaryPath()).canonicalFilePath() + "\""));

    result = run({"-i"});
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService is already installed\n"));

    QVERIFY(run({"-v"}).output.contains("is installed and not running"));
    // Without arguments an installed service is started and the result is 0; commandLineTexts()
    // has the same call ending with 252 when none is installed.
    QCOMPARE(run({}).exitCode, 0);
    // The command may return before the port is bound, so this polls. The test for 0 comes first,
    // so no request goes out until a port is announced.
    QTRY_VERIFY_WITH_TIMEOUT(announcedPort() != 0 && answers(announcedPort()), ProcessTimeoutMs);
    // Kept in a variable because the check after "-u" needs the number when the port file may be
    // gone.
    const quint16 port = announcedPort();
    // Every local user may read it, for their "-v".
    QVERIFY(QFileInfo(bridge_->portFilePath()).permissions() & QFileDevice::ReadOther);
    // "-v" names the port that the system picked for it.
    QCOMPARE(run({"-v"}).output,
             QStringLiteral("The service\n\tOrlemCoreService\n\t%1\n\nis installed and running\n\n"
                            "The bridge listens on 127.0.0.1:%2\n")
                 .arg(BridgeProcess::binaryPath())
                 .arg(port));

    // "-u" makes the running service stop itself, then removes it.
    result = run({"-u"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService has been uninstalled.\n"));
    QVERIFY(!QFile::exists(unitPath));
    // The unit file is gone once the command returns, but the service may take a moment longer to
    // close its port.
    QTRY_VERIFY_WITH_TIMEOUT(!listening(port), ProcessTimeoutMs);
}

// The long form only removes the registration, whereas "-u" also sends the stop codes. The running
// process therefore outlives it, and the test must install it again to be able to stop it.
void tst_OrlemCoreService::longUninstallSendsNoCodes()
{
    QVERIFY(bridge_->installAndStart());
    const Result result = run({"-uninstall"});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.output, QStringLiteral("The service OrlemCoreService has been uninstalled.\n"));
    QVERIFY(answers(bridge_->port())); // still running

    // Re-register it so that the stop sequence can reach it again.
    QCOMPARE(run({"-i"}).exitCode, 0);
    QCOMPARE(run({"-u"}).exitCode, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!listening(bridge_->port()), ProcessTimeoutMs);
}

QTEST_GUILESS_MAIN(tst_OrlemCoreService)
#include "tst_orlemcoreservice.moc"
