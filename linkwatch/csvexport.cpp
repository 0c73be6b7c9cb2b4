/*
 * Turns calls and outages into CSV lines of nine columns each, both kinds under one header.
 * Header, CallRow and OutageRow leave the columns that do not apply empty, and pass their texts to
 * Row, which escapes each through Cell and joins them. Only Header writes the byte order mark, so
 * it belongs once at the start of the output.
 */
#include "csvexport.h"

#include <QDateTime>

namespace {
const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kMinuteFormat[] = "yyyy-MM-dd HH:mm:"; // then ss.zzz
const char kLineEnd[] = "\r\n";

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kSecondMs = 1000;

QString timeText(qint64 ms)
{
    // An outage that still lasts has the end -1, which leaves its cell empty.
    if (ms < 0)
        return QString();
    // A month's export formats millions of times: the local date and minute once per minute.
    thread_local qint64 cachedMinute = -1;
    // Kept per thread, so exports on different threads need no lock. The initial -1 matches no
    // minute, as times here are at least 0.
    thread_local QString cachedPrefix;
    const qint64 minute = ms - ms % kMinuteMs;
    if (minute != cachedMinute) {
        cachedMinute = minute;
        cachedPrefix =
            QDateTime::fromMSecsSinceEpoch(minute).toString(QLatin1String(kMinuteFormat));
    }
    const qint64 withinMinute = ms - minute;
    return cachedPrefix + QStringLiteral("%1.%2")
                              .arg(withinMinute / kSecondMs, 2, 10, QLatin1Char('0'))
                              .arg(withinMinute % kSecondMs, 3, 10, QLatin1Char('0'));
}
} // namespace

QByteArray CsvExport::Header()
{
    return QByteArray(kByteOrderMark) +
           Row({QStringLiteral("记录"), QStringLiteral("开始时间"), QStringLiteral("结束时间"),
                QStringLiteral("接口"), QStringLiteral("响应时间(ms)"), QStringLiteral("结果"),
                QStringLiteral("描述或原因"), QStringLiteral("时长(ms)"),
                QStringLiteral("重连失败次数")});
}

QByteArray CsvExport::CallRow(const CallRecord &call)
{
    // Decided by the time alone: an unsent call is shown as such whatever its success flag says.
    const bool unsent = call.elapsedMs < 0;
    return Row({QStringLiteral("调用"), timeText(call.atMs), QString(), call.name,
                unsent ? QString() : QString::number(call.elapsedMs),
                unsent ? QStringLiteral("未发送")
                       : (call.success ? QStringLiteral("成功") : QStringLiteral("失败")),
                call.description, QString(), QString()});
}

QByteArray CsvExport::OutageRow(const OutageRecord &outage)
{
    return Row(
        {QStringLiteral("网络断开"), timeText(outage.startMs), timeText(outage.endMs), QString(),
         QString(), outage.endMs < 0 ? QStringLiteral("未恢复") : QStringLiteral("已恢复"),
         outage.reason, QString::number(outage.durationMs), QString::number(outage.attempts)});
}

namespace {
bool startsFormula(QChar c)
{
    switch (c.unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
        return true;
    default:
        return false;
    }
}

// Readers that split on ';', a tab or ',' regardless of quotes see each piece as a cell.
bool splitsCells(QChar c)
{
    return c == QLatin1Char(';') || c == QLatin1Char('\t') || c == QLatin1Char(',');
}
} // namespace

QString CsvExport::Cell(const QString &text)
{
    // Digits alone count as a number. A minus sign makes the cell text, so -5 is quoted and gets
    // the apostrophe.
    bool numeric = !text.isEmpty();
    for (const QChar c : text)
        numeric = numeric && c.isDigit();
    // Numbers stay numbers; every text cell is quoted, so that no separator inside it splits.
    if (numeric || text.isEmpty())
        return text;
    QString cell;
    cell.reserve(text.size() + 4);
    cell.append(QLatin1Char('"'));
    // Every piece that could start a formula is defused, not only the first.
    bool pieceStart = true;
    // The text x,=1 becomes "x,'=1": the comma starts a new piece, and that piece begins with an
    // equals sign.
    for (const QChar c : text) {
        if (pieceStart && startsFormula(c))
            cell.append(QLatin1Char('\''));
        // A quote inside a quoted cell is doubled, else it would end the cell.
        if (c == QLatin1Char('"'))
            cell.append(QLatin1Char('"'));
        cell.append(c);
        pieceStart = splitsCells(c);
    }
    cell.append(QLatin1Char('"'));
    return cell;
}

QByteArray CsvExport::Row(const QStringList &cells)
{
    QString line;
    line.reserve(128);
    for (int i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line.append(QLatin1Char(','));
        line.append(Cell(cells.at(i)));
    }
    return line.toUtf8() + kLineEnd;
}
