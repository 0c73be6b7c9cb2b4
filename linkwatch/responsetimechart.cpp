/*
 * Paints response times per interface over a time range, with outages behind them and a lane of
 * failure rates below. New data only sets a dirty flag; a timer turns it into repaints, and
 * paintEvent passes one clock reading down to Render. Measure first fixes the scale and
 * rectangles, then the Render steps and SlotTip map times through a Scale built from that frame.
 * Data comes in two shapes, single points or aggregated bins, and most steps branch on which one
 * is present. The chart reads its data and colours through pointers that it does not own.
 */
#include "responsetimechart.h"

#include "callstatistics.h"
#include "interfacecolors.h"

#include <QDateTime>
#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <limits>
#include <map>

namespace {
const QColor kFailureColor(214, 39, 40);
const QColor kDisconnectedColor(214, 39, 40, 45);
const QColor kGridColor(225, 225, 225);
const QColor kLaneColor(245, 245, 245);
constexpr int kBandAlpha = 55;
constexpr int kLaneMinimumAlpha = 60; // a single failure stays visible
// The failure rate drawn at full strength, or the range's highest where that is more: a steady
// trickle stays pale, a bad hour stands out.
constexpr double kLaneFullRate = 0.25;
constexpr int kOpaque = 255;
constexpr qint64 kScrollRepaintMs = 2000; // the time axis moves on slowly without new calls
constexpr qint64 kLineBreakMs = 20000;    // no call for this long: the line is not joined
constexpr int kYTicks = 5;                // divides every nice ceiling from 10 up
constexpr int kMarkerRadius = 3;
constexpr int kLineWidth = 2;
constexpr double kDotRadius = 1.0;
constexpr int kLegendSwatch = 14;
constexpr int kPad = 6;
constexpr int kLaneGap = 2;
constexpr int kLabelPad = 2; // around a count label's text
// With a plot narrower or lower than this, Render leaves just the background.
constexpr int kMinimumPlotPx = 10;
constexpr int kMinimumPlotLines = 6; // text lines of plot height below which the names go
constexpr int kStandOutFactor = 2;   // a labelled slot has at least this times the median failures
constexpr int kAllPercent = 100;
constexpr int kMedianPercent = 50;
constexpr int kTailPercent = 95;
constexpr int kMsPerSecond = 1000;
constexpr int kHoverHalfWidthPx = 3; // the live view's tooltip covers a few pixels of time
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
const char kTipTimeFormat[] = "yyyy-MM-dd hh:mm:ss";

// The time-axis step and label format for a range.
struct TimeAxis
{
    qint64 rangeUpToMs;
    qint64 tickMs;
    const char *format;
};
// Rows must stay in ascending order of range, since axisFor takes the first that fits. A range of
// one day gets a tick every 3 hours, about eight labels; one of seven days gets a date for each
// day.
const TimeAxis kTimeAxes[] = {{10 * kMinuteMs, 2 * kMinuteMs, "hh:mm"},
                              {kHourMs, 10 * kMinuteMs, "hh:mm"},
                              {kDayMs, 3 * kHourMs, "hh:mm"},
                              {7 * kDayMs, kDayMs, "MM-dd"},
                              {30 * kDayMs, 5 * kDayMs, "MM-dd"}};

// Switches to seconds only where nothing is lost: 2000 gives "2 s", 1500 gives "1.5 s", and 1250
// stays "1250 ms".
QString msLabel(int ms)
{
    if (ms >= kMsPerSecond && ms % kMsPerSecond == 0)
        return QStringLiteral("%1 s").arg(ms / kMsPerSecond);
    if (ms >= kMsPerSecond && ms % (kMsPerSecond / 10) == 0)
        return QStringLiteral("%1 s").arg(QString::number(ms / double(kMsPerSecond), 'f', 1));
    return QStringLiteral("%1 ms").arg(ms);
}

QString rangeName(qint64 rangeMs)
{
    // Exactly one day is left to the next test and reads as 24 hours; days start with longer whole
    // multiples. Ninety minutes is no whole number of hours and so is given in minutes.
    if (rangeMs >= kDayMs && rangeMs % kDayMs == 0 && rangeMs > kDayMs)
        return QStringLiteral("%1 天").arg(rangeMs / kDayMs);
    if (rangeMs >= kHourMs && rangeMs % kHourMs == 0)
        return QStringLiteral("%1 小时").arg(rangeMs / kHourMs);
    return QStringLiteral("%1 分钟").arg(rangeMs / kMinuteMs);
}

const TimeAxis &axisFor(qint64 rangeMs)
{
    for (const TimeAxis &axis : kTimeAxes) {
        if (rangeMs <= axis.rangeUpToMs)
            return axis;
    }
    // A range longer than the last row covers uses that row's step and format.
    return kTimeAxes[std::size(kTimeAxes) - 1];
}

// Rounds towards minus infinity, where plain division rounds towards zero. With divisor 10, -1
// gives -1 and -10 gives -1, while 0 to 9 give 0. Without this the slots on both sides of the
// origin would merge into one. The divisor must be positive.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

// The value at nearest rank of values (sorted in place); 0 for none.
int percentileOf(std::vector<int> &values, int percent)
{
    if (values.empty())
        return 0;
    const size_t count = values.size();
    // Rounds percent * count / 100 up: for 10 values, the median is rank (500 + 99) / 100 = 5 and
    // P95 is rank (950 + 99) / 100 = 10. The clamp keeps percent 0 at the first value.
    const size_t rank =
        std::clamp<size_t>((percent * count + kAllPercent - 1) / kAllPercent, 1, count);
    // Only the wanted rank is put in its final place and the others end up in some order around
    // it, so callers must not rely on a fully sorted vector.
    std::nth_element(values.begin(), values.begin() + (rank - 1), values.end());
    return values[rank - 1];
}

// Maps times and response times into a frame's plot.
struct Scale
{
    QRect plot;
    qint64 startMs;
    qint64 rangeMs;
    int topMs;
    // Times outside the range give positions outside the plot; callers clip or clamp them. In a
    // plot 600 pixels wide showing 10 minutes, a call one minute after the start lies 60 pixels
    // from the left.
    double X(qint64 atMs) const
    {
        return plot.left() + double(atMs - startMs) * plot.width() / double(rangeMs);
    }
    // Pixel rows grow downwards, so 0 ms sits on the bottom row and longer times have smaller
    // values. Times above topMs are held at the top, which is why clipped calls need a marker of
    // their own. topMs must not be 0.
    double Y(int ms) const
    {
        return plot.bottom() - double(std::min(ms, topMs)) * plot.height() / double(topMs);
    }
    // The inverse of X, for turning a mouse position back into a time; the lower bound on the
    // width avoids a division by zero.
    qint64 TimeAt(int x) const
    {
        return startMs + qint64(double(x - plot.left()) * rangeMs / std::max(plot.width(), 1));
    }
};

Scale scaleOf(const ResponseTimeChart::Frame &frame, const ChartData &data, qint64 nowMs)
{
    // The range ends at nowMs, and a scale top below 1 is raised to 1 because Y divides by it.
    return Scale{frame.plot, nowMs - data.RangeMs(), data.RangeMs(), std::max(frame.topMs, 1)};
}
} // namespace

