#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

namespace ZemHttpServer {

// The byte-level reading of one HTTP request: request line, header block, body. It holds no
// socket; the session feeds it the bytes it has received and maps each result to its reaction.
class RequestParser
{
public:
    // Before the request line, more bytes than this without a CR LF end the request.
    static constexpr int MaxBytesBeforeLineEnd = 4;
    // Request line and header lines with their CR LF, including the blank line: 16 KiB.
    static constexpr int MaxHeadBytes = 16 * 1024;
    // Request body: 1 MiB.
    static constexpr qint64 MaxBodyBytes = 1024 * 1024;
    // Of the body, only the first 16 KiB are kept in memory; the rest is counted, so the length
    // still decides when the request is complete. No command reads a body, and hundreds of
    // connections may send one at once.
    static constexpr int MaxKeptBodyBytes = 16 * 1024;

    enum class Result
    {
        NeedMoreData,    // nothing to hand over yet
        BodyIncomplete,  // the body step ran; the announced length is not reached
        RequestComplete, // the body step ran and the request is complete: hand it over
        NoLineEnd,       // more than MaxBytesBeforeLineEnd bytes and no CR LF before a request line
        EmptyRequestLine,
        MalformedRequestLine, // not exactly three space-separated tokens
        UnsupportedMethod,
        MalformedHeader, // a header line without a colon, with the colon first, or with a
                         // space or tab before the colon
        HeadTooLarge,
        BodyTooLarge
    };

    // Consumes what it can from the front of `buffer`. Once a result other than NeedMoreData,
    // BodyIncomplete or RequestComplete has been returned, the request is dead and every later
    // call returns that result again.
    Result parse(QByteArray &buffer);

    const QString &method() const { return method_; }
    // The request target, path and query, as sent.
    const QString &url() const { return url_; }
    // The last Content-Length value; -1 when there was none.
    qint64 contentLength() const { return contentLength_; }
    // The first MaxKeptBodyBytes of the body.
    const QByteArray &body() const { return body_; }
    // The whole body's size, kept or not.
    qint64 bodySize() const { return bodySize_; }
    bool headersComplete() const { return stage_ == Stage::Body; }
    // The header lines as received, each ended by CR LF; bounded by MaxHeadBytes.
    const QByteArray &headerBlock() const { return headerBlock_; }

    // The values of every header line of a header block whose name equals `name` (ASCII,
    // compared case-insensitively), in order, without the spaces and tabs around them.
    static QList<QByteArray> headerValues(const QByteArray &headerBlock, const QByteArray &name);
    // The values of one name, mostly one or none: held in place, without an allocation.
    using HeaderValues = QVarLengthArray<QByteArray, 1>;
    // headerValues for several names in one pass over the block: *values[i] gets, appended in
    // order, the values of the lines named names[i]; a null values[i] skips its name. Names are
    // field names (ASCII, no colon).
    static void headerValues(const QByteArray &headerBlock, const QLatin1String *names,
                             HeaderValues *const *values, int count);

    // The form-urlencoded query of a request target: the text after its first "?", split at "&",
    // each piece at its first "=", "+" as a space, percent escapes as UTF-8. Pieces without a
    // key are skipped; a later key replaces an earlier one.
    static QMap<QString, QString> queryParameters(const QString &url);
    // The one value queryParameters(url) has for `key`, found without building the map; false,
    // and `value` untouched, when it has none.
    static bool queryValue(const QString &url, QLatin1String key, QString *value);

    // A target's query split once into its pieces, for looking up several keys: each lookup
    // decodes only what it compares and returns. It points into `url`, which must outlive it.
    class Query
    {
    public:
        explicit Query(const QString &url);
        // As queryValue.
        bool value(QLatin1String key, QString *value) const;

    private:
        struct Piece
        {
            QStringView key; // not empty
            QStringView value;
        };
        // Pieces held in place; a query with more of them spills to the heap (the head bound
        // limits them).
        static constexpr int InPlacePieces = 8;
        QVarLengthArray<Piece, InPlacePieces> pieces_;
    };

private:
    enum class Stage
    {
        RequestLine,
        Headers,
        Body,
        Failed
    };

    Result readRequestLine(const char *line, int length);
    Result readHeaderLine(const char *line, int length);
    Result collectBody(QByteArray &buffer);
    Result fail(Result result);

    Stage stage_ = Stage::RequestLine;
    Result failure_ = Result::NeedMoreData;
    int headBytes_ = 0;
    bool bodyAlways_ = false;
    QString method_;
    QString url_;
    qint64 contentLength_ = -1;
    QByteArray headerBlock_;
    QByteArray body_;
    qint64 bodySize_ = 0;
};

} // namespace ZemHttpServer
