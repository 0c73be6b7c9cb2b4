// Who may call the bridge, end to end: the real program with a list of sites in its settings
// file, asked with raw requests and by pages in a real browser (headless Chromium) served from a
// listed and an unlisted origin.
#include "bridgeprocess.h"
#include "rawhttp.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// The bridge's port in this test's run, set once it answers.
quint16 bridgePort = 0;
// Two minutes for the browser to start, load the page, print it and exit.
constexpr int BrowserTimeoutMs = 120000;
// A page request is a few hundred bytes; anything larger is not our browser.
constexpr int MaxPageRequestBytes = 64 * 1024;

// Serves one HTML page at "/" on its own address (127.0.0.2, 127.0.0.3: other origins than the
// bridge's), everything else with 404.
class PageServer : public QObject
{
public:
    // The server does its work in the event loop of the thread that made it, so a page is
    // delivered only while that thread waits in an event loop, as browse() does.
    explicit PageServer(const QByteArray &page) : page_(page)
    {
        connect(&server_, &QTcpServer::newConnection, this, &PageServer::accept);
    }

    // Port 0 lets the system pick a free one; origin() reads it back.
    bool listen(const char *address) { return server_.listen(QHostAddress(address), 0); }
    // Separate from the constructor because a page contains the bridge's port, which is known only
    // after the bridge has started with this server's origin in its list.
    void setPage(const QByteArray &page) { page_ = page; }
    // Meaningful only after listen() succeeded; until then there is no address or port to report.
    QByteArray origin() const
    {
        return "http://" + server_.serverAddress().toString().toLatin1() + ':' +
               QByteArray::number(server_.serverPort());
    }

private:
    void accept()
    {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // The entry goes before the socket does, so the table keeps no key for a deleted
                // object. deleteLater() is needed because the socket is still in the middle of
                // sending this signal.
                requests_.remove(socket);
                socket->deleteLater();
            });
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        }
    }

    void answer(QTcpSocket *socket)
    {
        // TCP may deliver a request in pieces, so they are gathered per connection; the first
        // piece creates an empty entry.
        QByteArray &request = requests_[socket];
        request += socket->readAll();
        if (request.size() > MaxPageRequestBytes) {
            // abort() can run the disconnected handler at once, which removes the entry that
            // "request" refers to, so nothing may use it afterwards.
            socket->abort();
            return;
        }
        // The blank line ends the headers. A GET has no body, so the request is then complete.
        if (!request.contains("\r\n\r\n"))
            return;
        // Read before the entry is removed, since "request" refers into the table. The space after
        // the slash keeps out longer paths such as /favicon.ico.
        const bool page = request.startsWith("GET / ");
        requests_.remove(socket);
        const QByteArray body = page ? page_ : QByteArray("not here");
        socket->write(QByteArray(page ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                      "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // Closes only after the pending bytes are written, where abort() would drop them.
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QByteArray page_;
    QHash<QTcpSocket *, QByteArray> requests_;
};

// The page reads the pins by JSONP and writes what it got, or "error", into #pins.
QByteArray pinsPage(const QByteArray &extraScript = QByteArray())
{
    // Uses the bridge's port as it is now, so bridgePort has to be set before a page is built.
    const QByteArray bridge = "http://127.0.0.1:" + QByteArray::number(bridgePort);
    // Both fields begin as "none", so a script that never ran differs from one that was refused,
    // which leaves "error". The functions are defined ahead of the script elements that call them,
    // because the reply runs as soon as it loads.
    return "<!DOCTYPE html><html><body><pre id=\"pins\">none</pre><pre id=\"add\">none</pre>\n"
           "<script>function showPins(reply) {"
           " document.getElementById('pins').textContent = 'pins:' + reply.pin.join(','); }\n"
           "function added(reply) {"
           " document.getElementById('add').textContent = 'added:' + reply.result; }</script>\n" +
           extraScript + "<script src=\"" + bridge +
           "/?type=getPin&callback=showPins\" onerror=\""
           "document.getElementById('pins').textContent = 'error'\"></script>\n"
           "</body></html>\n";
}

// Each header passed in must end with its own CRLF; the last CRLF added here closes the block.
// With empty headers the request names no site, neither by Origin nor by Referer.
QByteArray request(const QByteArray &target, const QByteArray &headers)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bridgePort) +
           "\r\n" + headers + "\r\n";
}

} // namespace

