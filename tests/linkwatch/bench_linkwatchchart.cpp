// Linkwatch at the size its history may reach (2.5 million calls over 30 days, 600 outages, in a
// file Linkwatch created and another tool filled): how long the start, each range and the 30-day
// export take, and the window thread's worst stall during each (the longest gap between ticks
// of a 1 ms timer on that thread). A benchmark, not a test: built with the tests, not run by
// CTest. Prints one line per phase.
//   bench_linkwatchchart [QtTest options]      BENCH_CALLS=N for another size
#include <chartdata.h>
#include <historystore.h>
#include <monitoringmodel.h>
#include <responsetimechart.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace {
constexpr int kDefaultCalls = 2500000;
constexpr int kOutages = 600;
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
constexpr qint64 kRangeMs = 30 * kDayMs;
// Rows in one transaction. A commit for each row would make seeding millions of them far slower.
constexpr int kInsertBatch = 100000;
constexpr int kWaitLimitMs = 600000;
const char *const kInterfaces[] = {"GetSubPinsList",     "GetLumoMenus",    "GetShopInfo",
                                   "GetServiceCategory", "GetAutoLoginURL", "StartLogin"};
constexpr int kInterfaceCount = 6;

// The longest time the thread it lives on did not run its timers.
class StallWatch : public QObject
{
public:
    // Each timeout restarts clock_, and restart() returns the time since the tick before, so
    // worst_ keeps the longest gap: ticks at 1, 2 and 52 ms leave 50.
    StallWatch()
    {
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this,
                [this] { worst_ = std::max(worst_, clock_.restart()); });
    }
    void Start()
    {
        worst_ = 0;
        clock_.start();
        timer_.start();
    }
    // The gap still open at this moment counts as well: a stall that lasts until Stop() has had no
    // later tick to record it.
    qint64 Stop()
    {
        timer_.stop();
        return std::max(worst_, clock_.elapsed());
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};
} // namespace

class BenchLinkwatchChart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void openEachRangeAndExport();
    void drawThirtyDays();

private:
    // Shared by the slots, which run in the order declared: the first one seeds the folder, the
    // other two open what it left there.
    QTemporaryDir dir_;
    // The end of the seeded period. Drawing uses the same value, so its 30 days cover the rows
    // however long the slots before it took.
    qint64 now_ = 0;
    int calls_ = kDefaultCalls;
};

void BenchLinkwatchChart::initTestCase()
{
    QVERIFY(dir_.isValid());
    if (qEnvironmentVariableIsSet("BENCH_CALLS"))
        calls_ = qEnvironmentVariableIntValue("BENCH_CALLS");
    {
        // Linkwatch makes the file; another tool fills its raw tables.
        HistoryStore store;
        // The block ends the store's life before the second connection opens the same file.
        QString note;
        QCOMPARE(store.Open(dir_.path(), &note), HistoryStore::OpenResult::Ready);
    }
    now_ = ChartData::NowMs();
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "seed");
    db.setDatabaseName(QDir(dir_.path()).filePath(HistoryStore::FileName));
    QVERIFY(db.open());
    QSqlQuery query(db);
    // A fixed seed gives the same durations and failures on each run, so timings can be compared.
    QRandomGenerator random(5);
    QVERIFY(query.prepare("INSERT INTO calls (at_ms, interface, ms, ms_class, success, "
                          "description) VALUES (?, ?, ?, ?, ?, ?)"));
    for (int i = 0; i < calls_; ++i) {
        // Row 0 opens a transaction and row 99,999 commits it. The very last row commits too, so a
        // batch that is not full is still written.
        if (i % kInsertBatch == 0)
            QVERIFY(db.transaction());
        // The step is a whole number of milliseconds: 2,591,998,000 / 2,500,000 gives 1036. The
        // rows therefore start one second inside the range and end about 33 minutes before now_.
        // The product needs 64 bits.
        const qint64 at = now_ - kRangeMs + 1000 + qint64(i) * ((kRangeMs - 2000) / calls_);
        // Normally 40 to 239 ms. About one call in a thousand gets 10 s on top, as an outlier.
        const int ms = 40 + int(random.bounded(200)) + (random.bounded(1000) == 0 ? 10000 : 0);
        query.addBindValue(at);
        query.addBindValue(QString::fromLatin1(kInterfaces[i % kInterfaceCount]));
        query.addBindValue(ms);
        query.addBindValue(0);
        // About 3 calls in 100 fail.
        query.addBindValue(random.bounded(100) >= 3 ? 1 : 0);
        query.addBindValue(QStringLiteral("HTTP 200 OK"));
        QVERIFY(query.exec());
        if (i % kInsertBatch == kInsertBatch - 1 || i == calls_ - 1)
            QVERIFY(db.commit());
    }
    QVERIFY(query.prepare("INSERT INTO outages (start_ms, end_ms, duration_ms, reason, attempts) "
                          "VALUES (?, ?, ?, ?, ?)"));
    QVERIFY(db.transaction());
    for (int i = 0; i < kOutages; ++i) {
        // One outage every 72 minutes (30 days / 600), each shorter than 62 s, so they never
        // overlap.
        const qint64 start = now_ - kRangeMs + 5000 + qint64(i) * (kRangeMs / kOutages);
        const qint64 duration = 2000 + random.bounded(60000);
        query.addBindValue(start);
        query.addBindValue(start + duration);
        query.addBindValue(duration);
        query.addBindValue(QStringLiteral("后端关闭了连接"));
        query.addBindValue(int(random.bounded(5)));
        QVERIFY(query.exec());
    }
    QVERIFY(db.commit());
    query.finish();
    db.close();
    // removeDatabase() complains while a QSqlDatabase still refers to the connection, so this
    // handle is replaced by an empty one first.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("seed");
    qInfo("seeded %d calls, %d outages: %.1f MB", calls_, kOutages,
          QFileInfo(QDir(dir_.path()).filePath(HistoryStore::FileName)).size() / 1048576.0);
}

