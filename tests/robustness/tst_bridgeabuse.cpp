// The bridge under abuse by pages and local processes: a bounded pin store, one hand-over per
// request, sessions that end with their peers or their deadlines, memory handed back after a
// burst, and the signals of a console run.
#include "abstractmanage.h"
#include "bridgeprocess.h"
#include "httphandler.h"
#include "pinstore.h"
#include "rawhttp.h"
#include "session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The port of the bridge the running case started (a free one the system picked).
quint16 bridgePort = 0;

constexpr int MaxTextLength = PinStore::MaxTextLength;
constexpr int MaxEntriesPerSession = PinStore::MaxEntriesPerSession;
constexpr int IdleIntervalMs = ZemHttpServer::Session::IdleIntervalMs;
// A session past its deadline is ended within this much more; allows for a slow (sanitizer)
// build.
constexpr int EndingGraceMs = 15000;
// A session that ends with its peer is gone long before its deadline: half of it.
constexpr int PromptEndMs = IdleIntervalMs / 2;
constexpr int ProcessTimeoutMs = BridgeProcess::DefaultTimeoutMs;
// A sanitizer's allocator keeps freed memory in quarantine and never gives it back: resident
// memory tells nothing about the program's own there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeasurable = false;
#else
constexpr bool MemoryIsMeasurable = true;
#endif
const QByteArray ConsoleKey = QByteArray::number(BridgeProcess::ConsoleSession);
const QByteArray True = "{\"result\":true}";
const QByteArray False = "{\"result\":false}";

QByteArray get(const QByteArray &target)
{
    return RawHttp::get(bridgePort, target);
}

QByteArray addPin(const QByteArray &pin, const QByteArray &uuid)
{
    return get("/?type=addPin&pin=" + pin + "&uuid=" + uuid);
}

// The pins "getPin" lists, or an error text when the body is not the expected JSON.
QStringList listedPins(QString *error = nullptr)
{
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(get("/?type=getPin"), &parse);
    if (parse.error != QJsonParseError::NoError || !document.object().value("pin").isArray()) {
        if (error)
            *error = parse.errorString();
        return {};
    }
    QStringList pins;
    for (const QJsonValue &value : document.object().value("pin").toArray())
        pins << value.toString();
    pins.removeAll(QString()); // an empty store lists one empty string
    return pins;
}

// Fills the console session's store to its bound with pins that are long when written: each
// "<" becomes a six-character escape, so "getPin" answers with about 1.5 MB.
void fillStoreWithHeavyPins()
{
    const QByteArray heavy = QByteArray("%3C").repeated(MaxTextLength - 4);
    for (int i = 0; i < MaxEntriesPerSession; ++i) {
        const QByteArray pin = heavy + QByteArray::number(i).rightJustified(4, '0');
        QCOMPARE(addPin(pin, "u"), True);
    }
}

qint64 residentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Whether `signo` still waits to be delivered to the process (false once it has gone).
bool signalPending(pid_t pid, int signo)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const quint64 bit = quint64(1) << (signo - 1);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit)
                return true;
        }
    }
    return false;
}

// The sockets the process holds open: its listener and one per session. Other descriptors come
// and go with its threads while it starts.
int openSockets(pid_t pid)
{
    // System: the links to sockets lead nowhere that QDir would list otherwise.
    const QFileInfoList links = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                                    .entryInfoList(QDir::System | QDir::NoDotAndDotDot);
    return int(std::count_if(links.begin(), links.end(), [](const QFileInfo &link) {
        return link.symLinkTarget().contains(QLatin1String("socket:["));
    }));
}

// Returns once the bridge's server thread has handled everything that arrived before: a
// connection whose first line is empty is ended by that thread at once, in a later turn of its
// loop than the bytes that were already waiting on other connections.
bool serverThreadCaughtUp()
{
    const int fd = RawHttp::connectTo(bridgePort);
    const bool ended = fd >= 0 && RawHttp::sendAll(fd, "\r\n") && RawHttp::closedByPeer(fd, 10000);
    if (fd >= 0)
        ::close(fd);
    return ended;
}