class tst_SiteAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void programKeepsToItsList();
    void programRefusesEverySiteForSettingsItCannotRead_data();
    void programRefusesEverySiteForSettingsItCannotRead();
    void browserReadsPinsOnlyFromListedSite();

private:
    bool writeList(const QByteArray &list);
    // The DOM of `url` after it loaded, as headless Chromium dumps it; empty on failure.
    QByteArray browse(const QByteArray &url);

    std::unique_ptr<BridgeProcess> bridge_;
};

void tst_SiteAccess::initTestCase()
{
    // QSignalSpy stores signal arguments as QVariant, which needs this type registered before
    // browse() spies on finished().
    qRegisterMetaType<QProcess::ExitStatus>();
}

void tst_SiteAccess::init()
{
    bridge_ = std::make_unique<BridgeProcess>();
    QVERIFY(bridge_->isValid());
}

void tst_SiteAccess::cleanup()
{
    bridge_.reset();
    // Stops a later test from addressing the port of a bridge that is gone.
    bridgePort = 0;
}

// The tests call this before they start the bridge, so the list is in place when the program comes
// up.
bool tst_SiteAccess::writeList(const QByteArray &list)
{
    if (!QDir().mkpath(bridge_->filePath(QStringLiteral("config"))))
        return false;
    QFile settings(bridge_->filePath(QStringLiteral("config/OrlemCoreService.ini")));
    // write() returns -1 on failure. The file is closed, and its buffer written out, when
    // "settings" leaves the scope.
    return settings.open(QIODevice::WriteOnly) &&
           settings.write("[Bridge]\nAllowedOrigins=" + list + "\n") > 0;
}

void tst_SiteAccess::programKeepsToItsList()
{
    const QByteArray listed = "http://127.0.0.2:9000";
    QVERIFY(writeList(listed));
    QVERIFY(bridge_->startConsole());
    bridgePort = bridge_->port();

    const QByteArray refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    // A listed Origin is not enough: the Host header has to name the bridge too. This stops a page
    // that reaches it through a foreign name pointing at 127.0.0.1.
    QCOMPARE(RawHttp::exchange(bridgePort, "GET /?type=addPin&pin=p1&uuid=u HTTP/1.1\r\n"
                                           "Host: evil.example\r\nOrigin: " +
                                               listed + "\r\n\r\n"),
             refused);
    // The same port on another address is another origin, so being close to the listed one does
    // not help.
    QCOMPARE(RawHttp::exchange(bridgePort, request("/?type=addPin&pin=p2&uuid=u",
                                                   "Origin: http://127.0.0.3:9000\r\n")),
             refused);
    // A request that names no site at all is refused as well.
    QCOMPARE(RawHttp::exchange(bridgePort, request("/?type=addPin&pin=p3&uuid=u", "")), refused);
    // Compared to the last byte, headers included: the allowed origin is the listed one and not
    // "*", and Vary keeps a cache from giving the reply to another site. The body {"result":true}
    // has 15 bytes.
    QCOMPARE(RawHttp::exchange(
                 bridgePort, request("/?type=addPin&pin=p4&uuid=u", "Origin: " + listed + "\r\n")),
             "HTTP/1.1 200 OK\r\nContent-Type: text;charset=UTF-8\r\nContent-Length: 15\r\n"
             "Access-Control-Allow-Origin: " +
                 listed + "\r\nVary: Origin\r\n\r\n{\"result\":true}");
    // Without Origin the Referer decides, and only its origin part counts, not the path /shop/.
    // That p4 stands alone shows that the refused requests for p1 to p3 changed nothing.
    QCOMPARE(RawHttp::bodyOf(RawHttp::exchange(
                 bridgePort, request("/?type=getPin", "Referer: " + listed + "/shop/\r\n"))),
             QByteArray("{\"pin\":[\"p4\"]}"));
    // The browser's question before the real request. It is answered from the headers alone; the
    // addPin in its target must not be carried out.
    QCOMPARE(
        RawHttp::exchange(bridgePort, "OPTIONS /?type=addPin&pin=p5&uuid=u HTTP/1.1\r\n"
                                      "Host: 127.0.0.1\r\nOrigin: " +
                                          listed +
                                          "\r\nAccess-Control-Request-Method: GET\r\n"
                                          "Access-Control-Request-Private-Network: true\r\n\r\n"),
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + listed +
            "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET\r\n"
            "Access-Control-Allow-Private-Network: true\r\n\r\n");
    // Still without p5, so the OPTIONS request had no effect.
    QCOMPARE(RawHttp::bodyOf(RawHttp::exchange(
                 bridgePort, request("/?type=getPin", "Origin: " + listed + "\r\n"))),
             QByteArray("{\"pin\":[\"p4\"]}"));
}

