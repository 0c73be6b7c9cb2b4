// libFuzzer target for the request parser and the query decoding. The first input byte chooses
// how the rest arrives: 0 in one piece, n in pieces of n bytes, as a socket may deliver it.
#include "requestparser.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

using ZemHttpServer::RequestParser;
using Result = RequestParser::Result;

namespace {

// Aborts in every build, where an assert would vanish under NDEBUG; libFuzzer reports the abort as
// a crash and keeps the input.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Lists the three results that let parsing go on, so whatever else the enum holds counts as final.
bool isFailure(Result result)
{
    return result != Result::NeedMoreData && result != Result::BodyIncomplete &&
           result != Result::RequestComplete;
}

// Reads one query in three ways, through the map, the Query object and queryValue, and aborts when
// they disagree.
void checkQuery(const QString &url)
{
    const QMap<QString, QString> query = RequestParser::queryParameters(url);
    for (auto it = query.cbegin(); it != query.cend(); ++it)
        require(!it.key().isEmpty());
    if (!url.contains(QLatin1Char('?')))
        require(query.isEmpty());
    // The lookups without a map give what the map holds, for the keys the bridge reads and for
    // the query's own ASCII keys.
    const RequestParser::Query pieces(url);
    const auto agrees = [&](const QByteArray &key) {
        const QLatin1String latin1Key(key.constData(), key.size());
        QString value;
        const bool found = pieces.value(latin1Key, &value);
        require(found == query.contains(latin1Key));
        require(!found || value == query.value(latin1Key));
        QString alone;
        require(RequestParser::queryValue(url, latin1Key, &alone) == found);
        // Also compared on a miss: both strings start empty, so neither lookup may write a value
        // when it reports nothing.
        require(alone == value);
    };
    for (const char *key : {"type", "callback", "pin", "uuid", "sessionId"})
        agrees(key);
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        // toLatin1 loses characters outside Latin-1, so the round trip below filters out keys that
        // a QLatin1String cannot express.
        const QByteArray key = it.key().toLatin1();
        if (QString::fromLatin1(key) == it.key() && key.size() < 128)
            agrees(key);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Without a first byte there is no piece length to read.
    if (size == 0)
        return 0;
    const int piece = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), int(size - 1));
    // The raw bytes serve as a URL too, so the query code meets strings that the parser would
    // refuse.
    checkQuery(QString::fromUtf8(bytes.constData(), bytes.size()));

    RequestParser parser;
    QByteArray buffer;
    int position = 0;
    while (position < bytes.size()) {
        // With piece 3 and 8 bytes the lengths are 3, 3 and 2; with piece 0 the first round takes
        // everything.
        const int length = piece == 0 ? bytes.size() : qMin(piece, bytes.size() - position);
        buffer.append(bytes.constData() + position, length);
        position += length;
        const Result result = parser.parse(buffer);
        if (isFailure(result)) {
            // These bytes could end a head, yet a failed parser must repeat its first failure.
            QByteArray more = "\r\n\r\n";
            require(parser.parse(more) == result);
            break;
        }
        // Buffered bytes stay within the limits.
        if (!parser.headersComplete()) {
            require(buffer.size() <= RequestParser::MaxHeadBytes);
            // Until the request line is read, the tighter limit holds.
            if (parser.method().isEmpty())
                require(buffer.size() <= RequestParser::MaxBytesBeforeLineEnd);
        } else {
            require(parser.bodySize() <= RequestParser::MaxBodyBytes);
            require(parser.body().size() <= RequestParser::MaxKeptBodyBytes);
            require(parser.body().size() ==
                    qMin<qint64>(parser.bodySize(), RequestParser::MaxKeptBodyBytes));
        }
        if (result == Result::BodyIncomplete || result == Result::RequestComplete)
            require(buffer.isEmpty());
        if (result == Result::RequestComplete) {
            require(parser.contentLength() == -1 || parser.bodySize() == parser.contentLength());
            const QString method = parser.method();
            require(method == QLatin1String("GET") || method == QLatin1String("OPTIONS") ||
                    method == QLatin1String("POST") || method == QLatin1String("PUT"));
            // The URL of a complete request goes through the same comparison.
            checkQuery(parser.url());
        }
    }
    return 0;
}
