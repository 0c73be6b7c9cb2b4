#pragma once

#include "callstatistics.h"
#include "chartdata.h"
#include "historyrecords.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

class InterfaceColors;

// A saved Linkwatch report: the shown range with its history (chart, per-interface figures,
// outages, what the store dropped) and the current test as a section of its own. Written as one
// self-contained HTML file or as plain text with aligned columns; dates in ISO form.
class LinkwatchReport
{
public:
    // The chart as the report embeds it.
    static constexpr int ChartWidthPx = 1000;
    static constexpr int ChartHeightPx = 420;

    // The test the report is about.
    struct TestRun
    {
        QString summary;
        int disconnects = 0;
        int connects = 0;
        QMap<QString, CallStatistics> statistics;
        QDateTime start;
        QDateTime end; // invalid while it runs or before it ran
        bool running = false;
        QVector<OutageRecord> outages;
    };
    struct Content
    {
        QDateTime generatedAt;
        QString backendUrl;
        qint64 rangeMs = 0;
        QDateTime rangeStart;
        QDateTime rangeEnd;
        QVector<ChartData::Figures> figures;
        QVector<OutageRecord> outages; // an outage that lasts has end -1
        QStringList storeNotes;
        const InterfaceColors *colors = nullptr; // the table's swatches; none without
        QByteArray chartPng;                     // none: the HTML says so
        TestRun run;
    };

    static QString Html(const Content &content);
    static QString Text(const Content &content);
    // The chart of data drawn off-screen at the report's size, as PNG.
    static QByteArray ChartPng(const ChartData &data, const InterfaceColors &colors);

    // One line per thing the history store could not keep or dropped by its bounds.
    static QStringList StorageNotes(int droppedRows, qint64 trimmedCalls, qint64 trimmedOutages,
                                    bool writesFailing);
    // "12.3 秒", "4 分 5 秒", "2 小时 3 分".
    static QString DurationText(qint64 ms);
    // Columns padded to their widest cell, counting wide (CJK) characters as two; numbers right.
    static QStringList AlignedRows(const QStringList &headers, const QVector<QStringList> &rows,
                                   const QVector<bool> &rightAligned);
    static int DisplayWidth(const QString &text);
};
