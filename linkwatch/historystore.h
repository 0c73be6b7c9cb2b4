#pragma once

#include "historyrecords.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

class QLockFile;
class QTimer;

// Linkwatch's history: every call and every outage in an SQLite file in the state folder.
// Writes are queued and committed by a writer thread, at most one transaction a second, so the
// window never waits on the disk; reads (a range, an export) write what is queued first and then
// wait for the answer. Keeps 30 days and at most MaxBytes, dropping the oldest first. One
// process at a time: a lock file next to the database keeps a second one out.
class HistoryStore : public QObject
{
    Q_OBJECT

public:
    static const char FileName[];
    static constexpr int FlushIntervalMs = 1000;
    // Rows waiting for the writer; past it new rows are dropped and counted.
    static constexpr int MaxPendingRows = 100000;
    static constexpr qint64 RetentionMs = 30LL * 24 * 60 * 60 * 1000;
    static constexpr qint64 MaxBytes = 200LL * 1024 * 1024;
    static constexpr int RetentionIntervalMs = 10 * 60 * 1000;

    enum class OpenResult
    {
        Ready,    // an existing or new history
        Replaced, // the file was damaged or not ours: moved aside, a new one started
        Locked,   // another Linkwatch has it: no history this run
        Failed    // no history this run
    };

    explicit HistoryStore(QObject *parent = nullptr);
    ~HistoryStore() override;

    // Opens or creates folder/FileName. Sets note to one line for the log view unless Ready.
    OpenResult Open(const QString &folder, QString *note);
    bool IsOpen() const { return open_; }
    QString DatabasePath() const { return path_; }

    void AddCall(const CallRecord &call);
    void AddOutage(const OutageRecord &outage);
    int DroppedRows() const;

    // Each of these writes what is queued, then waits for the writer thread.
    void Flush();
    QVector<CallRecord> Calls(qint64 fromMs, qint64 toMs, int limit);
    QVector<OutageRecord> Outages(qint64 fromMs, qint64 toMs, int limit);
    // Calls of [fromMs, toMs) per interface and slot of slotMs, aggregated by the database.
    QVector<SlotAggregate> Aggregates(qint64 fromMs, qint64 toMs, qint64 slotMs);
    // Every call of [fromMs, toMs) in time order, until visit returns false.
    bool ForEachCall(qint64 fromMs, qint64 toMs,
                     const std::function<bool(const CallRecord &)> &visit);
    qint64 CallCount();
    qint64 OutageCount();
    // Drops rows older than RetentionMs before nowMs, then the oldest until at most maxBytes.
    void ApplyRetention(qint64 nowMs, qint64 maxBytes = MaxBytes);

private:
    qint64 RowCount(const QString &table);

    enum class Check
    {
        Ours,
        Foreign,
        Unusable
    };

    void RunOnWriter(const std::function<void()> &work);
    Check OpenDatabase();
    void CloseDatabase();
    bool CreateSchema();
    void WritePending();
    void Trim(qint64 nowMs, qint64 maxBytes);
    QString MoveAside();

    QThread thread_;
    QObject *writer_ = nullptr; // lives on thread_: the context of all database work
    QTimer *flushTimer_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
    QString connectionName_;
    QString path_;
    bool open_ = false;
    QElapsedTimer retentionClock_;

    mutable QMutex mutex_; // guards the queues and the dropped count
    std::vector<CallRecord> pendingCalls_;
    std::vector<OutageRecord> pendingOutages_;
    int dropped_ = 0;
};
