// Tests of the session: literal bytes to a manage on 127.0.0.1, port 0, and, where the split of
// the bytes into reads matters, through a device that hands over one chunk per read.
#include "chunkdevice.h"
#include "rawhttp.h"
#include "session.h"
#include "testserver.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using ZemHttpServer::RequestParser;
using ZemHttpServer::Session;
using QueryMap = QMap<QString, QString>;

namespace {

// Short, so the tests that wait for the idle timer stay fast; long against the quiet wait.
constexpr int IdleIntervalMs = 700;
// How long a test watches the wire to see that nothing arrives yet.
constexpr int QuietWaitMs = 150;

// QTest::ignoreMessage() matches the whole text, so these must equal what the session prints.
// There is no constant for error3 because its message ends with the rejected method in quotes; the
// rows that expect it spell it out.
const char Error0[] = "ZemHttpServer::Session::inspectionBuffer: error0";
const char Error1[] = "ZemHttpServer::Session::inspectionBuffer: error1";
const char Error2[] = "ZemHttpServer::Session::inspectionBuffer: error2";
const char Error4[] = "ZemHttpServer::Session::inspectionBuffer: error4";
const char Error5[] = "ZemHttpServer::Session::inspectionBuffer: error5";
const char Error6[] = "ZemHttpServer::Session::inspectionBuffer: error6";

// A GET whose head (request line, one padding header, blank line) is exactly `headBytes` long.
QByteArray getWithHeadOf(int headBytes)
{
    const QByteArray line = "GET /?reply=ok HTTP/1.1\r\n";
    const QByteArray name = "X-Padding: ";
    // The 4 is the line end of the padding header plus the blank line. The request line takes 25
    // bytes and the header name 11, so a head of 100 bytes gets 60 bytes of padding. Below 40 the
    // padding cannot shrink any further and the head would be longer than asked for.
    const int padding = headBytes - line.size() - name.size() - 4;
    return line + name + QByteArray(padding, 'p') + "\r\n\r\n";
}

// The announced length and the bytes really sent are separate, so that a row can make the
// Content-Length disagree with the body.
QByteArray postWithBody(qint64 announced, int bodyBytes)
{
    return "POST /?reply=ok HTTP/1.1\r\nContent-Length: " + QByteArray::number(announced) +
           "\r\n\r\n" + QByteArray(bodyBytes, 'b');
}

} // namespace

// Most tests send literal bytes through exchange() to the server that init() starts, then compare
// the whole stream that came back. Tests that depend on timing or on separate sends hold a
// RawHttp::Connection themselves, and two build a Session without the manage.
class tst_Session : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replyFormat_data();
    void replyFormat();
    void parserErrors_data();
    void parserErrors();
    void limits_data();
    void limits();
    void splitArrivals_data();
    void splitArrivals();
    void methods_data();
    void methods();
    void contentLength_data();
    void contentLength();
    void pipelinedRequestIsBody();
    void alreadyReply();
    void idleTimerEndsSession_data();
    void idleTimerEndsSession();
    void tricklingPeerIsEnded();
    void noCallbackEndsSession();
    void queryParameters_data();
    void queryParameters();

private:
    struct Exchange
    {
        QByteArray received;
        // Kept apart from the bytes, because an empty `received` alone does not tell a silent
        // close from a wait that ran out.
        bool closed = false;
    };
    // One request in one send; what came back until the server closed.
    Exchange exchange(const QByteArray &request);

    TestServer server_;
};

void tst_Session::initTestCase()
{
    // The interval is set on the class, not on one session, so it is set here before init() starts
    // the first server.
    Session::setIdleIntervalForTesting(IdleIntervalMs);
}

void tst_Session::init()
{
    // QtTest calls init() before each data row too, so a hand-over count checked in a test covers
    // that row's request alone.
    server_ = TestServer();
    QVERIFY(server_.start());
}

void tst_Session::cleanup()
{
    // Also runs after a failed test. A test may have reset the manage already; a second reset does
    // nothing.
    server_.manage.reset();
}

