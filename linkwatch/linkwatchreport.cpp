/*
 * Turns monitoring data gathered by the caller into a saved report, either one HTML page or plain
 * text with aligned columns. Html and Text both read a filled Content and change nothing in it.
 * The table builders first turn figures, outages and statistics into a Table of finished strings;
 * htmlTable or AlignedRows then lays it out, so cell wording and units agree in both formats.
 * ChartPng has to run before Html, because the page embeds the bytes it finds in chartPng; Text
 * leaves the chart out. Strings stay raw until Html or htmlTable escapes them.
 */
#include "linkwatchreport.h"

#include "interfacecolors.h"
#include "responsetimechart.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace {
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
constexpr int kAllPercent = 100;
constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kSecondsPerHour = 3600;
constexpr qint64 kMinuteMs = kSecondsPerMinute * kMsPerSecond;
constexpr qint64 kHourMs = kSecondsPerHour * kMsPerSecond;
constexpr qint64 kDayMs = 24 * kHourMs;
const char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";
const char kColumnGap[] = "  ";

// An unset time, such as the end of a test that is still running, prints as a dash instead of an
// empty string.
QString timeText(const QDateTime &at)
{
    return at.isValid() ? at.toString(QLatin1String(kTimeFormat)) : QStringLiteral("-");
}

QString msTime(qint64 ms)
{
    return timeText(QDateTime::fromMSecsSinceEpoch(ms));
}

