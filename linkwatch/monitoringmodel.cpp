/*
 * Turns reported calls, disconnects and connects into counters, chart data and history records.
 * Calls and finished outages go both to bounded lists in memory and to history_, so the chart and
 * the exports also work where no history is open. A range is drawn from memory first, then redrawn
 * from the history's later answer, topped up with calls that answer lacks. A loss lasts from
 * RecordDisconnect() until RecordConnect() or Close(); connected_ says whether one is open, and
 * OutageSoFar() computes its record for every reader.
 */
#include "monitoringmodel.h"

#include "clock.h"
#include "csvexport.h"

#include <QDir>
#include <QGuiApplication>
#include <QIODevice>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

namespace {
constexpr int kAllPercent = 100;
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";

QString now()
{
    return QDateTime::fromMSecsSinceEpoch(Clock::WallMs()).toString(QLatin1String(kLineTimeFormat));
}

// The models alive, for exit(): Qt ends the program that way when the X connection is lost.
std::set<MonitoringModel *> &liveModels()
{
    static std::set<MonitoringModel *> models;
    return models;
}

void closeAtExit()
{
    for (MonitoringModel *model : liveModels())
        model->Close();
}
} // namespace

MonitoringModel::MonitoringModel(QObject *parent) : QObject(parent)
{
    static const bool registered = std::atexit(closeAtExit) == 0;
    (void)registered;
    liveModels().insert(this);
    sessionStart_ = QDateTime::currentDateTime();
    chart_.SetRange(ChartData::LiveRangeMs, ChartData::NowMs());
    // Whatever brought an interface into the chart, it has its colour before it is drawn.
    connect(this, &MonitoringModel::ChartChanged, this, [this] {
        // Qt calls directly connected slots in the order of connection. This one is connected in
        // the constructor, before any outside listener can be, so a listener that draws on
        // ChartChanged finds the colours assigned.
        for (const ChartData::Series &series : chart_.AllSeries())
            colors_.Assign(series.name);
    });
    // The session's end and a quit write what is pending, before anything can stop the program.
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::commitDataRequest, this, [this] { Close(); });
        // Quitting only flushes; a loss still open at that point is recorded by the Close() in the
        // destructor.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { history_.Flush(); });
    }
    connect(&history_, &HistoryStore::RangeLoaded, this, &MonitoringModel::OnRangeLoaded);
    connect(&history_, &HistoryStore::Note, this, &MonitoringModel::HistoryNote);
    connect(&history_, &HistoryStore::Summary, this, [this](int id, qint64 calls, qint64 outages) {
        // Only the answer to the latest summary request counts, and an empty history gives no
        // line.
        if (id != summaryRequest_ || (calls == 0 && outages == 0))
            return;
        emit HistoryNote(true, QStringLiteral("%1 历史记录：%2 次调用、%3 次网络断开（%4）")
                                   .arg(now(), QString::number(calls), QString::number(outages),
                                        QDir::toNativeSeparators(history_.DatabasePath())));
    });
}

MonitoringModel::~MonitoringModel()
{
    liveModels().erase(this);
    Close();
}

QString MonitoringModel::OpenHistory(const QString &folder)
{
    QString note;
    // The colours are opened before LoadRange(), whose ChartChanged assigns one to each series.
    // LoadRange() runs even when the history failed to open, and then shows what memory holds.
    colors_.Open(folder);
    history_.Open(folder, &note);
    if (history_.IsOpen())
        summaryRequest_ = history_.RequestSummary();
    LoadRange();
    return note;
}

// Only the test's own figures are cleared. The chart, the recent calls and a loss in progress
// stay, so a loss that began before the reset is still added to the new session's outages when it
// ends.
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
    // An unsent call has no duration, so it must not enter the timing figures through Add(); it
    // still counts in totalCalls_.
    const bool unsent = elapsedMs == CallRecord::UnsentMs;
    if (unsent)
        statistics_[name].AddUnsent();
    else
        statistics_[name].Add(elapsedMs, success);
    ++totalCalls_;
    if (success)
        ++succeededCalls_;

    // A call belongs to when its request was sent; it is reported when it ends.
    const int elapsed = unsent ? CallRecord::UnsentMs : std::max(elapsedMs, 0);
    // The start is worked out backwards: a call reported at 10000 ms after 250 ms is stored at
    // 9750. The inner max keeps a negative unsent marker from moving the call into the future.
    CallRecord call{Clock::WallMs() - std::max(elapsed, 0), name, elapsed, success, description, 0};
    // The sequence number is kept with the copy in memory, because OnRangeLoaded() uses it to tell
    // which calls a history answer already contains.
    call.seq = history_.AddCall(call);
    recentCalls_.push_back(call);
    if (recentCalls_.size() > static_cast<size_t>(MaxRecentCalls))
        recentCalls_.pop_front();
    chart_.AddCall(name, success, call.elapsedMs, call.atMs);
    emit ChartChanged();
}

