// The pure request parser, fed chunk by chunk as a session would.
#include "requestparser.h"

#include <QtTest>

using ZemHttpServer::RequestParser;
using Result = RequestParser::Result;

// QTest keeps column values in a QVariant, so addColumn and QFETCH can carry a Result only once it
// is declared as a metatype. The macro has to stand at global scope, ahead of those uses.
Q_DECLARE_METATYPE(RequestParser::Result)

namespace {

// Feeds the chunks in order, each appended to what is left of the buffer, as arrivals of data
// (so empty chunks are skipped); returns every result.
QList<Result> feed(RequestParser &parser, const QByteArrayList &chunks)
{
    QList<Result> results;
    // Lives across the loop because parse takes it by reference and removes what it has used; an
    // unfinished line stays in front of the next chunk.
    QByteArray buffer;
    for (const QByteArray &chunk : chunks) {
        if (chunk.isEmpty())
            continue;
        buffer += chunk;
        results.append(parser.parse(buffer));
    }
    return results;
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills the table for its
// namesake, which then runs once per row, here with a new parser each time.
class tst_RequestParser : public QObject
{
    Q_OBJECT

private slots:
    void everySplitAfterRequestLine();
    void bytesBeforeRequestLine_data();
    void bytesBeforeRequestLine();
    void headLimit_data();
    void headLimit();
    void bodyStep_data();
    void bodyStep();
    void headerLine_data();
    void headerLine();
    void failureIsFinal();
    void headerValues_data();
    void headerValues();
    void headerValuesOfSeveralNames_data();
    void headerValuesOfSeveralNames();
    void queryValue_data();
    void queryValue();
    void bodyPastKeptBytesIsCounted();
};

// Cuts the same request at every position after its first line and expects the same outcome each
// time. At split 0 and at the full length one part is empty, and feed drops it.
void tst_RequestParser::everySplitAfterRequestLine()
{
    // Sent as a chunk of its own, since a cut inside the request line could leave five or more
    // bytes without a line end, which is a failure of its own.
    const QByteArray requestLine = "POST /p?q=1 HTTP/1.1\r\n";
    const QByteArray rest = "Host: h\r\nContent-Length: 5\r\nX:\r\n\r\nhello";
    for (int split = 0; split <= rest.size(); ++split) {
        RequestParser parser;
        const QList<Result> results =
            feed(parser, {requestLine, rest.left(split), rest.mid(split)});
        QCOMPARE(results.last(), Result::RequestComplete);
        // Completion must be reported once, not early and again with the rest. With the cut right
        // before "hello", the head alone gives NeedMoreData and the body then completes the
        // request.
        QCOMPARE(results.count(Result::RequestComplete), 1);
        QCOMPARE(parser.method(), QString("POST"));
        QCOMPARE(parser.url(), QString("/p?q=1"));
        QCOMPARE(parser.contentLength(), 5);
        QCOMPARE(parser.body(), QByteArray("hello"));
        // The block holds the header lines with their line ends, but neither the request line nor
        // the closing blank line.
        QCOMPARE(parser.headerBlock(), QByteArray("Host: h\r\nContent-Length: 5\r\nX:\r\n"));
    }
    RequestParser whole;
    QCOMPARE(feed(whole, {requestLine + rest}), QList<Result>{Result::RequestComplete});
    QCOMPARE(whole.headerBlock(), QByteArray("Host: h\r\nContent-Length: 5\r\nX:\r\n"));
}

// The rows set the border between four and five bytes without a line end.
void tst_RequestParser::bytesBeforeRequestLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Result>("result");

    QTest::newRow("one") << QByteArray("G") << Result::NeedMoreData;
    QTest::newRow("four") << QByteArray("GET ") << Result::NeedMoreData;
    // A lone carriage return is no line end: it counts as one more byte, so this row still waits
    // while the five-byte one below fails.
    QTest::newRow("four-ending-in-cr") << QByteArray("GET\r") << Result::NeedMoreData;
    QTest::newRow("five") << QByteArray("GET /") << Result::NoLineEnd;
    QTest::newRow("five-ending-in-cr") << QByteArray("GET \r") << Result::NoLineEnd;
    // Here the line end has come, so the complaint is about the empty line and not about a missing
    // end.
    QTest::newRow("line-end-first") << QByteArray("\r\n") << Result::EmptyRequestLine;
}

void tst_RequestParser::bytesBeforeRequestLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Result, result);

    RequestParser parser;
    QCOMPARE(parser.parse(bytes), result);
}