tst_Session::Exchange tst_Session::exchange(const QByteArray &request)
{
    RawHttp::Connection client(server_.port);
    Exchange result;
    // `closed` stays false here, so a caller that verifies it fails instead of taking the empty
    // result for a connection ended without an answer.
    if (!client.isConnected())
        return result;
    client.send(request); // a server that stops reading early may refuse the rest
    result.received = client.readUntilClosed();
    result.closed = client.closed();
    return result;
}

void tst_Session::replyFormat_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("response");

    // Written out in full, while the rows below build their expectation with textResponse(). This
    // row is what ties the header order and the exact bytes to literal text.
    QTest::newRow("ascii") << QByteArray("/?reply=ok")
                           << QByteArray("HTTP/1.1 200 OK\r\n"
                                         "Content-Type: text;charset=UTF-8\r\n"
                                         "Content-Length: 2\r\n"
                                         "Access-Control-Allow-Origin: *\r\n"
                                         "\r\n"
                                         "ok");
    QTest::newRow("utf8-byte-count")
        << QByteArray("/?reply=%E4%BD%A0%E5%A5%BD")
        << textResponse(QStringLiteral("\u4f60\u597d").toUtf8()); // Content-Length: 6
    QTest::newRow("other-status-keeps-ok")
        << QByteArray("/?reply=gone&status=404") << textResponse("gone", 404);
    // %25 decodes to a percent sign, so the reply text is "%1%2%3%4". If the response were put
    // together with QString::arg() after the reply was inserted, these markers would be replaced.
    QTest::newRow("placeholders-sent-literally")
        << QByteArray("/?reply=%251%252%253%254") << textResponse("%1%2%3%4");
    QTest::newRow("empty-reply") << QByteArray("/?reply=") << textResponse("");
    // Short ASCII replies are narrowed in place, others converted to UTF-8: both sides of the
    // line, and a character outside ASCII after ASCII text.
    QTest::newRow("non-ascii-last")
        << QByteArray("/?reply=ok%C3%A9") << textResponse(QStringLiteral("ok\u00e9").toUtf8());
    QTest::newRow("ascii-1024") << "/?reply=" + QByteArray(1024, 'a')
                                << textResponse(QByteArray(1024, 'a'));
    QTest::newRow("ascii-1025") << "/?reply=" + QByteArray(1025, 'a')
                                << textResponse(QByteArray(1025, 'a'));
    // The reply has 1101 characters but 1103 bytes, as the last character takes three in UTF-8. A
    // Content-Length counted in characters would be two short.
    QTest::newRow("non-ascii-long") << "/?reply=" + QByteArray(1100, 'a') + "%E4%BD%A0"
                                    << textResponse(QByteArray(1100, 'a') + "\xe4\xbd\xa0");
}

void tst_Session::replyFormat()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, response);

    const Exchange result = exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // `received` is everything up to the close, so stray bytes after the body fail the comparison
    // as well as a wrong header.
    QCOMPARE(result.received, response);
    QVERIFY(result.closed);
}

void tst_Session::parserErrors_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("message");

    // Exactly five bytes. With four the session still waits for more, see four-bytes-wait in
    // splitArrivals_data().
    QTest::newRow("no-line-end-in-five-bytes") << QByteArray("GET /") << Error0;
    QTest::newRow("empty-first-line") << QByteArray("\r\nGET / HTTP/1.1\r\n\r\n") << Error1;
    // Cut at each space, this line has four pieces, the second of them empty. It meets the same
    // error as lines with two or four real tokens.
    QTest::newRow("two-spaces") << QByteArray("GET  /x HTTP/1.1\r\n\r\n") << Error2;
    QTest::newRow("two-tokens") << QByteArray("GET /x\r\n\r\n") << Error2;
    QTest::newRow("four-tokens") << QByteArray("GET /x HTTP/1.1 y\r\n\r\n") << Error2;
    // Methods are matched case-sensitively: "get" is refused although "GET" is served.
    QTest::newRow("lower-case-method")
        << QByteArray("get / HTTP/1.1\r\n\r\n")
        << QString("ZemHttpServer::Session::inspectionBuffer: error3: \"get\"");
    QTest::newRow("head-method") << QByteArray("HEAD / HTTP/1.1\r\n\r\n")
                                 << QString("ZemHttpServer::Session::inspectionBuffer: error3: "
                                            "\"HEAD\"");
    QTest::newRow("header-without-colon")
        << QByteArray("GET / HTTP/1.1\r\nHost localhost\r\n\r\n") << Error4;
    // A colon in first place leaves an empty header name, which is refused like a missing colon.
    QTest::newRow("header-colon-first") << QByteArray("GET / HTTP/1.1\r\n: x\r\n\r\n") << Error4;
}

