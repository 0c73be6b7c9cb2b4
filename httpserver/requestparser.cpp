#include "requestparser.h"

#include <QStringView>

#include <cstring>

namespace ZemHttpServer {

namespace {

constexpr int LineEndBytes = 2;
constexpr char ContentLengthName[] = "content-length";
constexpr int ContentLengthNameBytes = sizeof(ContentLengthName) - 1;

bool isMethod(const char *token, int length, const char *method)
{
    return int(std::strlen(method)) == length && std::memcmp(token, method, length) == 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Where the first CR LF at or after `from` starts; -1 when none follows. A memchr for the CR
// rather than QByteArray::indexOf, whose search for a two-byte needle costs far more.
int indexOfLineEnd(const char *data, int from, int size)
{
    const char *p = data + from;
    const char *end = data + size;
    while (p < end) {
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(end - p)));
        if (!cr || cr + 1 == end)
            break;
        if (cr[1] == '\n')
            return int(cr - data);
        p = cr + 1;
    }
    return -1;
}

// Whether `text` has anything formDecode() changes.
bool hasEscape(QStringView text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('%') || c == QLatin1Char('+'))
            return true;
    }
    return false;
}

// "+" as a space and "%XX" as the byte XX; an escape without two hex digits stays as written.
QString formDecode(QStringView text)
{
    if (!hasEscape(text))
        return text.toString();
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '+') {
            out += ' ';
            continue;
        }
        if (c == '%' && i + 2 < in.size()) {
            const int high = hexValue(in.at(i + 1));
            const int low = hexValue(in.at(i + 2));
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    // With its size: a decoded NUL is a character like any other.
    return QString::fromUtf8(out.constData(), out.size());
}

// Whether `text` decodes to `key` (ASCII); without an escape or a "+" it is its own decoding.
bool decodesTo(QStringView text, QLatin1String key)
{
    if (hasEscape(text))
        return formDecode(text) == key;
    if (text.size() != key.size())
        return false;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i].unicode() != uchar(key.data()[i]))
            return false;
    }
    return true;
}

} // namespace

RequestParser::Result RequestParser::parse(QByteArray &buffer)
{
    if (stage_ == Stage::Failed)
        return failure_;
    if (stage_ == Stage::Body)
        return collectBody(buffer);

    // Lines are consumed by position and removed from the buffer once, at the end.
    const char *data = buffer.constData();
    int pos = 0;
    Result result = Result::NeedMoreData;
    // The header lines read in this call, with their CR LFs, go to the header block in one piece.
    int runStart = -1;
    int runEnd = -1;
    const auto keepHeaderRun = [&] {
        if (runStart >= 0)
            headerBlock_.append(data + runStart, runEnd - runStart);
        runStart = -1;
    };
    for (;;) {
        const int lineEnd = indexOfLineEnd(data, pos, buffer.size());
        if (lineEnd < 0) {
            const int pending = buffer.size() - pos;
            if (stage_ == Stage::RequestLine) {
                if (pending > MaxBytesBeforeLineEnd)
                    return fail(Result::NoLineEnd);
            } else if (pending > MaxHeadBytes - headBytes_) {
                keepHeaderRun();
                return fail(Result::HeadTooLarge);
            }
            break;
        }
        const int length = lineEnd - pos;
        if (length + LineEndBytes > MaxHeadBytes - headBytes_) {
            keepHeaderRun();
            return fail(Result::HeadTooLarge);
        }
        headBytes_ += length + LineEndBytes;
        const char *line = data + pos;
        pos = lineEnd + LineEndBytes;

        if (stage_ == Stage::RequestLine) {
            result = readRequestLine(line, length);
        } else if (length > 0) {
            result = readHeaderLine(line, length);
            if (stage_ != Stage::Failed) {
                if (runStart < 0)
                    runStart = int(line - data);
                runEnd = pos;
            }
        } else {
            // The blank line: the header block is complete.
            keepHeaderRun();
            stage_ = Stage::Body;
            buffer.remove(0, pos);
            if (contentLength_ > MaxBodyBytes)
                return fail(Result::BodyTooLarge);
            if (bodyAlways_ || contentLength_ <= 0 || !buffer.isEmpty())
                return collectBody(buffer);
            return Result::NeedMoreData;
        }
        if (stage_ == Stage::Failed) {
            keepHeaderRun();
            return result;
        }
    }
    keepHeaderRun();
    buffer.remove(0, pos);
    return result;
}

RequestParser::Result RequestParser::readRequestLine(const char *line, int length)
{
    if (length == 0)
        return fail(Result::EmptyRequestLine);
    // Exactly three tokens split at single spaces: two adjacent spaces make an empty token.
    const char *end = line + length;
    const char *firstSpace = static_cast<const char *>(std::memchr(line, ' ', length));
    const char *secondSpace =
        firstSpace
            ? static_cast<const char *>(std::memchr(firstSpace + 1, ' ', end - firstSpace - 1))
            : nullptr;
    if (!secondSpace || std::memchr(secondSpace + 1, ' ', end - secondSpace - 1))
        return fail(Result::MalformedRequestLine);

    const int methodLength = int(firstSpace - line);
    url_ = QString::fromUtf8(firstSpace + 1, int(secondSpace - firstSpace - 1));
    // The methods served as literals: no allocation, and no shared count between threads.
    if (isMethod(line, methodLength, "GET"))
        method_ = QStringLiteral("GET");
    else if (isMethod(line, methodLength, "OPTIONS"))
        method_ = QStringLiteral("OPTIONS");
    else if (isMethod(line, methodLength, "POST"))
        method_ = QStringLiteral("POST");
    else if (isMethod(line, methodLength, "PUT"))
        method_ = QStringLiteral("PUT");
    else
        method_ = QString::fromUtf8(line, methodLength);
    // GET and OPTIONS are handed over at the blank line whatever their Content-Length says.
    bodyAlways_ = isMethod(line, methodLength, "GET") || isMethod(line, methodLength, "OPTIONS");
    if (!bodyAlways_ && !isMethod(line, methodLength, "POST") &&
        !isMethod(line, methodLength, "PUT"))
        return fail(Result::UnsupportedMethod);
    stage_ = Stage::Headers;
    return Result::NeedMoreData;
}

