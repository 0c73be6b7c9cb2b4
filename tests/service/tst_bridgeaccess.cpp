// Who may call the bridge, on the wire: raw requests to the handler on its port, with and without
// a list of allowed sites in the settings file, and whether the command ran.
#include "accesspolicy.h"
#include "bridgeports.h"
#include "httphandler.h"
#include "pinstore.h"
#include "rawhttp.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The session that the pin store is told it runs in. Pins added over the wire are stored under it,
// and access() removes them by its text form, "7".
constexpr quint32 ConsoleSession = 7;

// The first entry of List, kept apart because many rows send it and expect it back in the reply.
const QByteArray Listed = "http://127.0.0.2:9000";
// Each entry serves a different rule: a port that is not the default, subdomains, a second port, a
// default port written out, and capital letters in the host.
const QString List =
    QStringLiteral("http://127.0.0.2:9000 https://*.example.com "
                   "http://127.0.0.1:8080 https://shop.test:443 http://Upper.Test");

// A refusal has no access headers and no body, so a page's script can read nothing from it.
QByteArray refused()
{
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
}

// accessLines holds whole header lines, each with its CR LF; the CR LF added here is the blank
// line that ends the headers. The body {"result":true} has 15 bytes, which is the fixed
// Content-Length.
QByteArray served(const QByteArray &accessLines)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text;charset=UTF-8\r\nContent-Length: 15\r\n" +
           accessLines + "\r\n{\"result\":true}";
}

QByteArray servedToAnySite()
{
    return served("Access-Control-Allow-Origin: *\r\n");
}

// With a list the reply depends on who asks, and Vary: Origin tells caches not to hand one site's
// reply to another.
QByteArray servedTo(const QByteArray &origin)
{
    return served("Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n");
}

// A 204 reply has neither a body nor a Content-Length; it ends with the blank line.
QByteArray preflight(const QByteArray &accessLines)
{
    return "HTTP/1.1 204 No Content\r\n" + accessLines + "\r\n";
}

} // namespace

// One handler serves all rows. Each row rewrites the settings file and starts the handler again,
// so no list carries over from the row before.
class tst_BridgeAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void access_data();
    void access();

private:
    // Holds the settings file. It is declared before the handler and is therefore destroyed after
    // it.
    QTemporaryDir configDir_;
    std::unique_ptr<HttpHandler> handler_;
};

// Sets the folder, the session and the port before the handler is made. It is not started here,
// because the settings are read at the start and each row has to write its own file first.
void tst_BridgeAccess::initTestCase()
{
    QVERIFY(configDir_.isValid());
    qputenv("ORLEM_CONFIG_DIR", configDir_.path().toUtf8());
    PinStore::instance().setSessionProvider([] { return ConsoleSession; });
    qputenv(BridgePorts::Variable, "0"); // any free port
    handler_ = std::make_unique<HttpHandler>();
}

// The handler goes first, while the environment it was set up with still stands.
void tst_BridgeAccess::cleanupTestCase()
{
    handler_.reset();
    qunsetenv("ORLEM_CONFIG_DIR");
    qunsetenv(BridgePorts::Variable);
}

