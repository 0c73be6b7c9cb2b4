#pragma once

#include "historyrecords.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;
class QLockFile;
class QTimer;

// Linkwatch's history: every call and every outage in an SQLite file in the state folder, and
// per interface and minute and hour their consolidated figures (count, failures, extremes, the
// response-time histogram), kept up to date as calls are written and rebuilt in the background
// from the last consolidated call when missing or behind. All database work runs on two threads
// of the store's own: the writer (writes, consolidation, range loads, trims) and the exporter
// (long reads). The window's thread only posts requests and gets the answers as signals.
// Keeps 30 days and at most MaxBytes on disk, oldest first. One process at a time: a lock file
// next to the database keeps a second one out.
class HistoryStore : public QObject
{
    Q_OBJECT

public:
    static const char FileName[];
    static constexpr int FlushIntervalMs = 1000;
    // Rows waiting for the writer, also while writes fail; past it the oldest are dropped and
    // counted.
    static constexpr int MaxPendingRows = 100000;
    static constexpr qint64 RetentionMs = 30LL * 24 * 60 * 60 * 1000;
    static constexpr qint64 MaxBytes = 200LL * 1024 * 1024;
    static constexpr int RetentionIntervalMs = 10 * 60 * 1000;
    // The -wal file is cut back to this after a checkpoint.
    static constexpr qint64 JournalLimitBytes = 8LL * 1024 * 1024;
    // The consolidated levels.
    static constexpr qint64 MinuteMs = 60 * 1000;
    static constexpr qint64 HourMs = 60 * MinuteMs;
    // Minute rows are kept this long (the ranges up to a week and a slot), hour rows as long
    // as the calls.
    static constexpr qint64 MinuteRowsKeptMs = 8 * 24 * HourMs;
    // Raw calls consolidated per background step, so that writes and loads interleave.
    static constexpr int RebuildStepCalls = 20000;
    // Outages of one range answer; past it neighbours are merged, none is left out.
    static constexpr int MaxRangeOutages = 20000;
    // Calls exported per progress signal.
    static constexpr int ExportStepCalls = 5000;
    // Lines about dropped rows: at most one per this interval.
    static constexpr int DropNoteIntervalMs = 60 * 1000;

    enum class OpenResult
    {
        Ready,    // an existing or new history
        Replaced, // the file was damaged, not ours or not a file: moved aside, a new one started
        Locked,   // another Linkwatch has it: no history this run
        Failed    // no history this run
    };

    explicit HistoryStore(QObject *parent = nullptr);
    ~HistoryStore() override;

    // Opens or creates folder/FileName; the checks that read the whole file, the trim and the
    // consolidation follow in the background. Sets note to one line unless Ready.
    OpenResult Open(const QString &folder, QString *note);
    bool IsOpen() const { return open_; }
    QString DatabasePath() const { return path_; }

    // Queues a call; returns its sequence number (0 when there is no history).
    quint64 AddCall(const CallRecord &call);
    void AddOutage(const OutageRecord &outage);
    int DroppedRows() const;
    qint64 TrimmedCalls() const { return trimmedCalls_; }
    qint64 TrimmedOutages() const { return trimmedOutages_; }
    // True from a failed write until one succeeds again.
    bool WritesFailing() const { return failing_; }
    // True while the consolidated figures are behind the raw calls.
    bool Rebuilding() const { return rebuilding_; }

    // Asynchronous requests; each returns its id, carried by the answer.
    // The range [fromMs, toMs): aggregates per slot of slotMs from slotOriginMs (none when slotMs
    // is 0), the last maxLiveCalls calls from liveFromMs, every outage. Answered by RangeLoaded.
    int RequestRange(qint64 fromMs, qint64 toMs, qint64 slotOriginMs, qint64 slotMs,
                     qint64 liveFromMs, int maxLiveCalls);
    // Row counts, answered by Summary.
    int RequestSummary();
    // Runs work on the exporter thread once everything queued before is written: work gets a
    // read-only view of the history (or none without one) and a flag that says it was cancelled.
    // CancelExports cancels every export started before it, running or queued.
    using ExportWork =
        std::function<void(HistoryStore *reader, const std::atomic<bool> &cancelled)>;
    int StartExport(ExportWork work);
    void CancelExports();