// --- Connection state: the loss in progress and its outage -------------------------------

bool MonitoringModel::RecordDisconnect(const NetworkOutage &state)
{
    ++disconnectCount_;
    // A report without a valid last sign of life must not overwrite one that had it, as the
    // outage's start would be lost.
    if (state.lastSignOfLife.isValid())
        lossState_ = state;
    // Further disconnects during a loss are failed attempts: they are counted, but neither restart
    // the clock nor open a second outage.
    if (!connected_) {
        ++lossDisconnects_;
        return false;
    }
    connected_ = false;
    reconnectClock_.start();
    lossNoticedMonotonicMs_ = Clock::MonotonicMs();
    lossDisconnects_ = 1;
    // At the start of a loss, details left from the previous one are dropped; otherwise this
    // outage would begin at the old sign of life.
    if (!state.lastSignOfLife.isValid())
        lossState_ = NetworkOutage();
    // lossNoticedMonotonicMs_ has to be set by now, since OutageSoFar() starts from it when the
    // sign of life is unknown.
    chart_.SetConnected(false, OutageSoFar(lossState_, Clock::MonotonicMs()).startMs);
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
    const OutageRecord outage = OutageSoFar(lossState_, Clock::MonotonicMs());
    chart_.SetConnected(true, outage.startMs + outage.durationMs);
    sessionOutages_.push_back(outage);
    if (sessionOutages_.size() > static_cast<size_t>(MaxSessionOutages))
        sessionOutages_.pop_front();
    history_.AddOutage(outage);
    emit ChartChanged();
    // The two times measure different things. With the last sign of life 5 s before the loss was
    // noticed and the connect 10 s after it, the outage lasts 15 s if no separate recovery time is
    // given, while the reconnect clock shows 10 s.
    emit Reconnected(outage, reconnectClock_.elapsed());
    return outage;
}

OutageRecord MonitoringModel::OutageSoFar(const NetworkOutage &state, qint64 nowMonotonicMs) const
{
    OutageRecord outage;
    const bool known = state.lastSignOfLife.isValid();
    // Without a known sign of life the outage starts when the loss was noticed. The end is the
    // reported recovery if there is one, else the moment passed in.
    const qint64 startMonotonic = known ? state.lastSignOfLifeMonotonicMs : lossNoticedMonotonicMs_;
    const qint64 endMonotonic = known && state.recovered && state.recoveredMonotonicMs > 0
                                    ? state.recoveredMonotonicMs
                                    : nowMonotonicMs;
    // Durations from the monotonic clock; the start on the wall timeline.
    outage.durationMs = std::max<qint64>(0, endMonotonic - startMonotonic);
    // The fallback start is carried over to wall time by its age: noticed at 42000 and asked at
    // 50000 on the monotonic clock, it lies 8000 ms before the present wall time.
    outage.startMs = known ? state.lastSignOfLife.toMSecsSinceEpoch()
                           : Clock::WallMs() - (nowMonotonicMs - startMonotonic);
    outage.endMs = outage.startMs + outage.durationMs;
    outage.reason = state.reason.isEmpty() ? QStringLiteral("原因不明") : state.reason;
    // The first disconnect opens the loss and is no attempt, so three disconnects without further
    // details give two attempts.
    outage.attempts = known ? state.failedAttempts : std::max(0, lossDisconnects_ - 1);
    return outage;
}

qint64 MonitoringModel::LossStartMonotonicMs() const
{
    return lossState_.lastSignOfLife.isValid() ? lossState_.lastSignOfLifeMonotonicMs
                                               : lossNoticedMonotonicMs_;
}

NetworkOutage MonitoringModel::CurrentLossState() const
{
    if (outageSource_) {
        const NetworkOutage state = outageSource_();
        // The same loss, further on: its attempts so far.
        if (state.lastSignOfLife.isValid() && !state.recovered &&
            (!lossState_.lastSignOfLife.isValid() ||
             state.lastSignOfLifeMonotonicMs == lossState_.lastSignOfLifeMonotonicMs))
            return state;
    }
    return lossState_;
}

std::optional<OutageRecord> MonitoringModel::OpenOutageNow() const
{
    if (connected_)
        return std::nullopt;
    OutageRecord outage = OutageSoFar(CurrentLossState(), Clock::MonotonicMs());
    // Only endMs marks the outage as open. durationMs keeps the time so far, which is why ranges
    // are compared with startMs + durationMs instead of endMs.
    outage.endMs = -1;
    return outage;
}