// Holds the bridge's handler threads: commands that read the console session ("getPin",
// "addPin") block on the console file while it is a FIFO without a writer.
class ConsoleGate
{
public:
    explicit ConsoleGate(const QString &consoleFile) : path_(consoleFile) {}
    ~ConsoleGate() { open(); }

    bool close()
    {
        return QFile::remove(path_) && ::mkfifo(QFile::encodeName(path_).constData(), 0600) == 0;
    }

    // Lets the blocked readers go (they read the key or nothing) and puts a regular console
    // file back for every later reader.
    void open()
    {
        if (!QFileInfo(path_).isFile()) {
            const int fifo = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NONBLOCK);
            QSaveFile file(path_);
            if (file.open(QIODevice::WriteOnly)) {
                file.write("tty" + ConsoleKey + '\n');
                file.commit();
            }
            if (fifo >= 0) {
                const QByteArray line = "tty" + ConsoleKey + '\n';
                [[maybe_unused]] const ssize_t written =
                    ::write(fifo, line.constData(), line.size());
                ::close(fifo);
            }
        }
    }

private:
    QString path_;
};

} // namespace

class tst_BridgeAbuse : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void storeBounds_data();
    void storeBounds();
    void storeFullToItsBound();
    void strayBytesDoNotRunTheCommandAgain();
    void halfClosingPeersGetTheirReply();
    void closedAndResetPeersEndTheirSessionsAtOnce();
    void unreadReplyEndsTheSessionDespiteTrickling();
    void memoryIsHandedBackAfterASmallBurst_data();
    void memoryIsHandedBackAfterASmallBurst();
    void sighupStopsAConsoleRunInOrder();
    void sigpipeBeforeTheFirstWriteIsIgnored();

private:
    std::unique_ptr<BridgeProcess> bridge_;
};

void tst_BridgeAbuse::init()
{
    bridge_ = std::make_unique<BridgeProcess>();
    QVERIFY(bridge_->startConsole());
    bridgePort = bridge_->port();
}

void tst_BridgeAbuse::cleanup()
{
    if (bridge_ && !bridge_->hasExited()) {
        ::kill(bridge_->pid(), SIGTERM);
        QString how;
        QVERIFY2(bridge_->waitForCleanExit(ProcessTimeoutMs, &how), qPrintable(how));
    }
    bridge_.reset();
}

void tst_BridgeAbuse::storeBounds_data()
{
    QTest::addColumn<QByteArray>("pin");
    QTest::addColumn<QByteArray>("uuid");
    QTest::addColumn<bool>("stored");

    const QByteArray longest(MaxTextLength, 'p');
    QTest::newRow("pin-at-the-bound") << longest << QByteArray("u") << true;
    QTest::newRow("pin-one-over") << longest + 'p' << QByteArray("u") << false;
    QTest::newRow("uuid-at-the-bound") << QByteArray("p") << longest << true;
    QTest::newRow("uuid-one-over") << QByteArray("p") << longest + 'u' << false;
    // Counted in characters after decoding and trimming, not in bytes on the wire.
    QTest::newRow("escapes-count-decoded")
        << QByteArray("%3C").repeated(MaxTextLength) << QByteArray("u") << true;
    QTest::newRow("non-ascii-counts-characters")
        << QByteArray("%E6%B5%8B").repeated(MaxTextLength) << QByteArray("u") << true;
    QTest::newRow("padding-is-trimmed-first") << "++" + longest + "++" << QByteArray("u") << true;
}

void tst_BridgeAbuse::storeBounds()
{
    QFETCH(QByteArray, pin);
    QFETCH(QByteArray, uuid);
    QFETCH(bool, stored);

    QCOMPARE(addPin(pin, uuid), stored ? True : False);
    QCOMPARE(listedPins().size(), stored ? 1 : 0);
}