ResponseTimeChart::ResponseTimeChart(QWidget *parent) : QWidget(parent)
{
    // Qt no longer clears the background before painting, so Render has to fill the whole area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    repaintTimer_.setInterval(RepaintIntervalMs);
    connect(&repaintTimer_, &QTimer::timeout, this, &ResponseTimeChart::OnRepaintTimer);
}

// Both pointers are only borrowed and must stay valid until replaced. Either may be null: the
// chart then shows its empty state or takes derived colours.
void ResponseTimeChart::SetData(const ChartData *data, const InterfaceColors *colors)
{
    data_ = data;
    colors_ = colors;
    DataChanged();
}

// Does not paint by itself, so a burst of new calls costs one repaint per timer interval. A
// running timer is left alone, because starting it again would reset its interval and a steady
// stream could then hold the repaint off.
void ResponseTimeChart::DataChanged()
{
    dirty_ = true;
    if (!repaintTimer_.isActive())
        repaintTimer_.start();
}

void ResponseTimeChart::SetLoading(bool loading)
{
    if (loading == loading_)
        return;
    loading_ = loading;
    // Repaints directly, as the timer may be stopped while there is no content.
    update();
}

QSize ResponseTimeChart::sizeHint() const
{
    return QSize(600, 160);
}

QSize ResponseTimeChart::minimumSizeHint() const
{
    return QSize(200, 90);
}

QColor ResponseTimeChart::ColorOf(const QString &name) const
{
    return colors_ ? colors_->ColorFor(name) : InterfaceColors::Derived(name);
}

void ResponseTimeChart::OnRepaintTimer()
{
    const qint64 now = ChartData::NowMs();
    // Without new data the chart is still redrawn once 2 seconds have passed since the last paint,
    // so that the time axis keeps moving.
    if (dirty_ || now - lastPaintMs_ >= kScrollRepaintMs) {
        dirty_ = false;
        update();
    }
    // Checked after the update, so that the change to an empty chart is still drawn before the
    // timer rests. DataChanged starts it again.
    if (!data_ || !data_->HasContent())
        repaintTimer_.stop();
}

