/*
 * Tests how recorded calls and connection losses become counts, chart figures, rows in
 * Linkwatch.db and CSV lines. The model takes each event, adds it to the session's statistics and
 * the chart and, if OpenHistory got the database, to the history on disk; without one it works
 * from memory. Some tests leave the model out and use the store or the chart data directly. A
 * fresh folder per run is the only state the tests share. Events meant for the disk must come
 * after OpenHistory, and a range must have finished loading before its figures are read.
 */
#include <chartdata.h>
#include <clock.h>
#include <historystore.h>
#include <monitoringmodel.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;

// A timer that has just been started reports its own start on the monotonic clock, which is the
// current reading. Setting the wall clock does not move it.
qint64 monotonicNowMs()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

// Gives an empty array when the file cannot be opened.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

CallRecord call(qint64 atMs, const QString &name, int ms, bool success = true)
{
    return CallRecord{atMs, name, ms, success, QStringLiteral("HTTP 200 OK"), 0};
}

// An upper bound only: the wait ends as soon as the range has loaded, so a generous value costs
// nothing when all is well.
constexpr int kLoadTimeoutMs = 60000;
} // namespace

// Until the shown range is as the history answered it.
#define WAIT_FOR_RANGE(model) QTRY_VERIFY_WITH_TIMEOUT(!(model).RangeLoadPending(), kLoadTimeoutMs)

namespace {
} // namespace

// The model, its history and the chart's data, without a window.
class TestMonitoringModel : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void outagesAreRecordedOncePerLoss_data();
    void outagesAreRecordedOncePerLoss();
    void unsentCallsStayOutOfTimes();
    void historySurvivesARestart();
    void retentionDropsTheOldestFirst();
    void damagedFileIsMovedAside_data();
    void damagedFileIsMovedAside();
    void secondInstanceRunsWithoutHistory();
    void csvExportIsSpreadsheetSafe();
    void aggregatesMatchTheCalls();
    void oneOutlierDoesNotSetTheScale();

private:
    // Replacing or destroying it deletes the folder and the database in it.
    std::unique_ptr<QTemporaryDir> dir_;
};

// Qt Test calls this before each test and each data row. The previous run's models were locals and
// are gone by then, so no database is open in the folder being deleted.
void TestMonitoringModel::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestMonitoringModel::outagesAreRecordedOncePerLoss_data()
{
    QTest::addColumn<bool>("known");
    // The library says when the connection last showed life, why it went and how often the
    // reconnect failed; without that, the model times from the first disconnect it heard of.
    QTest::newRow("library-knows-the-loss") << true;
    QTest::newRow("library-says-nothing") << false;
}

void TestMonitoringModel::outagesAreRecordedOncePerLoss()
{
    QFETCH(bool, known);
    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    model.ResetSession();

    // Both clocks are read together, so the same 30 seconds can be taken off each of them below.
    const qint64 now = monotonicNowMs();
    const QDateTime wallNow = QDateTime::currentDateTimeUtc();
    NetworkOutage state;
    if (known) {
        state.lastSignOfLife = wallNow.addMSecs(-30000);
        state.lastSignOfLifeMonotonicMs = now - 30000;
        state.reason = QStringLiteral("后端 15 秒没有回应");
    }
    // True marks the start of a new loss; further disconnects during the same loss return false.
    QVERIFY(model.RecordDisconnect(state));
    // In one row the count of failed attempts comes from the state, in the other from the two
    // repeated disconnects. Both must arrive at 2.
    if (known)
        state.failedAttempts = 2;
    QVERIFY(!model.RecordDisconnect(state)); // a failed attempt: the same loss
    QVERIFY(!model.RecordDisconnect(state));
    if (known) {
        // Fixing the moment of recovery makes the duration exactly 30000 ms. Measured at the call
        // itself, it would include the time the test has taken so far.
        state.recovered = true;
        state.recoveredMonotonicMs = now;
    }
    // Closes the open loss and returns it; with none open the result is empty.
    const std::optional<OutageRecord> outage = model.RecordConnect(state);
    QVERIFY(outage);
    QVERIFY(!model.RecordConnect(state)); // already up: counted, no outage
    // The first loss and the two failed attempts all count here, though they make up a single
    // outage.
    QCOMPARE(model.DisconnectCount(), 3);
    QCOMPARE(model.ConnectCount(), 2);
    QCOMPARE(outage->attempts, 2);
    if (known) {
        QCOMPARE(outage->durationMs, qint64(30000));
        QCOMPARE(outage->startMs, state.lastSignOfLife.toMSecsSinceEpoch());
        QCOMPARE(outage->reason, state.reason);
    } else {
        // Start and end may fall in the same millisecond, so zero is a valid duration.
        QVERIFY(outage->durationMs >= 0);
        QCOMPARE(outage->reason, QStringLiteral("原因不明"));
    }
    QCOMPARE(outage->endMs, outage->startMs + outage->durationMs);
    QCOMPARE(int(model.SessionOutages().size()), 1);
    QCOMPARE(model.Chart().SpanCount(), 1);
    QCOMPARE(model.Chart().Spans().front().endMs >= 0, true);

    // On disk, with the same figures.
    const QVector<OutageRecord> stored =
        model.History().Outages(0, QDateTime::currentMSecsSinceEpoch() + 1, 10);
    // Nothing is flushed here, so a read must already see an outage recorded just before it.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().startMs, outage->startMs);
    QCOMPARE(stored.first().durationMs, outage->durationMs);
    QCOMPARE(stored.first().reason, outage->reason);
    QCOMPARE(stored.first().attempts, 2);
}

