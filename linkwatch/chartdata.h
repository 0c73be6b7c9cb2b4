#pragma once

#include "historyrecords.h"

#include <QString>
#include <QVector>

#include <deque>
#include <map>
#include <vector>

// What the response-time chart shows, apart from its drawing: per interface the calls of the
// live view (the last LiveRangeMs) and, for a longer range, per-slot aggregates; the outages as
// spans. Times are wall time (NowMs()), the history's timeline. Bounded: MaxPointsPerInterface
// calls per interface, MaxSpans spans, and the bins of the shown range.
class ChartData
{
public:
    static constexpr qint64 LiveRangeMs = 10 * 60 * 1000;
    static constexpr int MaxPointsPerInterface = 3000;
    static constexpr int MaxSpans = 256;
    // At most this many slots; a slot of half an hour or more is whole hours, of a minute or
    // more whole minutes (the history's consolidated levels).
    static constexpr int SlotsPerRange = 240;
    static constexpr qint64 MinuteMs = 60 * 1000;
    static constexpr qint64 HourMs = 60 * MinuteMs;
    // The scale: at most this percentile of the shown times, and at most ScaleTailFactor times
    // their 90th percentile, so one outlier cannot flatten the rest; above it points are clipped.
    static constexpr int ScalePercent = 98;
    static constexpr int ScaleTailFactor = 4;
    static constexpr int MinimumScaleMs = 10;

    struct Point
    {
        qint64 atMs;
        int elapsedMs; // CallRecord::UnsentMs: never sent
        bool success;
    };
    struct Slot
    {
        int calls = 0;
        int failures = 0;
        int minMs = -1; // -1: no timed call
        int maxMs = 0;
        std::map<int, int> buckets; // ClassOf() -> calls
        int Timed() const;
        int PercentileMs(int percent) const;
        // Median and 95th percentile, worked out once per change.
        int MedianMs() const;
        int P95Ms() const;
        void Changed() { cachedMedianMs = -1; }
        mutable int cachedMedianMs = -1;
        mutable int cachedP95Ms = -1;
    };
    struct Series
    {
        QString name;
        std::deque<Point> points;
        std::map<qint64, Slot> bins; // by slot index from SlotOriginMs()
    };
    // Outages; past MaxSpans the two nearest neighbours merge into one, so none is left out.
    struct Span
    {
        qint64 startMs;
        qint64 endMs;  // -1 while it lasts
        int count = 1; // outages merged into it
    };
    // One row of the figures of the shown range.
    struct Figures
    {
        QString name;
        int calls = 0;
        int failures = 0;
        int timed = 0;
        int minMs = 0;
        int medianMs = 0;
        int p95Ms = 0;
        int maxMs = 0;
        int lastMs = -1; // -1: no timed last call
        bool lastSucceeded = false;
        bool hasLast = false;
    };

    // The chart's clock: Clock::WallMs().
    static qint64 NowMs();
    // A QElapsedTimer::msecsSinceReference() time on the chart's clock.
    static qint64 FromMonotonicMs(qint64 monotonicMs);

    void AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs);
    // A call of the live view only, already counted in the range's aggregates.
    void AddPoint(const QString &name, bool success, int elapsedMs, qint64 atMs);
    void SetConnected(bool connected, qint64 atMs);
    // An outage from the history.
    void AddSpan(qint64 startMs, qint64 endMs);
    // Drops what the shown range no longer holds.
    void Prune(qint64 nowMs);

    // Forgets points, bins and spans and shows rangeMs up to nowMs; the caller then feeds the
    // range's history.
    void SetRange(qint64 rangeMs, qint64 nowMs);
    qint64 RangeMs() const { return rangeMs_; }
    bool Aggregated() const { return rangeMs_ > LiveRangeMs; }
    qint64 SlotMs() const { return slotMs_; }
    qint64 SlotOriginMs() const { return slotOriginMs_; }
    // Aggregates from the history, bins counted from SlotOriginMs().
    void AddAggregates(const QVector<SlotAggregate> &aggregates);

    const std::vector<Series> &AllSeries() const { return series_; }
    const std::deque<Span> &Spans() const { return spans_; }
    int PointCount() const;
    int SpanCount() const { return static_cast<int>(spans_.size()); }
    bool HasContent() const;
    // Per interface over the shown range up to nowMs, in the order the interfaces appeared.
    QVector<Figures> RangeFigures(qint64 nowMs) const;
    // The top of the y scale for the shown range; see ScalePercent.
    int ScaleTopMs(qint64 nowMs) const;
    // The time class a slot counts a call in: CallStatistics' bucket, the one scheme of the
    // table, the chart and the history.
    static int ClassOf(int elapsedMs);
    static int ClassMiddle(int timeClass);
    // 1, 2 or 5 times a power of ten, at least value.
    static int NiceCeiling(int value);

private:
    Series &SeriesFor(const QString &name);
    // Merges the nearest neighbours until at most MaxSpans are left.
    void BoundSpans();
    void AddToSlot(Series &series, bool success, int elapsedMs, qint64 atMs);

    std::vector<Series> series_;
    std::deque<Span> spans_;
    qint64 rangeMs_ = LiveRangeMs;
    qint64 slotMs_ = LiveRangeMs / SlotsPerRange;
    qint64 slotOriginMs_ = 0;
};
