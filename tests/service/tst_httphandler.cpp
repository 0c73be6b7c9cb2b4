/*
 * Sends real requests over loopback to a bridge handler and checks its replies, its choice of port
 * and the names it makes for callbacks. initTestCase() starts one handler on a free port, which
 * the protocol, pin store and reply format tests share. The tests of the port setting and of
 * restarting build handlers of their own, so the shared one keeps its port. They also change the
 * port variable, which belongs to the whole process, and therefore save it and put it back.
 * Callback names and the search for costly requests are tested by direct calls, without a
 * connection.
 */
#include "bridgeports.h"
#include "httphandler.h"
#include "messagecapture.h"
#include "ownnetwork.h"
#include "pinstore.h"
#include "rawhttp.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <optional>
#include <vector>

namespace {

// The longest wait for a connection that should not come about; a refused one returns sooner.
constexpr int IoTimeoutMs = 5000;

// Takes a loopback port for as long as the returned server lives. The server is returned even when
// listening fails, with a warning that names the port, so the caller has to check isListening().
std::unique_ptr<QTcpServer> occupy(quint16 port)
{
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, port))
        qWarning("port %u is taken by another program", port);
    return server;
}

} // namespace

// Makes a list of ports usable as a test column. The macro needs global scope, so it stands
// outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<quint16>)

class tst_HttpHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void protocol_data();
    void protocol();
    void pinStoreRoundTrip();
    void replyFormat();
    void callbackName_data();
    void callbackName();
    void costlyRequest_data();
    void costlyRequest();
    void portSetting_data();
    void portSetting();
    void portFallback_data();
    void portFallback();
    void secondStartRebinds();
    void deleteIdleHandler();

private:
    // Asks the handler each time, because the system chooses the port and it is known only after
    // the start.
    quint16 port() const { return handler_->port(); }

    std::unique_ptr<HttpHandler> handler_;
};

// Everything the handler depends on is set before it starts. If a check fails here, Qt Test runs
// none of the tests.
void tst_HttpHandler::initTestCase()
{
    // Fixes the session at 9, which pinStoreRoundTrip() relies on when it removes a pin by
    // session.
    PinStore::instance().setSessionProvider([] { return 9u; });
    for (const char *name :
         {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
        qputenv(name, "/nonexistent"); // no desktop client registered
    qputenv(BridgePorts::Variable, "0"); // any free port
    handler_ = std::make_unique<HttpHandler>();
    QVERIFY(handler_->start());
    QVERIFY(port() != 0);
}

// Targets are written as they go over the wire, with percent escapes. The body is plain JSON, or
// the same JSON in a call when a callback is given.
void tst_HttpHandler::protocol_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("test") << QByteArray("/?type=test") << QByteArray("{\"result\":true}");
    // A request without a known type still gets an answer: an empty object, not an error. Names of
    // types are matched with their letter case.
    QTest::newRow("no-query") << QByteArray("/") << QByteArray("{}");
    QTest::newRow("empty-query") << QByteArray("/?") << QByteArray("{}");
    QTest::newRow("type-wrong-case") << QByteArray("/?type=Test") << QByteArray("{}");
    QTest::newRow("type-empty") << QByteArray("/?type=") << QByteArray("{}");
    QTest::newRow("type-unknown") << QByteArray("/?type=rm%20-rf") << QByteArray("{}");
    // When a key is repeated the last value counts. costlyRequest() expects the same rule of
    // asksGetPin(), so the two must not drift apart.
    QTest::newRow("later-type-wins")
        << QByteArray("/?type=nothing&type=test") << QByteArray("{\"result\":true}");
    QTest::newRow("any-path") << QByteArray("/some/where.js?type=test")
                              << QByteArray("{\"result\":true}");
    QTest::newRow("jsonp") << QByteArray("/?type=test&callback=cb1")
                           << QByteArray("cb1({\"result\":true})");
    QTest::newRow("jsonp-jquery") << QByteArray("/?callback=jQuery36007215_1702747456789&type=test")
                                  << QByteArray("jQuery36007215_1702747456789({\"result\":true})");
    QTest::newRow("jsonp-name-path") << QByteArray("/?type=test&callback=ns.callbacks%5B0%5D")
                                     << QByteArray("ns.callbacks[0]({\"result\":true})");
    // A callback that is present but empty still gets the parentheses; only leaving the key out
    // gives plain JSON.
    QTest::newRow("jsonp-empty-callback")
        << QByteArray("/?type=test&callback=") << QByteArray("({\"result\":true})");
    QTest::newRow("jsonp-without-type") << QByteArray("/?callback=f") << QByteArray("f({})");
    // %25 decodes to a percent sign, so the name arrives as a%1b%2, which looks like the place
    // markers of QString::arg(). Percent signs are not kept in a name, and a1b2 is left.
    QTest::newRow("jsonp-placeholder-percents-stripped")
        << QByteArray("/?callback=a%251b%252&type=test") << QByteArray("a1b2({\"result\":true})");
    // Decodes to a script element. Brackets, slash and parentheses are dropped while the dot
    // stays, since it is allowed in a name such as ns.callbacks.
    QTest::newRow("jsonp-hostile-callback")
        << QByteArray("/?type=test&callback=%3Cscript%3Ealert(document.cookie)%3C/script%3E")
        << QByteArray("scriptalertdocument.cookiescript({\"result\":true})");
    // False because initTestCase() points the desktop folders at a path that does not exist, so a
    // client installed on the test machine cannot change the result.
    QTest::newRow("check-client") << QByteArray("/?type=checkClient")
                                  << QByteArray("{\"result\":false}");
}

void tst_HttpHandler::protocol()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QCOMPARE(RawHttp::get(port(), target), body);
}

