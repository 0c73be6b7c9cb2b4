#include <responsetimechart.h>

#include <QDateTime>
#include <QImage>
#include <QtTest>

class TestResponseTimeChart : public QObject
{
    Q_OBJECT

private slots:
    void keepsOnlyTheWindow();
    void callsDoNotRepaintDirectly();
    void drawsSpansAndFailures();
};

void TestResponseTimeChart::keepsOnlyTheWindow()
{
    ResponseTimeChart chart;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    chart.AddCall("A", true, 10, now - ResponseTimeChart::WindowMs - 1000);
    chart.AddCall("B", true, 10, now - ResponseTimeChart::WindowMs + 60000);
    QCOMPARE(chart.PointCount(), 2);
    chart.AddCall("A", true, 10, now);
    QCOMPARE(chart.PointCount(), 2); // A's old call is gone, B's stays

    // However fast calls come, an interface keeps at most its share.
    for (int i = 0; i < 2 * ResponseTimeChart::MaxPointsPerInterface; ++i)
        chart.AddCall("C", i % 7 != 0, i, now);
    QCOMPARE(chart.PointCount(), 2 + ResponseTimeChart::MaxPointsPerInterface);

    for (int i = 0; i < 2 * ResponseTimeChart::MaxSpans; ++i) {
        chart.SetConnected(false, now);
        chart.SetConnected(true, now);
    }
    QCOMPARE(chart.SpanCount(), ResponseTimeChart::MaxSpans);
    // An ended span older than the window goes with the next change.
    ResponseTimeChart spans;
    spans.SetConnected(false, now - ResponseTimeChart::WindowMs - 5000);
    spans.SetConnected(true, now - ResponseTimeChart::WindowMs - 1000);
    spans.SetConnected(false, now);
    QCOMPARE(spans.SpanCount(), 1);
}

void TestResponseTimeChart::callsDoNotRepaintDirectly()
{
    ResponseTimeChart chart;
    chart.resize(400, 160);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QTRY_VERIFY(chart.PaintCount() > 0);
    const int painted = chart.PaintCount();

    // A burst of calls is drawn by the repaint timer, not call by call.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 1000; ++i)
        chart.AddCall(QStringLiteral("I%1").arg(i % 5), true, i, now);
    QCoreApplication::processEvents();
    QCOMPARE(chart.PaintCount(), painted);
    QTRY_VERIFY(chart.PaintCount() > painted);
}

void TestResponseTimeChart::drawsSpansAndFailures()
{
    ResponseTimeChart chart;
    chart.resize(600, 200);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A disconnected minute in the middle of the window, a failure at the right.
    chart.SetConnected(false, now - 6 * 60000);
    chart.SetConnected(true, now - 5 * 60000);
    for (int i = 0; i < 10; ++i)
        chart.AddCall("A", true, 100 + i, now - 9 * 60000 + i * 1000);
    chart.AddCall("A", false, 100, now - 30000);
    const QImage image = chart.grab().toImage();

    auto isShade = [](QRgb pixel) {
        return qRed(pixel) > 240 && qGreen(pixel) > 200 && qGreen(pixel) < 235 &&
               qBlue(pixel) > 200 && qBlue(pixel) < 235;
    };
    auto isFailureRed = [](QRgb pixel) {
        return qRed(pixel) > 170 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
    };
    // The shaded span: about a tenth of the plot's width, in the middle row.
    int shaded = 0;
    const int middle = image.height() / 2;
    for (int x = 0; x < image.width(); ++x)
        shaded += isShade(image.pixel(x, middle)) ? 1 : 0;
    QVERIFY2(shaded >= 40 && shaded <= 70, qPrintable(QString::number(shaded)));
    // The failure mark in the right tenth, below the legend.
    bool marked = false;
    for (int y = image.height() / 4; y < image.height() && !marked; ++y) {
        for (int x = image.width() * 9 / 10; x < image.width(); ++x)
            marked = marked || isFailureRed(image.pixel(x, y));
    }
    QVERIFY(marked);
    QVERIFY(chart.ColorFor("A").isValid());
    QVERIFY(!chart.ColorFor("B").isValid());
}

QTEST_MAIN(TestResponseTimeChart)
#include "tst_responsetimechart.moc"
