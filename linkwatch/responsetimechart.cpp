#include "responsetimechart.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <functional>

namespace {
const QColor kFailureColor(214, 39, 40);
const QColor kDisconnectedColor(214, 39, 40, 45);
const QColor kGridColor(225, 225, 225);
constexpr int kBandAlpha = 55;
constexpr qint64 kScrollRepaintMs = 2000; // the time axis moves on slowly without new calls
constexpr qint64 kLineBreakMs = 20000;    // no call for this long: the line is not joined
constexpr int kYTicks = 5;                // divides every nice ceiling from 10 up
constexpr int kMarkerRadius = 3;
constexpr int kLegendSwatch = 14;
constexpr int kPad = 6;
constexpr int kMinimumPlotPx = 10;
constexpr int kMinimumPlotLines = 4; // text lines of plot height below which the legend shrinks
constexpr int kFailureBarShare = 4;  // failure bars reach at most a quarter of the plot
constexpr int kMsPerSecond = 1000;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;

// The time-axis step and label format for a range.
struct TimeAxis
{
    qint64 rangeUpToMs;
    qint64 tickMs;
    const char *format;
};
const TimeAxis kTimeAxes[] = {{10 * kMinuteMs, 2 * kMinuteMs, "hh:mm"},
                              {kHourMs, 10 * kMinuteMs, "hh:mm"},
                              {kDayMs, 3 * kHourMs, "hh:mm"},
                              {7 * kDayMs, kDayMs, "MM-dd"},
                              {30 * kDayMs, 5 * kDayMs, "MM-dd"}};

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
    return kTimeAxes[std::size(kTimeAxes) - 1];
}
} // namespace

ResponseTimeChart::ResponseTimeChart(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    repaintTimer_.setInterval(RepaintIntervalMs);
    connect(&repaintTimer_, &QTimer::timeout, this, &ResponseTimeChart::OnRepaintTimer);
}

void ResponseTimeChart::SetData(const ChartData *data)
{
    data_ = data ? data : &ownData_;
    DataChanged();
}

void ResponseTimeChart::DataChanged()
{
    dirty_ = true;
    if (!repaintTimer_.isActive())
        repaintTimer_.start();
}

void ResponseTimeChart::AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs)
{
    ownData_.AddCall(name, success, elapsedMs, atMs);
    DataChanged();
}

void ResponseTimeChart::SetConnected(bool connected, qint64 atMs)
{
    ownData_.SetConnected(connected, atMs);
    DataChanged();
}

QColor ResponseTimeChart::ColorFor(const QString &name) const
{
    return data_->ColorFor(name);
}

int ResponseTimeChart::PointCount() const
{
    return data_->PointCount();
}

int ResponseTimeChart::SpanCount() const
{
    return data_->SpanCount();
}

QSize ResponseTimeChart::sizeHint() const
{
    return QSize(600, 160);
}

QSize ResponseTimeChart::minimumSizeHint() const
{
    return QSize(200, 90);
}

void ResponseTimeChart::OnRepaintTimer()
{
    const qint64 now = ChartData::NowMs();
    if (dirty_ || now - lastPaintMs_ >= kScrollRepaintMs) {
        dirty_ = false;
        update();
    }
    if (!data_->HasContent())
        repaintTimer_.stop();
}

void ResponseTimeChart::paintEvent(QPaintEvent *)
{
    ++paintCount_;
    const qint64 now = ChartData::NowMs();
    lastPaintMs_ = now;
    // Pruning is the data's owner's business when it is not ours.
    if (data_ == &ownData_)
        ownData_.Prune(now);
    QPainter painter(this);
    Render(painter, size(), now);
}