// Each row gives the settings, the request and the exact reply. Whether the command ran is not a
// column: access() takes it from the status line of the expected reply.
void tst_BridgeAccess::access_data()
{
    QTest::addColumn<QString>("list");       // null: no settings file
    QTest::addColumn<QByteArray>("method");  // "GET http://host": the target in absolute form
    QTest::addColumn<QByteArray>("headers"); // header lines, each ended by CR LF
    QTest::addColumn<QByteArray>("reply");

    const QByteArray get = "GET";
    const QByteArray options = "OPTIONS";
    // Null, which means no file. QString("") further down is empty but not null, and writes a file
    // whose value is empty.
    const QString none;
    const QByteArray loopback = "Host: 127.0.0.1:27352\r\n";
    // Both helpers put a loopback Host first, so that in their rows the Host is never the reason
    // for a refusal.
    auto origin = [&](const QByteArray &value) { return loopback + "Origin: " + value + "\r\n"; };
    auto referer = [&](const QByteArray &value) { return loopback + "Referer: " + value + "\r\n"; };
    // This header is what makes an OPTIONS request a preflight; the rows
    // "options-without-request-method" and "get-with-request-method" show that neither half is
    // enough alone.
    const QByteArray asks = "Access-Control-Request-Method: GET\r\n";
    const QByteArray asksPrivate = asks + "Access-Control-Request-Private-Network: true\r\n";

    // The Host names the loopback address, or the request is refused; without a list, that is
    // all that counts.
    QTest::newRow("no-host") << none << get << QByteArray() << servedToAnySite();
    QTest::newRow("host-address") << none << get << QByteArray("Host: 127.0.0.1\r\n")
                                  << servedToAnySite();
    QTest::newRow("host-name-any-case-port")
        << none << get << QByteArray("host: LOCALHOST:27352\r\n") << servedToAnySite();
    QTest::newRow("host-ipv6") << none << get << QByteArray("Host: [::1]:27352\r\n")
                               << servedToAnySite();
    QTest::newRow("host-other-name")
        << none << get << QByteArray("Host: evil.example\r\n") << refused();
    QTest::newRow("host-loopback-as-prefix")
        << none << get << QByteArray("Host: 127.0.0.1.evil.com\r\n") << refused();
    QTest::newRow("host-userinfo")
        << none << get << QByteArray("Host: evil.com@127.0.0.1\r\n") << refused();
    QTest::newRow("host-empty") << none << get << QByteArray("Host:\r\n") << refused();
    // A blank before the colon is no header line at all: the connection ends, nothing runs.
    QTest::newRow("host-space-before-colon")
        << none << get << QByteArray("Host : evil.example\r\n") << QByteArray();
    QTest::newRow("host-tab-before-colon")
        << none << get << QByteArray("Host\t: evil.example\r\n") << QByteArray();
    // A target in absolute form names the host in place of the Host header.
    QTest::newRow("absolute-target-loopback")
        << none << QByteArray("GET http://127.0.0.1:27352") << loopback << servedToAnySite();
    QTest::newRow("absolute-target-other-host")
        << none << QByteArray("GET http://evil.example") << loopback << refused();
    QTest::newRow("absolute-target-other-host-without-host-header")
        << none << QByteArray("GET http://evil.example") << QByteArray() << refused();
    // Two Host lines leave it open which one counts, so the request is refused, even when both say
    // the same, as in the next row.
    QTest::newRow("host-twice") << none << get
                                << QByteArray("Host: 127.0.0.1\r\nHost: evil.example\r\n")
                                << refused();
    QTest::newRow("host-twice-same")
        << none << get << QByteArray("Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n") << refused();
    // A listed Origin does not make up for a foreign Host: both checks have to pass.
    QTest::newRow("host-checked-with-list")
        << List << get << QByteArray("Host: evil.example\r\nOrigin: " + Listed + "\r\n")
        << refused();
    QTest::newRow("no-list-any-origin")
        << none << get << origin("https://evil.example") << servedToAnySite();
    QTest::newRow("empty-list-any-origin")
        << QString("") << get << origin("https://evil.example") << servedToAnySite();

    // With a list: the Origin, or else the Referer, names a listed site.
    QTest::newRow("origin-listed") << List << get << origin(Listed) << servedTo(Listed);
    // The Referer is cut down to its origin, so path, query and fragment neither hinder the match
    // nor appear in the reply.
    QTest::newRow("referer-listed")
        << List << get << referer(Listed + "/shop/page.html?a=1#top") << servedTo(Listed);
    QTest::newRow("referer-origin-only")
        << List << get << referer(Listed + "/") << servedTo(Listed);
    QTest::newRow("origin-other-port")
        << List << get << origin("http://127.0.0.2:9001") << refused();
    QTest::newRow("origin-other-scheme")
        << List << get << origin("https://127.0.0.2:9000") << refused();
    QTest::newRow("origin-unlisted") << List << get << origin("http://127.0.0.3:9000") << refused();
    // With a list, a request that does not say where it comes from is refused. Without a list the
    // same request is served.
    QTest::newRow("neither-header") << List << get << loopback << refused();
    QTest::newRow("no-headers-at-all") << List << get << QByteArray() << refused();
    QTest::newRow("origin-decides-over-referer")
        << List << get << origin("http://127.0.0.3:9000") + "Referer: " + Listed + "/\r\n"
        << refused();
    // Browsers send the word null for pages without an origin of their own. It is still an Origin
    // header, so it decides and the listed Referer is not looked at.
    QTest::newRow("origin-null") << List << get << origin("null") + "Referer: " + Listed + "/\r\n"
                                 << refused();
    // An Origin has to be bare. The path that is cut from a Referer makes an Origin invalid.
    QTest::newRow("origin-with-path") << List << get << origin(Listed + "/x") << refused();
    QTest::newRow("origin-twice") << List << get << origin(Listed) + "Origin: " + Listed + "\r\n"
                                  << refused();
    QTest::newRow("referer-userinfo")
        << List << get << referer("http://user@127.0.0.2:9000/") << refused();
    // Only the start of the Referer names the site. A listed address further on is part of the
    // path, so a search through the whole text would be wrong.
    QTest::newRow("referer-unlisted-with-listed-path")
        << List << get << referer("http://127.0.0.3:9000/" + Listed) << refused();
    QTest::newRow("subdomain") << List << get << origin("https://shop.example.com")
                               << servedTo("https://shop.example.com");
    QTest::newRow("deep-subdomain")
        << List << get << origin("https://a.b.example.com") << servedTo("https://a.b.example.com");
    // The wildcard needs at least one label in front, so example.com itself is not covered by
    // *.example.com.
    QTest::newRow("subdomain-list-not-apex")
        << List << get << origin("https://example.com") << refused();
    // The dot after the wildcard is part of the match; comparing only the ending "example.com"
    // would let evilexample.com in.
    QTest::newRow("subdomain-list-not-suffix")
        << List << get << origin("https://evilexample.com") << refused();
    QTest::newRow("subdomain-list-scheme")
        << List << get << origin("http://shop.example.com") << refused();
    QTest::newRow("listed-with-port")
        << List << get << origin("http://127.0.0.1:8080") << servedTo("http://127.0.0.1:8080");
    QTest::newRow("listed-default-port-written")
        << List << get << origin("https://shop.test") << servedTo("https://shop.test");
    QTest::newRow("origin-default-port-written")
        << List << get << origin("http://upper.test:80") << servedTo("http://upper.test");
    QTest::newRow("letter-case") << List << get << origin("HTTP://UPPER.test")
                                 << servedTo("http://upper.test");
    // The second entry has no scheme. That spoils the list as a whole, so even its correct first
    // entry is refused.
    QTest::newRow("malformed-list-refuses-every-site")
        << QStringLiteral("http://127.0.0.2:9000 127.0.0.3") << get << origin(Listed) << refused();

    // Preflights run no command.
    QTest::newRow("preflight") << none << options << origin("https://any.example") + asks
                               << preflight("Access-Control-Allow-Origin: *\r\n"
                                            "Access-Control-Allow-Methods: GET\r\n");
    // The private network line is added only when the browser asks for it; the first preflight row
    // does without it.
    QTest::newRow("preflight-private-network")
        << none << options << origin("https://any.example") + asksPrivate
        << preflight("Access-Control-Allow-Origin: *\r\n"
                     "Access-Control-Allow-Methods: GET\r\n"
                     "Access-Control-Allow-Private-Network: true\r\n");
    QTest::newRow("preflight-listed-private-network")
        << List << options << origin(Listed) + asksPrivate
        << preflight("Access-Control-Allow-Origin: " + Listed +
                     "\r\nVary: Origin\r\n"
                     "Access-Control-Allow-Methods: GET\r\n"
                     "Access-Control-Allow-Private-Network: true\r\n");
    // The value counts and not just the header's presence: with "false" the reply has no private
    // network line.
    QTest::newRow("preflight-private-network-false")
        << List << options
        << origin(Listed) + asks + "Access-Control-Request-Private-Network: false\r\n"
        << preflight("Access-Control-Allow-Origin: " + Listed +
                     "\r\nVary: Origin\r\n"
                     "Access-Control-Allow-Methods: GET\r\n");
    QTest::newRow("preflight-unlisted")
        << List << options << origin("http://127.0.0.3:9000") + asksPrivate << refused();
    QTest::newRow("preflight-other-host")
        << none << options
        << QByteArray("Host: evil.example\r\nOrigin: https://a.example\r\n") + asks << refused();
    // Without Access-Control-Request-Method this is an ordinary request, so the command runs and
    // its pin is stored.
    QTest::newRow("options-without-request-method")
        << none << options << origin("https://any.example") << servedToAnySite();
    QTest::newRow("get-with-request-method") << none << get << loopback + asks << servedToAnySite();
}