void tst_BridgeAbuse::storeFullToItsBound()
{
    for (int i = 0; i < MaxEntriesPerSession; ++i)
        QCOMPARE(addPin("pin" + QByteArray::number(i % 10), "u" + QByteArray::number(i)), True);
    // Beyond the bound: refused, the store unchanged; an entry already there is still "added".
    QCOMPARE(addPin("pin-new", "u-new"), False);
    QCOMPARE(addPin("pin3", "u3"), True);
    QString error;
    const QStringList pins = listedPins(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(pins.size(), MaxEntriesPerSession);
    QCOMPARE(pins.count(QStringLiteral("pin3")), MaxEntriesPerSession / 10);

    // A removal makes room again.
    QCOMPARE(get("/?type=removePin&sessionId=" + ConsoleKey + "&pin=pin3"), True);
    QCOMPARE(addPin("pin-new", "u-new"), True);
    QCOMPARE(addPin("pin-newer", "u-newer"), False);
}

void tst_BridgeAbuse::strayBytesDoNotRunTheCommandAgain()
{
    constexpr int Entries = 5;
    constexpr int StrayBytes = 4;
    constexpr int HandlerThreads = HttpHandlerThreadCount;
    for (int i = 0; i < Entries; ++i)
        QCOMPARE(addPin("twin", "u" + QByteArray::number(i)), True);

    // Every handler thread waits on the console file, so the removal waits in the queue while
    // its stray bytes arrive. Adds, not getPins: a getPin never takes the last free thread.
    ConsoleGate gate(bridge_->environment().value(QStringLiteral("ORLEM_CONSOLE_TTY_FILE")));
    QVERIFY(gate.close());
    RawHttp::Peers busy;
    for (int i = 0; i < HandlerThreads; ++i)
        QVERIFY(busy.open(bridgePort, "GET /?type=addPin&pin=busy&uuid=b" + QByteArray::number(i) +
                                          " HTTP/1.1\r\n\r\n"));
    QVERIFY(serverThreadCaughtUp());

    // A request without Content-Length is complete at its blank line; what follows is not part
    // of it.
    QVERIFY(busy.open(bridgePort, "POST /?type=removePin&sessionId=" + ConsoleKey +
                                      "&pin=twin HTTP/1.1\r\n\r\n"));
    const int removal = busy.descriptors().back();
    QVERIFY(serverThreadCaughtUp());
    for (int i = 0; i < StrayBytes; ++i) {
        QVERIFY(RawHttp::sendAll(removal, "x"));
        QVERIFY(serverThreadCaughtUp());
    }
    gate.open();

    QCOMPARE(RawHttp::bodyOf(RawHttp::readReply(removal)), True);
    QCOMPARE(listedPins().count(QStringLiteral("twin")), Entries - 1);
}

void tst_BridgeAbuse::halfClosingPeersGetTheirReply()
{
    constexpr int Peers = 20;
    for (int i = 0; i < Peers; ++i) {
        const int fd = RawHttp::connectTo(bridgePort);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        QVERIFY(RawHttp::sendAll(fd, "GET /?type=addPin&pin=half" + QByteArray::number(i) +
                                         "&uuid=u HTTP/1.1\r\n\r\n"));
        QCOMPARE(::shutdown(fd, SHUT_WR), 0);
        QCOMPARE(RawHttp::bodyOf(RawHttp::readReply(fd)), True);
    }
    QCOMPARE(listedPins().size(), Peers);
}

void tst_BridgeAbuse::closedAndResetPeersEndTheirSessionsAtOnce()
{
    constexpr int Rounds = 6;
    constexpr int PeersPerRound = 500;
    constexpr qint64 AllowedGrowthKiB = 8 * 1024;
    const QByteArray partial = "GET /?type=test HTTP/1.1\r\nX-Pad: " + QByteArray(4000, 'a');
    const pid_t pid = bridge_->pid();
    const int idleSockets = openSockets(pid);
    QVERIFY(idleSockets > 0); // its listener
    const qint64 idleResidentKiB = residentKiB(pid);

    // Partial requests whose peers go away: half of them with a reset, half with a close. Their
    // sessions would otherwise live until their deadlines, a whole idle interval after they
    // started, and so past this bound, which runs from before the first of them.
    const QDeadlineTimer promptly(PromptEndMs);
    for (int round = 0; round < Rounds; ++round) {
        std::vector<int> peers;
        for (int i = 0; i < PeersPerRound; ++i) {
            const int fd = RawHttp::connectTo(bridgePort);
            QVERIFY(fd >= 0);
            peers.push_back(fd);
            QVERIFY(RawHttp::sendAll(fd, partial));
        }
        QVERIFY(serverThreadCaughtUp());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (i % 2)
                RawHttp::resetAndClose(peers[i]);
            else
                ::close(peers[i]);
        }
    }
    // Their descriptors and their memory are given back.
    const auto settled = [&] {
        return openSockets(pid) <= idleSockets &&
               (!MemoryIsMeasurable || residentKiB(pid) <= idleResidentKiB + AllowedGrowthKiB);
    };
    const int promptMs = int(promptly.remainingTime());
    QTRY_VERIFY2_WITH_TIMEOUT(settled(),
                              qPrintable(QStringLiteral("%1 sockets, %2 KiB; %3 and %4 before")
                                             .arg(openSockets(pid))
                                             .arg(residentKiB(pid))
                                             .arg(idleSockets)
                                             .arg(idleResidentKiB)),
                              promptMs);
    QCOMPARE(get("/?type=test"), True);
}