void ResponseTimeChart::Render(QPainter &painter, const QSize &size, qint64 now) const
{
    const ChartData &data = *data_;
    const qint64 range = data.RangeMs();
    const qint64 start = now - range;
    const QRect area(QPoint(0, 0), size);
    painter.fillRect(area, palette().base());
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.height();
    const QColor text = palette().color(QPalette::Text);

    const int top = data.ScaleTopMs(now);
    bool clipped = false;

    // Legend along the top, wrapping onto further lines where the width ends.
    struct LegendItem
    {
        QString text;
        std::function<void(const QRect &)> swatch;
    };
    std::vector<LegendItem> legend;
    for (const ChartData::Series &series : data.AllSeries()) {
        const QColor color = series.color;
        legend.push_back({series.name, [&painter, color](const QRect &box) {
                              painter.fillRect(
                                  box.adjusted(0, box.height() / 2 - 1, 0, -box.height() / 2 + 1),
                                  color);
                          }});
    }
    if (data.Aggregated()) {
        legend.push_back(
            {QStringLiteral("中位数，带：最短至P95"), [&painter, text](const QRect &box) {
                 QColor band = text;
                 band.setAlpha(kBandAlpha);
                 painter.fillRect(box.adjusted(0, 3, 0, -3), band);
                 painter.fillRect(box.adjusted(0, box.height() / 2 - 1, 0, -box.height() / 2 + 1),
                                  text);
             }});
    }
    legend.push_back({data.Aggregated() ? QStringLiteral("失败次数") : QStringLiteral("失败"),
                      [&painter](const QRect &box) {
                          painter.setPen(QPen(kFailureColor, 2));
                          const QRect mark = box.adjusted(3, 3, -3, -3);
                          painter.drawLine(mark.topLeft(), mark.bottomRight());
                          painter.drawLine(mark.bottomLeft(), mark.topRight());
                      }});
    legend.push_back({QStringLiteral("断开"),
                      [&painter](const QRect &box) { painter.fillRect(box, kDisconnectedColor); }});
    legend.push_back({QStringLiteral("▲ 超出刻度"), {}});

    // The y labels, measured all of them: the widest decides the margin.
    QStringList yLabels;
    int labelWidth = 0;
    for (int i = 0; i <= kYTicks; ++i) {
        yLabels << msLabel(static_cast<int>(qint64(top) * i / kYTicks));
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(yLabels.last()));
    }
    labelWidth += kPad;
    const int legendLeft = labelWidth + kPad;
    const int legendRight = size.width() - kPad;

    // Lays the legend out (draw false: only measures); returns its height.
    auto layoutLegend = [&](bool draw, bool withClipped) {
        int x = legendLeft;
        int y = kPad / 2;
        for (size_t i = 0; i < legend.size(); ++i) {
            const LegendItem &item = legend[i];
            const bool clippedItem = !item.swatch;
            if (clippedItem && !withClipped)
                continue;
            const int textWidth = metrics.horizontalAdvance(item.text);
            const int width = (clippedItem ? 0 : kLegendSwatch + 3) + textWidth;
            if (x > legendLeft && x + width > legendRight) {
                x = legendLeft;
                y += lineHeight;
            }
            if (draw) {
                if (!clippedItem) {
                    item.swatch(QRect(x, y + (lineHeight - kLegendSwatch) / 2, kLegendSwatch,
                                      kLegendSwatch));
                }
                painter.setPen(clippedItem ? kFailureColor : text);
                painter.drawText(QRect(x + width - textWidth, y, textWidth, lineHeight),
                                 Qt::AlignVCenter, item.text);
            }
            x += width + 2 * kPad;
        }
        return y + lineHeight - kPad;
    };

    // Whether anything lies above the scale decides the last legend item; measure with it.
    auto above = [&](int ms) { return ms > top; };
    for (const ChartData::Series &series : data.AllSeries()) {
        if (!data.Aggregated()) {
            for (const ChartData::Point &point : series.points)
                clipped = clipped || (point.atMs >= start && above(point.elapsedMs));
        } else {
            for (const auto &entry : series.bins)
                clipped = clipped || above(entry.second.maxMs);
        }
    }
    int legendHeight = layoutLegend(false, true);
    // Where a wrapped legend would leave too little plot, the interface names go: the table's
    // colour swatches name the lines.
    const int plotHeight = size.height() - legendHeight - 2 * kPad - lineHeight;
    if (plotHeight < kMinimumPlotLines * lineHeight && legendHeight > lineHeight) {
        legend.erase(legend.begin(),
                     legend.begin() + static_cast<std::ptrdiff_t>(data.AllSeries().size()));
        legendHeight = layoutLegend(false, true);
    }
    const QRect plot = area.adjusted(labelWidth + kPad, legendHeight + kPad + kPad / 2, -kPad,
                                     -(lineHeight + kPad / 2));
    if (plot.width() < kMinimumPlotPx || plot.height() < kMinimumPlotPx)
        return;
    auto xOf = [&](qint64 atMs) {
        return plot.left() + double(atMs - start) * plot.width() / double(range);
    };
    auto yOf = [&](int ms) {
        return plot.bottom() - double(std::min(ms, top)) * plot.height() / double(top);
    };

    // Outages under everything else.
    for (const ChartData::Span &span : data.Spans()) {
        const double left = std::max(xOf(span.startMs), double(plot.left()));
        const double right = std::min(xOf(span.endMs < 0 ? now : span.endMs), double(plot.right()));
        if (right > left - 1)
            painter.fillRect(QRectF(left, plot.top(), std::max(right - left, 2.0), plot.height()),
                             kDisconnectedColor);
    }

    // Grid and axes: times on the left, clock time below.
    const int yStep = plot.height() / kYTicks >= lineHeight ? 1 : kYTicks;
    for (int i = 0; i <= kYTicks; i += yStep) {
        const int y = qRound(yOf(static_cast<int>(qint64(top) * i / kYTicks)));
        painter.setPen(kGridColor);
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(text);
        painter.drawText(QRect(0, y - lineHeight / 2, labelWidth, lineHeight),
                         Qt::AlignRight | Qt::AlignVCenter, yLabels.at(i));
    }
    const TimeAxis &axis = axisFor(range);
    const qint64 offset = qint64(QDateTime::currentDateTime().offsetFromUtc()) * kMsPerSecond;
    const qint64 firstTick = ((start + offset) / axis.tickMs + 1) * axis.tickMs - offset;
    for (qint64 tick = firstTick; tick <= now; tick += axis.tickMs) {
        const int x = qRound(xOf(tick));
        painter.setPen(kGridColor);
        painter.drawLine(x, plot.top(), x, plot.bottom());
        painter.setPen(text);
        const QString label =
            QDateTime::fromMSecsSinceEpoch(tick).toString(QLatin1String(axis.format));
        const int width = metrics.horizontalAdvance(label);
        const int left = std::clamp(x - width / 2, plot.left(), size.width() - width);
        painter.drawText(QRect(left, plot.bottom() + 2, width, lineHeight), Qt::AlignCenter, label);
    }
    painter.drawRect(plot.adjusted(0, 0, -1, -1));

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(plot.adjusted(0, -kMarkerRadius - 1, 0, 0));
    auto clipMark = [&](double x) {
        const double y = plot.top();
        painter.setPen(Qt::NoPen);
        painter.setBrush(kFailureColor);
        const QPointF triangle[] = {QPointF(x, y),
                                    QPointF(x - kMarkerRadius, y + 2 * kMarkerRadius),
                                    QPointF(x + kMarkerRadius, y + 2 * kMarkerRadius)};
        painter.drawPolygon(triangle, 3);
        painter.setBrush(Qt::NoBrush);
    };

    if (!data.Aggregated()) {
        for (const ChartData::Series &series : data.AllSeries()) {
            QPainterPath path;
            qint64 previous = -1;
            for (const ChartData::Point &point : series.points) {
                if (!point.success || point.elapsedMs < 0 || point.atMs < start)
                    continue;
                const QPointF at(xOf(point.atMs), yOf(point.elapsedMs));
                if (previous < 0 || point.atMs - previous > kLineBreakMs)
                    path.moveTo(at);
                else
                    path.lineTo(at);
                previous = point.atMs;
            }
            painter.setPen(QPen(series.color, 1.5));
            painter.drawPath(path);
        }
        for (const ChartData::Series &series : data.AllSeries()) {
            for (const ChartData::Point &point : series.points) {
                if (point.atMs < start)
                    continue;
                if (above(point.elapsedMs))
                    clipMark(xOf(point.atMs));
                if (point.success)
                    continue;
                // A call never sent has no time: marked on the axis.
                const QPointF at(xOf(point.atMs), yOf(std::max(point.elapsedMs, 0)));
                const QPointF d(kMarkerRadius, kMarkerRadius);
                painter.setPen(QPen(kFailureColor, 2));
                painter.drawLine(at - d, at + d);
                painter.drawLine(at + QPointF(-d.x(), d.y()), at + QPointF(d.x(), -d.y()));
            }
        }
    } else {
        const qint64 slotMs = data.SlotMs();
        const qint64 origin = data.SlotOriginMs();
        int mostFailures = 0;
        for (const ChartData::Series &series : data.AllSeries()) {
            for (const auto &entry : series.bins)
                mostFailures = std::max(mostFailures, entry.second.failures);
        }
        for (const ChartData::Series &series : data.AllSeries()) {
            QColor band = series.color;
            band.setAlpha(kBandAlpha);
            QPainterPath line;
            qint64 previous = std::numeric_limits<qint64>::min();
            for (const auto &[index, slot] : series.bins) {
                if (slot.minMs < 0)
                    continue;
                const qint64 slotStart = origin + index * slotMs;
                if (slotStart + slotMs < start)
                    continue;
                const double left = xOf(slotStart);
                const double right = xOf(slotStart + slotMs);
                const int p95 = slot.P95Ms();
                const double high = yOf(p95);
                const double low = yOf(slot.minMs);
                painter.fillRect(
                    QRectF(left, high, std::max(right - left, 1.0), std::max(low - high, 1.0)),
                    band);
                if (above(slot.maxMs))
                    clipMark((left + right) / 2);
                const QPointF at((left + right) / 2, yOf(slot.MedianMs()));
                if (index != previous + 1)
                    line.moveTo(at);
                else
                    line.lineTo(at);
                previous = index;
            }
            painter.setPen(QPen(series.color, 1.5));
            painter.drawPath(line);
        }
        // Failures per slot, summed over the interfaces, as bars from the bottom with counts
        // where there is room for them.
        std::map<qint64, int> failures;
        for (const ChartData::Series &series : data.AllSeries()) {
            for (const auto &entry : series.bins) {
                if (entry.second.failures > 0)
                    failures[entry.first] += entry.second.failures;
            }
        }
        for (const auto &entry : failures)
            mostFailures = std::max(mostFailures, entry.second);
        painter.setRenderHint(QPainter::Antialiasing, false);
        double lastLabelRight = plot.left() - 1.0;
        for (const auto &[index, count] : failures) {
            const qint64 slotStart = origin + index * slotMs;
            if (slotStart + slotMs < start)
                continue;
            const double left = xOf(slotStart);
            const double width = std::max(xOf(slotStart + slotMs) - left, 2.0);
            const double height =
                std::max(2.0, double(count) * plot.height() / kFailureBarShare / mostFailures);
            painter.fillRect(QRectF(left, plot.bottom() - height, width, height), kFailureColor);
            const QString label = QString::number(count);
            const int labelWidthPx = metrics.horizontalAdvance(label);
            const double labelLeft = left + width / 2 - labelWidthPx / 2.0;
            if (labelLeft > lastLabelRight + 2 && labelLeft + labelWidthPx < plot.right()) {
                painter.setPen(kFailureColor);
                painter.drawText(QRectF(labelLeft, plot.bottom() - height - lineHeight,
                                        labelWidthPx, lineHeight),
                                 Qt::AlignCenter, label);
                lastLabelRight = labelLeft + labelWidthPx;
            }
        }
    }
    painter.setClipping(false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    layoutLegend(true, clipped);

    if (!data.HasContent()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(plot, Qt::AlignCenter,
                         QStringLiteral("最近 %1 的接口响应时间").arg(rangeName(range)));
    }
}
