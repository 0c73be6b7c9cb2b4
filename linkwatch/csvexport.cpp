#include "csvexport.h"

#include <QDateTime>

namespace {
const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss.zzz";
const char kLineEnd[] = "\r\n";

QString timeText(qint64 ms)
{
    return ms < 0 ? QString()
                  : QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(kTimeFormat));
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

QString CsvExport::Cell(const QString &text)
{
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // Readers that split on ';', a tab or ',' regardless of quotes see each piece as a cell of
    // its own: every piece that could start a formula is defused, not only the first.
    static const QString separators = QStringLiteral(";\t,");
    QString cell;
    cell.reserve(text.size() + 2);
    bool pieceStart = true;
    bool numeric = !text.isEmpty();
    for (const QChar c : text) {
        if (pieceStart && formulaStarts.contains(c))
            cell.append(QLatin1Char('\''));
        cell.append(c);
        pieceStart = separators.contains(c);
        numeric = numeric && c.isDigit();
    }
    // Numbers stay numbers; every text cell is quoted, so that no separator inside it splits.
    if (numeric || cell.isEmpty())
        return cell;
    cell.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + cell + QLatin1Char('"');
}

QByteArray CsvExport::Row(const QStringList &cells)
{
    QStringList quoted;
    quoted.reserve(cells.size());
    for (const QString &cell : cells)
        quoted << Cell(cell);
    return quoted.join(QLatin1Char(',')).toUtf8() + kLineEnd;
}
