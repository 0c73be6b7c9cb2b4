#include "monitoringmodel.h"

#include "csvexport.h"

#include <QElapsedTimer>
#include <QIODevice>

#include <algorithm>

namespace {
// Outages read back for an export of the shown range.
constexpr int kMaxExportedOutages = 100000;

qint64 monotonicNowMs()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

qint64 wallNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}
} // namespace

MonitoringModel::MonitoringModel(QObject *parent) : QObject(parent)
{
    sessionStart_ = QDateTime::currentDateTime();
    chart_.SetRange(ChartData::LiveRangeMs, ChartData::NowMs());
    // Whatever brought an interface into the chart, it has its colour before it is drawn.
    connect(this, &MonitoringModel::ChartChanged, this, [this] {
        for (const ChartData::Series &series : chart_.AllSeries())
            colors_.Assign(series.name);
    });
}

MonitoringModel::~MonitoringModel()
{
    Close();
}

QString MonitoringModel::OpenHistory(const QString &folder)
{
    QString note;
    colors_.Open(folder);
    history_.Open(folder, &note);
    LoadRange();
    emit ChartChanged();
    return note;
}

void MonitoringModel::ResetSession()
{
    disconnectCount_ = 0;
    connectCount_ = 0;
    statistics_.clear();
    totalCalls_ = 0;
    succeededCalls_ = 0;
    sessionOutages_.clear();
    sessionStart_ = QDateTime::currentDateTime();
    sessionEnd_ = QDateTime();
}

void MonitoringModel::EndSession()
{
    sessionEnd_ = QDateTime::currentDateTime();
}

void MonitoringModel::RecordCall(const QString &name, bool success, int elapsedMs,
                                 const QString &description)
{
    const bool unsent = elapsedMs == CallRecord::UnsentMs;
    if (unsent)
        statistics_[name].AddUnsent();
    else
        statistics_[name].Add(elapsedMs, success);
    ++totalCalls_;
    if (success)
        ++succeededCalls_;

    const CallRecord call{wallNowMs(), name, unsent ? CallRecord::UnsentMs : std::max(elapsedMs, 0),
                          success, description};
    recentCalls_.push_back(call);
    if (recentCalls_.size() > static_cast<size_t>(MaxRecentCalls))
        recentCalls_.pop_front();
    history_.AddCall(call);
    chart_.AddCall(name, success, call.elapsedMs, ChartData::NowMs());
    emit ChartChanged();
}

bool MonitoringModel::RecordDisconnect(const NetworkOutage &state)
{
    ++disconnectCount_;
    if (state.lastSignOfLife.isValid())
        lossState_ = state;
    if (!connected_) {
        ++lossDisconnects_;
        return false;
    }
    connected_ = false;
    reconnectClock_.start();
    lossNoticedMonotonicMs_ = monotonicNowMs();
    lossDisconnects_ = 1;
    if (!state.lastSignOfLife.isValid())
        lossState_ = NetworkOutage();
    chart_.SetConnected(false, ChartData::FromMonotonicMs(LossStartMonotonicMs()));
    emit ChartChanged();
    return true;
}

std::optional<OutageRecord> MonitoringModel::RecordConnect(const NetworkOutage &state)
{
    ++connectCount_;
    if (connected_)
        return std::nullopt;
    connected_ = true;
    if (state.lastSignOfLife.isValid())
        lossState_ = state;
    const OutageRecord outage = OutageSoFar(lossState_, monotonicNowMs());
    chart_.SetConnected(true, ChartData::NowMs());
    sessionOutages_.push_back(outage);
    if (sessionOutages_.size() > static_cast<size_t>(MaxSessionOutages))
        sessionOutages_.pop_front();
    history_.AddOutage(outage);
    emit ChartChanged();
    emit Reconnected(outage, reconnectClock_.elapsed());
    return outage;
}

OutageRecord MonitoringModel::OutageSoFar(const NetworkOutage &state, qint64 nowMonotonicMs) const
{
    OutageRecord outage;
    const bool known = state.lastSignOfLife.isValid();
    const qint64 startMonotonic = known ? state.lastSignOfLifeMonotonicMs : lossNoticedMonotonicMs_;
    const qint64 endMonotonic = known && state.recovered && state.recoveredMonotonicMs > 0
                                    ? state.recoveredMonotonicMs
                                    : nowMonotonicMs;
    outage.durationMs = std::max<qint64>(0, endMonotonic - startMonotonic);
    outage.startMs = known ? state.lastSignOfLife.toMSecsSinceEpoch()
                           : wallNowMs() - (nowMonotonicMs - startMonotonic);
    outage.endMs = outage.startMs + outage.durationMs;
    outage.reason = state.reason.isEmpty() ? QStringLiteral("原因不明") : state.reason;
    outage.attempts = known ? state.failedAttempts : std::max(0, lossDisconnects_ - 1);
    return outage;
}

