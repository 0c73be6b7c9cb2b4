#pragma once

#include "callstatistics.h"
#include "chartdata.h"
#include "historyrecords.h"
#include "historystore.h"
#include "interfacecolors.h"

#include <networkoutage.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>

#include <deque>
#include <functional>
#include <optional>

class QIODevice;

// What Linkwatch knows, apart from its window: the counters and per-interface figures since the
// test start, the outages, the history on disk, and the chart's data for the shown range. The
// window feeds it the library's signals and reads it.
class MonitoringModel : public QObject
{
    Q_OBJECT

public:
    // Outages of this run kept for the report; past it the oldest go.
    static constexpr int MaxSessionOutages = 1000;
    // Calls kept in memory for a range and an export where there is no history on disk.
    static constexpr int MaxRecentCalls = 20000;
    // Calls of the live view loaded from the history.
    static constexpr int MaxLoadedPoints = ChartData::MaxPointsPerInterface * 8;

    explicit MonitoringModel(QObject *parent = nullptr);
    ~MonitoringModel() override;

    // Opens the history in folder and starts loading the shown range from it. Returns one line
    // for the log view where the history is not as it should be, else an empty text; what the
    // history holds follows as HistoryNote.
    QString OpenHistory(const QString &folder);
    // Where the loss in progress stands now (its attempts so far); without it, as last reported.
    void SetOutageSource(std::function<NetworkOutage()> source)
    {
        outageSource_ = std::move(source);
    }
    HistoryStore &History() { return history_; }
    const ChartData &Chart() const { return chart_; }
    // Every interface the chart shows has its colour here, kept next to the history.
    const InterfaceColors &Colors() const { return colors_; }

    // The test's counters: reset at a test start, the end set at its stop.
    void ResetSession();
    void EndSession();
    QDateTime SessionStart() const { return sessionStart_; }
    QDateTime SessionEnd() const { return sessionEnd_; }
    int DisconnectCount() const { return disconnectCount_; }
    int ConnectCount() const { return connectCount_; }
    int TotalCalls() const { return totalCalls_; }
    int SucceededCalls() const { return succeededCalls_; }
    const QMap<QString, CallStatistics> &Statistics() const { return statistics_; }
    const std::deque<OutageRecord> &SessionOutages() const { return sessionOutages_; }

    // A reported call; CallRecord::UnsentMs for one that was never sent.
    void RecordCall(const QString &name, bool success, int elapsedMs, const QString &description);
    // --- Connection state and the reconnect clock ---
    // A disconnect; true when it begins a loss (the connection was up), which restarts the
    // reconnect clock.
    bool RecordDisconnect(const NetworkOutage &state);
    // A connect; the finished outage when it ends a loss (then Reconnected() is emitted too).
    std::optional<OutageRecord> RecordConnect(const NetworkOutage &state);
    bool Connected() const { return connected_; }
    // The end of the run: an outage that still lasts goes to the history as it stands. Also run
    // at exit() (a lost X connection ends the program that way).
    void Close();
    // The loss in progress as it stands now, "未恢复" (endMs -1); none while connected.
    std::optional<OutageRecord> OpenOutageNow() const;

    // Shows rangeMs from now: returns at once, RangeLoading() now and ChartChanged() once the
    // history's answer is in (an answer for an earlier request is dropped).
    void SetRange(qint64 rangeMs);
    qint64 RangeMs() const { return chart_.RangeMs(); }
    bool RangeLoadPending() const { return rangeRequest_ != 0; }
    QVector<ChartData::Figures> RangeFigures() const;
    // Every outage of the shown range as last loaded, then this run's newer ones.
    QVector<OutageRecord> RangeOutages() const;

    // What the history could not keep or dropped by its bounds, for the report.
    struct StorageFigures
    {
        int droppedRows = 0;
        qint64 trimmedCalls = 0;
        qint64 trimmedOutages = 0;
        bool writesFailing = false;
    };
    StorageFigures Storage() const;

    // Writes the shown range's outages and calls as CSV to path, off the window's thread:
    // ExportProgress while it runs, ExportFinished at the end. Returns the export's id.
    int StartExport(const QString &path);
    void CancelExport();
    // The same into device, waiting for it (tests and tools only).
    bool ExportCsv(QIODevice *device);

signals:
    void ChartChanged();
    // A loss ended: its outage, and the reconnect clock's time since the loss was noticed.
    void Reconnected(const OutageRecord &outage, qint64 reconnectMs);
    void RangeLoading();
    void HistoryNote(bool ok, const QString &line);
    void ExportProgress(int id, int percent);
    void ExportFinished(int id, bool ok, const QString &error);

private:
    void LoadRange();
    void OnRangeLoaded(const HistoryRange &range);
    void FillFromMemory(qint64 fromMs);
    NetworkOutage CurrentLossState() const;
    // When the loss in progress began: its last sign of life where the library knows it.
    qint64 LossStartMonotonicMs() const;
    OutageRecord OutageSoFar(const NetworkOutage &state, qint64 nowMonotonicMs) const;

    HistoryStore history_;
    ChartData chart_;
    InterfaceColors colors_;

    QDateTime sessionStart_;
    QDateTime sessionEnd_;
    QMap<QString, CallStatistics> statistics_;
    int disconnectCount_ = 0;
    int connectCount_ = -1;
    int totalCalls_ = 0;
    int succeededCalls_ = 0;

    bool connected_ = true;
    QElapsedTimer reconnectClock_;
    // The loss in progress: when it was noticed (monotonic), and disconnects since.
    qint64 lossNoticedMonotonicMs_ = 0;
    int lossDisconnects_ = 0;
    NetworkOutage lossState_;
    std::deque<OutageRecord> sessionOutages_;
    std::deque<CallRecord> recentCalls_;
    std::function<NetworkOutage()> outageSource_;

    // The range load in flight (0: none) and the time it was asked for.
    int rangeRequest_ = 0;
    qint64 rangeRequestNowMs_ = 0;
    int summaryRequest_ = 0;
    QVector<OutageRecord> rangeOutages_;
    int exportRequest_ = 0;
};
