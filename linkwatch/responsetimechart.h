#pragma once

#include "chartdata.h"

#include <QTimer>
#include <QWidget>

// Draws a ChartData: for the live view one line per interface with failed calls marked; for a
// longer range per slot the median as a line over a band from the shortest time to the 95th
// percentile, failures as counts along the bottom; outages shaded. Times above the scale are
// clipped and marked at the top. Repaints from a timer, at most once per RepaintIntervalMs
// however fast calls arrive.
class ResponseTimeChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 WindowMs = ChartData::LiveRangeMs;
    static constexpr int MaxPointsPerInterface = ChartData::MaxPointsPerInterface;
    static constexpr int MaxSpans = ChartData::MaxSpans;
    static constexpr int RepaintIntervalMs = 500;

    explicit ResponseTimeChart(QWidget *parent = nullptr);

    // Draws data (owned by the caller) in place of the chart's own.
    void SetData(const ChartData *data);
    // The data changed: repaint with the next timer tick.
    void DataChanged();

    // On the chart's own data; times are milliseconds since the epoch.
    void AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs);
    void SetConnected(bool connected, qint64 atMs);

    // The line colour of name; assigned in the order interfaces first appear.
    QColor ColorFor(const QString &name) const;
    int PointCount() const;
    int SpanCount() const;
    int PaintCount() const { return paintCount_; }

    // Draws the data as at nowMs onto painter within size (what paintEvent does).
    void Render(QPainter &painter, const QSize &size, qint64 nowMs) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void OnRepaintTimer();

    ChartData ownData_;
    const ChartData *data_ = &ownData_;
    QTimer repaintTimer_;
    bool dirty_ = false;
    qint64 lastPaintMs_ = 0;
    int paintCount_ = 0;
};