// The generation time with its offset from UTC, so that the plain times below can be placed.
QString zonedTime(const QDateTime &at)
{
    // offsetFromUtc gives seconds, negative west of Greenwich. The sign is chosen separately
    // because the minutes come from the absolute value: -12600 gives 210 minutes and so "-03:30".
    const int offset = at.offsetFromUtc();
    const int minutes = std::abs(offset) / int(kSecondsPerMinute);
    return QStringLiteral("%1 %2%3:%4")
        .arg(timeText(at), offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Rounds to a tenth, where DurationText cuts off: 1260 ms gives "1.3" here but "1.2 秒" there.
QString secondsText(qint64 ms)
{
    return QString::number(double(ms) / kMsPerSecond, 'f', 1);
}

QString rangeText(qint64 rangeMs)
{
    // Days are used only above one day, so exactly 24 hours reads "最近 24 小时" and 48 hours "最近 2
    // 天". A range that is no whole number of the larger unit falls through to the next: 36 hours
    // stays in hours and 90 minutes in minutes.
    if (rangeMs >= kDayMs && rangeMs % kDayMs == 0 && rangeMs > kDayMs)
        return QStringLiteral("最近 %1 天").arg(rangeMs / kDayMs);
    if (rangeMs >= kHourMs && rangeMs % kHourMs == 0)
        return QStringLiteral("最近 %1 小时").arg(rangeMs / kHourMs);
    return QStringLiteral("最近 %1 分钟").arg(rangeMs / kMinuteMs);
}

QString percentText(int part, int whole)
{
    // The cast keeps the division from being done in integers: 1 of 3 gives "33.3%". With no calls
    // there is no rate, so a dash avoids dividing by zero.
    return whole > 0
               ? QString::number(double(part) * kAllPercent / whole, 'f', 1) + QLatin1Char('%')
               : QStringLiteral("-");
}

// rightAligned runs parallel to headers. Both layouts read it with value(), so a column without an
// entry counts as left-aligned. Cells hold unescaped text, since the plain report prints them as
// they are.
struct Table
{
    QStringList headers;
    QVector<QStringList> rows;
    QVector<bool> rightAligned;
};

Table figuresTable(const QVector<ChartData::Figures> &figures)
{
    Table table{{QStringLiteral("接口"), QStringLiteral("调用"), QStringLiteral("失败"),
                 QStringLiteral("失败率"), QStringLiteral("最短 ms"), QStringLiteral("中位数 ms"),
                 QStringLiteral("P95 ms"), QStringLiteral("最长 ms")},
                {},
                {false, true, true, true, true, true, true, true}};
    for (const ChartData::Figures &row : figures) {
        // With no timed calls the four time columns show a dash, so that a placeholder number is
        // not read as a measured 0 ms.
        auto timed = [&](int ms) {
            return row.timed > 0 ? QString::number(ms) : QStringLiteral("-");
        };
        table.rows.append({row.name, QString::number(row.calls), QString::number(row.failures),
                           percentText(row.failures, row.calls), timed(row.minMs),
                           timed(row.medianMs), timed(row.p95Ms), timed(row.maxMs)});
    }
    return table;
}

// Takes the vector by value because it sorts it; the caller's order stays as it was. Rows run from
// the earliest start to the latest.
Table outagesTable(QVector<OutageRecord> outages)
{
    std::sort(outages.begin(), outages.end(),
              [](const OutageRecord &a, const OutageRecord &b) { return a.startMs < b.startMs; });
    Table table{{QStringLiteral("开始"), QStringLiteral("结束"), QStringLiteral("时长"),
                 QStringLiteral("原因"), QStringLiteral("重连失败次数")},
                {},
                {false, false, true, false, true}};
    for (const OutageRecord &outage : outages) {
        // A negative endMs marks an outage that still lasts. It must be tested before msTime,
        // which would turn -1 into a date around the start of 1970. The duration is printed as the
        // record holds it.
        table.rows.append({msTime(outage.startMs),
                           outage.endMs < 0 ? QStringLiteral("未恢复") : msTime(outage.endMs),
                           LinkwatchReport::DurationText(outage.durationMs), outage.reason,
                           QString::number(outage.attempts)});
    }
    return table;
}

Table statisticsTable(const QMap<QString, CallStatistics> &statistics)
{
    Table table{{QStringLiteral("接口"), QStringLiteral("调用"), QStringLiteral("成功"),
                 QStringLiteral("失败"), QStringLiteral("最短 ms"), QStringLiteral("中位数 ms"),
                 QStringLiteral("P95 ms"), QStringLiteral("最长 ms")},
                {},
                {false, true, true, true, true, true, true, true}};
    // QMap iterates in key order, so the rows are sorted by interface name without a sort of their
    // own.
    for (auto it = statistics.constBegin(); it != statistics.constEnd(); ++it) {
        table.rows.append({it.key(), QString::number(it->Calls()), QString::number(it->Succeeded()),
                           QString::number(it->Failures()), QString::number(it->MinMs()),
                           QString::number(it->PercentileMs(kMedianPercent)),
                           QString::number(it->PercentileMs(kTailPercent)),
                           QString::number(it->MaxMs())});
    }
    return table;
}

// Shared by both formats, which differ just in how they wrap these lines.
QStringList runFacts(const LinkwatchReport::TestRun &run, const QDateTime &generatedAt)
{
    // While the test runs, or when it has no end time, the duration counts up to the moment of the
    // report. A test started at 12:00:00 and reported at 12:01:30 while running shows 90.0
    // seconds. Without a start the duration is a dash, whatever end is.
    const QDateTime end = run.running || !run.end.isValid() ? generatedAt : run.end;
    return {
        QStringLiteral("网络断开次数：%1").arg(run.disconnects),
        QStringLiteral("网络连接次数：%1").arg(run.connects),
        QStringLiteral("测试开始：%1").arg(timeText(run.start)),
        QStringLiteral("测试结束：%1")
            .arg(run.running ? QStringLiteral("进行中") : timeText(run.end)),
        QStringLiteral("测试时长：%1 秒")
            .arg(run.start.isValid() ? secondsText(run.start.msecsTo(end)) : QStringLiteral("-"))};
}

QString backendText(const QString &url)
{
    return url.isEmpty() ? QStringLiteral("未配置") : url;
}

QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// id is written into the attribute unescaped, so pass fixed identifiers only. colors is optional
// and affects just the first column, which must then hold the interface name.
QString htmlTable(const Table &table, const char *id, const InterfaceColors *colors = nullptr)
{
    QString html = QStringLiteral("<table id=\"%1\">\n<thead><tr>").arg(QLatin1String(id));
    for (const QString &header : table.headers)
        html += QStringLiteral("<th>%1</th>").arg(esc(header));
    html += QStringLiteral("</tr></thead>\n<tbody>\n");
    for (const QStringList &row : table.rows) {
        html += QStringLiteral("<tr>");
        for (int column = 0; column < row.size(); ++column) {
            const bool right = table.rightAligned.value(column);
            QString cell = esc(row.at(column));
            // The colour is looked up by the raw name, because an escaped name containing "&" or
            // "<" would be a different key. The cell is already escaped here and must not be
            // escaped again, or the span would show as text.
            if (column == 0 && colors)
                cell = QStringLiteral("<span class=\"swatch\" style=\"background:%1\"></span>%2")
                           .arg(colors->ColorFor(row.at(column)).name(), cell);
            html += right ? QStringLiteral("<td class=\"num\">%1</td>").arg(cell)
                          : QStringLiteral("<td>%1</td>").arg(cell);
        }
        html += QStringLiteral("</tr>\n");
    }
    return html + QStringLiteral("</tbody>\n</table>\n");
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222;max-width:1100px}"
    "h1{font-size:1.5em}h2{font-size:1.25em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "h3{font-size:1.05em;margin-top:1.2em}"
    "table{border-collapse:collapse;margin:.4em 0}"
    "th,td{border:1px solid #ccc;padding:.2em .6em;text-align:left}"
    "th{background:#f2f2f2}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "table.facts th{text-align:left;background:none;border:none;padding-left:0}"
    "table.facts td{border:none}"
    ".swatch{display:inline-block;width:.8em;height:.8em;margin-right:.4em;"
    "vertical-align:middle}"
    "img{max-width:100%;border:1px solid #ccc}";
} // namespace

// Returns an empty list when nothing was lost and writing works; Text and Html then print a line
// saying so. If either trim count is positive both are shown, so one of them may read 0.
QStringList LinkwatchReport::StorageNotes(int droppedRows, qint64 trimmedCalls,
                                          qint64 trimmedOutages, bool writesFailing)
{
    QStringList notes;
    if (writesFailing)
        notes << QStringLiteral("历史记录目前无法写入");
    if (droppedRows > 0)
        notes << QStringLiteral("未能写入历史记录而丢弃的行：%1").arg(droppedRows);
    if (trimmedCalls > 0 || trimmedOutages > 0)
        notes << QStringLiteral("因大小上限从历史记录中删除：%1 次调用、%2 次网络断开")
                     .arg(trimmedCalls)
                     .arg(trimmedOutages);
    return notes;
}

// Each step cuts off and never rounds up, so a value cannot spill into the next unit: 59999 ms is
// "59.9 秒", not 60.0. From one hour on the seconds are dropped, and hours are not folded into
// days: 90000 seconds gives "25 小时 0 分".
QString LinkwatchReport::DurationText(qint64 ms)
{
    const qint64 seconds = ms / kMsPerSecond;
    if (seconds < kSecondsPerMinute)
        return QStringLiteral("%1.%2 秒").arg(seconds).arg((ms % kMsPerSecond) / 100);
    if (seconds < kSecondsPerHour)
        return QStringLiteral("%1 分 %2 秒")
            .arg(seconds / kSecondsPerMinute)
            .arg(seconds % kSecondsPerMinute);
    return QStringLiteral("%1 小时 %2 分")
        .arg(seconds / kSecondsPerHour)
        .arg((seconds % kSecondsPerHour) / kSecondsPerMinute);
}

// Counts columns in a monospaced font. toUcs4 joins surrogate pairs first, so a character beyond
// the 16-bit range is measured once and not as two halves. "接口 A" gives 2 + 2 + 1 + 1 = 6.
int LinkwatchReport::DisplayWidth(const QString &text)
{
    int width = 0;
    for (const uint code : text.toUcs4()) {
        const bool wide =
            (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
            (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
            (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
            (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

QStringList LinkwatchReport::AlignedRows(const QStringList &headers,
                                         const QVector<QStringList> &rows,
                                         const QVector<bool> &rightAligned)
{
    // The headers set the number of columns: extra cells in a row are neither measured nor
    // printed, and a short row simply ends early.
    QVector<int> widths(headers.size(), 0);
    auto measure = [&](const QStringList &cells) {
        for (int i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(cells.at(i)));
    };
    measure(headers);
    for (const QStringList &row : rows)
        measure(row);
    auto line = [&](const QStringList &cells) {
        QString text;
        for (int i = 0; i < cells.size() && i < widths.size(); ++i) {
            // Never negative, because measure has already seen this same cell. With the header
            // "接口" (4 wide) over "Login" (5 wide), the header gets one space and the cell none.
            const QString padding(widths.at(i) - DisplayWidth(cells.at(i)), QLatin1Char(' '));
            if (i > 0)
                text += QLatin1String(kColumnGap);
            text += rightAligned.value(i) ? padding + cells.at(i) : cells.at(i) + padding;
        }
        // A cell may hold a line break of its own; a line of the table must not.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        // Strips the padding of a left-aligned last column, so lines carry no trailing blanks. It
        // runs after the line breaks became spaces, which also removes one that ended the last
        // cell.
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        return text;
    };
    QStringList lines{line(headers)};
    for (const QStringList &row : rows)
        lines << line(row);
    return lines;
}

QByteArray LinkwatchReport::ChartPng(const ChartData &data, const InterfaceColors &colors)
{
    ResponseTimeChart chart;
    // The chart receives pointers, not copies. That works here because data and colors are the
    // caller's and outlive this local chart.
    chart.SetData(&data, &colors);
    const QSize size(ChartWidthPx, ChartHeightPx);
    chart.resize(size);
    // A new QImage has undefined pixels, so the background in the picture comes entirely from what
    // Render paints.
    QImage image(size, QImage::Format_RGB32);
    {
        // The inner block ends the painter before the image is saved; QPainter must be finished
        // with its device before the pixels are read.
        QPainter painter(&image);
        chart.Render(painter, size, ChartData::NowMs());
    }
    // Stays empty if the image cannot be encoded at all, and Html then prints a sentence in place
    // of the picture.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QString LinkwatchReport::Text(const Content &content)
{
    // Yields one string per table line; appending that list to lines adds them one by one, so the
    // final join treats them like any other line.
    auto table = [](const Table &t) { return AlignedRows(t.headers, t.rows, t.rightAligned); };
    QStringList lines;
    lines << QStringLiteral("Linkwatch 网络监控报告");
    lines << QStringLiteral("生成时间：%1").arg(zonedTime(content.generatedAt));
    lines << QStringLiteral("后端地址：%1").arg(backendText(content.backendUrl));
    lines << QStringLiteral("显示时段：%1（%2 至 %3，含历史记录）")
                 .arg(rangeText(content.rangeMs), timeText(content.rangeStart),
                      timeText(content.rangeEnd));
    // The empty string becomes a blank line between sections once the lines are joined.
    lines << QString() << QStringLiteral("== 显示时段的接口统计 ==");
    if (content.figures.isEmpty())
        lines << QStringLiteral("没有接口调用记录");
    else
        lines << table(figuresTable(content.figures));
    lines << QString()
          << QStringLiteral("== 显示时段的网络中断（%1 次）==").arg(content.outages.size());
    if (content.outages.isEmpty())
        lines << QStringLiteral("没有网络中断记录");
    else
        lines << table(outagesTable(content.outages));
    lines << QString() << QStringLiteral("== 历史记录的存储 ==");
    lines << (content.storeNotes.isEmpty() ? QStringList{QStringLiteral("没有丢弃或删减的记录")}
                                           : content.storeNotes);
    lines << QString() << QStringLiteral("== 本次测试 ==") << content.run.summary;
    lines << runFacts(content.run, content.generatedAt);
    lines << QString();
    if (content.run.statistics.isEmpty())
        lines << QStringLiteral("没有接口调用记录");
    else
        lines << table(statisticsTable(content.run.statistics));
    lines << QString();
    if (content.run.outages.isEmpty())
        lines << QStringLiteral("没有网络中断记录");
    else
        lines << table(outagesTable(content.run.outages));
    // join puts breaks between lines only, so the last line gets its own.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString LinkwatchReport::Html(const Content &content)
{
    const QString title = QStringLiteral("Linkwatch 网络监控报告");
    // The three texts go in through a single arg call, which replaces all markers at once. Chained
    // calls would scan the inserted text again, which matters as the style sheet contains percent
    // signs. %1 appears twice, in the page title and in the heading.
    QString html = QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n"
                                  "<meta charset=\"utf-8\">\n<title>%1 %2</title>\n"
                                  "<style>%3</style>\n</head>\n<body>\n<h1>%1</h1>\n")
                       .arg(esc(title), esc(timeText(content.generatedAt)), QLatin1String(kStyle));
    auto fact = [](const QString &name, const QString &value) {
        return QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n").arg(esc(name), esc(value));
    };
    html += QStringLiteral("<table class=\"facts\">\n");
    html += fact(QStringLiteral("生成时间"), zonedTime(content.generatedAt));
    html += fact(QStringLiteral("后端地址"), backendText(content.backendUrl));
    html += fact(QStringLiteral("显示时段"),
                 QStringLiteral("%1（%2 至 %3，含历史记录）")
                     .arg(rangeText(content.rangeMs), timeText(content.rangeStart),
                          timeText(content.rangeEnd)));
    html += QStringLiteral("</table>\n");

    html += QStringLiteral("<h2>%1</h2>\n").arg(esc(rangeText(content.rangeMs)));
    if (content.chartPng.isEmpty())
        html += QStringLiteral("<p>%1</p>\n").arg(esc(QStringLiteral("没有图表")));
    else
        html += QStringLiteral("<img id=\"chart\" alt=\"%1\" width=\"%2\" height=\"%3\" "
                               "src=\"data:image/png;base64,%4\">\n")
                    .arg(esc(QStringLiteral("接口响应时间图")))
                    .arg(ChartWidthPx)
                    .arg(ChartHeightPx)
                    .arg(QString::fromLatin1(content.chartPng.toBase64()));
    html += QStringLiteral("<h3>%1</h3>\n").arg(esc(QStringLiteral("接口统计")));
    // content.colors may be null; the table then comes without swatches.
    html += content.figures.isEmpty()
                ? QStringLiteral("<p>%1</p>\n").arg(esc(QStringLiteral("没有接口调用记录")))
                : htmlTable(figuresTable(content.figures), "figures", content.colors);
    html += QStringLiteral("<h3>%1</h3>\n")
                .arg(esc(QStringLiteral("网络中断（%1 次）").arg(content.outages.size())));
    html += content.outages.isEmpty()
                ? QStringLiteral("<p>%1</p>\n").arg(esc(QStringLiteral("没有网络中断记录")))
                : htmlTable(outagesTable(content.outages), "outages");
    html += QStringLiteral("<h3>%1</h3>\n<ul id=\"store\">\n")
                .arg(esc(QStringLiteral("历史记录的存储")));
    // An empty list would leave the section blank, so one entry states that nothing was dropped,
    // in the same words as in Text.
    const QStringList notes = content.storeNotes.isEmpty()
                                  ? QStringList{QStringLiteral("没有丢弃或删减的记录")}
                                  : content.storeNotes;
    for (const QString &note : notes)
        html += QStringLiteral("<li>%1</li>\n").arg(esc(note));
    html += QStringLiteral("</ul>\n");

    html += QStringLiteral("<h2>%1</h2>\n<p>%2</p>\n<ul>\n")
                .arg(esc(QStringLiteral("本次测试")), esc(content.run.summary));
    for (const QString &line : runFacts(content.run, content.generatedAt))
        html += QStringLiteral("<li>%1</li>\n").arg(esc(line));
    html += QStringLiteral("</ul>\n");
    // The test's own tables use other ids than those of the shown range, since an id must be
    // unique within a page. No colours are passed, so these rows have no swatches.
    html += content.run.statistics.isEmpty()
                ? QStringLiteral("<p>%1</p>\n").arg(esc(QStringLiteral("没有接口调用记录")))
                : htmlTable(statisticsTable(content.run.statistics), "run-figures");
    html += content.run.outages.isEmpty()
                ? QStringLiteral("<p>%1</p>\n").arg(esc(QStringLiteral("没有网络中断记录")))
                : htmlTable(outagesTable(content.run.outages), "run-outages");
    return html + QStringLiteral("</body>\n</html>\n");
}
