/*
 * Collects each interface's calls and the connection's outages, and works out from them the
 * figures and the y scale of the shown range. Calls arrive through AddCall as points and, for a
 * range longer than the live view, also in fixed time slots keyed by index. SetRange empties the
 * content and lays out the slot grid, so stored history has to be fed in after it, through
 * AddAggregates, AddPoint and AddSpan. RangeFigures and ScaleTopMs then read the points for the
 * live view and the slots for longer ranges. Nothing here takes a lock.
 */
#include "chartdata.h"

#include "callstatistics.h"
#include "clock.h"

#include <QDateTime>

#include <algorithm>
#include <climits>
#include <iterator>

namespace {
constexpr int kAllPercent = 100;
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
constexpr int kBodyPercent = 90;

// Nearest rank ceil(percent / 100 * count), at least 1.
qint64 rankOf(int percent, qint64 count)
{
    // Adding kAllPercent - 1 before dividing rounds up: 95 % of 10 gives 1049 / 100 = rank 10, 50
    // % of 5 gives 349 / 100 = rank 3. The clamp needs count to be at least 1, so callers rule out
    // empty input first.
    return std::clamp<qint64>((percent * count + kAllPercent - 1) / kAllPercent, 1, count);
}

// Walks the buckets in ascending order, which std::map gives, until the running count reaches the
// rank. With counts 3, 4 and 3 the median's rank is 5, reached in the second bucket. The bucket's
// middle is then held within the extremes, so low must not exceed high.
int percentileOf(const std::map<int, int> &buckets, int timed, int percent, int low, int high)
{
    if (timed == 0)
        return 0;
    const qint64 rank = rankOf(percent, timed);
    qint64 seen = 0;
    for (const auto &[bucket, count] : buckets) {
        seen += count;
        if (seen >= rank)
            return std::clamp(ChartData::ClassMiddle(bucket), low, high);
    }
    return high;
}

qint64 floorDiv(qint64 value, qint64 divisor)
{
    // Plain division rounds towards zero and would put times just before the origin into slot 0.
    // With a divisor of 60000, -1 gives -1 here, and so does -60000.
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}
} // namespace

int ChartData::Slot::Timed() const
{
    int timed = 0;
    // Unsent calls are in calls but in no bucket, so the bucket counts add up to the timed calls
    // alone.
    for (const auto &entry : buckets)
        timed += entry.second;
    return timed;
}

int ChartData::Slot::PercentileMs(int percent) const
{
    return percentileOf(buckets, Timed(), percent, std::max(minMs, 0), maxMs);
}

int ChartData::Slot::MedianMs() const
{
    // A negative median marks both cached values as stale. Percentiles cannot be negative, because
    // the lower bound passed on is at least 0.
    if (cachedMedianMs < 0) {
        cachedMedianMs = PercentileMs(kMedianPercent);
        cachedP95Ms = PercentileMs(kTailPercent);
    }
    return cachedMedianMs;
}

int ChartData::Slot::P95Ms() const
{
    // Called for its side effect: it refreshes cachedP95Ms together with the median.
    MedianMs();
    return cachedP95Ms;
}

// One histogram scheme for the table, the chart and the stored figures.
int ChartData::ClassOf(int elapsedMs)
{
    return CallStatistics::BucketOf(std::max(elapsedMs, 0));
}

int ChartData::ClassMiddle(int timeClass)
{
    return CallStatistics::MiddleOf(timeClass);
}

qint64 ChartData::NowMs()
{
    return Clock::WallMs();
}

qint64 ChartData::FromMonotonicMs(qint64 monotonicMs)
{
    return Clock::WallOfMonotonicMs(monotonicMs);
}

void ChartData::AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs)
{
    // AddPoint may append the series and prunes before the slot is touched, so the series is
    // looked up again for the slot.
    AddPoint(name, success, elapsedMs, atMs);
    if (Aggregated()) {
        // UnsentMs passes through as the mark of a call without a time; another negative time,
        // such as -5, becomes 0.
        const int stored = elapsedMs == CallRecord::UnsentMs ? elapsedMs : std::max(elapsedMs, 0);
        AddToSlot(SeriesFor(name), success, stored, atMs);
    }
}