void tst_BridgeAbuse::unreadReplyEndsTheSessionDespiteTrickling()
{
    // The deadline shortened for the run (the production one is checked in tst_slowpeers).
    constexpr int ShortIdleIntervalMs = 2000;
    constexpr int TrickleIntervalMs = ShortIdleIntervalMs / 4;
    cleanup();
    if (QTest::currentTestFailed())
        return;
    bridge_ = std::make_unique<BridgeProcess>();
    bridge_->setTestTimeoutMs(ShortIdleIntervalMs);
    QVERIFY(bridge_->startConsole());
    bridgePort = bridge_->port();
    fillStoreWithHeavyPins();

    const int fd = RawHttp::connectSlowReader(bridgePort);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    QVERIFY(RawHttp::sendAll(fd, "GET /?type=getPin HTTP/1.1\r\n\r\n"));

    // Never reads, and sends a byte now and then: the reply's deadline holds all the same. The
    // session's end shows here as the bridge's close or, since bytes keep coming, its reset.
    const QDeadlineTimer deadline(ShortIdleIntervalMs + EndingGraceMs);
    bool ended = false;
    while (!ended && !deadline.hasExpired()) {
        ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        pollfd end{fd, POLLRDHUP, 0};
        ended = ::poll(&end, 1, TrickleIntervalMs) > 0;
    }
    QVERIFY2(ended, "the session outlived its reply deadline");
    // What the bridge had sent before it ended the session: less than the whole reply.
    const QByteArray reply = RawHttp::readReply(fd);
    QVERIFY(reply.startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(RawHttp::bodyOf(reply).isNull());
    QCOMPARE(get("/?type=test"), True);
}

void tst_BridgeAbuse::memoryIsHandedBackAfterASmallBurst_data()
{
    QTest::addColumn<bool>("steadyTraffic");
    QTest::newRow("quiet-afterwards") << false;
    // A page polling more often than a burst's quiet interval never lets a burst end.
    QTest::newRow("steady-traffic-afterwards") << true;
}

void tst_BridgeAbuse::memoryIsHandedBackAfterASmallBurst()
{
    QFETCH(bool, steadyTraffic);
    constexpr int HeavyPeers = 50; // fewer than any "large burst" threshold
    constexpr qint64 AllowedGrowthKiB = 16 * 1024;
    constexpr int PollIntervalMs = ZemHttpServer::AbstractManage::BurstQuietMs / 3;
    // Quiet: once the burst has been quiet for its interval, long before a session deadline.
    // Steady: once the burst has gone on for its longest stretch.
    const int releasedWithinMs =
        steadyTraffic ? 3 * ZemHttpServer::AbstractManage::LongBurstMs : IdleIntervalMs;
    if (!MemoryIsMeasurable)
        QSKIP("resident memory is the sanitizer's here");
    fillStoreWithHeavyPins();
    const pid_t pid = bridge_->pid();
    // The filling's requests and replies are small: what they leave for their own burst's
    // release is well inside the allowance, so the baseline needs no wait for that release.
    QVERIFY(serverThreadCaughtUp());
    const qint64 before = residentKiB(pid);

    RawHttp::Peers peers;
    for (int i = 0; i < HeavyPeers; ++i)
        QVERIFY(peers.open(bridgePort, "GET /?type=getPin HTTP/1.1\r\n\r\n"));
    // Every reply is built before the first is read whole; each comes within its session's
    // deadline, however long building the others takes.
    QVERIFY(serverThreadCaughtUp());
    for (const int fd : peers.descriptors())
        QVERIFY(!RawHttp::bodyOf(RawHttp::readReply(fd, IdleIntervalMs)).isNull());
    const qint64 peak = residentKiB(pid);

    const QDeadlineTimer released(releasedWithinMs);
    while (residentKiB(pid) > before + AllowedGrowthKiB && !released.hasExpired()) {
        if (steadyTraffic)
            QCOMPARE(get("/?type=test"), True);
        QTest::qWait(PollIntervalMs);
    }
    QVERIFY2(residentKiB(pid) <= before + AllowedGrowthKiB,
             qPrintable(QStringLiteral("resident %1 KiB, %2 KiB before the burst, %3 at its peak")
                            .arg(residentKiB(pid))
                            .arg(before)
                            .arg(peak)));
}

void tst_BridgeAbuse::sighupStopsAConsoleRunInOrder()
{
    ::kill(bridge_->pid(), SIGHUP);
    QString how;
    QVERIFY2(bridge_->waitForCleanExit(ProcessTimeoutMs, &how), qPrintable(how));
    QVERIFY(!RawHttp::listening(bridgePort));
}

void tst_BridgeAbuse::sigpipeBeforeTheFirstWriteIsIgnored()
{
    // Started here, not through BridgeProcess: its start waits for a first answer, and Qt ignores
    // SIGPIPE on its own from its first socket write on.
    bridge_.reset();
    BridgeProcess folders; // its environment and temporary folders only
    // Where the bridge writes the port it bound.
    QVERIFY(QDir().mkpath(QFileInfo(folders.portFilePath()).path()));
    QProcess bridge;
    bridge.setProcessEnvironment(folders.environment());
    bridge.setStandardOutputFile(QProcess::nullDevice());
    bridge.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("--"),
                  QStringLiteral(ORLEM_SERVICE_BINARY), QStringLiteral("-e")});
    QVERIFY(bridge.waitForStarted());
    const auto stop = qScopeGuard([&bridge] {
        bridge.kill();
        bridge.waitForFinished();
    });
    const pid_t pid = pid_t(bridge.processId());
    // Listening (its port file is written once it listens), and nothing written yet.
    const auto announcedPort = [&folders] {
        QFile file(folders.portFilePath());
        return file.open(QIODevice::ReadOnly) ? quint16(file.readAll().trimmed().toUInt()) : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(announcedPort() != 0, ProcessTimeoutMs);
    bridgePort = announcedPort();
    QVERIFY(RawHttp::listening(bridgePort));

    ::kill(pid, SIGPIPE);
    QTRY_VERIFY_WITH_TIMEOUT(!signalPending(pid, SIGPIPE), ProcessTimeoutMs);
    QCOMPARE(get("/?type=test"), True);
    QCOMPARE(bridge.state(), QProcess::Running);
    ::kill(pid, SIGTERM);
    QVERIFY(bridge.waitForFinished(ProcessTimeoutMs));
    QCOMPARE(bridge.exitStatus(), QProcess::NormalExit);
    QCOMPARE(bridge.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_BridgeAbuse)
#include "tst_bridgeabuse.moc"