// One store, each step building on the one before.
void tst_HttpHandler::pinStoreRoundTrip()
{
    // The pin decodes to p"q with a blank on each side. The blanks are trimmed before it is
    // stored, as the next reply shows, where the quote is escaped for JSON.
    QCOMPARE(RawHttp::get(port(), "/?type=addPin&pin=%20p%22q%20&uuid=u1"),
             QByteArray("{\"result\":true}"));
    QCOMPARE(RawHttp::get(port(), "/?type=getPin"), QByteArray("{\"pin\":[\"p\\\"q\"]}"));
    // The session key is compared as text: "09" is not session 9.
    QCOMPARE(RawHttp::get(port(), "/?type=removePin&sessionId=09&pin=p%22q"),
             QByteArray("{\"result\":false}"));
    // The same pin under "9" is found, so the failed removal before it was due to the session text
    // and had left the pin in place.
    QCOMPARE(RawHttp::get(port(), "/?type=removePin&sessionId=9&pin=p%22q"),
             QByteArray("{\"result\":true}"));
    // With nothing stored the list holds one empty string and is not an empty array; callers have
    // to expect that.
    QCOMPARE(RawHttp::get(port(), "/?type=getPin&callback=cb"), QByteArray("cb({\"pin\":[\"\"]})"));
}

// Compares the whole reply byte by byte, so the order of the headers counts too. The method, the
// path and the request body make no difference to the answer.
void tst_HttpHandler::replyFormat()
{
    QCOMPARE(
        RawHttp::exchange(port(), "POST /x?type=test HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"),
        QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text;charset=UTF-8\r\nContent-Length: 15\r\n"
                   "Access-Control-Allow-Origin: *\r\n\r\n{\"result\":true}"));
    // Loopback IPv4 only.
    QTcpSocket v6;
    // The same port number on ::1 must have no listener behind it.
    v6.connectToHost(QHostAddress::LocalHostIPv6, port());
    QVERIFY(!v6.waitForConnected(IoTimeoutMs));
}