void tst_Session::parserErrors()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, message);

    // Must be set before the request goes out. QtTest also fails the test if the message never
    // comes, so this checks that the error is reported, not just that it is tolerated.
    QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
    const Exchange result = exchange(request);
    QVERIFY(result.closed);
    // A parser error closes the connection without any status line, and the handler is never
    // called.
    QCOMPARE(result.received, QByteArray());
    QCOMPARE(server_.recorder->handOverCount(), 0);
}

void tst_Session::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("message"); // empty: answered

    // The limits are inclusive: a head or body of exactly the maximum is answered, and one byte
    // more is an error.
    QTest::newRow("head-at-limit") << getWithHeadOf(RequestParser::MaxHeadBytes) << QString();
    QTest::newRow("head-one-past-limit")
        << getWithHeadOf(RequestParser::MaxHeadBytes + 1) << QString(Error5);
    QTest::newRow("body-at-limit")
        << postWithBody(RequestParser::MaxBodyBytes, RequestParser::MaxBodyBytes) << QString();
    QTest::newRow("body-announced-one-past-limit")
        << postWithBody(RequestParser::MaxBodyBytes + 1, RequestParser::MaxBodyBytes + 1)
        << QString(Error6);
    // Only 10 bytes are announced, so it is the bytes received that break the limit here. A
    // smaller excess prints no error: contentLength() sends 4 bytes for 3 announced and the
    // connection just idles out.
    QTest::newRow("body-longer-than-announced-past-limit")
        << postWithBody(10, RequestParser::MaxBodyBytes + 1) << QString(Error6);
}

void tst_Session::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, message);

    // The empty message stands for success, so it decides both whether a debug message is expected
    // and whether the reply or nothing must arrive.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
    const Exchange result = exchange(request);
    QVERIFY(result.closed);
    QCOMPARE(result.received, message.isEmpty() ? textResponse("ok") : QByteArray());
}

void tst_Session::splitArrivals_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QString>("message"); // empty: answered

    // The first chunk is one byte short of the five at which the session insists on a line end, so
    // it waits.
    QTest::newRow("four-bytes-wait") << QByteArrayList{"GET ", "/ HTTP/1.1\r\n\r\n"} << QString();
    QTest::newRow("five-bytes-without-line-end")
        << QByteArrayList{"GET /", " HTTP/1.1\r\n\r\n"} << QString(Error0);
    // The request line is complete but its line end comes in the next read, and that is already an
    // error. From five bytes on, the first read must hold the whole request line with its line
    // end.
    QTest::newRow("request-line-without-its-line-end")
        << QByteArrayList{"GET / HTTP/1.1", "\r\n\r\n"} << QString(Error0);
    // After the request line, a split may fall anywhere, here inside a header name and between the
    // two bytes of a line end.
    QTest::newRow("header-split") << QByteArrayList{"GET / HTTP/1.1\r\nHo", "st: x\r", "\n\r\n"}
                                  << QString();
    QTest::newRow("line-end-split")
        << QByteArrayList{"GET / HTTP/1.1\r\nHost: x\r\n\r", "\n"} << QString();
    QTest::newRow("body-later") << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
                                                  "abc"}
                                << QString();
    // The first body byte arrives with the head. The hand-over must wait for the third byte, not
    // happen at the second chunk.
    QTest::newRow("body-in-pieces")
        << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "b", "c"} << QString();
}

