#include "responsetimechart.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <climits>
#include <functional>

namespace {
// Red is kept for failures.
const QColor kLineColors[] = {QColor(31, 119, 180),  QColor(255, 127, 14), QColor(44, 160, 44),
                              QColor(148, 103, 189), QColor(140, 86, 75),  QColor(23, 190, 207),
                              QColor(227, 119, 194), QColor(127, 127, 127)};
const QColor kFailureColor(214, 39, 40);
const QColor kDisconnectedColor(214, 39, 40, 45);
const QColor kGridColor(225, 225, 225);
constexpr qint64 kScrollRepaintMs = 2000; // the time axis moves on slowly without new calls
constexpr qint64 kLineBreakMs = 20000;    // no call for this long: the line is not joined
constexpr qint64 kTimeTickMs = 2 * 60 * 1000;
constexpr int kYTicks = 5; // divides every nice ceiling from 10 up
constexpr int kMinimumYMs = 10;
constexpr int kMarkerRadius = 3;
constexpr int kLegendSwatch = 14;
constexpr int kPad = 6;

// 1, 2 or 5 times a power of ten, at least value.
int niceCeiling(int value)
{
    qint64 step = 1;
    for (;;) {
        for (int factor : {1, 2, 5}) {
            if (step * factor >= value)
                return static_cast<int>(std::min<qint64>(step * factor, INT_MAX));
        }
        step *= 10;
    }
}

QString msLabel(int ms)
{
    return ms >= 10000 && ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000)
                                         : QStringLiteral("%1 ms").arg(ms);
}
} // namespace

ResponseTimeChart::ResponseTimeChart(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_repaintTimer.setInterval(RepaintIntervalMs);
    connect(&m_repaintTimer, &QTimer::timeout, this, &ResponseTimeChart::OnRepaintTimer);
}

void ResponseTimeChart::AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs)
{
    std::deque<Point> &points = SeriesFor(name).points;
    points.push_back(Point{atMs, std::max(elapsedMs, 0), success});
    if (points.size() > static_cast<size_t>(MaxPointsPerInterface))
        points.pop_front();
    Prune(atMs);
    MarkDirty();
}

void ResponseTimeChart::SetConnected(bool connected, qint64 atMs)
{
    const bool open = !m_spans.empty() && m_spans.back().endMs < 0;
    if (connected && open)
        m_spans.back().endMs = atMs;
    else if (!connected && !open)
        m_spans.push_back(Span{atMs, -1});
    else
        return;
    if (m_spans.size() > static_cast<size_t>(MaxSpans))
        m_spans.pop_front();
    Prune(atMs);
    MarkDirty();
}

QColor ResponseTimeChart::ColorFor(const QString &name) const
{
    for (const Series &series : m_series) {
        if (series.name == name)
            return series.color;
    }
    return QColor();
}

int ResponseTimeChart::PointCount() const
{
    int count = 0;
    for (const Series &series : m_series)
        count += static_cast<int>(series.points.size());
    return count;
}

QSize ResponseTimeChart::sizeHint() const
{
    return QSize(600, 160);
}

QSize ResponseTimeChart::minimumSizeHint() const
{
    return QSize(200, 100);
}

ResponseTimeChart::Series &ResponseTimeChart::SeriesFor(const QString &name)
{
    for (Series &series : m_series) {
        if (series.name == name)
            return series;
    }
    const size_t colors = std::size(kLineColors);
    m_series.push_back(Series{name, kLineColors[m_series.size() % colors], {}});
    return m_series.back();
}

void ResponseTimeChart::Prune(qint64 nowMs)
{
    const qint64 oldest = nowMs - WindowMs;
    for (Series &series : m_series) {
        while (!series.points.empty() && series.points.front().atMs < oldest)
            series.points.pop_front();
    }
    while (!m_spans.empty() && m_spans.front().endMs >= 0 && m_spans.front().endMs < oldest)
        m_spans.pop_front();
}

bool ResponseTimeChart::HasContent() const
{
    return PointCount() > 0 || !m_spans.empty();
}

void ResponseTimeChart::MarkDirty()
{
    m_dirty = true;
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void ResponseTimeChart::OnRepaintTimer()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Prune(now);
    if (m_dirty || now - m_lastPaintMs >= kScrollRepaintMs) {
        m_dirty = false;
        update();
    }
    if (!HasContent())
        m_repaintTimer.stop();
}

