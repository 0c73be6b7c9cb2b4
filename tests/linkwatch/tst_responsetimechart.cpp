#include <chartdata.h>
#include <interfacecolors.h>
#include <responsetimechart.h>

#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;
// Six interfaces with medians from 60 ms to 260 ms, as a shop workstation calls them.
const QStringList kNames = {"StartLogin",  "GetSubPinsList",     "GetLumoMenus",
                            "GetShopInfo", "GetServiceCategory", "GetAutoLoginURL"};

int medianOf(int interface)
{
    return 60 + 40 * interface;
}

// A month of aggregates for every interface: 100 calls per slot with failurePercent of them
// failed, plus spikeFailures more in the slot spikeSlot (none for -1).
void fillMonth(ChartData &data, qint64 nowMs, int failurePercent, int spikeSlot = -1,
               int spikeFailures = 0)
{
    data.SetRange(30 * kDayMs, nowMs);
    QVector<SlotAggregate> aggregates;
    for (int slot = 0; slot <= ChartData::SlotsPerRange; ++slot) {
        for (int i = 0; i < kNames.size(); ++i) {
            SlotAggregate aggregate;
            aggregate.name = kNames.at(i);
            aggregate.slot = slot;
            aggregate.calls = 100;
            aggregate.failures = failurePercent + (slot == spikeSlot ? spikeFailures : 0);
            aggregate.minMs = medianOf(i) / 2;
            aggregate.maxMs = medianOf(i) * 2;
            aggregate.buckets = {{ChartData::ClassOf(medianOf(i) / 2), 10},
                                 {ChartData::ClassOf(medianOf(i)), 80},
                                 {ChartData::ClassOf(medianOf(i) * 2), 10}};
            aggregates.append(aggregate);
        }
    }
    data.AddAggregates(aggregates);
}

QImage render(const ResponseTimeChart &chart, const QSize &size, qint64 nowMs)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    chart.Render(painter, size, nowMs);
    return image;
}

int distance(QRgb a, const QColor &b)
{
    return std::abs(qRed(a) - b.red()) + std::abs(qGreen(a) - b.green()) +
           std::abs(qBlue(a) - b.blue());
}
} // namespace

class TestResponseTimeChart : public QObject
{
    Q_OBJECT

private slots:
    void liveViewKeepsItsBounds();
    void callsDoNotRepaintDirectly();
    void monthShowsEveryMedianAboveTheLane_data();
    void monthShowsEveryMedianAboveTheLane();
    void onlyStandingOutSlotsAreLabelled_data();
    void onlyStandingOutSlotsAreLabelled();
    void tooltipTellsTheSlot();
    void colorsAreStableAndDistinct();
};

void TestResponseTimeChart::liveViewKeepsItsBounds()
{
    ChartData data;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    data.SetRange(ChartData::LiveRangeMs, now);
    data.AddCall("A", true, 10, now - ChartData::LiveRangeMs - 1000);
    data.AddCall("B", true, 10, now - ChartData::LiveRangeMs + 60000);
    QCOMPARE(data.PointCount(), 2);
    data.AddCall("A", true, 10, now);
    QCOMPARE(data.PointCount(), 2); // A's old call is gone, B's stays

    // However fast calls come, an interface keeps at most its share.
    for (int i = 0; i < 2 * ChartData::MaxPointsPerInterface; ++i)
        data.AddCall("C", i % 7 != 0, i, now);
    QCOMPARE(data.PointCount(), 2 + ChartData::MaxPointsPerInterface);
    for (int i = 0; i < 2 * ChartData::MaxSpans; ++i) {
        data.SetConnected(false, now);
        data.SetConnected(true, now);
    }
    QCOMPARE(data.SpanCount(), ChartData::MaxSpans);

    // Painting only reads: what the data holds stays as it is.
    ResponseTimeChart chart;
    chart.SetData(&data, nullptr);
    render(chart, QSize(400, 200), now + ChartData::LiveRangeMs);
    QCOMPARE(data.PointCount(), 2 + ChartData::MaxPointsPerInterface);
}

