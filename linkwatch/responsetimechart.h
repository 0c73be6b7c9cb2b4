#pragma once

#include <QColor>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <deque>
#include <vector>

// The response times of the last WindowMs, one line per interface, failed calls marked and
// disconnected spans shaded. Keeps only what the window shows: calls of the last WindowMs, at
// most MaxPointsPerInterface per interface, and at most MaxSpans disconnected spans. Repaints
// from a timer, at most once per RepaintIntervalMs however fast calls arrive.
class ResponseTimeChart : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 WindowMs = 10 * 60 * 1000;
    static constexpr int MaxPointsPerInterface = 3000;
    static constexpr int MaxSpans = 256;
    static constexpr int RepaintIntervalMs = 500;

    explicit ResponseTimeChart(QWidget *parent = nullptr);

    // Times are milliseconds since the epoch.
    void AddCall(const QString &name, bool success, int elapsedMs, qint64 atMs);
    void SetConnected(bool connected, qint64 atMs);
    // The line colour of name; assigned in the order interfaces first appear.
    QColor ColorFor(const QString &name) const;

    int PointCount() const;
    int SpanCount() const { return static_cast<int>(m_spans.size()); }
    int PaintCount() const { return m_paintCount; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Point
    {
        qint64 atMs;
        int elapsedMs;
        bool success;
    };
    struct Series
    {
        QString name;
        QColor color;
        std::deque<Point> points;
    };
    struct Span
    {
        qint64 startMs;
        qint64 endMs; // -1 while still disconnected
    };

    Series &SeriesFor(const QString &name);
    void Prune(qint64 nowMs);
    bool HasContent() const;
    void MarkDirty();
    void OnRepaintTimer();

    std::vector<Series> m_series;
    std::deque<Span> m_spans;
    QTimer m_repaintTimer;
    bool m_dirty = false;
    qint64 m_lastPaintMs = 0;
    int m_paintCount = 0;
};
