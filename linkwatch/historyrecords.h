#pragma once

#include <QString>
#include <QVector>

// One reported call, as the history keeps it. Times are milliseconds since the epoch (UTC).
struct CallRecord
{
    // The performance delegate's time of a call that was never sent.
    static constexpr int UnsentMs = -1;

    qint64 atMs = 0;
    QString name;
    int elapsedMs = 0; // UnsentMs: never sent, no time
    bool success = false;
    QString description;
};

// One loss of the connection, from its last sign of life to its recovery.
struct OutageRecord
{
    qint64 startMs = 0;
    qint64 endMs = -1; // -1 while it lasts
    qint64 durationMs = 0;
    QString reason;
    int attempts = 0;
};

// Per interface and time slot: counts, extremes and the times as (bucket, count) pairs, the
// classes of ChartData::ClassOf.
struct SlotAggregate
{
    QString name;
    qint64 slot = 0; // index of the slot from the range's start
    int calls = 0;
    int failures = 0;
    int minMs = 0;
    int maxMs = 0;
    QVector<QPair<int, int>> buckets;
};