void TestResponseTimeChart::callsDoNotRepaintDirectly()
{
    ChartData data;
    ResponseTimeChart chart;
    chart.SetData(&data, nullptr);
    chart.resize(400, 160);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QTRY_VERIFY(chart.PaintCount() > 0);
    const int painted = chart.PaintCount();

    // A burst of calls is drawn by the repaint timer, not call by call.
    const qint64 now = ChartData::NowMs();
    for (int i = 0; i < 1000; ++i) {
        data.AddCall(QStringLiteral("I%1").arg(i % 5), true, i, now);
        chart.DataChanged();
    }
    QCoreApplication::processEvents();
    QCOMPARE(chart.PaintCount(), painted);
    QTRY_VERIFY(chart.PaintCount() > painted);
}

void TestResponseTimeChart::monthShowsEveryMedianAboveTheLane_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("first-size-pane") << QSize(610, 150);
    QTest::newRow("large") << QSize(1378, 560);
}

// A steady 3 % failure rate: every median line shows in the plot, the failures stay in their
// lane under it, and no slot is singled out.
void TestResponseTimeChart::monthShowsEveryMedianAboveTheLane()
{
    QFETCH(QSize, size);
    ChartData data;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    fillMonth(data, now, 3);
    InterfaceColors colors;
    for (const QString &name : kNames)
        colors.Assign(name);
    ResponseTimeChart chart;
    chart.SetData(&data, &colors);
    const QImage image = render(chart, size, now);
    const ResponseTimeChart::Frame frame = chart.Measure(size, now);
    QVERIFY(frame.plot.height() >= 40);
    QVERIFY(frame.lane.top() > frame.plot.bottom());

    for (const QString &name : kNames) {
        int pixels = 0;
        for (int y = frame.plot.top(); y <= frame.plot.bottom(); ++y) {
            for (int x = frame.plot.left(); x <= frame.plot.right(); ++x)
                pixels += distance(image.pixel(x, y), colors.ColorFor(name)) < 40 ? 1 : 0;
        }
        // About a line across the plot, not a few stray pixels.
        QVERIFY2(pixels >= frame.plot.width() / 2, qPrintable(name));
    }
    // No failure red in the plot; all of it in the lane.
    const QColor failure(214, 39, 40);
    int redInPlot = 0;
    for (int y = frame.plot.top() + 10; y <= frame.plot.bottom(); ++y) {
        for (int x = frame.plot.left(); x <= frame.plot.right(); ++x)
            redInPlot += distance(image.pixel(x, y), failure) < 30 ? 1 : 0;
    }
    QCOMPARE(redInPlot, 0);
    // A steady trickle is a pale tint along the whole lane, not alarm red.
    int tinted = 0;
    int alarm = 0;
    for (int x = frame.lane.left(); x <= frame.lane.right(); ++x) {
        const QRgb pixel = image.pixel(x, frame.lane.center().y());
        tinted += qRed(pixel) - qGreen(pixel) > 30 ? 1 : 0;
        alarm += distance(pixel, failure) < 30 ? 1 : 0;
    }
    QVERIFY(tinted >= frame.lane.width() * 9 / 10);
    QCOMPARE(alarm, 0);
    QVERIFY(chart.FailureLabels(frame, now).isEmpty());
}

void TestResponseTimeChart::onlyStandingOutSlotsAreLabelled_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVector<int>>("spikes");
    QTest::addColumn<int>("labels");
    QTest::newRow("one-spike") << QSize(1378, 400) << QVector<int>{100} << 1;
    // Neighbouring slots at the first size: their labels would meet, so one is left out.
    QTest::newRow("crowded") << QSize(610, 150) << QVector<int>{100, 101, 102, 103} << 1;
    QTest::newRow("apart") << QSize(1378, 400) << QVector<int>{20, 120, 220} << 3;
}