// --- History -------------------------------------------------------------------------------

void MonitoringModel::Close()
{
    if (const std::optional<OutageRecord> open = OpenOutageNow()) {
        history_.AddOutage(*open);
        // Marking the loss as ended keeps a second Close(), such as the destructor's after a
        // session end, from adding the same outage again.
        connected_ = true;
    }
    history_.Flush();
}

void MonitoringModel::SetRange(qint64 rangeMs)
{
    // The chart holds the chosen range, and LoadRange() reads it back from there, so it must be
    // set first.
    chart_.SetRange(rangeMs, ChartData::NowMs());
    LoadRange();
}

void MonitoringModel::LoadRange()
{
    const qint64 nowMs = ChartData::NowMs();
    const qint64 from = nowMs - chart_.RangeMs();
    // What this run knows is shown at once; the history's answer replaces it.
    chart_.SetRange(chart_.RangeMs(), nowMs);
    FillFromMemory(from);
    if (history_.IsOpen()) {
        // The request's time is remembered so that the answer is laid over the window it was asked
        // for, however late it arrives. A newer request replaces the id, which makes the older
        // answer stale.
        rangeRequestNowMs_ = nowMs;
        rangeRequest_ = history_.RequestRange(from, nowMs + 1, chart_.SlotOriginMs(),
                                              chart_.Aggregated() ? chart_.SlotMs() : 0,
                                              nowMs - ChartData::LiveRangeMs, MaxLoadedPoints);
        emit RangeLoading();
    }
    emit ChartChanged();
}

void MonitoringModel::FillFromMemory(qint64 fromMs)
{
    rangeOutages_.clear();
    for (const OutageRecord &outage : sessionOutages_) {
        // An outage belongs to the range if its end reaches into it, even when it began earlier; a
        // call belongs by its start alone.
        if (outage.startMs + outage.durationMs >= fromMs) {
            chart_.AddSpan(outage.startMs, outage.startMs + outage.durationMs);
            rangeOutages_.append(outage);
        }
    }
    for (const CallRecord &call : recentCalls_) {
        if (call.atMs >= fromMs)
            chart_.AddCall(call.name, call.success, call.elapsedMs, call.atMs);
    }
    // A loss in progress is not yet in sessionOutages_, so it is drawn separately.
    if (!connected_)
        chart_.SetConnected(false, OutageSoFar(lossState_, Clock::MonotonicMs()).startMs);
}

void MonitoringModel::OnRangeLoaded(const HistoryRange &range)
{
    if (range.id != rangeRequest_)
        return; // the shown range changed meanwhile
    rangeRequest_ = 0;
    const qint64 from = rangeRequestNowMs_ - chart_.RangeMs();
    chart_.SetRange(chart_.RangeMs(), rangeRequestNowMs_);
    rangeOutages_ = range.outages;
    for (const OutageRecord &outage : range.outages)
        chart_.AddSpan(outage.startMs, outage.startMs + outage.durationMs);
    if (chart_.Aggregated()) {
        chart_.AddAggregates(range.aggregates);
        for (const CallRecord &call : range.calls)
            chart_.AddPoint(call.name, call.success, call.elapsedMs, call.atMs);
    } else {
        for (const CallRecord &call : range.calls)
            chart_.AddCall(call.name, call.success, call.elapsedMs, call.atMs);
    }
    // Calls of this run that the answer could not hold yet.
    for (const CallRecord &call : recentCalls_) {
        // With firstMissingSeq at 120, call 119 is already in the answer and would be counted
        // twice, while 120 and later are added from memory.
        if (call.seq >= range.firstMissingSeq && call.seq != 0 && call.atMs >= from)
            chart_.AddCall(call.name, call.success, call.elapsedMs, call.atMs);
    }
    for (const OutageRecord &outage : sessionOutages_) {
        if (outage.startMs >= rangeRequestNowMs_) {
            chart_.AddSpan(outage.startMs, outage.startMs + outage.durationMs);
            rangeOutages_.append(outage);
        }
    }
    if (!connected_)
        chart_.SetConnected(false, OutageSoFar(lossState_, Clock::MonotonicMs()).startMs);
    emit ChartChanged();
}

QVector<ChartData::Figures> MonitoringModel::RangeFigures() const
{
    return chart_.RangeFigures(ChartData::NowMs());
}

QVector<OutageRecord> MonitoringModel::RangeOutages() const
{
    // The open outage is appended to a copy, so each call shows its current length and
    // rangeOutages_ holds no outdated one.
    QVector<OutageRecord> outages = rangeOutages_;
    if (const std::optional<OutageRecord> open = OpenOutageNow())
        outages.append(*open);
    return outages;
}