    // On the exporter thread inside ExportWork only: every call of [fromMs, toMs) in time order
    // until visit returns false; the number of them.
    bool ReadCalls(qint64 fromMs, qint64 toMs,
                   const std::function<bool(const CallRecord &)> &visit);
    qint64 ReadCallCount(qint64 fromMs, qint64 toMs);
    QVector<OutageRecord> ReadOutages(qint64 fromMs, qint64 toMs);

    // Blocking, for tests and tools (never the window's thread): each writes what is queued,
    // then waits for the writer thread.
    void Flush();
    // Waits until the background work queued so far (checks, trims, consolidation) is done.
    void WaitIdle();
    QVector<CallRecord> Calls(qint64 fromMs, qint64 toMs, int limit);
    QVector<OutageRecord> Outages(qint64 fromMs, qint64 toMs, int limit);
    // Calls of [fromMs, toMs) per interface and slot of slotMs, from the consolidated figures
    // where the slots allow, else from the raw calls.
    QVector<SlotAggregate> Aggregates(qint64 fromMs, qint64 toMs, qint64 slotMs);
    bool ForEachCall(qint64 fromMs, qint64 toMs,
                     const std::function<bool(const CallRecord &)> &visit);
    qint64 CallCount();
    qint64 OutageCount();
    // Drops rows older than RetentionMs before nowMs, then the oldest until at most maxBytes.
    void ApplyRetention(qint64 nowMs, qint64 maxBytes = MaxBytes);

signals:
    void RangeLoaded(const HistoryRange &range);
    void Summary(int id, qint64 calls, qint64 outages);
    void ExportDone(int id);
    // One line for the log view: trims, drops, failed and recovered writes, damaged files.
    void Note(bool ok, const QString &line);

private:
    enum class Check
    {
        Ours,
        Foreign,
        Unusable
    };
    struct PendingCall
    {
        CallRecord call;
        quint64 seq;
    };

    void RunOnWriter(const std::function<void()> &work);
    void PostToWriter(const std::function<void()> &work);
    Check OpenDatabase();
    void CloseDatabase();
    bool CreateSchema(bool fresh);
    void StartMaintenance();
    void RebuildStep();
    bool WritePending();
    void NoteDrops(bool force);
    void Trim(qint64 nowMs, qint64 maxBytes);
    // Rows of one of our own tables (a fixed name, never outside text), with what is queued.
    qint64 RowCount(const QString &table);
    void LoadRange(HistoryRange range, qint64 fromMs, qint64 toMs, qint64 slotOriginMs,
                   qint64 slotMs, qint64 liveFromMs, int maxLiveCalls);
    QVector<SlotAggregate> AggregatesOn(const QString &connection, qint64 fromMs, qint64 toMs,
                                        qint64 slotMs);
    QVector<CallRecord> CallsOn(const QString &connection, qint64 fromMs, qint64 toMs, int limit);
    QVector<OutageRecord> OutagesOn(const QString &connection, qint64 fromMs, qint64 toMs);
    QString MoveAside(const QString &why);
    qint64 Watermark(const QString &connection);

    QThread thread_;
    QThread exportThread_;
    QObject *writer_ = nullptr;   // lives on thread_: the context of all writer work
    QObject *exporter_ = nullptr; // lives on exportThread_
    QTimer *flushTimer_ = nullptr;
    std::unique_ptr<QLockFile> lock_;
    QString connectionName_;
    QString exportConnectionName_;
    QString path_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> rebuilding_{false};
    std::atomic<bool> failing_{false};
    std::atomic<qint64> trimmedCalls_{0};
    std::atomic<qint64> trimmedOutages_{0};
    std::atomic<int> nextRequest_{0};
    QElapsedTimer retentionClock_;
    QElapsedTimer dropNoteClock_;
    int notedDrops_ = 0;
    std::vector<std::function<void()>> waitingForRebuild_;

    QMutex exportsMutex_; // guards the flags of the exports started and not done
    std::vector<std::shared_ptr<std::atomic<bool>>> exportFlags_;

    mutable QMutex mutex_; // guards the queues, the sequence and the dropped count
    std::deque<PendingCall> pendingCalls_;
    std::deque<OutageRecord> pendingOutages_;
    quint64 nextSeq_ = 1;
    int dropped_ = 0;
};
