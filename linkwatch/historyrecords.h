#pragma once

#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVector>

// One reported call, as the history keeps it. Times are milliseconds since the epoch (UTC).
struct CallRecord
{
    // The performance delegate's time of a call that was never sent.
    static constexpr int UnsentMs = -1;

    qint64 atMs = 0; // when its request was sent
    QString name;
    int elapsedMs = 0; // UnsentMs: never sent, no time
    bool success = false;
    QString description;
    quint64 seq = 0; // order of recording in this run; 0 for a call read from the history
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
// buckets of CallStatistics::BucketOf.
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

// A shown range as the history answers it.
struct HistoryRange
{
    int id = 0;
    QVector<SlotAggregate> aggregates; // empty for the live view
    QVector<CallRecord> calls;         // the live view's calls, oldest first
    QVector<OutageRecord> outages;     // every outage that overlaps the range, oldest first
    // Calls recorded in this run from this sequence on are not in the answer.
    quint64 firstMissingSeq = 0;
};

Q_DECLARE_METATYPE(HistoryRange)