void BenchLinkwatchChart::openEachRangeAndExport()
{
    StallWatch watch;
    QElapsedTimer clock;
    MonitoringModel model;

    watch.Start();
    clock.start();
    QVERIFY(model.OpenHistory(dir_.path()).isEmpty());
    // Taken before the event loop runs again, so it holds only what the call itself costs the
    // window thread.
    const qint64 openMs = clock.elapsed();
    // The macro runs the event loop while it waits. That delivers the load's result and lets the
    // watch's timer tick; a blocking wait would itself look like a stall.
    QTRY_VERIFY_WITH_TIMEOUT(!model.RangeLoadPending(), kWaitLimitMs);
    qInfo("open: returns %lld ms, live view loaded %lld ms, worst stall %lld ms", openMs,
          clock.elapsed(), watch.Stop());

    // The first long range waits for the background consolidation of the seeded calls.
    for (const qint64 range :
         {kRangeMs, kDayMs / 24, kDayMs, 7 * kDayMs, kRangeMs, ChartData::LiveRangeMs}) {
        // The 30-day range comes first and again fifth, so the output shows it both with the wait
        // for consolidation and after it.
        watch.Start();
        clock.start();
        model.SetRange(range);
        QTRY_VERIFY_WITH_TIMEOUT(!model.RangeLoadPending(), kWaitLimitMs);
        qint64 calls = 0;
        for (const ChartData::Figures &figures : model.RangeFigures())
            calls += figures.calls;
        qInfo("range %3lld h: loaded in %lld ms, worst stall %lld ms, %lld calls, %d spans",
              range / (kDayMs / 24), clock.elapsed(), watch.Stop(), calls,
              model.Chart().SpanCount());
    }

    // The loop ends on the live range. The month is selected again before the clock starts, so its
    // loading is not part of the export time.
    model.SetRange(kRangeMs);
    QTRY_VERIFY_WITH_TIMEOUT(!model.RangeLoadPending(), kWaitLimitMs);
    // Set up before the export starts, so the signal cannot be missed.
    QSignalSpy finished(&model, &MonitoringModel::ExportFinished);
    const QString csv = QDir(dir_.path()).filePath("export.csv");
    watch.Start();
    clock.start();
    model.StartExport(csv);
    QVERIFY(finished.wait(kWaitLimitMs));
    QVERIFY(finished.first().at(1).toBool());
    qInfo("export 30 days: %lld ms, worst stall %lld ms, %.1f MB", clock.elapsed(), watch.Stop(),
          QFileInfo(csv).size() / 1048576.0);
    // Background work may still change the file, so its size is read once the store is idle.
    model.History().WaitIdle();
    qInfo("database on disk: %.1f MB",
          QFileInfo(model.History().DatabasePath()).size() / 1048576.0);
}

void BenchLinkwatchChart::drawThirtyDays()
{
    HistoryStore store;
    QString note;
    QCOMPARE(store.Open(dir_.path(), &note), HistoryStore::OpenResult::Ready);
    store.WaitIdle();
    ResponseTimeChart chart;
    ChartData data;
    data.SetRange(kRangeMs, now_);
    // Aggregates are asked for in the chart's own slot width and from its slot origin, so that
    // they fit the slots they are added to.
    data.AddAggregates(store.Aggregates(data.SlotOriginMs(), now_ + 1, data.SlotMs()));
    chart.SetData(&data, nullptr);
    QImage image(QSize(1280, 400), QImage::Format_ARGB32_Premultiplied);
    // Only this block is repeated and timed. Loading the data and allocating the image stay
    // outside.
    QBENCHMARK
    {
        QPainter painter(&image);
        chart.Render(painter, image.size(), now_);
    }
}

QTEST_MAIN(BenchLinkwatchChart)
#include "bench_linkwatchchart.moc"