bool ResponseTimeChart::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = SlotTip(help->pos(), size(), ChartData::NowMs());
        // An empty tip means the mouse is outside the plot and lane or there is no data; a tip
        // still on show is then removed.
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QWidget::event(event);
}

void ResponseTimeChart::paintEvent(QPaintEvent *)
{
    ++paintCount_;
    // One reading serves the whole paint, so that slots, lines and axis agree on where the range
    // ends.
    const qint64 now = ChartData::NowMs();
    lastPaintMs_ = now;
    QPainter painter(this);
    Render(painter, size(), now);
}

// The order matters: the scale top decides the label width, that decides the left edge, the left
// edge decides how the legend wraps, and the legend height decides what is left for the plot.
ResponseTimeChart::Frame ResponseTimeChart::Measure(const QSize &size, qint64 nowMs) const
{
    Frame frame;
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.height();
    frame.topMs = data_ ? data_->ScaleTopMs(nowMs) : ChartData::MinimumScaleMs;
    for (int i = 0; i <= kYTicks; ++i) {
        // Takes the widest of the six tick labels, since the top one need not be the longest: "2
        // s" is shorter than "400 ms".
        frame.labelWidth =
            std::max(frame.labelWidth,
                     metrics.horizontalAdvance(msLabel(int(qint64(frame.topMs) * i / kYTicks))));
    }
    frame.labelWidth += kPad;
    if (data_) {
        // Notes whether anything in the data exceeds the scale, which adds the marker entry to the
        // legend. It must be known before the legend is measured, because one more entry can cause
        // another row.
        const qint64 start = nowMs - data_->RangeMs();
        for (const ChartData::Series &series : data_->AllSeries()) {
            if (!data_->Aggregated()) {
                for (const ChartData::Point &point : series.points)
                    frame.clipped =
                        frame.clipped || (point.atMs >= start && point.elapsedMs > frame.topMs);
            } else {
                for (const auto &entry : series.bins)
                    frame.clipped = frame.clipped ||
                                    (entry.second.minMs >= 0 && entry.second.P95Ms() > frame.topMs);
            }
        }
    }
    const int left = frame.labelWidth + kPad;
    // Below the legend: the plot, the failure lane, the time labels.
    const int below = kLaneGap + lineHeight + lineHeight + kPad / 2;
    frame.legendHeight = LayoutLegend(nullptr, size, left, true, frame.clipped);
    // With a line height of 15 and a widget height of 160, a one-row legend returns 12 and leaves
    // 160 - 12 - 9 - 35 = 104 pixels, enough for six lines (90). A two-row legend returns 27 and
    // leaves 89, so the names are dropped.
    const int plotHeight = size.height() - frame.legendHeight - kPad - kPad / 2 - below;
    // Where a wrapped legend would leave too little plot, the interface names go: the table's
    // colour swatches name the lines.
    if (plotHeight < kMinimumPlotLines * lineHeight && frame.legendHeight > lineHeight) {
        frame.namesInLegend = false;
        frame.legendHeight = LayoutLegend(nullptr, size, left, false, frame.clipped);
    }
    const int top = frame.legendHeight + kPad + kPad / 2;
    // Both corners belong to the rectangle, hence the extra 1 on the right and the bottom() + 1
    // where the lane starts.
    frame.plot = QRect(QPoint(left, top), QPoint(size.width() - kPad - 1, size.height() - below));
    frame.lane = QRect(left, frame.plot.bottom() + 1 + kLaneGap, frame.plot.width(), lineHeight);
    return frame;
}