RequestParser::Result RequestParser::readHeaderLine(const char *line, int length)
{
    const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (!colon || colon == line)
        return fail(Result::MalformedHeader);
    // "Host : evil" must not pass as a header that no reader asks for: a blank inside or around a
    // field name makes the request malformed, as does a folded line starting with a blank.
    for (const char *c = line; c < colon; ++c) {
        if (isBlank(*c))
            return fail(Result::MalformedHeader);
    }
    const int nameLength = int(colon - line);
    if (nameLength == ContentLengthNameBytes &&
        qstrnicmp(line, ContentLengthName, ContentLengthNameBytes) == 0) {
        const char *value = colon + 1;
        const char *end = line + length;
        if (value < end && *value == ' ')
            ++value;
        contentLength_ = QByteArray(value, int(end - value)).toLongLong();
    }
    return Result::NeedMoreData;
}

RequestParser::Result RequestParser::collectBody(QByteArray &buffer)
{
    if (buffer.size() > MaxBodyBytes - bodySize_)
        return fail(Result::BodyTooLarge);
    bodySize_ += buffer.size();
    const int keep = qMin(buffer.size(), MaxKeptBodyBytes - body_.size());
    if (keep > 0)
        body_.append(buffer.constData(), keep);
    buffer.clear();
    if (contentLength_ != -1 && bodySize_ != contentLength_)
        return Result::BodyIncomplete;
    return Result::RequestComplete;
}

RequestParser::Result RequestParser::fail(Result result)
{
    stage_ = Stage::Failed;
    failure_ = result;
    return result;
}

QList<QByteArray> RequestParser::headerValues(const QByteArray &headerBlock, const QByteArray &name)
{
    HeaderValues values;
    HeaderValues *const out = &values;
    const QLatin1String latin1Name(name.constData(), name.size());
    headerValues(headerBlock, &latin1Name, &out, 1);
    return QList<QByteArray>(values.cbegin(), values.cend());
}

void RequestParser::headerValues(const QByteArray &headerBlock, const QLatin1String *names,
                                 HeaderValues *const *values, int count)
{
    const char *data = headerBlock.constData();
    const int size = headerBlock.size();
    int pos = 0;
    while (pos < size) {
        int lineEnd = indexOfLineEnd(data, pos, size);
        if (lineEnd < 0)
            lineEnd = size;
        const char *line = data + pos;
        const int length = lineEnd - pos;
        pos = lineEnd + LineEndBytes;
        const char *colon = static_cast<const char *>(std::memchr(line, ':', size_t(length)));
        if (!colon)
            continue;
        const int nameLength = int(colon - line);
        for (int i = 0; i < count; ++i) {
            if (!values[i] || names[i].size() != nameLength ||
                qstrnicmp(line, names[i].data(), uint(nameLength)) != 0)
                continue;
            int begin = nameLength + 1;
            int end = length;
            while (begin < end && isBlank(line[begin]))
                ++begin;
            while (end > begin && isBlank(line[end - 1]))
                --end;
            values[i]->append(QByteArray(line + begin, end - begin));
        }
    }
}

QMap<QString, QString> RequestParser::queryParameters(const QString &url)
{
    QMap<QString, QString> parameters;
    const int question = url.indexOf(QLatin1Char('?'));
    if (question < 0)
        return parameters;
    const QStringView query = QStringView(url).mid(question + 1);
    int start = 0;
    while (start <= query.size()) {
        int end = query.indexOf(QLatin1Char('&'), start);
        if (end < 0)
            end = query.size();
        const QStringView piece = query.mid(start, end - start);
        const int equals = piece.indexOf(QLatin1Char('='));
        if (equals > 0)
            parameters.insert(formDecode(piece.left(equals)), formDecode(piece.mid(equals + 1)));
        start = end + 1;
    }
    return parameters;
}

bool RequestParser::queryValue(const QString &url, QLatin1String key, QString *value)
{
    return Query(url).value(key, value);
}

RequestParser::Query::Query(const QString &url)
{
    // Split as queryParameters splits, in one pass over the characters.
    const QChar *chars = url.constData();
    const int size = url.size();
    int start = 0;
    while (start < size && chars[start] != QLatin1Char('?'))
        ++start;
    if (start == size)
        return;
    for (++start; start <= size;) {
        int equals = -1;
        int end = start;
        for (; end < size && chars[end] != QLatin1Char('&'); ++end) {
            if (equals < 0 && chars[end] == QLatin1Char('='))
                equals = end;
        }
        if (equals > start) {
            pieces_.append({QStringView(chars + start, equals - start),
                            QStringView(chars + equals + 1, end - equals - 1)});
        }
        start = end + 1;
    }
}

bool RequestParser::Query::value(QLatin1String key, QString *value) const
{
    // A later key replaces an earlier one: the last match counts.
    for (int i = pieces_.size() - 1; i >= 0; --i) {
        if (decodesTo(pieces_[i].key, key)) {
            *value = formDecode(pieces_[i].value);
            return true;
        }
    }
    return false;
}

} // namespace ZemHttpServer
