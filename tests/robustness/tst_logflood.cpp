// The real program's log under floods that peers can cause at will: connections churned past the
// connection bound and malformed requests. Each cause writes a few lines per window, not one per
// peer.
#include "bridgeprocess.h"
#include "ratelimitedlog.h"
#include "rawhttp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <deque>

#include <unistd.h>

namespace {

// A small descriptor table, so that a few hundred connections reach the connection bound.
constexpr int FileLimit = 256;
constexpr int HeldConnections = 400;
constexpr int ChurnedConnections = 20000;
constexpr int MalformedRequests = 5000;
constexpr int StartTimeoutMs = 15000;
constexpr int PollIntervalMs = 50;

int linesWith(const QByteArray &log, const QByteArray &text)
{
    int count = 0;
    for (const QByteArray &line : log.split('\n'))
        count += line.contains(text) ? 1 : 0;
    return count;
}

} // namespace

class tst_LogFlood : public QObject
{
    Q_OBJECT

private slots:
    void floodsLeaveFewLines();
};

void tst_LogFlood::floodsLeaveFewLines()
{
    BridgeProcess bridge;
    QVERIFY(bridge.isValid());
    const QString logPath = bridge.filePath(QStringLiteral("console.log"));
    // A console run names its port only in a runtime folder that is already there.
    QVERIFY(QDir().mkpath(bridge.filePath(QStringLiteral("run"))));
    QProcess program;
    program.setProcessEnvironment(bridge.environment());
    program.setStandardOutputFile(logPath);
    program.setStandardErrorFile(logPath);
    program.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("--"),
                   QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                   QStringLiteral("ulimit -n %1 && exec \"$0\" -e").arg(FileLimit),
                   BridgeProcess::binaryPath()});
    QVERIFY(program.waitForStarted());
    // The bridge takes a free port and names it in its port file once it listens.
    QDeadlineTimer started(StartTimeoutMs);
    quint16 port = 0;
    while (port == 0 || RawHttp::get(port, "/?type=test") != "{\"result\":true}") {
        QVERIFY2(!started.hasExpired() && program.state() == QProcess::Running,
                 "the bridge did not answer");
        QThread::msleep(PollIntervalMs);
        QFile portFile(bridge.portFilePath());
        if (portFile.open(QIODevice::ReadOnly))
            port = quint16(portFile.readAll().trimmed().toUInt());
    }

    QElapsedTimer elapsed;
    elapsed.start();
    // Idle connections, the oldest closed once HeldConnections are open: past the bound, every
    // new one ends the longest waiting.
    std::deque<int> held;
    for (int i = 0; i < ChurnedConnections; ++i) {
        const int fd = RawHttp::connectTo(port);
        if (fd >= 0)
            held.push_back(fd);
        if (int(held.size()) > HeldConnections || (fd < 0 && !held.empty())) {
            ::close(held.front());
            held.pop_front();
        }
    }
    for (const int fd : held)
        ::close(fd);
    for (int i = 0; i < MalformedRequests; ++i)
        RawHttp::exchange(port, "GET /?type=test HTTP/1.1\r\nHost : evil.example\r\n\r\n");
    QCOMPARE(RawHttp::get(port, "/?type=test"), QByteArray("{\"result\":true}"));
    const qint64 floodMs = elapsed.elapsed();
    program.kill();
    QVERIFY(program.waitForFinished());

    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray log = file.readAll();
    // Lines and summaries of every window the floods can have touched.
    const int windows = int(floodMs / RateLimitedLog::WindowMs) + 2;
    const int allowed = windows * (RateLimitedLog::LinesPerWindow + 1);
    for (const QByteArray &cause :
         {QByteArray("connection bound reached"), QByteArray("inspectionBuffer: error4")}) {
        const int lines = linesWith(log, cause);
        QVERIFY2(lines >= 1 && lines <= allowed,
                 qPrintable(QStringLiteral("%1: %2 lines, at most %3 allowed")
                                .arg(QString::fromLatin1(cause))
                                .arg(lines)
                                .arg(allowed)));
    }
}

QTEST_GUILESS_MAIN(tst_LogFlood)
#include "tst_logflood.moc"
