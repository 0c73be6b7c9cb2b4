#include "linkwatchreport.h"

#include <QStringList>

namespace {
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
} // namespace

QString LinkwatchReport::Build(const QDateTime &generatedAt, const QString &summary,
                               int disconnects, int connects,
                               const QMap<QString, CallStatistics> &statistics)
{
    QStringList lines;
    lines << QStringLiteral("Linkwatch 网络监控报告");
    lines << QStringLiteral("生成时间：%1").arg(generatedAt.toString(QLatin1String(kTimeFormat)));
    lines << summary;
    lines << QStringLiteral("网络断开次数：%1").arg(disconnects);
    lines << QStringLiteral("网络连接次数：%1").arg(connects);
    lines << QString();
    if (statistics.isEmpty()) {
        lines << QStringLiteral("没有接口调用记录");
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    lines << QStringLiteral("接口名称\t调用次数\t成功\t失败\t最短(ms)\t中位数(ms)\t95%分位(ms)\t"
                            "最长(ms)");
    for (auto it = statistics.constBegin(); it != statistics.constEnd(); ++it) {
        lines << QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8")
                     .arg(it.key(), QString::number(it->Calls()), QString::number(it->Succeeded()),
                          QString::number(it->Failures()), QString::number(it->MinMs()),
                          QString::number(it->PercentileMs(kMedianPercent)),
                          QString::number(it->PercentileMs(kTailPercent)),
                          QString::number(it->MaxMs()));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