void ChartData::AddPoint(const QString &name, bool success, int elapsedMs, qint64 atMs)
{
    Series &series = SeriesFor(name);
    const int stored = elapsedMs == CallRecord::UnsentMs ? elapsedMs : std::max(elapsedMs, 0);
    series.points.push_back(Point{atMs, stored, success});
    // One point is added per call, so dropping one from the front is enough to hold the bound.
    if (series.points.size() > static_cast<size_t>(MaxPointsPerInterface))
        series.points.pop_front();
    // The call's own time serves as the present, and old content is dropped from every series, not
    // just this one.
    Prune(atMs);
}

void ChartData::AddToSlot(Series &series, bool success, int elapsedMs, qint64 atMs)
{
    // Creates the slot at its first call. With an origin of 0 and slots of 60000 ms, a call at
    // 125000 lands in slot 2.
    Slot &slot = series.bins[floorDiv(atMs - slotOriginMs_, slotMs_)];
    ++slot.calls;
    if (!success)
        ++slot.failures;
    // An unsent call changes no bucket, so the cached percentiles stay valid and Changed() is not
    // needed.
    if (elapsedMs < 0)
        return;
    slot.minMs = slot.minMs < 0 ? elapsedMs : std::min(slot.minMs, elapsedMs);
    slot.maxMs = std::max(slot.maxMs, elapsedMs);
    ++slot.buckets[ClassOf(elapsedMs)];
    slot.Changed();
}

void ChartData::SetConnected(bool connected, qint64 atMs)
{
    // An open span can only be the last one. Repeated reports of the same state change nothing: an
    // outage starts only if none is open and ends only if one is.
    const bool open = !spans_.empty() && spans_.back().endMs < 0;
    // The end is held at or after the start, in case the wall clock was set back during the
    // outage.
    if (connected && open)
        spans_.back().endMs = std::max(atMs, spans_.back().startMs);
    else if (!connected && !open)
        spans_.push_back(Span{atMs, -1});
    else
        return;
    BoundSpans();
    Prune(atMs);
}

void ChartData::AddSpan(qint64 startMs, qint64 endMs)
{
    // In time order, before a span that is still open.
    auto at = spans_.end();
    if (!spans_.empty() && spans_.back().endMs < 0)
        at = std::prev(at);
    spans_.insert(at, Span{startMs, endMs});
    BoundSpans();
}