void TestMonitoringModel::unsentCallsStayOutOfTimes()
{
    MonitoringModel model;
    model.RecordCall("GetShopInfo", true, 120, "HTTP 200 OK");
    model.RecordCall("GetShopInfo", true, 80, "HTTP 200 OK");
    // UnsentMs marks a call that was not sent. It counts as a call and as a failure, but has no
    // time that could enter the minimum or the percentiles.
    model.RecordCall("GetShopInfo", false, CallRecord::UnsentMs, "未配置后端");
    const CallStatistics &statistics = model.Statistics().value("GetShopInfo");
    QCOMPARE(statistics.Calls(), 3);
    QCOMPARE(statistics.Failures(), 1);
    QCOMPARE(statistics.Timed(), 2);
    QCOMPARE(statistics.MinMs(), 80);
    // Percentiles come from buckets, not from the single times. Of 80 and 120 the 50th percentile
    // is the lower one, shown as the whole-number middle of its bucket: (80 + 83) / 2 = 81.
    // Minimum and maximum stay exact.
    QCOMPARE(statistics.PercentileMs(50), 81); // the middle of [80, 83]
    QCOMPARE(statistics.MaxMs(), 120);
    QCOMPARE(model.TotalCalls(), 3);
    QCOMPARE(model.SucceededCalls(), 2);

    const QVector<ChartData::Figures> figures = model.RangeFigures();
    QCOMPARE(figures.size(), 1);
    QCOMPARE(figures.first().calls, 3);
    QCOMPARE(figures.first().failures, 1);
    QCOMPARE(figures.first().minMs, 80);
    QCOMPARE(figures.first().maxMs, 120);
    // The latest call has no time, and -1 says so; the 80 of the call before it is not carried
    // over.
    QCOMPARE(figures.first().lastMs, -1);
}

