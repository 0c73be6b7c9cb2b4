#include "linkwatchreport.h"

#include <QStringList>

namespace {
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
constexpr qint64 kMsPerSecond = 1000;

QString timeText(const QDateTime &at)
{
    return at.isValid() ? at.toString(QLatin1String(kTimeFormat)) : QStringLiteral("-");
}

QString secondsText(qint64 ms)
{
    return QString::number(double(ms) / kMsPerSecond, 'f', 1);
}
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

QString LinkwatchReport::Build(const QDateTime &generatedAt, const QString &summary,
                               int disconnects, int connects,
                               const QMap<QString, CallStatistics> &statistics, const TestRun &run)
{
    QStringList lines;
    lines << QString();
    lines << QStringLiteral("后端地址：%1")
                 .arg(run.backendUrl.isEmpty() ? QStringLiteral("未配置") : run.backendUrl);
    const QDateTime end = run.running || !run.end.isValid() ? generatedAt : run.end;
    lines << QStringLiteral("测试开始：%1").arg(timeText(run.start));
    lines << QStringLiteral("测试结束：%1")
                 .arg(run.running ? QStringLiteral("进行中") : timeText(run.end));
    lines << QStringLiteral("测试时长：%1 秒")
                 .arg(run.start.isValid() ? secondsText(run.start.msecsTo(end))
                                          : QStringLiteral("-"));
    lines << QString();
    if (run.outages.isEmpty()) {
        lines << QStringLiteral("没有网络中断记录");
    } else {
        lines << QStringLiteral("中断开始\t中断结束\t时长(秒)\t原因\t重连失败次数");
        for (const OutageRecord &outage : run.outages) {
            lines << QStringLiteral("%1\t%2\t%3\t%4\t%5")
                         .arg(timeText(QDateTime::fromMSecsSinceEpoch(outage.startMs)),
                              outage.endMs < 0
                                  ? QStringLiteral("未恢复")
                                  : timeText(QDateTime::fromMSecsSinceEpoch(outage.endMs)),
                              secondsText(outage.durationMs), outage.reason,
                              QString::number(outage.attempts));
        }
    }
    return Build(generatedAt, summary, disconnects, connects, statistics) +
           lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