// Measures when painter is null and draws otherwise. One routine does both so that rows wrap in
// the same places; the drawing call must therefore get the same left edge and flags that gave the
// measured height.
int ResponseTimeChart::LayoutLegend(QPainter *painter, const QSize &size, int left, bool names,
                                    bool clipped) const
{
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.height();
    const QColor text = palette().color(QPalette::Text);
    enum class Swatch
    {
        Line,
        Band,
        Lane,
        Outage,
        None
    };
    struct Item
    {
        QString text;
        Swatch swatch;
        QColor color;
    };
    std::vector<Item> items;
    if (names && data_) {
        // In the table's order.
        QStringList sorted;
        for (const ChartData::Series &series : data_->AllSeries())
            sorted << series.name;
        // Sorting also keeps the entries in place when the order of the series changes.
        sorted.sort();
        for (const QString &name : qAsConst(sorted))
            items.push_back({name, Swatch::Line, ColorOf(name)});
    }
    if (data_ && data_->Aggregated())
        items.push_back({QStringLiteral("中位数，带：最短至P95"), Swatch::Band, text});
    items.push_back({QStringLiteral("失败率（下方）"), Swatch::Lane, kFailureColor});
    items.push_back({QStringLiteral("断开"), Swatch::Outage, kDisconnectedColor});
    if (clipped)
        items.push_back({QStringLiteral("▲ 超出刻度"), Swatch::None, kFailureColor});

    const int right = size.width() - kPad;
    int x = left;
    int y = kPad / 2;
    for (const Item &item : items) {
        const int textWidth = metrics.horizontalAdvance(item.text);
        // A swatch takes its 14 pixels and a gap of 3; the clipping entry carries its triangle in
        // the text and needs neither.
        const int width = (item.swatch == Swatch::None ? 0 : kLegendSwatch + 3) + textWidth;
        // The first entry of a row never wraps, so one wider than the widget stays where it is
        // instead of leaving an empty row above.
        if (x > left && x + width > right) {
            x = left;
            y += lineHeight;
        }
        if (painter) {
            const QRect box(x, y + (lineHeight - kLegendSwatch) / 2, kLegendSwatch, kLegendSwatch);
            // For a box 14 pixels high this cuts 6 from the top and 6 from the bottom, leaving 2,
            // the width of the plotted lines.
            const QRect thin = box.adjusted(0, box.height() / 2 - 1, 0, -box.height() / 2 + 1);
            switch (item.swatch) {
            case Swatch::Line:
                painter->fillRect(thin, item.color);
                break;
            case Swatch::Band: {
                QColor band = item.color;
                band.setAlpha(kBandAlpha);
                painter->fillRect(box.adjusted(0, 3, 0, -3), band);
                painter->fillRect(thin, item.color);
                break;
            }
            case Swatch::Lane:
                painter->fillRect(box.adjusted(0, box.height() / 3, 0, 0), item.color);
                break;
            case Swatch::Outage:
                painter->fillRect(box, item.color);
                break;
            case Swatch::None:
                break;
            }
            painter->setPen(item.swatch == Swatch::None ? item.color : text);
            // The text is placed from the entry's right end, which leaves room for a swatch where
            // there is one and starts at x where there is none.
            painter->drawText(QRect(x + width - textWidth, y, textWidth, lineHeight),
                              Qt::AlignVCenter, item.text);
        }
        x += width + 2 * kPad;
    }
    // Leaves out part of the bottom padding, which Measure adds back when it places the plot.
    return y + lineHeight - kPad;
}

// Adds up calls and failures of all interfaces per time slot. The map keeps the slots in time
// order and leaves out those without calls. Bins are summed as they are, while single points are
// first sorted into slots here.
QVector<ResponseTimeChart::LaneCell> ResponseTimeChart::Lane(qint64 nowMs) const
{
    QVector<LaneCell> cells;
    if (!data_)
        return cells;
    const qint64 slotMs = data_->SlotMs();
    const qint64 origin = data_->SlotOriginMs();
    const qint64 start = nowMs - data_->RangeMs();
    std::map<qint64, LaneCell> byIndex;
    for (const ChartData::Series &series : data_->AllSeries()) {
        if (data_->Aggregated()) {
            for (const auto &[index, slot] : series.bins) {
                LaneCell &cell = byIndex[index];
                cell.calls += slot.calls;
                cell.failures += slot.failures;
            }
        } else {
            for (const ChartData::Point &point : series.points) {
                if (point.atMs < start)
                    continue;
                // With 10-second slots, a point 1 ms before the origin belongs to slot -1, not to
                // slot 0.
                LaneCell &cell = byIndex[floorDiv(point.atMs - origin, slotMs)];
                ++cell.calls;
                cell.failures += point.success ? 0 : 1;
            }
        }
    }
    for (auto &[index, cell] : byIndex) {
        cell.startMs = origin + index * slotMs;
        cell.endMs = cell.startMs + slotMs;
        // A slot that began before the range but reaches into it is kept. The test for calls lets
        // RenderFailureLane divide by the count without a check.
        if (cell.endMs > start && cell.calls > 0)
            cells.append(cell);
    }
    return cells;
}