void TestMonitoringModel::historySurvivesARestart()
{
    {
        // The inner scope ends this model before the second one opens the folder. While it lived,
        // the second would be refused the database.
        MonitoringModel first;
        QVERIFY(first.OpenHistory(dir_->path()).isEmpty());
        for (int ms : {40, 10, 30, 20})
            first.RecordCall("GetLumoMenus", true, ms, "HTTP 200 OK");
        first.RecordCall("GetShopInfo", false, 5000, "超时");
        // Nothing is filled in, yet the pair of calls below must still store one outage.
        NetworkOutage state;
        first.RecordDisconnect(state);
        first.RecordConnect(state);
        // Not flushed by hand: closing writes what is queued.
    }
    QVERIFY(QFileInfo::exists(QDir(dir_->path()).filePath("Linkwatch.db")));

    MonitoringModel second;
    QVERIFY(second.OpenHistory(dir_->path()).isEmpty());
    WAIT_FOR_RANGE(second);
    QCOMPARE(second.History().CallCount(), qint64(5));
    QCOMPARE(second.History().OutageCount(), qint64(1));
    // The restarted model starts its own test from zero, but shows the history.
    QCOMPARE(second.TotalCalls(), 0);
    QCOMPARE(second.Chart().PointCount(), 5);
    QCOMPARE(second.Chart().SpanCount(), 1);
    // The figures must not depend on the range chosen, although a long range is served from
    // aggregates rather than single calls.
    for (qint64 range : {10 * kMinuteMs, kDayMs, 30 * kDayMs}) {
        second.SetRange(range);
        // Changing the range starts a new load, so figures read before it ends could be
        // incomplete.
        WAIT_FOR_RANGE(second);
        const QVector<ChartData::Figures> figures = second.RangeFigures();
        QCOMPARE(figures.size(), 2);
        QCOMPARE(figures.at(0).name, QStringLiteral("GetLumoMenus"));
        QCOMPARE(figures.at(0).calls, 4);
        // Sorted, the times are 10, 20, 30, 40. With an even number the median is the lower middle
        // one, 20, and the 95th percentile falls on the last, 40.
        QCOMPARE(figures.at(0).medianMs, 20);
        QCOMPARE(figures.at(0).p95Ms, 40);
        QCOMPARE(figures.at(1).failures, 1);
        // A failed call that has a time still counts towards the maximum.
        QCOMPARE(figures.at(1).maxMs, 5000);
    }

    // The table names are the ones other tools read.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "reader");
    db.setDatabaseName(QDir(dir_->path()).filePath("Linkwatch.db"));
    // The model still has the database open here, so another reader must be able to work beside
    // it.
    QVERIFY(db.open());
    QSqlQuery query(db);
    QVERIFY(query.exec("SELECT COUNT(*) FROM calls WHERE interface = 'GetLumoMenus'"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 4);
    QVERIFY(query.exec("SELECT COUNT(*) FROM outages"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 1);
    query.finish();
    db.close();
    // The handle has to let go of the connection first; Qt warns when a connection is removed
    // while still in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("reader");
}

void TestMonitoringModel::retentionDropsTheOldestFirst()
{
    HistoryStore store;
    QString note;
    QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // One minute older than the retention period, so this call and the outage below must both go.
    store.AddCall(call(now - HistoryStore::RetentionMs - kMinuteMs, "Old", 10));
    store.AddOutage(OutageRecord{now - HistoryStore::RetentionMs - kMinuteMs, 0, 1000, "x", 0});
    // Makes the rows big enough: 2000 of them carry 400000 characters, about three times the
    // 131072 bytes allowed further down.
    const QString padding(200, QLatin1Char('x'));
    for (int i = 0; i < 2000; ++i)
        store.AddCall(
            CallRecord{now - 2000 + i, QStringLiteral("New"), i % 300, true, padding, 0});
    // Under the default size limit only age decides, so all 2000 new calls stay.
    store.ApplyRetention(now);
    QCOMPARE(store.CallCount(), qint64(2000));
    QCOMPARE(store.OutageCount(), qint64(0));

    // Past the size bound the oldest calls go until it fits; the newest stay.
    constexpr qint64 kSmallBytes = 128 * 1024;
    store.ApplyRetention(now, kSmallBytes);
    const qint64 left = store.CallCount();
    // How many rows fit depends on how the database packs them, so only the bounds are checked.
    QVERIFY2(left > 0 && left < 2000, qPrintable(QString::number(left)));
    const QVector<CallRecord> newest = store.Calls(0, now + 1, 1);
    QCOMPARE(newest.size(), 1);
    // The calls lie one millisecond apart, from now - 2000 to now - 1. With a limit of 1 the store
    // returns the newest.
    QCOMPARE(newest.first().atMs, now - 1);
    // If 600 are left, 1400 went and the oldest kept lies at now - 2000 + 1400. The end of the
    // interval is exclusive, so adding 1 takes in just that call. A gap or a wrongly kept old call
    // would change the count.
    const QVector<CallRecord> oldest = store.Calls(0, now - 2000 + (2000 - left) + 1, 100000);
    QCOMPARE(oldest.size(), 1); // only the oldest one kept is that old
}

void TestMonitoringModel::damagedFileIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("problem");
    QTest::newRow("random-bytes") << QByteArray(4096, '\x5a') << "已损坏";
    QTest::newRow("text-file") << QByteArray("calls,outages\n1,2\n") << "已损坏";
    // Empty content is a signal to the test to build a real SQLite file itself.
    QTest::newRow("foreign-database") << QByteArray() << "不是 Linkwatch 的数据库";
}

void TestMonitoringModel::damagedFileIsMovedAside()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, problem);
    const QString path = QDir(dir_->path()).filePath("Linkwatch.db");
    if (content.isEmpty()) {
        // Another program's database: SQLite, but not ours.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        // The table has a name Linkwatch uses but other columns, so the name alone must not pass
        // for its own database.
        QSqlQuery(db).exec("CREATE TABLE calls (who TEXT)");
        // Closed before the file is read below, so that the copy taken for comparison is complete.
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("foreign");
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Taken before the model touches the file, to show later that the renamed one is unchanged
    // byte for byte.
    const QByteArray original = readAll(path);

    MonitoringModel model;
    const QString note = model.OpenHistory(dir_->path());
    QVERIFY2(note.contains(problem) && note.contains("已改名为"), qPrintable(note));
    QVERIFY(model.History().IsOpen());
    QStringList aside = QDir(dir_->path()).entryList({"Linkwatch.db.damaged-*"}, QDir::Files);
    // The wildcard would also accept longer names; this keeps only the plain date and time form,
    // which must occur once.
    aside = aside.filter(QRegularExpression("^Linkwatch\\.db\\.damaged-\\d{8}-\\d{6}$"));
    QCOMPARE(aside.size(), 1);
    QVERIFY(note.contains(aside.first()));
    QCOMPARE(readAll(QDir(dir_->path()).filePath(aside.first())), original);

    // The new one works.
    model.RecordCall("GetShopInfo", true, 12, "ok");
    QCOMPARE(model.History().CallCount(), qint64(1));
}