void TestResponseTimeChart::onlyStandingOutSlotsAreLabelled()
{
    QFETCH(QSize, size);
    QFETCH(QVector<int>, spikes);
    QFETCH(int, labels);
    ChartData data;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    fillMonth(data, now, 3);
    // Spikes of their own: 40 more failures of one interface in each.
    QVector<SlotAggregate> extra;
    for (int slot : spikes) {
        SlotAggregate aggregate;
        aggregate.name = kNames.first();
        aggregate.slot = slot;
        aggregate.calls = 40 + slot % 3;
        aggregate.failures = aggregate.calls;
        extra.append(aggregate);
    }
    data.AddAggregates(extra);
    ResponseTimeChart chart;
    chart.SetData(&data, nullptr);
    const ResponseTimeChart::Frame frame = chart.Measure(size, now);
    const QVector<ResponseTimeChart::Label> placed = chart.FailureLabels(frame, now);
    QCOMPARE(placed.size(), labels);
    for (int i = 0; i < placed.size(); ++i) {
        QVERIFY(frame.lane.contains(placed.at(i).rect));
        for (int j = i + 1; j < placed.size(); ++j)
            QVERIFY(!placed.at(i).rect.intersects(placed.at(j).rect));
    }
    // The largest spike keeps its label: 40 + 2 more failures than the others' 18.
    if (spikes.size() > 1)
        QVERIFY(
            std::any_of(placed.cbegin(), placed.cend(),
                        [](const ResponseTimeChart::Label &label) { return label.text == "60"; }));
}

void TestResponseTimeChart::tooltipTellsTheSlot()
{
    ChartData data;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    fillMonth(data, now, 3);
    const qint64 slotStart = data.SlotOriginMs() + 120 * data.SlotMs();
    data.AddSpan(slotStart + 1000, slotStart + 5000);
    ResponseTimeChart chart;
    chart.SetData(&data, nullptr);
    const QSize size(1000, 400);
    const ResponseTimeChart::Frame frame = chart.Measure(size, now);
    const double x =
        frame.plot.left() + double(slotStart + data.SlotMs() / 2 - (now - 30 * kDayMs)) *
                                frame.plot.width() / double(30 * kDayMs);
    const QString tip = chart.SlotTip(QPoint(qRound(x), frame.plot.center().y()), size, now);
    const int median = ChartData::ClassMiddle(ChartData::ClassOf(180));
    // The middle of its bucket, never above the slot's maximum.
    const int tail = std::min(ChartData::ClassMiddle(ChartData::ClassOf(360)), 360);
    QVERIFY2(
        tip.contains(QStringLiteral("GetShopInfo：中位数 %1 ms，P95 %2 ms，调用 100 次，失败 3 次")
                         .arg(median)
                         .arg(tail)),
        qPrintable(tip));
    QCOMPARE(tip.split('\n').size(), 1 + kNames.size() + 1);
    QVERIFY(tip.endsWith(QStringLiteral("网络断开 1 次")));
    QVERIFY(
        tip.startsWith(QDateTime::fromMSecsSinceEpoch(slotStart).toString("yyyy-MM-dd hh:mm:ss")));
    // The lane tells the same; the legend and the margins nothing.
    QCOMPARE(chart.SlotTip(QPoint(qRound(x), frame.lane.center().y()), size, now), tip);
    QVERIFY(chart.SlotTip(QPoint(2, frame.plot.center().y()), size, now).isEmpty());
    QVERIFY(chart.SlotTip(QPoint(qRound(x), 1), size, now).isEmpty());
}

void TestResponseTimeChart::colorsAreStableAndDistinct()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVector<QColor> first;
    {
        InterfaceColors colors;
        colors.Open(folder.path());
        for (const QString &name : kNames)
            colors.Assign(name);
        for (const QString &name : kNames)
            first << colors.ColorFor(name);
    }
    // Distinct, and none the failures' red.
    for (int i = 0; i < first.size(); ++i) {
        QVERIFY(first.at(i) != QColor(214, 39, 40));
        for (int j = i + 1; j < first.size(); ++j)
            QVERIFY(first.at(i) != first.at(j));
    }
    // The next run meets the names in another order and keeps every colour.
    InterfaceColors again;
    again.Open(folder.path());
    for (auto it = kNames.crbegin(); it != kNames.crend(); ++it)
        again.Assign(*it);
    for (int i = 0; i < kNames.size(); ++i)
        QCOMPARE(again.ColorFor(kNames.at(i)), first.at(i));
    // Without the file, a name still has the colour it hashes to.
    QCOMPARE(InterfaceColors().ColorFor("GetShopInfo"), InterfaceColors::Derived("GetShopInfo"));
}

QTEST_MAIN(TestResponseTimeChart)
#include "tst_responsetimechart.moc"