void ChartData::BoundSpans()
{
    // Each pass joins one pair, so the loop ends. Spans 0 to 10, 15 to 20 and 100 to 110 have gaps
    // of 5 and 80: the first two become 0 to 20 with a count of 2.
    while (spans_.size() > static_cast<size_t>(MaxSpans)) {
        // The closed neighbours with the smallest gap become one span.
        size_t best = 0;
        qint64 bestGap = -1;
        for (size_t i = 0; i + 1 < spans_.size(); ++i) {
            if (spans_[i].endMs < 0 || spans_[i + 1].endMs < 0)
                continue;
            const qint64 gap = spans_[i + 1].startMs - spans_[i].endMs;
            if (bestGap < 0 || gap < bestGap) {
                bestGap = gap;
                best = i;
            }
        }
        if (bestGap < 0 && spans_.size() >= 2)
            bestGap = 0; // only open ones left: the first two join
        Span &first = spans_[best];
        const Span &second = spans_[best + 1];
        // Joining with a span that still lasts gives a span that still lasts.
        first.endMs = second.endMs < 0 ? -1 : std::max(first.endMs, second.endMs);
        first.count += second.count;
        // The second span is erased after its end and count were taken over; both references are
        // invalid from here on.
        spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

void ChartData::Prune(qint64 nowMs)
{
    // Points have their own horizon of LiveRangeMs, however long the range is. Slots and spans
    // follow the range.
    const qint64 oldestPoint = nowMs - LiveRangeMs;
    const qint64 oldest = nowMs - rangeMs_;
    const qint64 firstSlot = floorDiv(oldest - slotOriginMs_, slotMs_);
    for (Series &series : series_) {
        while (!series.points.empty() && series.points.front().atMs < oldestPoint)
            series.points.pop_front();
        // A slot that straddles the range's edge has index firstSlot and stays whole.
        while (!series.bins.empty() && series.bins.begin()->first < firstSlot)
            series.bins.erase(series.bins.begin());
    }
    while (!spans_.empty() && spans_.front().endMs >= 0 && spans_.front().endMs < oldest)
        spans_.pop_front();
}

void ChartData::SetRange(qint64 rangeMs, qint64 nowMs)
{
    rangeMs_ = std::max<qint64>(rangeMs, LiveRangeMs);
    // At least 1, because the slot length is a divisor throughout. Ten hours give 150000 ms, which
    // the rounding below turns into 180000: 200 slots of three minutes.
    slotMs_ = std::max<qint64>(rangeMs_ / SlotsPerRange, 1);
    // Slots of whole hours (from half an hour up) or whole minutes read the history's hour or
    // minute figures: a week is 168 hourly slots rather than 240 of 42 minutes.
    if (slotMs_ >= HourMs / 2)
        slotMs_ = (slotMs_ + HourMs - 1) / HourMs * HourMs;
    else if (slotMs_ >= MinuteMs)
        slotMs_ = (slotMs_ + MinuteMs - 1) / MinuteMs * MinuteMs;
    // The origin is a multiple of the slot length since the epoch, at or before the range's start.
    // Whole minutes or hours therefore line up with the history's consolidated rows.
    slotOriginMs_ = floorDiv(nowMs - rangeMs_, slotMs_) * slotMs_;
    // The series themselves stay, and with them their names and their order.
    for (Series &series : series_) {
        series.points.clear();
        series.bins.clear();
    }
    spans_.clear();
}

void ChartData::AddAggregates(const QVector<SlotAggregate> &aggregates)
{
    for (const SlotAggregate &aggregate : aggregates) {
        // Adds to what the slot already holds, so feeding the same aggregate twice counts it
        // twice.
        Slot &slot = SeriesFor(aggregate.name).bins[aggregate.slot];
        slot.calls += aggregate.calls;
        slot.failures += aggregate.failures;
        // Without buckets there was no timed call: the extremes are not taken over and minMs can
        // stay -1.
        if (aggregate.buckets.isEmpty())
            continue;
        slot.minMs = slot.minMs < 0 ? aggregate.minMs : std::min(slot.minMs, aggregate.minMs);
        slot.maxMs = std::max(slot.maxMs, aggregate.maxMs);
        for (const auto &bucket : aggregate.buckets)
            slot.buckets[bucket.first] += bucket.second;
        slot.Changed();
    }
}

int ChartData::PointCount() const
{
    int count = 0;
    for (const Series &series : series_)
        count += static_cast<int>(series.points.size());
    return count;
}

bool ChartData::HasContent() const
{
    if (!spans_.empty())
        return true;
    // A series with neither points nor slots does not count, since SetRange leaves such series
    // behind.
    for (const Series &series : series_) {
        if (!series.points.empty() || !series.bins.empty())
            return true;
    }
    return false;
}

ChartData::Series &ChartData::SeriesFor(const QString &name)
{
    for (Series &series : series_) {
        if (series.name == name)
            return series;
    }
    // Appending can move the whole vector, so a reference returned earlier must not be used after
    // a new name was added.
    series_.push_back(Series{name, {}, {}});
    return series_.back();
}

QVector<ChartData::Figures> ChartData::RangeFigures(qint64 nowMs) const
{
    QVector<Figures> rows;
    const qint64 oldest = nowMs - rangeMs_;
    const qint64 firstSlot = floorDiv(oldest - slotOriginMs_, slotMs_);
    for (const Series &series : series_) {
        Figures figures;
        figures.name = series.name;
        if (!Aggregated()) {
            CallStatistics statistics;
            for (const Point &point : series.points) {
                // Pruning happens when something is added, so older points can still be here if
                // nowMs has moved on since.
                if (point.atMs < oldest)
                    continue;
                if (point.elapsedMs < 0)
                    statistics.AddUnsent();
                else
                    statistics.Add(point.elapsedMs, point.success);
            }
            figures.calls = statistics.Calls();
            figures.failures = statistics.Failures();
            figures.timed = statistics.Timed();
            figures.minMs = statistics.MinMs();
            figures.medianMs = statistics.PercentileMs(kMedianPercent);
            figures.p95Ms = statistics.PercentileMs(kTailPercent);
            figures.maxMs = statistics.MaxMs();
        } else {
            std::map<int, int> buckets;
            int low = -1;
            // Starts at the slot holding the range's edge, so the figures may reach back up to one
            // slot further than the range.
            for (auto it = series.bins.lower_bound(firstSlot); it != series.bins.end(); ++it) {
                const Slot &slot = it->second;
                figures.calls += slot.calls;
                figures.failures += slot.failures;
                if (slot.minMs < 0)
                    continue;
                low = low < 0 ? slot.minMs : std::min(low, slot.minMs);
                figures.maxMs = std::max(figures.maxMs, slot.maxMs);
                for (const auto &[bucket, count] : slot.buckets) {
                    buckets[bucket] += count;
                    figures.timed += count;
                }
            }
            figures.minMs = std::max(low, 0);
            figures.medianMs =
                percentileOf(buckets, figures.timed, kMedianPercent, figures.minMs, figures.maxMs);
            figures.p95Ms =
                percentileOf(buckets, figures.timed, kTailPercent, figures.minMs, figures.maxMs);
        }
        // An interface without calls in the range gets no row.
        if (figures.calls == 0)
            continue;
        // The last call comes from the points even for a long range, so hasLast stays false if the
        // points hold no recent call.
        if (!series.points.empty()) {
            figures.hasLast = true;
            figures.lastMs = series.points.back().elapsedMs;
            figures.lastSucceeded = series.points.back().success;
        }
        rows.append(figures);
    }
    // Rows are ordered by name, whatever order the interfaces first appeared in.
    std::sort(rows.begin(), rows.end(),
              [](const Figures &a, const Figures &b) { return a.name < b.name; });
    return rows;
}

int ChartData::ScaleTopMs(qint64 nowMs) const
{
    // One value per timed call in the live view, else one 95th percentile per slot with timed
    // calls.
    std::vector<int> values;
    const qint64 oldest = nowMs - rangeMs_;
    const qint64 firstSlot = floorDiv(oldest - slotOriginMs_, slotMs_);
    for (const Series &series : series_) {
        if (!Aggregated()) {
            for (const Point &point : series.points) {
                if (point.atMs >= oldest && point.elapsedMs >= 0)
                    values.push_back(point.elapsedMs);
            }
        } else {
            for (auto it = series.bins.lower_bound(firstSlot); it != series.bins.end(); ++it) {
                if (it->second.minMs >= 0)
                    values.push_back(it->second.P95Ms());
            }
        }
    }
    if (values.empty())
        return MinimumScaleMs;
    const qint64 count = static_cast<qint64>(values.size());
    auto valueAt = [&](qint64 rank) {
        auto at = values.begin() + (std::clamp<qint64>(rank, 1, count) - 1);
        // Only partly sorts and reorders values in place. That does no harm to the second lookup,
        // as a rank does not depend on the order.
        std::nth_element(values.begin(), at, values.end());
        return *at;
    };
    const qint64 body = valueAt(rankOf(kBodyPercent, count));
    // Rounded down: with fewer than 50 values the highest one is left out of the scale.
    const qint64 high = valueAt(ScalePercent * count / kAllPercent);
    // Nine values of 20 and one of 500: body and high are both rank 9, so 20. The top is min(20,
    // 80) = 20 and the 500 is clipped.
    const qint64 top = std::min<qint64>(high, std::max<qint64>(body, 1) * ScaleTailFactor);
    return NiceCeiling(static_cast<int>(std::max<qint64>(top, MinimumScaleMs)));
}

int ChartData::NiceCeiling(int value)
{
    // Tries 1, 2, 5, 10, 20, 50 and so on: 230 gives 500. The step is 64 bits wide because a value
    // near INT_MAX reaches 5000000000 before the result is cut to INT_MAX.
    qint64 step = 1;
    for (;;) {
        for (int factor : {1, 2, 5}) {
            if (step * factor >= value)
                return static_cast<int>(std::min<qint64>(step * factor, INT_MAX));
        }
        step *= 10;
    }
}