qint64 MonitoringModel::LossStartMonotonicMs() const
{
    return lossState_.lastSignOfLife.isValid() ? lossState_.lastSignOfLifeMonotonicMs
                                               : lossNoticedMonotonicMs_;
}

void MonitoringModel::Close()
{
    if (!connected_) {
        OutageRecord outage = OutageSoFar(lossState_, monotonicNowMs());
        outage.endMs = -1;
        history_.AddOutage(outage);
        connected_ = true;
    }
    history_.Flush();
}

void MonitoringModel::SetRange(qint64 rangeMs)
{
    chart_.SetRange(rangeMs, ChartData::NowMs());
    LoadRange();
    emit ChartChanged();
}

void MonitoringModel::LoadRange()
{
    const qint64 now = wallNowMs();
    const qint64 from = now - chart_.RangeMs();
    // The whole range is re-read: the live view's own points would be there twice.
    chart_.SetRange(chart_.RangeMs(), ChartData::NowMs());
    if (history_.IsOpen()) {
        for (const OutageRecord &outage : history_.Outages(from, now + 1, MaxLoadedOutages))
            chart_.AddSpan(outage.startMs, outage.startMs + outage.durationMs);
        if (chart_.Aggregated()) {
            chart_.AddAggregates(
                history_.Aggregates(chart_.SlotOriginMs(), now + 1, chart_.SlotMs()));
            for (const CallRecord &call :
                 history_.Calls(now - ChartData::LiveRangeMs, now + 1, MaxLoadedPoints))
                chart_.AddPoint(call.name, call.success, call.elapsedMs, call.atMs);
        } else {
            for (const CallRecord &call : history_.Calls(from, now + 1, MaxLoadedPoints))
                chart_.AddCall(call.name, call.success, call.elapsedMs, call.atMs);
        }
    } else {
        for (const OutageRecord &outage : sessionOutages_) {
            if (outage.startMs + outage.durationMs >= from)
                chart_.AddSpan(outage.startMs, outage.startMs + outage.durationMs);
        }
        for (const CallRecord &call : recentCalls_) {
            if (call.atMs >= from)
                chart_.AddCall(call.name, call.success, call.elapsedMs, call.atMs);
        }
    }
    if (!connected_)
        chart_.SetConnected(false, ChartData::FromMonotonicMs(LossStartMonotonicMs()));
}

QVector<ChartData::Figures> MonitoringModel::RangeFigures() const
{
    return chart_.RangeFigures(ChartData::NowMs());
}

bool MonitoringModel::ExportCsv(QIODevice *device)
{
    const qint64 now = wallNowMs();
    const qint64 from = now - chart_.RangeMs();
    bool ok = device->write(CsvExport::Header()) >= 0;
    if (history_.IsOpen()) {
        for (const OutageRecord &outage : history_.Outages(from, now + 1, kMaxExportedOutages))
            ok = ok && device->write(CsvExport::OutageRow(outage)) >= 0;
    } else {
        for (const OutageRecord &outage : sessionOutages_) {
            if (outage.startMs + outage.durationMs >= from)
                ok = ok && device->write(CsvExport::OutageRow(outage)) >= 0;
        }
    }
    if (!connected_) {
        OutageRecord outage = OutageSoFar(lossState_, monotonicNowMs());
        outage.endMs = -1;
        ok = ok && device->write(CsvExport::OutageRow(outage)) >= 0;
    }
    if (history_.IsOpen()) {
        ok = ok && history_.ForEachCall(from, now + 1, [device](const CallRecord &call) {
            return device->write(CsvExport::CallRow(call)) >= 0;
        });
    } else {
        for (const CallRecord &call : recentCalls_) {
            if (call.atMs >= from)
                ok = ok && device->write(CsvExport::CallRow(call)) >= 0;
        }
    }
    return ok;
}

QVector<OutageRecord> MonitoringModel::RangeOutages()
{
    const qint64 now = wallNowMs();
    const qint64 from = now - chart_.RangeMs();
    QVector<OutageRecord> outages;
    if (history_.IsOpen()) {
        outages = history_.Outages(from, now + 1, MaxReportOutages);
    } else {
        for (const OutageRecord &outage : sessionOutages_) {
            if (outage.startMs + outage.durationMs >= from)
                outages.append(outage);
        }
    }
    if (!connected_) {
        OutageRecord outage = OutageSoFar(lossState_, monotonicNowMs());
        outage.endMs = -1;
        outages.append(outage);
    }
    return outages;
}

QStringList MonitoringModel::StoreNotes()
{
    QStringList notes;
    if (history_.IsOpen() && history_.DroppedRows() > 0)
        notes << QStringLiteral("未能写入历史记录的行：%1").arg(history_.DroppedRows());
    return notes;
}