void tst_RequestParser::headLimit_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("chunkBytes");
    QTest::addColumn<Result>("result");

    const int limit = RequestParser::MaxHeadBytes;
    const QByteArray requestLine = "GET / HTTP/1.1\r\n";
    // Builds a head of exactly the given size, request line and blank line included. For 100
    // bytes: 16 for the request line, 3 for the name, 77 of filling and 4 for the two line ends.
    const auto headOf = [&](int bytes) {
        const QByteArray name = "X: ";
        return requestLine + name + QByteArray(bytes - requestLine.size() - name.size() - 4, 'p') +
               "\r\n\r\n";
    };
    // Whole and in small chunks, so the blank line alone may be what crosses the limit.
    QTest::newRow("at-limit-whole") << headOf(limit) << limit << Result::RequestComplete;
    // A chunk size of limit is more than what follows the request line, so the rest comes in one
    // piece.
    QTest::newRow("past-limit-whole") << headOf(limit + 1) << limit << Result::HeadTooLarge;
    QTest::newRow("at-limit-chunked") << headOf(limit) << 7 << Result::RequestComplete;
    QTest::newRow("past-limit-chunked") << headOf(limit + 1) << 7 << Result::HeadTooLarge;
    // A line that never ends fails as soon as it is longer than what is left.
    QTest::newRow("unterminated-line-at-limit")
        << requestLine + QByteArray(limit - requestLine.size(), 'p') << 7 << Result::NeedMoreData;
    // One byte more than the row above is enough to fail, although the line might still end later.
    QTest::newRow("unterminated-line-past-limit")
        << requestLine + QByteArray(limit - requestLine.size() + 1, 'p') << 7
        << Result::HeadTooLarge;
}

void tst_RequestParser::headLimit()
{
    QFETCH(QByteArray, head);
    QFETCH(int, chunkBytes);
    QFETCH(Result, result);

    // The request line always goes first and whole: cut into 7-byte chunks it would fail with
    // NoLineEnd before the head limit came into play.
    const int requestLineBytes = head.indexOf("\r\n") + 2;
    QByteArrayList chunks{head.left(requestLineBytes)};
    for (int i = requestLineBytes; i < head.size(); i += chunkBytes)
        chunks.append(head.mid(i, chunkBytes));
    RequestParser parser;
    // Chunks may follow the one that fails. The last result still shows the failure because the
    // parser repeats it.
    QCOMPARE(feed(parser, chunks).last(), result);
}

// Each row gives one expected result per chunk, so it fixes when a request is reported and not
// just how it ends.
void tst_RequestParser::bodyStep_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QList<Result>>("results");

    const QByteArray get = "GET / HTTP/1.1\r\n\r\n";
    // Without a Content-Length a GET is complete at the blank line, and each later chunk reports
    // it complete again.
    QTest::newRow("get-handed-over-again-per-chunk")
        << QByteArrayList{get, "x", "y"}
        << QList<Result>{Result::RequestComplete, Result::RequestComplete, Result::RequestComplete};
    // The length is compared for equality: 0 of 2 bytes is incomplete, 2 of 2 complete, and 3 of 2
    // incomplete again.
    QTest::newRow("get-with-length-waits")
        << QByteArrayList{"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "ab", "c"}
        << QList<Result>{Result::BodyIncomplete, Result::RequestComplete, Result::BodyIncomplete};
    // Unlike the GET above, a POST with a positive length answers NeedMoreData at the end of its
    // head; BodyIncomplete appears only once body bytes have arrived.
    QTest::newRow("post-positive-length-no-body-step-yet")
        << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", "a", "b"}
        << QList<Result>{Result::NeedMoreData, Result::BodyIncomplete, Result::RequestComplete};
    // A negative length does not hold back the body step, but no body size can equal -2, so the
    // request stays incomplete.
    QTest::newRow("post-negative-length-never-matched")
        << QByteArrayList{"POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\n", "ab"}
        << QList<Result>{Result::BodyIncomplete, Result::BodyIncomplete};
    // The announced length alone is enough to refuse the request, before any body byte arrives.
    QTest::newRow("announced-past-limit")
        << QByteArrayList{"PUT / HTTP/1.1\r\nContent-Length: " +
                          QByteArray::number(RequestParser::MaxBodyBytes + 1) + "\r\n\r\n"}
        << QList<Result>{Result::BodyTooLarge};
    QTest::newRow("body-at-limit")
        << QByteArrayList{get, QByteArray(RequestParser::MaxBodyBytes, 'b')}
        << QList<Result>{Result::RequestComplete, Result::RequestComplete};
    // No length was announced here, so the limit has to be enforced on the bytes counted so far.
    QTest::newRow("body-past-limit")
        << QByteArrayList{get, QByteArray(RequestParser::MaxBodyBytes, 'b'), "b"}
        << QList<Result>{Result::RequestComplete, Result::RequestComplete, Result::BodyTooLarge};
}