void tst_Session::splitArrivals()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QString, message);

    auto *device = new ChunkDevice; // the session owns it
    // Taken before the session gets the device. The session deletes the device when it ends, and
    // the written bytes are compared after that.
    const std::shared_ptr<const QByteArray> written = device->written();
    const QPointer<Session> session = new Session(QPointer<QIODevice>(device));
    int handOvers = 0;
    // Must be installed before the first chunk: a session that completes a request without a
    // callback ends with an error, see noCallbackEndsSession().
    session->setRequestReadyCallback([&handOvers](const QPointer<Session> &ready) {
        ++handOvers;
        ready->replyText(QStringLiteral("ok"));
    });

    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, message.toUtf8().constData());
    for (const QByteArray &chunk : chunks) {
        // Checked before each chunk, the last one included, so an early answer to an incomplete
        // request is caught at the chunk that caused it.
        QCOMPARE(handOvers, 0);
        QVERIFY(written->isEmpty());
        // Read at once; after an error the rest is drained unseen.
        device->deliver(chunk);
        QCOMPARE(device->unread(), 0);
    }
    // It ends once its reply is written, or at the error.
    QTRY_VERIFY(session.isNull());
    QCOMPARE(*written, message.isEmpty() ? textResponse("ok") : QByteArray());
    QCOMPARE(handOvers, message.isEmpty() ? 1 : 0);
}

void tst_Session::methods_data()
{
    QTest::addColumn<QByteArray>("method");
    // OPTIONS gets no answer of the session's own: it is handed over like GET.
    for (const char *method : {"GET", "OPTIONS", "POST", "PUT"})
        QTest::newRow(method) << QByteArray(method);
}

void tst_Session::methods()
{
    QFETCH(QByteArray, method);

    // The method's name is also the reply text, so each row expects a different body. POST and PUT
    // carry no Content-Length here and are handed over at the blank line.
    const Exchange result =
        exchange(method + " /?reply=" + method + " HTTP/1.1\r\nOrigin: http://x\r\n\r\n");
    QVERIFY(result.closed);
    QCOMPARE(result.received, textResponse(method));
    QCOMPARE(server_.recorder->handOverCount(), 1);
}

void tst_Session::contentLength_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    // Two flags give three outcomes: answered without a body, answered once the body is in, or,
    // with both false, never answered and closed by the idle timer.
    QTest::addColumn<bool>("handedOverAtBlankLine");
    QTest::addColumn<bool>("answeredAfterBody");

    QTest::newRow("upper-case-name")
        << QByteArray("CONTENT-LENGTH: 3\r\n") << QByteArray("abc") << false << true;
    QTest::newRow("zero") << QByteArray("Content-Length: 0\r\n") << QByteArray() << true << false;
    QTest::newRow("absent") << QByteArray() << QByteArray() << true << false;
    QTest::newRow("not-a-number-is-zero")
        << QByteArray("Content-Length: many\r\n") << QByteArray() << true << false;
    // The number must be the whole value. Were the leading 3 accepted, the session would wait for
    // a body and the reply at the blank line would not come.
    QTest::newRow("trailing-junk-is-zero")
        << QByteArray("Content-Length: 3x\r\n") << QByteArray() << true << false;
    // -1 behaves like a missing header, unlike other negative lengths, see the -5 row below.
    QTest::newRow("minus-one-is-absent")
        << QByteArray("Content-Length: -1\r\n") << QByteArray() << true << false;
    // Three bytes are sent. If the first length counted, the session would still be waiting for
    // six more and would idle out.
    QTest::newRow("later-one-wins") << QByteArray("Content-Length: 9\r\nContent-Length: 3\r\n")
                                    << QByteArray("abc") << false << true;
    QTest::newRow("negative-never-matched")
        << QByteArray("Content-Length: -5\r\n") << QByteArray("abc") << false << false;
    // The body size must equal the announced length exactly. All four bytes go out in one send, so
    // the size passes 3 without matching it and the request never completes.
    QTest::newRow("body-longer-than-announced")
        << QByteArray("Content-Length: 3\r\n") << QByteArray("abcd") << false << false;
}

void tst_Session::contentLength()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(bool, handedOverAtBlankLine);
    QFETCH(bool, answeredAfterBody);

    RawHttp::Connection client(server_.port);
    QVERIFY(client.isConnected());
    client.send("POST /?reply=ok HTTP/1.1\r\n" + headers + "\r\n");
    if (handedOverAtBlankLine) {
        QCOMPARE(client.readUntilClosed(), textResponse("ok"));
        QVERIFY(client.closed());
        return;
    }
    // 150 ms of silence is well inside the 700 ms idle interval, so an open, quiet connection here
    // means the session waits for the body.
    QCOMPARE(client.read(QuietWaitMs), QByteArray());
    QVERIFY(!client.closed());
    client.send(body);
    // Without an answer, the idle timer closes the connection.
    QCOMPARE(client.readUntilClosed(), answeredAfterBody ? textResponse("ok") : QByteArray());
    QVERIFY(client.closed());
    QCOMPARE(server_.recorder->handOverCount(), answeredAfterBody ? 1 : 0);
}