// Picks the slots whose failure count stands out and finds a place in the lane for each number.
// Fewer labels than such slots may come back, because one that would touch a label already placed
// is left out.
QVector<ResponseTimeChart::Label> ResponseTimeChart::FailureLabels(const Frame &frame,
                                                                   qint64 nowMs) const
{
    QVector<Label> labels;
    if (!data_)
        return labels;
    const QVector<LaneCell> cells = Lane(nowMs);
    std::vector<int> counts;
    for (const LaneCell &cell : cells)
        counts.push_back(cell.failures);
    // Works on a copy because percentileOf reorders its input; the second call can reuse it, since
    // a rank does not depend on the order.
    std::vector<int> sorted = counts;
    const int tail = percentileOf(sorted, LabelAbovePercent);
    const int median = percentileOf(sorted, kMedianPercent);
    std::vector<LaneCell> notable;
    for (const LaneCell &cell : cells) {
        // Both tests must hold. With a median of 4 a slot needs at least 8 failures and also more
        // than the tail value. Where every slot has the same count none is above the tail, so
        // nothing is labelled.
        if (cell.failures > tail && cell.failures >= kStandOutFactor * median)
            notable.push_back(cell);
    }
    // The largest first, so that where labels would meet the one that says more stays.
    std::stable_sort(notable.begin(), notable.end(),
                     [](const LaneCell &a, const LaneCell &b) { return a.failures > b.failures; });
    const Scale scale = scaleOf(frame, *data_, nowMs);
    const QFontMetrics metrics = fontMetrics();
    for (const LaneCell &cell : notable) {
        const QString text = QString::number(cell.failures);
        const int width = metrics.horizontalAdvance(text) + 2 * kLabelPad;
        const int centre = qRound((scale.X(cell.startMs) + scale.X(cell.endMs)) / 2);
        // The label is centred on its slot but pushed inwards at the ends, so that the number of
        // the newest or oldest slot is not cut off.
        const int leftEdge =
            std::clamp(centre - width / 2, frame.lane.left(), frame.lane.right() + 1 - width);
        const QRect rect(leftEdge, frame.lane.top(), width, frame.lane.height());
        // The placed label is widened by 2 pixels on each side, which keeps a small gap between
        // neighbours.
        const bool meets = std::any_of(labels.cbegin(), labels.cend(), [&](const Label &placed) {
            return placed.rect.adjusted(-kLabelPad, 0, kLabelPad, 0).intersects(rect);
        });
        if (!meets && rect.left() >= frame.lane.left())
            labels.append(Label{rect, text});
    }
    return labels;
}

// Builds the tooltip for a position from the same Measure and Scale as the painting, so the
// figures belong to what is drawn under the mouse. Calls count from the start of the period up to
// but not including its end.
QString ResponseTimeChart::SlotTip(const QPoint &at, const QSize &size, qint64 nowMs) const
{
    if (!data_)
        return QString();
    const Frame frame = Measure(size, nowMs);
    if (at.x() < frame.plot.left() || at.x() > frame.plot.right() || at.y() < frame.plot.top() ||
        at.y() > frame.lane.bottom())
        return QString();
    const Scale scale = scaleOf(frame, *data_, nowMs);
    const qint64 slotMs = data_->SlotMs();
    qint64 from = 0;
    qint64 to = 0;
    if (data_->Aggregated()) {
        // Aggregated data cannot be split further, so the tip covers the whole slot under the
        // mouse.
        const qint64 index = floorDiv(scale.TimeAt(at.x()) - data_->SlotOriginMs(), slotMs);
        from = data_->SlotOriginMs() + index * slotMs;
        to = from + slotMs;
    } else {
        // Covers 3 pixels to each side plus the one under the mouse, 7 in all. Where one pixel
        // stands for a second, that is a period of 7 seconds.
        from = scale.TimeAt(at.x() - kHoverHalfWidthPx);
        to = scale.TimeAt(at.x() + kHoverHalfWidthPx + 1);
    }
    auto timeText = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QLatin1String(kTipTimeFormat));
    };
    QStringList lines{QStringLiteral("%1 至 %2").arg(timeText(from), timeText(to))};
    for (const ChartData::Series &series : data_->AllSeries()) {
        int calls = 0;
        int failures = 0;
        int timed = 0;
        int median = 0;
        int p95 = 0;
        if (data_->Aggregated()) {
            // Since from is the start of a slot, the division gives back exactly the index found
            // above.
            const auto found = series.bins.find(floorDiv(from - data_->SlotOriginMs(), slotMs));
            if (found == series.bins.end())
                continue;
            calls = found->second.calls;
            failures = found->second.failures;
            timed = found->second.Timed();
            median = found->second.MedianMs();
            p95 = found->second.P95Ms();
        } else {
            CallStatistics statistics;
            for (const ChartData::Point &point : series.points) {
                if (point.atMs < from || point.atMs >= to)
                    continue;
                // A negative time marks a call that has none; it is counted, but must stay out of
                // the percentiles.
                if (point.elapsedMs < 0)
                    statistics.AddUnsent();
                else
                    statistics.Add(point.elapsedMs, point.success);
            }
            calls = statistics.Calls();
            failures = statistics.Failures();
            timed = statistics.Timed();
            median = statistics.PercentileMs(kMedianPercent);
            p95 = statistics.PercentileMs(kTailPercent);
        }
        if (calls == 0)
            continue;
        // Without a timed call the median and P95 would be meaningless, so only the counts are
        // shown.
        if (timed > 0)
            lines << QStringLiteral("%1：中位数 %2 ms，P95 %3 ms，调用 %4 次，失败 %5 次")
                         .arg(series.name, QString::number(median), QString::number(p95),
                              QString::number(calls), QString::number(failures));
        else
            lines << QStringLiteral("%1：调用 %2 次，失败 %3 次")
                         .arg(series.name, QString::number(calls), QString::number(failures));
    }
    int outages = 0;
    for (const ChartData::Span &span : data_->Spans()) {
        // A negative end marks an outage that still lasts; it is taken to reach until now.
        const qint64 end = span.endMs < 0 ? nowMs : span.endMs;
        outages += span.startMs < to && end >= from ? 1 : 0;
    }
    if (outages > 0)
        lines << QStringLiteral("网络断开 %1 次").arg(outages);
    // Only the heading is there, so neither a call nor an outage fell into the period.
    if (lines.size() == 1)
        lines << QStringLiteral("此时段没有调用");
    return lines.join(QLatin1Char('\n'));
}

