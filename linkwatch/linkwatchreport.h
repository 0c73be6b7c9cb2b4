#pragma once

#include "callstatistics.h"
#include "historyrecords.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

// The text of a saved Linkwatch report.
class LinkwatchReport
{
public:
    // The test the report is about.
    struct TestRun
    {
        QString backendUrl;
        QDateTime start;
        QDateTime end; // invalid while it runs or before it ran
        bool running = false;
        QVector<OutageRecord> outages;
    };

    // Header, the summary line, the disconnect and connect counts, then one tab-separated row
    // per interface name: calls, successes, failures and response times.
    static QString Build(const QDateTime &generatedAt, const QString &summary, int disconnects,
                         int connects, const QMap<QString, CallStatistics> &statistics);
    // The same, then the back end, the test's start, end and duration, and its outages.
    static QString Build(const QDateTime &generatedAt, const QString &summary, int disconnects,
                         int connects, const QMap<QString, CallStatistics> &statistics,
                         const TestRun &run);
};