void tst_SiteAccess::programRefusesEverySiteForSettingsItCannotRead_data()
{
    QTest::addColumn<QByteArray>("content"); // null: a FIFO in place of the file

    QTest::newRow("fifo") << QByteArray();
    // UTF-16 text with its byte order mark; the length of 10 is needed because the nul bytes would
    // end the literal at the first of them.
    QTest::newRow("utf-16") << QByteArray("\xFF\xFE[\0B\0]\0\n\0", 10);
    // Differs from what writeList() writes only in the case of the group name, which is enough for
    // the list not to count.
    QTest::newRow("group-lower-case") << QByteArray("[bridge]\nAllowedOrigins=http://a.test\n");
    // The wildcard would take in every site under com, which is a public suffix, so the entry must
    // not admit anyone.
    QTest::newRow("wildcard-on-public-suffix")
        << QByteArray("[Bridge]\nAllowedOrigins=https://*.com\n");
}

void tst_SiteAccess::programRefusesEverySiteForSettingsItCannotRead()
{
    QFETCH(QByteArray, content);

    QVERIFY(QDir().mkpath(bridge_->filePath(QStringLiteral("config"))));
    const QString path = bridge_->filePath(QStringLiteral("config/OrlemCoreService.ini"));
    if (content.isNull()) {
        // Opening a FIFO to read normally blocks until someone opens it to write, which nobody
        // does here.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QFile settings(path);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        QCOMPARE(settings.write(content), qint64(content.size()));
    }
    // It listens (a FIFO does not hold it up), and serves no site at all.
    QVERIFY(bridge_->startConsole());
    const QByteArray refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    // The origins that two of the rows would admit if their content were taken at its word: the
    // first from the lower-case group, the second through *.com.
    for (const QByteArray origin : {"http://a.test", "https://shop.example.com"}) {
        QCOMPARE(RawHttp::exchange(bridge_->port(), request("/?type=addPin&pin=p&uuid=u",
                                                       "Origin: " + origin + "\r\n")),
                 refused);
    }
    // Even "test", which changes nothing, is refused when no site is named.
    QCOMPARE(RawHttp::exchange(bridge_->port(), request("/?type=test", "")), refused);
}

