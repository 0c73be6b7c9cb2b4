#pragma once

#include "callstatistics.h"

#include <QDateTime>
#include <QMap>
#include <QString>

// The text of a saved Linkwatch report.
class LinkwatchReport
{
public:
    // Header, the summary line, the disconnect and connect counts, then one tab-separated row
    // per interface name: calls, successes, failures and response times.
    static QString Build(const QDateTime &generatedAt, const QString &summary, int disconnects,
                         int connects, const QMap<QString, CallStatistics> &statistics);
};