// What survives is ASCII letters and digits, $, _, dots and square brackets. All else is removed
// and the rest moves together, so the name may come out empty.
void tst_HttpHandler::callbackName_data()
{
    QTest::addColumn<QString>("callback");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "cb1"
                           << "cb1";
    QTest::newRow("dollar-underscore") << "$_x"
                                       << "$_x";
    QTest::newRow("path") << "ns.callbacks[0]"
                          << "ns.callbacks[0]";
    QTest::newRow("markup") << "<img src=x onerror=alert(1)>"
                            << "imgsrcxonerroralert1";
    QTest::newRow("statement") << "x;alert(1)//"
                               << "xalert1";
    QTest::newRow("non-ascii") << QStringLiteral("回调f") << "f";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_HttpHandler::callbackName()
{
    QFETCH(QString, callback);
    QFETCH(QString, name);
    QCOMPARE(safeCallbackName(callback), name);
}

// getPin is true only when the value of type that takes effect, after decoding, is exactly getPin.
void tst_HttpHandler::costlyRequest_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("getPin");
    QTest::newRow("plain") << "/?type=getPin" << true;
    QTest::newRow("jsonp") << "/?callback=cb&type=getPin&_=1" << true;
    // %67 is g and %50 is P, so the value is getPin. The next row hides the t of the key type as
    // %74 in the same way.
    QTest::newRow("escaped-name") << "/?type=%67et%50in" << true;
    QTest::newRow("escaped-key") << "/?%74ype=getPin" << true;
    QTest::newRow("other-command") << "/?type=test" << false;
    // The word stands in the path, as another key and as that key's value. None of these counts,
    // only the value of type.
    QTest::newRow("name-elsewhere") << "/getPin?getPin=getPin&type=test" << false;
    QTest::newRow("later-type-wins") << "/?type=getPin&type=test" << false;
    QTest::newRow("name-cut-short") << "/?type=getPi" << false;
    // The target ends one letter before the name would be complete, so a comparison has to stop at
    // the end of the text.
    QTest::newRow("name-at-end-cut") << "/?type=getPi&x=getPi" << false;
    QTest::newRow("name-longer") << "/?type=getPins" << false;
    // The name is found inside the value after one extra g, but the whole value has to match.
    QTest::newRow("repeated-start") << "/?type=ggetPin" << false;
    // %73 is s, so this is the command test: an escape alone does not make a request costly.
    QTest::newRow("escape-of-other") << "/?type=te%73t" << false;
}

void tst_HttpHandler::costlyRequest()
{
    QFETCH(QString, target);
    QFETCH(bool, getPin);
    QCOMPARE(asksGetPin(target), getPin);
}

