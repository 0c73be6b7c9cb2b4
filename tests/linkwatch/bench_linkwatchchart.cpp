// How long the 30-day range takes over a full history: read back aggregated from the database,
// then drawn. A benchmark, not a test: built with the tests, not run by CTest.
//   bench_linkwatchchart [QtTest options, e.g. -iterations 20]
#include <chartdata.h>
#include <historystore.h>
#include <responsetimechart.h>

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr int kStoredCalls = 500000;
constexpr qint64 kRangeMs = 30LL * 24 * 60 * 60 * 1000;
const char *const kInterfaces[] = {"GetSubPinsList",     "GetLumoMenus",    "GetShopInfo",
                                   "GetServiceCategory", "GetAutoLoginURL", "StartLogin"};
constexpr int kInterfaceCount = 6;
} // namespace

class BenchLinkwatchChart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadThirtyDays();
    void drawThirtyDays();

private:
    QTemporaryDir dir_;
    std::unique_ptr<HistoryStore> store_;
    qint64 now_ = 0;
};

void BenchLinkwatchChart::initTestCase()
{
    QVERIFY(dir_.isValid());
    store_ = std::make_unique<HistoryStore>();
    QString note;
    QCOMPARE(store_->Open(dir_.path(), &note), HistoryStore::OpenResult::Ready);
    now_ = ChartData::NowMs();
    QRandomGenerator random(5);
    for (int i = 0; i < kStoredCalls; ++i) {
        const qint64 at = now_ - kRangeMs + qint64(i) * (kRangeMs / kStoredCalls);
        const int ms = 40 + int(random.bounded(200)) + (random.bounded(1000) == 0 ? 10000 : 0);
        store_->AddCall(CallRecord{at, QString::fromLatin1(kInterfaces[i % kInterfaceCount]), ms,
                                   random.bounded(100) >= 3, QStringLiteral("HTTP 200 OK")});
        if (i % (HistoryStore::MaxPendingRows / 2) == 0)
            store_->Flush();
    }
    store_->Flush();
    QCOMPARE(store_->CallCount(), qint64(kStoredCalls));
}

void BenchLinkwatchChart::loadThirtyDays()
{
    ChartData data;
    QBENCHMARK
    {
        data.SetRange(kRangeMs, now_);
        data.AddAggregates(store_->Aggregates(data.SlotOriginMs(), now_ + 1, data.SlotMs()));
    }
    QCOMPARE(data.RangeFigures(now_).size(), kInterfaceCount);
}

void BenchLinkwatchChart::drawThirtyDays()
{
    ResponseTimeChart chart;
    ChartData data;
    data.SetRange(kRangeMs, now_);
    data.AddAggregates(store_->Aggregates(data.SlotOriginMs(), now_ + 1, data.SlotMs()));
    chart.SetData(&data, nullptr);
    QImage image(QSize(1280, 400), QImage::Format_ARGB32_Premultiplied);
    QBENCHMARK
    {
        QPainter painter(&image);
        chart.Render(painter, image.size(), now_);
    }
}

QTEST_MAIN(BenchLinkwatchChart)
#include "bench_linkwatchchart.moc"