void ResponseTimeChart::paintEvent(QPaintEvent *)
{
    ++m_paintCount;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_lastPaintMs = now;
    const qint64 start = now - WindowMs;

    QPainter painter(this);
    painter.fillRect(rect(), palette().base());
    const QFontMetrics metrics = fontMetrics();
    const int lineHeight = metrics.height();

    // The y scale covers every call shown.
    int highest = kMinimumYMs;
    for (const Series &series : m_series) {
        for (const Point &point : series.points) {
            if (point.atMs >= start)
                highest = std::max(highest, point.elapsedMs);
        }
    }
    const int top = niceCeiling(highest);
    const int labelWidth = metrics.horizontalAdvance(msLabel(top)) + kPad;
    const QRect plot =
        rect().adjusted(labelWidth + kPad, lineHeight + 2 * kPad, -kPad, -(lineHeight + kPad));
    if (plot.width() < 10 || plot.height() < 10)
        return;
    auto xOf = [&](qint64 atMs) {
        return plot.left() + double(atMs - start) * plot.width() / double(WindowMs);
    };
    auto yOf = [&](int ms) { return plot.bottom() - double(ms) * plot.height() / double(top); };

    // Disconnected spans under everything else.
    for (const Span &span : m_spans) {
        const double left = std::max(xOf(span.startMs), double(plot.left()));
        const double right = xOf(span.endMs < 0 ? now : span.endMs);
        if (right > left)
            painter.fillRect(QRectF(left, plot.top(), std::max(right - left, 2.0), plot.height()),
                             kDisconnectedColor);
    }

    // Grid and axes: ms on the left, clock time below, every two minutes.
    painter.setPen(palette().color(QPalette::Text));
    // Labels only where they fit: all five steps, or just zero and the top.
    const int yStep = plot.height() / kYTicks >= lineHeight ? 1 : kYTicks;
    for (int i = 0; i <= kYTicks; i += yStep) {
        const int ms = top / kYTicks * i;
        const int y = qRound(yOf(ms));
        painter.setPen(kGridColor);
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(QRect(0, y - lineHeight / 2, labelWidth, lineHeight),
                         Qt::AlignRight | Qt::AlignVCenter, msLabel(ms));
    }
    for (qint64 tick = (start / kTimeTickMs + 1) * kTimeTickMs; tick <= now; tick += kTimeTickMs) {
        const int x = qRound(xOf(tick));
        painter.setPen(kGridColor);
        painter.drawLine(x, plot.top(), x, plot.bottom());
        painter.setPen(palette().color(QPalette::Text));
        const QString label =
            QDateTime::fromMSecsSinceEpoch(tick).toString(QStringLiteral("hh:mm"));
        const int width = metrics.horizontalAdvance(label);
        const int left = std::clamp(x - width / 2, plot.left(), this->width() - width);
        painter.drawText(QRect(left, plot.bottom() + 2, width, lineHeight), Qt::AlignCenter, label);
    }
    painter.drawRect(plot.adjusted(0, 0, -1, -1));

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(plot);
    for (const Series &series : m_series) {
        QPainterPath path;
        qint64 previous = -1;
        for (const Point &point : series.points) {
            if (!point.success)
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
    painter.setPen(QPen(kFailureColor, 2));
    for (const Series &series : m_series) {
        for (const Point &point : series.points) {
            if (point.success)
                continue;
            const QPointF at(xOf(point.atMs), yOf(point.elapsedMs));
            const QPointF d(kMarkerRadius, kMarkerRadius);
            painter.drawLine(at - d, at + d);
            painter.drawLine(at + QPointF(-d.x(), d.y()), at + QPointF(d.x(), -d.y()));
        }
    }
    painter.setClipping(false);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Legend along the top: the interfaces, then the two marks.
    int x = plot.left();
    const int legendY = kPad;
    auto legend = [&](const QString &text, const std::function<void(const QRect &)> &swatch) {
        const QRect box(x, legendY + (lineHeight - kLegendSwatch) / 2, kLegendSwatch,
                        kLegendSwatch);
        swatch(box);
        x += kLegendSwatch + 3;
        painter.setPen(palette().color(QPalette::Text));
        const int width = metrics.horizontalAdvance(text);
        painter.drawText(QRect(x, legendY, width, lineHeight), Qt::AlignVCenter, text);
        x += width + 2 * kPad;
    };
    for (const Series &series : m_series) {
        legend(series.name, [&](const QRect &box) {
            painter.fillRect(box.adjusted(0, box.height() / 2 - 1, 0, -box.height() / 2 + 1),
                             series.color);
        });
    }
    legend(QStringLiteral("失败"), [&](const QRect &box) {
        painter.setPen(QPen(kFailureColor, 2));
        const QRect mark = box.adjusted(3, 3, -3, -3);
        painter.drawLine(mark.topLeft(), mark.bottomRight());
        painter.drawLine(mark.bottomLeft(), mark.topRight());
    });
    legend(QStringLiteral("断开"),
           [&](const QRect &box) { painter.fillRect(box, kDisconnectedColor); });

    if (m_series.empty()) {
        painter.setPen(palette().color(QPalette::PlaceholderText));
        painter.drawText(plot, Qt::AlignCenter, QStringLiteral("最近 10 分钟的接口响应时间"));
    }
}