void tst_RequestParser::bodyStep()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QList<Result>, results);

    RequestParser parser;
    QCOMPARE(feed(parser, chunks), results);
}

// Each row is one header line, placed after a valid Host line in an otherwise complete request.
void tst_RequestParser::headerLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<Result>("result");

    QTest::newRow("plain") << QByteArray("Host: a") << Result::RequestComplete;
    QTest::newRow("no-blank-after-colon") << QByteArray("Host:a") << Result::RequestComplete;
    // The first colon ends the name; later colons and blanks belong to the value and are allowed.
    QTest::newRow("blanks-in-value") << QByteArray("X: a : b\t c") << Result::RequestComplete;
    QTest::newRow("no-colon") << QByteArray("Host a") << Result::MalformedHeader;
    QTest::newRow("colon-first") << QByteArray(": a") << Result::MalformedHeader;
    // A name with a blank before its colon is no header a reader asks for, so it must not be
    // taken as "no Host".
    QTest::newRow("space-before-colon") << QByteArray("Host : evil") << Result::MalformedHeader;
    QTest::newRow("tab-before-colon") << QByteArray("Host\t: evil") << Result::MalformedHeader;
    QTest::newRow("blank-inside-name") << QByteArray("Ho st: evil") << Result::MalformedHeader;
    // A leading blank is not read as the continuation of the line before it; the line is refused.
    QTest::newRow("folded-line") << QByteArray(" Host: evil") << Result::MalformedHeader;
}

void tst_RequestParser::headerLine()
{
    QFETCH(QByteArray, line);
    QFETCH(Result, result);

    RequestParser parser;
    // A GET without a length needs no body, so a good line gives RequestComplete from this single
    // call.
    QByteArray buffer = "GET /?type=test HTTP/1.1\r\nHost: 127.0.0.1\r\n" + line + "\r\n\r\n";
    QCOMPARE(parser.parse(buffer), result);
}

void tst_RequestParser::failureIsFinal()
{
    RequestParser parser;
    QByteArray buffer = "GET / HTTP/1.1\r\nbad\r\n\r\n";
    QCOMPARE(parser.parse(buffer), Result::MalformedHeader);
    // A new buffer with a valid line and a blank line: the failure must come from the parser's own
    // state, not from bytes left over.
    QByteArray more = "Host: x\r\n\r\n";
    QCOMPARE(parser.parse(more), Result::MalformedHeader);
}

// Every request here is accepted by the parser; the rows differ in what the reader finds under
// "host".
void tst_RequestParser::headerValues_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArrayList>("values"); // of "host"

    const QByteArray get = "GET / HTTP/1.1\r\n";
    QTest::newRow("one") << get + "Host: a\r\n\r\n" << QByteArrayList{"a"};
    QTest::newRow("name-any-case") << get + "HOST: a\r\n\r\n" << QByteArrayList{"a"};
    QTest::newRow("blanks-around-trimmed") << get + "Host: \t a b \t\r\n\r\n"
                                           << QByteArrayList{"a b"};
    QTest::newRow("several-in-order") << get + "Host: a\r\nX: y\r\nhost:b\r\n\r\n"
                                      << QByteArrayList{"a", "b"};
    // A header without a value gives one empty entry, while a missing header gives an empty list,
    // so callers can tell them apart.
    QTest::newRow("empty-value") << get + "Host:\r\n\r\n" << QByteArrayList{""};
    // The whole name has to match, not just its beginning.
    QTest::newRow("longer-name") << get + "Hostname: a\r\n\r\n" << QByteArrayList{};
    // Only a carriage return with a line feed ends a line. The text after a bare line feed stays
    // in the first value and does not become a second Host.
    QTest::newRow("bare-line-feed-stays-inside") << get + "Host: a\nHost: b\r\n\r\n"
                                                 << QByteArrayList{"a\nHost: b"};
    // The body is exactly the 9 announced bytes and looks like a header line, but must not get
    // into the header block.
    QTest::newRow("body-is-no-header")
        << QByteArray("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nHost: b\r\n")
        << QByteArrayList{};
}

void tst_RequestParser::headerValues()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArrayList, values);

    // Split inside a header line: a line is kept whole across arrivals.
    const int split = request.indexOf("\r\n") + 5;
    RequestParser parser;
    QCOMPARE(feed(parser, {request.left(split), request.mid(split)}).last(),
             Result::RequestComplete);
    // The split falls three bytes into the first header line, as in "Hos" and "t: a", so a line
    // taken too early would show up here as a missing value.
    QCOMPARE(RequestParser::headerValues(parser.headerBlock(), "host"), values);
}