void tst_Session::pipelinedRequestIsBody()
{
    // Without a Content-Length the first request is complete at its blank line, whatever follows
    // it in the same read. The second request is never parsed: one reply, one hand-over, then the
    // close.
    const Exchange result =
        exchange("GET /?reply=first HTTP/1.1\r\n\r\nGET /?reply=second HTTP/1.1\r\n\r\n");
    QVERIFY(result.closed);
    QCOMPARE(result.received, textResponse("first"));
    QCOMPARE(server_.recorder->handOverCount(), 1);
}

void tst_Session::alreadyReply()
{
    // The second reply is dropped with this message only. It must be printed before the test
    // returns, or QtTest reports it as missing, which is why the manage is deleted at the end.
    QTest::ignoreMessage(QtDebugMsg, "ZemHttpServer::Session::replyText: already reply");
    const Exchange result = exchange("GET /?reply=first&twice=second HTTP/1.1\r\n\r\n");
    QVERIFY(result.closed);
    QCOMPARE(result.received, textResponse("first"));
    // The stream ends with the first reply, maybe before the handler tries its second: the
    // manage's deletion waits for the handler.
    server_.manage.reset();
}

void tst_Session::idleTimerEndsSession_data()
{
    QTest::addColumn<QByteArray>("sent");
    // The timer has to run from the start of the session, not from its first byte.
    QTest::newRow("nothing-sent") << QByteArray();
    QTest::newRow("four-bytes") << QByteArray("GET ");
    QTest::newRow("no-blank-line") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n");
}

void tst_Session::idleTimerEndsSession()
{
    QFETCH(QByteArray, sent);

    RawHttp::Connection client(server_.port);
    QVERIFY(client.isConnected());
    client.send(sent);
    // A timeout closes without sending a status, so the peer sees only the end of the stream.
    QCOMPARE(client.readUntilClosed(), QByteArray());
    QVERIFY(client.closed());
}

void tst_Session::tricklingPeerIsEnded()
{
    // Every byte restarts the idle timer, but the request must arrive whole within one interval.
    RawHttp::Connection client(server_.port);
    QVERIFY(client.isConnected());
    QVERIFY(client.send("GET / HTTP/1.1\r\nX-Slow: "));
    // Bounded generously: only the order matters, the session ends long before.
    bool ended = false;
    // Each pass sends one byte and waits at most 150 ms, so the gaps alone would never let a 700
    // ms idle timer fire. The bound is 14 seconds. Bytes from the server also stop the loop, so
    // the checks after it must show that no request was handed over.
    for (QDeadlineTimer bound(20 * IdleIntervalMs); !ended && !bound.hasExpired();)
        ended = !client.send("a") || !client.read(QuietWaitMs).isEmpty() || client.closed();
    QVERIFY(ended);
    QCOMPARE(client.readUntilClosed(), QByteArray());
    QCOMPARE(server_.recorder->handOverCount(), 0);
}

void tst_Session::noCallbackEndsSession()
{
    // Standalone, as the manage always installs a callback.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    RawHttp::Connection client(listener.serverPort());
    QVERIFY(client.isConnected());
    QVERIFY(listener.waitForNewConnection(RawHttp::DefaultTimeoutMs));
    auto *session = new Session(listener.nextPendingConnection());
    // Connected before the request is sent, so the deletion cannot be missed. The session deletes
    // itself, and the raw pointer must not be used after that.
    QSignalSpy destroyed(session, &QObject::destroyed);

    // The request is valid. The same error as for a bad header is printed here because there is
    // nobody to hand it to.
    QTest::ignoreMessage(QtDebugMsg, Error4);
    client.send("GET / HTTP/1.1\r\n\r\n");
    // The session lives on this thread, so it reads the request and ends only while this macro
    // runs the event loop.
    QTRY_COMPARE(destroyed.count(), 1);
    QCOMPARE(client.readUntilClosed(), QByteArray());
    QVERIFY(client.closed());
}