void TestMonitoringModel::secondInstanceRunsWithoutHistory()
{
    // Has to stay alive through the whole test: it is what keeps the database in use.
    MonitoringModel first;
    QVERIFY(first.OpenHistory(dir_->path()).isEmpty());
    first.RecordCall("GetShopInfo", true, 12, "ok");

    MonitoringModel second;
    const QString note = second.OpenHistory(dir_->path());
    QVERIFY2(note.contains("正由另一个 Linkwatch 使用"), qPrintable(note));
    QVERIFY(!second.History().IsOpen());
    second.RecordCall("GetLumoMenus", true, 30, "ok");
    QCOMPARE(second.RangeFigures().size(), 1); // it runs on, in memory
    // The second model's call must not have reached the first one's database.
    QCOMPARE(first.History().CallCount(), qint64(1));
    // A database in use is not a damaged one and must not be renamed.
    QVERIFY(QDir(dir_->path()).entryList({"*.damaged-*"}).isEmpty());
}

void TestMonitoringModel::csvExportIsSpreadsheetSafe()
{
    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    model.RecordCall("GetShopInfo", false, 5000, "=HYPERLINK(\"http://x\")");
    model.RecordCall("+Sum", true, 12, "a,b");
    // Combines three cases: no response time, a leading minus sign and a line break inside the
    // text.
    model.RecordCall("GetLumoMenus", false, CallRecord::UnsentMs, "-1 @ line\nnext");
    model.RecordCall("GetLumoMenus", false, 400, "x;=cmd|' /C calc'!A0;-2+3;@SUM(1)\t=4+5");
    NetworkOutage state;
    state.lastSignOfLife = QDateTime::currentDateTimeUtc();
    state.lastSignOfLifeMonotonicMs = monotonicNowMs();
    state.reason = QStringLiteral("@后端关闭了连接");
    model.RecordDisconnect(state);
    model.RecordConnect(state);

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(model.ExportCsv(&buffer));
    const QByteArray csv = buffer.data();
    // The byte order mark lets spreadsheet programs recognise UTF-8; it is cut off before the text
    // is compared.
    QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
    QVERIFY(csv.endsWith("\r\n"));
    const QString text = QString::fromUtf8(csv.mid(3));
    QVERIFY(text.startsWith(
        QStringLiteral("\"记录\",\"开始时间\",\"结束时间\",\"接口\",\"响应时间(ms)\",\"结果\",")));
    // Every text cell quoted per RFC 4180, numbers bare, formulas defused with an apostrophe.
    QVERIFY(text.contains(
        QStringLiteral(",\"GetShopInfo\",5000,\"失败\",\"'=HYPERLINK(\"\"http://x\"\")\",")));
    // Interface names are defused like the details, since they are text cells too.
    QVERIFY(text.contains(QStringLiteral(",\"'+Sum\",12,\"成功\",\"a,b\",")));
    // The time cell stays empty instead of showing the marker value, and the line break is kept
    // inside the quotes.
    QVERIFY(text.contains(QStringLiteral(",\"GetLumoMenus\",,\"未发送\",\"'-1 @ line\nnext\",")));
    QVERIFY(text.contains(QStringLiteral("\"网络断开\",")));
    QVERIFY(text.contains(QStringLiteral(",\"'@后端关闭了连接\",")));
    // A reader that splits on ';' or a tab, quotes or not, meets no formula in any piece.
    QVERIFY(text.contains(
        QStringLiteral(",\"x;'=cmd|' /C calc'!A0;'-2+3;'@SUM(1)\t'=4+5\",")));
    // Header, one outage, four calls.
    QCOMPARE(text.count(QStringLiteral("\r\n")), 6);

    // Without a history on disk it exports what it holds in memory.
    MonitoringModel memoryOnly;
    memoryOnly.RecordCall("GetShopInfo", true, 7, "ok");
    QBuffer second;
    QVERIFY(second.open(QIODevice::WriteOnly));
    QVERIFY(memoryOnly.ExportCsv(&second));
    QVERIFY(QString::fromUtf8(second.data()).contains(",\"GetShopInfo\",7,\"成功\",\"ok\","));
}