MonitoringModel::StorageFigures MonitoringModel::Storage() const
{
    StorageFigures figures;
    figures.droppedRows = history_.DroppedRows();
    figures.trimmedCalls = history_.TrimmedCalls();
    figures.trimmedOutages = history_.TrimmedOutages();
    figures.writesFailing = history_.WritesFailing();
    return figures;
}

int MonitoringModel::StartExport(const QString &path)
{
    const qint64 nowMs = Clock::WallMs();
    const qint64 from = nowMs - chart_.RangeMs();
    // Copies of what this run knows, for a run without history; bounded by MaxRecentCalls.
    QVector<OutageRecord> outages;
    QVector<CallRecord> calls;
    if (!history_.IsOpen()) {
        for (const OutageRecord &outage : sessionOutages_) {
            if (outage.startMs + outage.durationMs >= from)
                outages.append(outage);
        }
        for (const CallRecord &call : recentCalls_) {
            if (call.atMs >= from)
                calls.append(call);
        }
    }
    // The open outage, like the lists above, is read before the job starts; the job works on
    // copies and does not touch the model's state while calls keep arriving.
    const std::optional<OutageRecord> open = OpenOutageNow();
    QPointer<MonitoringModel> self(this);
    const int id = ++exportRequest_;
    history_.StartExport([=](HistoryStore *reader, const std::atomic<bool> &cancelled) {
        // QSaveFile writes to a temporary file and replaces path only on commit(), so a failed or
        // cancelled export leaves an existing file as it was.
        QSaveFile file(path);
        bool ok = file.open(QIODevice::WriteOnly) && file.write(CsvExport::Header()) >= 0;
        const QVector<OutageRecord> stored =
            reader ? reader->ReadOutages(from, nowMs + 1) : outages;
        for (const OutageRecord &outage : stored)
            ok = ok && file.write(CsvExport::OutageRow(outage)) >= 0;
        if (open)
            ok = ok && file.write(CsvExport::OutageRow(*open)) >= 0;
        const qint64 total = reader ? reader->ReadCallCount(from, nowMs + 1) : calls.size();
        qint64 written = 0;
        int shown = -1;
        auto writeCall = [&](const CallRecord &call) {
            if (cancelled || file.write(CsvExport::CallRow(call)) < 0)
                return false;
            ++written;
            const int percent = total > 0 ? static_cast<int>(written * kAllPercent / total) : 0;
            // Progress is sent only when the whole percentage changes: with 20000 calls that is
            // once per 200 rows, not once per row. Starting shown at -1 lets the first row report
            // 0.
            if (percent != shown) {
                shown = percent;
                QMetaObject::invokeMethod(self, [self, id, percent] {
                    if (self)
                        emit self->ExportProgress(id, percent);
                });
            }
            return true;
        };
        if (reader) {
            ok = ok && reader->ReadCalls(from, nowMs + 1, writeCall);
        } else {
            for (const CallRecord &call : calls)
                ok = ok && writeCall(call);
        }
        QString error;
        // Cancelling also makes writeCall fail, so it is checked before ok; otherwise the user
        // would get a file error for their own cancel.
        if (cancelled) {
            file.cancelWriting();
            error = QStringLiteral("已取消");
            ok = false;
        } else if (!ok || !file.commit()) {
            error = file.errorString();
            ok = false;
        }
        QMetaObject::invokeMethod(self, [self, id, ok, error] {
            if (self)
                emit self->ExportFinished(id, ok, error);
        });
    });
    return id;
}

void MonitoringModel::CancelExport()
{
    history_.CancelExports();
}

// Rows come in the same order as in StartExport(): header, outages, the open outage, calls. After
// the first failed write nothing more is written, but what device already received stays there.
bool MonitoringModel::ExportCsv(QIODevice *device)
{
    const qint64 nowMs = Clock::WallMs();
    const qint64 from = nowMs - chart_.RangeMs();
    bool ok = device->write(CsvExport::Header()) >= 0;
    if (history_.IsOpen()) {
        for (const OutageRecord &outage : history_.Outages(from, nowMs + 1, INT_MAX))
            ok = ok && device->write(CsvExport::OutageRow(outage)) >= 0;
    } else {
        for (const OutageRecord &outage : sessionOutages_) {
            if (outage.startMs + outage.durationMs >= from)
                ok = ok && device->write(CsvExport::OutageRow(outage)) >= 0;
        }
    }
    if (const std::optional<OutageRecord> open = OpenOutageNow())
        ok = ok && device->write(CsvExport::OutageRow(*open)) >= 0;
    if (history_.IsOpen()) {
        ok = ok && history_.ForEachCall(from, nowMs + 1, [device](const CallRecord &call) {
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