// Later steps paint over earlier ones: outages lie under the grid, then come the bands and the
// lines, and the loading note covers the plot. Changing the order would hide data.
void ResponseTimeChart::Render(QPainter &painter, const QSize &size, qint64 nowMs) const
{
    painter.fillRect(QRect(QPoint(0, 0), size), palette().base());
    const Frame frame = Measure(size, nowMs);
    if (frame.plot.width() < kMinimumPlotPx || frame.plot.height() < kMinimumPlotPx)
        return;
    RenderOutages(painter, frame, nowMs);
    RenderAxes(painter, frame, size, nowMs);
    RenderBands(painter, frame, nowMs);
    RenderPlot(painter, frame, nowMs);
    RenderFailureLane(painter, frame, nowMs);
    RenderLegend(painter, frame, size);
    if (loading_) {
        const QString text = QStringLiteral("正在读取历史记录…");
        QRect box = fontMetrics().boundingRect(text).adjusted(-kPad, -kPad / 2, kPad, kPad / 2);
        box.moveCenter(frame.plot.center());
        painter.fillRect(box, palette().base());
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(box, Qt::AlignCenter, text);
    } else if (!data_ || !data_->HasContent()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(frame.plot, Qt::AlignCenter,
                         QStringLiteral("最近 %1 的接口响应时间")
                             .arg(rangeName(data_ ? data_->RangeMs() : ChartData::LiveRangeMs)));
    }
}

void ResponseTimeChart::RenderOutages(QPainter &painter, const Frame &frame, qint64 nowMs) const
{
    if (!data_)
        return;
    const Scale scale = scaleOf(frame, *data_, nowMs);
    for (const ChartData::Span &span : data_->Spans()) {
        const double left = std::max(scale.X(span.startMs), double(frame.plot.left()));
        const double right =
            std::min(scale.X(span.endMs < 0 ? nowMs : span.endMs), double(frame.plot.right()));
        // A span outside the range ends up with its right edge well left of its left edge and is
        // skipped. One that is visible gets at least 2 pixels, so a one-second outage still shows
        // in a range of many days.
        if (right > left - 1)
            painter.fillRect(
                QRectF(left, frame.plot.top(), std::max(right - left, 2.0), frame.plot.height()),
                kDisconnectedColor);
    }
}