// These blocks go straight to the static reader, so they may hold lines that the parser itself
// would refuse.
void tst_RequestParser::headerValuesOfSeveralNames_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArrayList>("hosts");
    QTest::addColumn<QByteArrayList>("hostnames");
    QTest::addColumn<QByteArrayList>("origins");

    QTest::newRow("one-each") << QByteArray("Host: a\r\nOrigin: http://o\r\nHostname: n\r\n")
                              << QByteArrayList{"a"} << QByteArrayList{"n"}
                              << QByteArrayList{"http://o"};
    QTest::newRow("any-case-in-order")
        << QByteArray("HOST: a\r\nOrigin: o\r\nhost:b\r\nhOsT: c\r\n")
        << QByteArrayList{"a", "b", "c"} << QByteArrayList{} << QByteArrayList{"o"};
    // A value made only of blanks is trimmed to an empty entry and still counts as present.
    QTest::newRow("blanks-around-trimmed")
        << QByteArray("Host: \t a b \t\r\nOrigin:\r\nHostname:\t \r\n") << QByteArrayList{"a b"}
        << QByteArrayList{""} << QByteArrayList{""};
    QTest::newRow("prefix-names-apart")
        << QByteArray("Hostname: n\r\nHost: h\r\nHost-Name: x\r\nHos: y\r\nOriginal: z\r\n")
        << QByteArrayList{"h"} << QByteArrayList{"n"} << QByteArrayList{};
    // Lines with a blank in the name, no colon or an empty name are passed over, and reading goes
    // on; the blank line in the middle does not match either.
    QTest::newRow("blank-or-odd-names-match-nothing")
        << QByteArray(" Host: folded\r\nHost : spaced\r\nno colon\r\n\tOrigin: tab\r\n"
                      ":Host: c\r\n\r\nHost\r\n")
        << QByteArrayList{} << QByteArrayList{} << QByteArrayList{};
    QTest::newRow("bare-line-ends-stay-inside")
        << QByteArray("Host: a\nHost: b\r\nOrigin: o\rHostname: n\r\n")
        << QByteArrayList{"a\nHost: b"} << QByteArrayList{} << QByteArrayList{"o\rHostname: n"};
    QTest::newRow("colons-in-value")
        << QByteArray("Origin: http://[::1]:80\r\nHost: [::1]:80\r\n") << QByteArrayList{"[::1]:80"}
        << QByteArrayList{} << QByteArrayList{"http://[::1]:80"};
    // The last line counts even without its line end.
    QTest::newRow("last-line-unended") << QByteArray("Origin: o\r\nHost: h") << QByteArrayList{"h"}
                                       << QByteArrayList{} << QByteArrayList{"o"};
    // The test puts a Referer line in front, so the reader sees a block in which none of the
    // wanted names occurs.
    QTest::newRow("empty") << QByteArray() << QByteArrayList{} << QByteArrayList{}
                           << QByteArrayList{};
}

void tst_RequestParser::headerValuesOfSeveralNames()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArrayList, hosts);
    QFETCH(QByteArrayList, hostnames);
    QFETCH(QByteArrayList, origins);

    // Referer is there in every block but not asked for: its list stays as it was.
    const QByteArray withReferer = "Referer: r\r\n" + block;
    // Runs parallel to the values array below: the entry at an index receives what is found for
    // the name at that index.
    const QLatin1String names[] = {QLatin1String("host"), QLatin1String("referer"),
                                   QLatin1String("hostname"), QLatin1String("origin")};
    RequestParser::HeaderValues found[4];
    // Gives the list a content to lose, so that a write to the wrong slot would show.
    found[1].append("kept");
    // The null entry marks the name whose values are not wanted; the reader has to pass it by when
    // it meets the Referer line.
    RequestParser::HeaderValues *const values[] = {&found[0], nullptr, &found[2], &found[3]};
    RequestParser::headerValues(withReferer, names, values, 4);
    // Copies into a QByteArrayList so that QCOMPARE can set it against the column values.
    const auto list = [](const RequestParser::HeaderValues &v) {
        return QByteArrayList(v.cbegin(), v.cend());
    };
    QCOMPARE(list(found[0]), hosts);
    QCOMPARE(list(found[1]), QByteArrayList{"kept"});
    QCOMPARE(list(found[2]), hostnames);
    QCOMPARE(list(found[3]), origins);
    // The one-name reading agrees.
    QCOMPARE(RequestParser::headerValues(withReferer, "HOST"), hosts);
    QCOMPARE(RequestParser::headerValues(withReferer, "origin"), origins);
}

