#pragma once

#include "callrecord.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

// The text of a saved Linkwatch report.
class LinkwatchReport
{
public:
    struct ResponseTimes
    {
        int minMs = 0;
        int medianMs = 0;
        int p95Ms = 0;
        int maxMs = 0;
    };

    // Header, the summary line, the disconnect and connect counts, then one tab-separated row
    // per interface name: calls, successes, failures and response times.
    static QString Build(const QDateTime &generatedAt, const QString &summary, int disconnects,
                         int connects, const QMap<QString, QList<CallRecord>> &records);

    // Nearest-rank percentiles of elapsed times; all zero for none.
    static ResponseTimes Times(QVector<int> elapsedMs);
    // The value at nearest rank ceil(percent / 100 * n) of ascending values.
    static int Percentile(const QVector<int> &sortedMs, int percent);
};