// Writes the row's settings, restarts the handler, sends the raw request, and then looks in the
// pin store to see whether the command really ran.
void tst_BridgeAccess::access()
{
    QFETCH(QString, list);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, reply);

    QFile settings(configDir_.filePath(QLatin1String(AccessPolicy::SettingsFileName)));
    // Rows without a list need the file to be absent, so the one from the row before is removed
    // first.
    settings.remove();
    if (!list.isNull()) {
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[Bridge]\nAllowedOrigins=" + list.toUtf8() + '\n');
        // Closing writes the buffered text out, so that the start below reads the complete file.
        settings.close();
    }
    QVERIFY(handler_->start()); // reads the settings again

    // Each row adds a pin of its own name: refused and preflight requests must store nothing.
    const QByteArray pin = QTest::currentDataTag();
    const QByteArrayList start = method.split(' ');
    const QByteArray request = start.first() + ' ' + start.value(1) +
                               "/?type=addPin&uuid=u&pin=" + pin + " HTTP/1.1\r\n" + headers +
                               "\r\n";
    QCOMPARE(RawHttp::exchange(handler_->port(), request), reply);
    // Only a 200 means that the command ran. A 204 answers a preflight, and an empty reply is a
    // closed connection.
    const bool ran = reply.startsWith("HTTP/1.1 200 ");
    // removePin() tells whether the pin was there, so one call both checks the command's effect
    // and clears the store for later rows.
    QCOMPARE(
        PinStore::instance().removePin(QString::number(ConsoleSession), QString::fromLatin1(pin)),
        ran);
}

QTEST_GUILESS_MAIN(tst_BridgeAccess)
#include "tst_bridgeaccess.moc"