void ResponseTimeChart::RenderAxes(QPainter &painter, const Frame &frame, const QSize &size,
                                   qint64 nowMs) const
{
    const qint64 range = data_ ? data_->RangeMs() : ChartData::LiveRangeMs;
    // Built by hand because the axes are drawn without data too, and scaleOf needs it.
    const Scale scale{frame.plot, nowMs - range, range, std::max(frame.topMs, 1)};
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.height();
    const QColor text = palette().color(QPalette::Text);
    // Times on the left, clock time below the lane.
    const int yStep = frame.plot.height() / kYTicks >= lineHeight ? 1 : kYTicks;
    for (int i = 0; i <= kYTicks; i += yStep) {
        // The product is formed in 64 bits, so that a large scale top cannot overflow.
        const int ms = static_cast<int>(qint64(frame.topMs) * i / kYTicks);
        const int y = qRound(scale.Y(ms));
        painter.setPen(kGridColor);
        painter.drawLine(frame.plot.left(), y, frame.plot.right(), y);
        painter.setPen(text);
        painter.drawText(QRect(0, y - lineHeight / 2, frame.labelWidth, lineHeight),
                         Qt::AlignRight | Qt::AlignVCenter, msLabel(ms));
    }
    const TimeAxis &axis = axisFor(range);
    const qint64 offset = qint64(QDateTime::currentDateTime().offsetFromUtc()) * kMsPerSecond;
    const qint64 start = nowMs - range;
    // Ticks are laid on local clock time by adding the UTC offset before rounding and taking it
    // off afterwards. With a start at 10:20 local time and a 3-hour step, 3 full steps have
    // passed, so the first tick is the fourth, 12:00. Steps of five days count from the epoch, not
    // from the start of a month.
    const qint64 firstTick = ((start + offset) / axis.tickMs + 1) * axis.tickMs - offset;
    for (qint64 tick = firstTick; tick <= nowMs; tick += axis.tickMs) {
        const int x = qRound(scale.X(tick));
        painter.setPen(kGridColor);
        painter.drawLine(x, frame.plot.top(), x, frame.plot.bottom());
        painter.setPen(text);
        const QString label =
            QDateTime::fromMSecsSinceEpoch(tick).toString(QLatin1String(axis.format));
        const int width = metrics.horizontalAdvance(label);
        // Labels near the ends are moved inwards to stay between the plot's left edge and the
        // widget's right edge.
        const int left = std::clamp(x - width / 2, frame.plot.left(), size.width() - width);
        painter.drawText(QRect(left, frame.lane.bottom() + 1, width, lineHeight), Qt::AlignCenter,
                         label);
    }
    painter.setPen(text);
    // Drawn after the grid so that the border covers the ends of its lines; a one-pixel pen draws
    // a rectangle one pixel larger than given, hence the reduction.
    painter.drawRect(frame.plot.adjusted(0, 0, -1, -1));
}

// Fills each aggregated slot from its shortest time up to its P95, in a pale form of the
// interface's colour. Single points have no such spread and get no band.
void ResponseTimeChart::RenderBands(QPainter &painter, const Frame &frame, qint64 nowMs) const
{
    if (!data_ || !data_->Aggregated())
        return;
    const Scale scale = scaleOf(frame, *data_, nowMs);
    painter.save();
    // The oldest slot can begin before the range and the newest can end after now, so their bands
    // would otherwise run over the labels and the edge.
    painter.setClipRect(frame.plot);
    const qint64 slotMs = data_->SlotMs();
    for (const ChartData::Series &series : data_->AllSeries()) {
        QColor band = ColorOf(series.name);
        band.setAlpha(kBandAlpha);
        for (const auto &[index, slot] : series.bins) {
            const qint64 slotStart = data_->SlotOriginMs() + index * slotMs;
            // A negative minimum means the slot holds no timed call, so there is nothing to span.
            if (slot.minMs < 0 || slotStart + slotMs < scale.startMs)
                continue;
            const double left = scale.X(slotStart);
            const double right = scale.X(slotStart + slotMs);
            const double high = scale.Y(slot.P95Ms());
            const double low = scale.Y(slot.minMs);
            // At least one pixel each way, so that a slot whose calls all took equally long, or a
            // very narrow one, remains visible.
            painter.fillRect(
                QRectF(left, high, std::max(right - left, 1.0), std::max(low - high, 1.0)), band);
        }
    }
    painter.restore();
}