void TestMonitoringModel::aggregatesMatchTheCalls()
{
    // The same calls fed live and read back from the database's aggregates give the same slots.
    const qint64 now = ChartData::NowMs();
    ChartData live;
    live.SetRange(kDayMs, now);
    QVERIFY(live.Aggregated());
    // The slot width follows from the range, so a longer range gets coarser slots, not more of
    // them.
    QCOMPARE(live.SlotMs(), kDayMs / ChartData::SlotsPerRange);
    HistoryStore store;
    QString note;
    QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    for (int i = 0; i < 600; ++i) {
        // The step is 123428 ms, so the last of the 600 calls lies about 20.5 hours after the
        // first and all fit into the day.
        const qint64 at = now - kDayMs + 1000 + i * (kDayMs / 700);
        // Times spread from 50 to 449 ms, with 20000 added to every fiftieth. Those fall on even
        // numbers, so the spikes all belong to one of the two names.
        const int ms = 50 + (i * 37) % 400 + (i % 50 == 0 ? 20000 : 0);
        const bool success = i % 9 != 0;
        live.AddCall(i % 2 ? "A" : "B", success, ms, at);
        store.AddCall(CallRecord{at, i % 2 ? "A" : "B", ms, success, QString(), 0});
    }
    ChartData stored;
    stored.SetRange(kDayMs, now);
    // The store is asked for the chart's own origin and slot width. On another grid the same calls
    // would be divided differently and the figures could not match.
    stored.AddAggregates(store.Aggregates(stored.SlotOriginMs(), now + 1, stored.SlotMs()));
    const QVector<ChartData::Figures> a = live.RangeFigures(now);
    const QVector<ChartData::Figures> b = stored.RangeFigures(now);
    QCOMPARE(a.size(), 2);
    QCOMPARE(b.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(b.at(i).calls, a.at(i).calls);
        QCOMPARE(b.at(i).failures, a.at(i).failures);
        QCOMPARE(b.at(i).minMs, a.at(i).minMs);
        QCOMPARE(b.at(i).medianMs, a.at(i).medianMs);
        QCOMPARE(b.at(i).p95Ms, a.at(i).p95Ms);
        QCOMPARE(b.at(i).maxMs, a.at(i).maxMs);
    }
    // No call was lost at the edges of the range.
    QCOMPARE(a.at(0).calls + a.at(1).calls, 600);
    const auto &series = stored.AllSeries();
    size_t bins = 0;
    for (const ChartData::Series &one : series)
        bins += one.bins.size();
    // Each name has at most one bin per slot, and one more because a range can begin and end
    // inside a slot. The size thus follows from the range, not from the number of calls.
    QVERIFY(bins <= size_t(2 * (ChartData::SlotsPerRange + 1)));
}

void TestMonitoringModel::oneOutlierDoesNotSetTheScale()
{
    const qint64 now = ChartData::NowMs();
    ChartData data;
    // Twenty calls from 80 to 99 ms, a second apart; the scale then ends at the round figure above
    // them, 100.
    for (int i = 0; i < 20; ++i)
        data.AddCall("A", true, 80 + i, now - 60000 + i * 1000);
    QCOMPARE(data.ScaleTopMs(now), 100);
    data.AddCall("A", false, 10000, now - 1000); // one timeout
    // One call in 21 may stretch the scale a little, but must not pull it up to its own 10000.
    QVERIFY(data.ScaleTopMs(now) <= 500);
    // Many slow calls are the picture, not an outlier.
    for (int i = 0; i < 20; ++i)
        data.AddCall("B", true, 3000 + i, now - 30000 + i * 1000);
    // Now 20 of 41 calls take about 3 seconds, so the scale has to include them, while the single
    // 10000 ms call still lies above its top.
    QCOMPARE(data.ScaleTopMs(now), 5000);
}

QTEST_GUILESS_MAIN(TestMonitoringModel)
#include "tst_monitoringmodel.moc"