// The rows carry no expected values: the map from queryParameters is the measure, and the direct
// lookup has to agree with it.
void tst_RequestParser::queryValue_data()
{
    QTest::addColumn<QByteArray>("target");

    QTest::newRow("no-query") << QByteArray("/type=test");
    QTest::newRow("empty-query") << QByteArray("/?");
    QTest::newRow("plain") << QByteArray("/?type=test&callback=cb&a=1");
    // Both keys occur twice, the second time with an empty value for "a", so a lookup that stops
    // at the first match would differ from a map that keeps the last.
    QTest::newRow("later-wins") << QByteArray("/?type=a&type=b&a=1&a=");
    QTest::newRow("empty-value") << QByteArray("/?type=&callback=");
    QTest::newRow("no-equals-or-empty-key") << QByteArray("/?type&=test&callback&a");
    // The codes 74, 62 and 61 stand for t, b and a, so a lookup that compares the raw text would
    // miss these keys.
    QTest::newRow("encoded-keys") << QByteArray("/?%74ype=x&call%62ack=y&%61=z&type%00=w");
    QTest::newRow("plus-in-key") << QByteArray("/?a+=1&+a=2&a%2B=3");
    QTest::newRow("prefixes-of-keys") << QByteArray("/?typ=1&types=2&Type=3&callbackx=4&aa=5");
    // Holds a three-byte UTF-8 character, two broken percent codes and a byte that is not valid
    // UTF-8 alone; both readings have to treat them alike.
    QTest::newRow("decoded-value") << QByteArray("/?type=a+b%2Bc%E4%BD%A0%zz%4&a=%FF");
    QTest::newRow("equals-in-value") << QByteArray("/?type==x=y&a=b=c");
    // Both readings have to agree on which question mark starts the query.
    QTest::newRow("second-question-mark") << QByteArray("/p?x=1?type=2&a=?");
    QTest::newRow("empty-pieces") << QByteArray("/?&&type=1&&");
    QTest::newRow("non-ascii") << QByteArray("/\xc3\xa9?\xc3\xa9=1&a=\xc3\xa9&\xff=2");
}

void tst_RequestParser::queryValue()
{
    QFETCH(QByteArray, target);

    // The session hands its target over as the parser read it.
    const QString url = QString::fromUtf8(target);
    const QMap<QString, QString> parameters = RequestParser::queryParameters(url);
    // No row contains "pin", so the case of a missing key is tried with every target.
    for (const char *key : {"type", "callback", "a", "pin"}) {
        // A marker instead of an empty string: a lookup that clears the value on a miss would
        // otherwise go unnoticed.
        QString value = QStringLiteral("untouched");
        const bool found = RequestParser::queryValue(url, QLatin1String(key), &value);
        QCOMPARE(found, parameters.contains(QLatin1String(key)));
        QCOMPARE(value, found ? parameters.value(QLatin1String(key)) : QStringLiteral("untouched"));
    }
}

// A body longer than the kept part must be counted in full while only its beginning is stored.
void tst_RequestParser::bodyPastKeptBytesIsCounted()
{
    // In odd-sized chunks, so that the kept part is cut inside one.
    const qint64 length = RequestParser::MaxKeptBodyBytes * 3 + 5;
    const QByteArray body(int(length), 'b');
    RequestParser parser;
    QByteArray head =
        "POST / HTTP/1.1\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
    // The head comes alone, and a POST with a positive length then waits without starting on its
    // body.
    QCOMPARE(parser.parse(head), Result::NeedMoreData);
    constexpr int ChunkBytes = 1000;
    Result result = Result::NeedMoreData;
    for (int at = 0; at < body.size(); at += ChunkBytes) {
        // Looks at the result of the round before: NeedMoreData from the head at first, then
        // BodyIncomplete. So completion may come with the last chunk only.
        QCOMPARE(result, at == 0 ? Result::NeedMoreData : Result::BodyIncomplete);
        // A fresh buffer each round, without carrying anything over: parse has to take in every
        // body byte it is given.
        QByteArray chunk = body.mid(at, ChunkBytes);
        result = parser.parse(chunk);
        QVERIFY(parser.body().size() <= RequestParser::MaxKeptBodyBytes);
    }
    QCOMPARE(result, Result::RequestComplete);
    QCOMPARE(parser.bodySize(), length);
    // What is kept is the start of the body, not its latest bytes.
    QCOMPARE(parser.body(), body.left(RequestParser::MaxKeptBodyBytes));
}

// The parser needs no window system, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(tst_RequestParser)
#include "tst_requestparser.moc"
