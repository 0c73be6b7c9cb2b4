#pragma once

#include "chartdata.h"

#include <QTimer>
#include <QVector>
#include <QWidget>

class InterfaceColors;

// Draws a ChartData it does not own: for the live view one line per interface; for a longer range
// per slot the median as a line over a band from the shortest time to the 95th percentile.
// Failures have a lane of their own under the plot (the failure rate per slot as a heat strip,
// with counts only where a slot stands out), so they never cover the lines; outages are shaded.
// Times above the scale are clipped and marked at the top. Repaints from a timer, at most once per
// RepaintIntervalMs however fast calls arrive; a tooltip tells a slot's figures.
class ResponseTimeChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RepaintIntervalMs = 500;
    // Failures of a slot are labelled above this percentile of the range's per-slot failures.
    static constexpr int LabelAbovePercent = 95;

    explicit ResponseTimeChart(QWidget *parent = nullptr);

    // Draws data in colors (both owned by the caller, outliving the chart or reset first).
    void SetData(const ChartData *data, const InterfaceColors *colors);
    // The data changed: repaint with the next timer tick.
    void DataChanged();
    // While the shown range is read, the chart says so.
    void SetLoading(bool loading);
    int PaintCount() const { return paintCount_; }

    // Where things go at size, for the data as at nowMs.
    struct Frame
    {
        QRect plot;
        QRect lane; // the failure lane, under the plot
        int labelWidth = 0;
        int legendHeight = 0;
        int topMs = 0;
        bool clipped = false;
        bool namesInLegend = true;
    };
    // Per slot of the shown range: calls and failures over every interface.
    struct LaneCell
    {
        qint64 startMs = 0;
        qint64 endMs = 0;
        int calls = 0;
        int failures = 0;
    };
    struct Label
    {
        QRect rect;
        QString text;
    };

    Frame Measure(const QSize &size, qint64 nowMs) const;
    QVector<LaneCell> Lane(qint64 nowMs) const;
    // The count labels the lane shows at size: only slots that stand out, none overlapping.
    QVector<Label> FailureLabels(const Frame &frame, qint64 nowMs) const;
    // The tooltip for the slot under at, or an empty text outside the plot and the lane.
    QString SlotTip(const QPoint &at, const QSize &size, qint64 nowMs) const;

    // Draws the data as at nowMs onto painter within size (what paintEvent does).
    void Render(QPainter &painter, const QSize &size, qint64 nowMs) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void OnRepaintTimer();
    int LayoutLegend(QPainter *painter, const QSize &size, int left, bool names,
                     bool clipped) const;
    void RenderOutages(QPainter &painter, const Frame &frame, qint64 nowMs) const;
    void RenderAxes(QPainter &painter, const Frame &frame, const QSize &size, qint64 nowMs) const;
    void RenderBands(QPainter &painter, const Frame &frame, qint64 nowMs) const;
    void RenderPlot(QPainter &painter, const Frame &frame, qint64 nowMs) const;
    void RenderFailureLane(QPainter &painter, const Frame &frame, qint64 nowMs) const;
    void RenderLegend(QPainter &painter, const Frame &frame, const QSize &size) const;
    QColor ColorOf(const QString &name) const;

    const ChartData *data_ = nullptr;
    const InterfaceColors *colors_ = nullptr;
    QTimer repaintTimer_;
    bool dirty_ = false;
    bool loading_ = false;
    qint64 lastPaintMs_ = 0;
    int paintCount_ = 0;
};