QByteArray tst_SiteAccess::browse(const QByteArray &url)
{
    // A new profile for each call, so no cache or setting passes from one page to the next.
    // Declared before the process, it is deleted after it.
    QTemporaryDir profile;
    if (!profile.isValid())
        return {};
    QProcess browser;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), profile.path());
    browser.setProcessEnvironment(env);
    // Made before start() so that the signal cannot be missed. finished() has two overloads in Qt
    // 5, hence the explicit choice.
    QSignalSpy finished(&browser, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    browser.start(QStandardPaths::findExecutable(QStringLiteral("chromium")),
                  {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                   QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
                   QStringLiteral("--no-first-run"), QStringLiteral("--no-proxy-server"),
                   QStringLiteral("--disable-background-networking"),
                   QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                   QStringLiteral("--user-data-dir=") + profile.filePath(QStringLiteral("data")),
                   QStringLiteral("--dump-dom"), QString::fromLatin1(url)});
    // The page servers answer from this thread's event loop while the browser runs.
    if (!finished.wait(BrowserTimeoutMs)) {
        browser.kill();
        // Waits for the killed process to be gone before its error output is read and its profile
        // directory deleted.
        browser.waitForFinished();
        qWarning("chromium did not finish: %s", browser.readAllStandardError().constData());
        return {};
    }
    const QByteArray dom = browser.readAllStandardOutput();
    if (browser.exitStatus() != QProcess::NormalExit || browser.exitCode() != 0)
        qWarning("chromium failed: %s", browser.readAllStandardError().constData());
    return dom;
}

void tst_SiteAccess::browserReadsPinsOnlyFromListedSite()
{
    if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
        QSKIP("chromium is not installed (Debian package chromium)");

    // The order matters from here on: the servers listen first so that their origins exist, the
    // list is written with one of them, the bridge starts with that list, and its port then goes
    // into the pages.
    PageServer listedSite({});
    PageServer unlistedSite({});
    if (!listedSite.listen("127.0.0.2") || !unlistedSite.listen("127.0.0.3"))
        QSKIP("127.0.0.2 and 127.0.0.3 cannot be bound here");
    QVERIFY(writeList(listedSite.origin()));
    QVERIFY(bridge_->startConsole());
    bridgePort = bridge_->port();
    const QByteArray bridge = "http://127.0.0.1:" + QByteArray::number(bridgePort);
    listedSite.setPage(pinsPage());
    // The unlisted page also tries to add a pin before it reads them.
    unlistedSite.setPage(pinsPage("<script src=\"" + bridge +
                                  "/?type=addPin&pin=mallory&uuid=m&callback=added\" "
                                  "onerror=\"document.getElementById('add').textContent = "
                                  "'error'\"></script>\n"));
    // Puts in a known pin as the listed site, so there is something for the listed page to read
    // and for the other to miss.
    QCOMPARE(RawHttp::bodyOf(
                 RawHttp::exchange(bridgePort, request("/?type=addPin&pin=alice&uuid=a",
                                                       "Origin: " + listedSite.origin() + "\r\n"))),
             QByteArray("{\"result\":true}"));

    // The slash matters: the page server answers only "/" with the page.
    const QByteArray listedDom = browse(listedSite.origin() + '/');
    QVERIFY2(listedDom.contains("<pre id=\"pins\">pins:alice</pre>"), listedDom.constData());

    const QByteArray unlistedDom = browse(unlistedSite.origin() + '/');
    // "error" and not "none" proves that the page ran and its request was turned down; an empty
    // dump would fail here too.
    QVERIFY2(unlistedDom.contains("<pre id=\"pins\">error</pre>"), unlistedDom.constData());
    QVERIFY2(unlistedDom.contains("<pre id=\"add\">error</pre>"), unlistedDom.constData());

    // Nothing the unlisted page asked for was done.
    QCOMPARE(RawHttp::bodyOf(RawHttp::exchange(
                 bridgePort, request("/?type=getPin", "Origin: " + listedSite.origin() + "\r\n"))),
             QByteArray("{\"pin\":[\"alice\"]}"));
}

QTEST_GUILESS_MAIN(tst_SiteAccess)
#include "tst_siteaccess.moc"