void ResponseTimeChart::RenderPlot(QPainter &painter, const Frame &frame, qint64 nowMs) const
{
    if (!data_)
        return;
    const Scale scale = scaleOf(frame, *data_, nowMs);
    painter.save();
    // The clip reaches 4 pixels above the plot, so that strokes along the top edge keep their full
    // width.
    painter.setClipRect(frame.plot.adjusted(0, -kMarkerRadius - 1, 0, 0));
    // Collected over all series and drawn last, so that no line covers a marker.
    std::vector<double> clippedAt;
    for (const ChartData::Series &series : data_->AllSeries()) {
        QPainterPath line;
        if (!data_->Aggregated()) {
            qint64 previous = -1;
            for (const ChartData::Point &point : series.points) {
                if (point.elapsedMs < 0 || point.atMs < scale.startMs)
                    continue;
                // Tested before failures are skipped, so a failed call beyond the scale also gets
                // a marker.
                if (point.elapsedMs > frame.topMs)
                    clippedAt.push_back(scale.X(point.atMs));
                // A failure's time says little about the interface: it has the lane.
                if (!point.success)
                    continue;
                const QPointF at(scale.X(point.atMs), scale.Y(point.elapsedMs));
                // Successful calls at 0, 20 and 41 seconds give a line between the first two and a
                // new start at the third, as only a gap above 20 seconds breaks it. Failures in
                // between do not count as points.
                if (previous < 0 || point.atMs - previous > kLineBreakMs)
                    line.moveTo(at);
                else
                    line.lineTo(at);
                // Each call a dot as well, so that calls far apart still show.
                line.addRect(QRectF(at - QPointF(kDotRadius, kDotRadius),
                                    QSizeF(2 * kDotRadius, 2 * kDotRadius)));
                // Adding the dot leaves the path at a corner of its rectangle; going back to the
                // centre makes the next line start from the call itself.
                line.moveTo(at);
                previous = point.atMs;
            }
        } else {
            const qint64 slotMs = data_->SlotMs();
            // Slot indexes can be negative, so -1 would be mistaken for a real predecessor of slot
            // 0. The smallest value can also take the + 1 below without overflowing.
            qint64 previous = std::numeric_limits<qint64>::min();
            for (const auto &[index, slot] : series.bins) {
                const qint64 slotStart = data_->SlotOriginMs() + index * slotMs;
                if (slot.minMs < 0 || slotStart + slotMs < scale.startMs)
                    continue;
                const double middle = (scale.X(slotStart) + scale.X(slotStart + slotMs)) / 2;
                if (slot.P95Ms() > frame.topMs)
                    clippedAt.push_back(middle);
                const QPointF at(middle, scale.Y(slot.MedianMs()));
                // Only direct neighbours are joined; a slot that is absent or has no timed calls
                // leaves a gap.
                if (index != previous + 1)
                    line.moveTo(at);
                else
                    line.lineTo(at);
                previous = index;
            }
        }
        // Solid, not blended: each line keeps pixels of exactly its colour, whatever lies under.
        painter.setPen(
            QPen(ColorOf(series.name), kLineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(line);
    }
    // Switched on after the lines are done, since smoothing would blend their colours at the
    // edges; restore puts the setting back.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kFailureColor);
    for (const double x : clippedAt) {
        const double y = frame.plot.top();
        // The tip touches the plot's top edge and the body hangs 6 pixels below it, inside the
        // plot.
        const QPointF triangle[] = {QPointF(x, y),
                                    QPointF(x - kMarkerRadius, y + 2 * kMarkerRadius),
                                    QPointF(x + kMarkerRadius, y + 2 * kMarkerRadius)};
        painter.drawPolygon(triangle, 3);
    }
    painter.restore();
}

void ResponseTimeChart::RenderFailureLane(QPainter &painter, const Frame &frame, qint64 nowMs) const
{
    painter.fillRect(frame.lane, kLaneColor);
    if (!data_)
        return;
    const Scale scale = scaleOf(frame, *data_, nowMs);
    const QVector<LaneCell> cells = Lane(nowMs);
    // With no slot above 25 %, a rate of 10 % gives a share of 0.4 and an alpha of 60 + 78 = 138.
    // If the worst slot reaches 50 %, that becomes full strength and 25 % drops to a share of 0.5,
    // alpha 158.
    double highestRate = kLaneFullRate;
    for (const LaneCell &cell : cells)
        highestRate = std::max(highestRate, double(cell.failures) / cell.calls);
    painter.save();
    painter.setClipRect(frame.lane);
    for (const LaneCell &cell : cells) {
        if (cell.failures == 0)
            continue;
        const double share = double(cell.failures) / cell.calls / highestRate;
        QColor heat = kFailureColor;
        heat.setAlpha(kLaneMinimumAlpha + qRound((kOpaque - kLaneMinimumAlpha) * share));
        const double left = scale.X(cell.startMs);
        // A slot narrower than a pixel is still drawn one pixel wide, so that long ranges do not
        // lose failures.
        const double width = std::max(scale.X(cell.endMs) - left, 1.0);
        painter.fillRect(QRectF(left, frame.lane.top(), width, frame.lane.height()), heat);
    }
    // Drawn after all cells, each on a filled box, because the red number would be unreadable on a
    // red slot.
    for (const Label &label : FailureLabels(frame, nowMs)) {
        painter.fillRect(label.rect, palette().base());
        painter.setPen(kFailureColor);
        painter.drawRect(label.rect.adjusted(0, 0, -1, -1));
        painter.drawText(label.rect, Qt::AlignCenter, label.text);
    }
    painter.restore();
}

void ResponseTimeChart::RenderLegend(QPainter &painter, const Frame &frame, const QSize &size) const
{
    // Passes on the left edge and flags that Measure settled on, so the rows fill exactly the
    // height set aside for them.
    LayoutLegend(&painter, size, frame.labelWidth + kPad, frame.namesInLegend, frame.clipped);
}