void tst_Session::queryParameters_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QueryMap>("expected");

    QTest::newRow("piece-without-equals-skipped")
        << QByteArray("/?type=test&callback=cb1&x")
        << QueryMap{{"callback", "cb1"}, {"type", "test"}};
    // "a" takes its last value, "=x" has no key and "b" has no equals sign, so one entry is left
    // of four pieces.
    QTest::newRow("later-key-wins-empty-key-skipped")
        << QByteArray("/?a=1&a=2&=x&b") << QueryMap{{"a", "2"}};
    QTest::newRow("no-query") << QByteArray("/") << QueryMap();
    QTest::newRow("empty-query") << QByteArray("/?") << QueryMap();
    QTest::newRow("brackets") << QByteArray("/?list=%5B1%5D") << QueryMap{{"list", "[1]"}};
    QTest::newRow("braces-and-caret") << QByteArray("/?v=%7Ba%5Eb%7D") << QueryMap{{"v", "{a^b}"}};
    QTest::newRow("double-quote") << QByteArray("/?pin=a%22b") << QueryMap{{"pin", "a\"b"}};
    // The query is cut at & and = before it is decoded, so escaped separators stay part of the
    // value.
    QTest::newRow("escaped-separators")
        << QByteArray("/?v=%26x%3Dy%25%5C") << QueryMap{{"v", "&x=y%\\"}};
    QTest::newRow("markup-and-line-end")
        << QByteArray("/?v=%3Cb%3E%0A") << QueryMap{{"v", "<b>\n"}};
    // Plus signs must turn into spaces before percent-decoding. The other way round, the plus from
    // %2B would become a space too.
    QTest::newRow("plus-is-space") << QByteArray("/?v=a+b%2Bc") << QueryMap{{"v", "a b+c"}};
    QTest::newRow("utf8") << QByteArray("/?v=%E4%BD%A0") << QueryMap{{"v", "\u4f60"}};
    QTest::newRow("lower-case-hex") << QByteArray("/?v=%c3%a9") << QueryMap{{"v", "\u00e9"}};
    QTest::newRow("invalid-escapes-stay") << QByteArray("/?v=%zz%4") << QueryMap{{"v", "%zz%4"}};
    QTest::newRow("invalid-utf8-replaced") << QByteArray("/?v=%FFa") << QueryMap{{"v", "\ufffda"}};
    // The length is given because a plain C string would end at the NUL.
    QTest::newRow("nul-kept") << QByteArray("/?k=a%00b")
                              << QueryMap{{"k", QString::fromUtf8("a\0b", 3)}};
    QTest::newRow("encoded-key") << QByteArray("/?%74ype=test") << QueryMap{{"type", "test"}};
    // An equals sign with nothing after it gives an entry with an empty value; a piece without one
    // gives no entry.
    QTest::newRow("empty-value-kept") << QByteArray("/?a=&b=1") << QueryMap{{"a", ""}, {"b", "1"}};
    QTest::newRow("value-keeps-further-equals") << QByteArray("/?a=b=c") << QueryMap{{"a", "b=c"}};
    QTest::newRow("second-question-mark-is-text")
        << QByteArray("/p?a=1?b=2") << QueryMap{{"a", "1?b=2"}};
    QTest::newRow("keys-case-sensitive")
        << QByteArray("/?A=1&a=2") << QueryMap{{"A", "1"}, {"a", "2"}};
    QTest::newRow("empty-pieces") << QByteArray("/?&&a=1&") << QueryMap{{"a", "1"}};
}

void tst_Session::queryParameters()
{
    QFETCH(QByteArray, target);
    QFETCH(QueryMap, expected);

    const Exchange result = exchange("GET " + target + " HTTP/1.1\r\n\r\n");
    QVERIFY(result.closed);
    // Checked before the query, since the recorded map belongs to this request only if the handler
    // ran for it.
    QCOMPARE(server_.recorder->handOverCount(), 1);
    QCOMPARE(server_.recorder->lastQuery(), expected);
}

// Runs the tests under a QCoreApplication, which gives the event loop that sockets and timers need
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(tst_Session)
#include "tst_session.moc"