// The column set tells an unset variable from an empty one. Unset gives the built-in list, while
// empty is a setting that cannot be read.
void tst_HttpHandler::portSetting_data()
{
    using Ports = std::vector<quint16>;
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Ports>("ports");
    // Web pages look for the bridge on these, in this order.
    QTest::newRow("unset-is-the-bridge-list")
        << false << QByteArray() << true << Ports{27352, 9707, 12531};
    QTest::newRow("any-free-port") << true << QByteArray("0") << true << Ports{0};
    // Commas and blanks both separate ports, in any mix, and may also stand at the ends.
    QTest::newRow("list") << true << QByteArray(" 4000, 4001 4002 ") << true
                          << Ports{4000, 4001, 4002};
    QTest::newRow("highest") << true << QByteArray("65535") << true << Ports{65535};
    // A setting that cannot be read binds nothing rather than the fixed ports.
    QTest::newRow("empty") << true << QByteArray("") << false << Ports{};
    QTest::newRow("blanks") << true << QByteArray(" , ") << false << Ports{};
    QTest::newRow("too-high") << true << QByteArray("65536") << false << Ports{};
    QTest::newRow("negative") << true << QByteArray("-1") << false << Ports{};
    // Common number parsers accept a plus sign, so this row makes sure that only digits pass.
    QTest::newRow("plus-sign") << true << QByteArray("+80") << false << Ports{};
    QTest::newRow("hex") << true << QByteArray("0x50") << false << Ports{};
    QTest::newRow("word") << true << QByteArray("any") << false << Ports{};
    // Sixteen ports are the most a setting may list; with one more the whole setting is rejected
    // and not cut short.
    QTest::newRow("at-most-listed")
        << true << QByteArray("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16") << true
        << Ports{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    QTest::newRow("one-too-many") << true << QByteArray("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17")
                                  << false << Ports{};
}

void tst_HttpHandler::portSetting()
{
    using Ports = std::vector<quint16>;
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(Ports, ports);
    // The value set by initTestCase(), which the tests after this one need again.
    const QByteArray saved = qgetenv(BridgePorts::Variable);
    if (set)
        qputenv(BridgePorts::Variable, value);
    else
        qunsetenv(BridgePorts::Variable);
    // Stands before both the reading and the start, so it catches the message whichever of them
    // logs it.
    MessageCapture capture;
    const std::optional<Ports> read = BridgePorts::fromEnvironment();
    // A start with a setting it cannot read fails and names it.
    HttpHandler handler;
    // Starts the handler only for settings that cannot be read. For the others the left side is
    // false and no port is opened, which keeps the test off real ports such as 27352.
    const bool started = !valid && handler.start();
    // Put back before the checks, because a failed one returns from the function at once.
    qputenv(BridgePorts::Variable, saved);
    QCOMPARE(read.has_value(), valid);
    if (valid) {
        QCOMPARE(*read, ports);
    } else {
        QVERIFY(!started);
        QVERIFY2(capture.lines().join('\n').contains(BridgePorts::Variable),
                 qPrintable(capture.lines().join('\n')));
    }
}

// taken counts ports from the front of the list, so each row moves the handler on by one until
// none is left.
void tst_HttpHandler::portFallback_data()
{
    QTest::addColumn<int>("taken");
    QTest::addColumn<int>("expectedPort"); // 0: start fails
    QTest::newRow("none-taken") << 0 << 27352;
    QTest::newRow("first-taken") << 1 << 9707;
    QTest::newRow("two-taken") << 2 << 12531;
    QTest::newRow("all-taken") << 3 << 0;
}

// The bridge's own list, with no setting: only in a network namespace of its own.
void tst_HttpHandler::portFallback()
{
    ORLEM_REQUIRE_OWN_NETWORK();
    QFETCH(int, taken);
    QFETCH(int, expectedPort);
    const QByteArray saved = qgetenv(BridgePorts::Variable);
    qunsetenv(BridgePorts::Variable);

    // In the order the handler tries them. With taken at 2, ports 27352 and 9707 are blocked and
    // 12531 is what remains.
    const quint16 ports[] = {27352, 9707, 12531};
    // Keeps the blocking servers alive until the row ends; their ports are then free for the next
    // row.
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    for (int i = 0; i < taken; ++i) {
        blockers.push_back(occupy(ports[i]));
        QVERIFY(blockers.back()->isListening());
    }

    HttpHandler handler;
    const bool started = handler.start();
    qputenv(BridgePorts::Variable, saved);
    QCOMPARE(started, expectedPort != 0);
    // After a failed start the handler reports port 0, the same value that marks failure in the
    // rows.
    QCOMPARE(int(handler.port()), expectedPort);
    if (expectedPort != 0)
        QCOMPARE(RawHttp::get(expectedPort, "/?type=test"), QByteArray("{\"result\":true}"));
}

// A second start on a running handler has to replace its listener and answer on the new one.
void tst_HttpHandler::secondStartRebinds()
{
    HttpHandler handler;
    QVERIFY(handler.start());
    const quint16 first = handler.port();
    // The same single port again: the old listener is closed before the new one opens.
    const QByteArray saved = qgetenv(BridgePorts::Variable);
    // Leaves the handler no other port to turn to: if its first listener were still open, the
    // second start would fail.
    qputenv(BridgePorts::Variable, QByteArray::number(first));
    const bool again = handler.start();
    qputenv(BridgePorts::Variable, saved);
    QVERIFY(again);
    QCOMPARE(handler.port(), first);
    QCOMPARE(RawHttp::get(first, "/?type=test"), QByteArray("{\"result\":true}"));
}

void tst_HttpHandler::deleteIdleHandler()
{
    // Never started: nothing to close, and nothing to complain about.
    MessageCapture capture;
    delete new HttpHandler;
    QCOMPARE(capture.lines(), QStringList());
}

// Provides the QCoreApplication that the sockets need, without a display.
QTEST_GUILESS_MAIN(tst_HttpHandler)
#include "tst_httphandler.moc"
