#include "linkwatchreport.h"

#include <QStringList>

#include <algorithm>

namespace {
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
constexpr int kAllPercent = 100;
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
} // namespace

QString LinkwatchReport::Build(const QDateTime &generatedAt, const QString &summary,
                               int disconnects, int connects,
                               const QMap<QString, QList<CallRecord>> &records)
{
    QStringList lines;
    lines << QStringLiteral("Linkwatch 网络监控报告");
    lines << QStringLiteral("生成时间：%1").arg(generatedAt.toString(QLatin1String(kTimeFormat)));
    lines << summary;
    lines << QStringLiteral("网络断开次数：%1").arg(disconnects);
    lines << QStringLiteral("网络连接次数：%1").arg(connects);
    lines << QString();
    if (records.isEmpty()) {
        lines << QStringLiteral("没有接口调用记录");
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    lines << QStringLiteral("接口名称\t调用次数\t成功\t失败\t最短(ms)\t中位数(ms)\t95%分位(ms)\t"
                            "最长(ms)");
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        QVector<int> elapsed;
        elapsed.reserve(it->size());
        int succeeded = 0;
        for (const CallRecord &record : *it) {
            elapsed.append(record.elapsedMs);
            if (record.success)
                ++succeeded;
        }
        const ResponseTimes times = Times(elapsed);
        lines << QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8")
                     .arg(it.key(), QString::number(it->size()), QString::number(succeeded),
                          QString::number(it->size() - succeeded), QString::number(times.minMs),
                          QString::number(times.medianMs), QString::number(times.p95Ms),
                          QString::number(times.maxMs));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

LinkwatchReport::ResponseTimes LinkwatchReport::Times(QVector<int> elapsedMs)
{
    ResponseTimes times;
    if (elapsedMs.isEmpty())
        return times;
    std::sort(elapsedMs.begin(), elapsedMs.end());
    times.minMs = elapsedMs.first();
    times.medianMs = Percentile(elapsedMs, kMedianPercent);
    times.p95Ms = Percentile(elapsedMs, kTailPercent);
    times.maxMs = elapsedMs.last();
    return times;
}

int LinkwatchReport::Percentile(const QVector<int> &sortedMs, int percent)
{
    if (sortedMs.isEmpty())
        return 0;
    const qint64 count = sortedMs.size();
    // ceil(percent * count / 100) in integers; rank 1 at the least.
    const qint64 rank = std::max<qint64>(1, (percent * count + kAllPercent - 1) / kAllPercent);
    return sortedMs.at(static_cast<int>(std::min(rank, count) - 1));
}
