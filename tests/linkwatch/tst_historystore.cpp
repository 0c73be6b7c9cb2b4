/*
 * Runs the history store, and the model on top of it, against real files in a folder made afresh
 * for each test. Some tests let the store create its database, add rows through a separate SQLite
 * connection, and compare what the model then loads with values worked out in the test. Others
 * make writes fail, force a trim, hold up the export queue or replace the clock. Loads and exports
 * report through the event loop, so a test waits for them before it reads a result.
 */
#include <chartdata.h>
#include <clock.h>
#include <historystore.h>
#include <monitoringmodel.h>
#include <quitsignals.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;
// The limit of each wait, not a delay: a wait ends as soon as its condition holds.
constexpr int kWaitMs = 60000;

// Permission bits of the entry itself: lstat() does not follow a link. A missing file gives -1,
// which equals no mode, so a comparison with it fails.
int modeOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
#else
    Q_UNUSED(path);
    return -1;
#endif
}

// Runs sql on the database file as another tool would.
void runSql(const QString &path, const std::function<void(QSqlQuery &)> &work)
{
    {
        // The inner block destroys the query and the handle before removeDatabase(), which wants
        // no user of the connection left.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "tool");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        work(query);
    }
    QSqlDatabase::removeDatabase("tool");
}
} // namespace

// A macro rather than a function, so that a timeout returns from the test itself and is reported
// at the line that waited.
#define WAIT_FOR_RANGE(model) QTRY_VERIFY_WITH_TIMEOUT(!(model).RangeLoadPending(), kWaitMs)

// The history on disk: where it lives, what it consolidates, what it does when the disk fails.
class TestHistoryStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void filesArePrivateAndNoLinkIsFollowed_data();
    void filesArePrivateAndNoLinkIsFollowed();
    void rowsOfAnotherToolAreConsolidated();
    void everyOutageOfTheRangeIsShown();
    void failedWritesAreKeptAndRetried();
    void trimIsReportedAndGivesTheSpaceBack();
    void exportRunsInTheBackgroundAndCanBeCancelled();
    void clockStepsDoNotShiftLiveAgainstHistory();
    void terminationQuitsTheEventLoop();

private:
    // Worked out on each call, since dir_ changes from test to test.
    QString DatabasePath() const { return QDir(dir_->path()).filePath(HistoryStore::FileName); }
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestHistoryStore::init()
{
    // Assigning a new folder destroys the one before, along with its files. This runs before each
    // data row as well, so no planted file carries over.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestHistoryStore::cleanup()
{
    // Takes out the clock functions a test has set. They refer to that test's local variables, and
    // cleanup() also runs after a failure.
    Clock::SetSources({}, {});
}

// Each row names what stands at the database path before the store opens it.
void TestHistoryStore::filesArePrivateAndNoLinkIsFollowed_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("nothing") << "";
    QTest::newRow("dangling-link") << "dangling-link";
    QTest::newRow("link-to-a-file") << "link-to-a-file";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("folder") << "folder";
}

void TestHistoryStore::filesArePrivateAndNoLinkIsFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes and links");
#else
    QFETCH(QString, planted);
    const QString folder = QDir(dir_->path()).filePath("state");
    QVERIFY(QDir().mkpath(folder));
    // The folder starts open to others, whatever the umask, so the 0700 checked at the end must
    // come from the store.
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    const QString path = QDir(folder).filePath(HistoryStore::FileName);
    // Outside the state folder, so that a file created or changed through the link would show up
    // here.
    const QString elsewhere = QDir(dir_->path()).filePath("elsewhere.db");
    if (planted == "dangling-link" || planted == "link-to-a-file") {
        if (planted == "link-to-a-file") {
            QFile target(elsewhere);
            QVERIFY(target.open(QIODevice::WriteOnly));
            target.write("someone else's");
        }
        QVERIFY(QFile::link(elsewhere, path));
    } else if (planted == "fifo") {
        // Nobody writes it: opening it for reading would block for ever.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (planted == "folder") {
        QVERIFY(QDir().mkpath(path));
    }

    HistoryStore store;
    QString note;
    // Whatever is planted must be moved aside under a new name and reported in the note, with a
    // fresh database in its place.
    const HistoryStore::OpenResult result = store.Open(folder, &note);
    if (planted.isEmpty()) {
        QCOMPARE(result, HistoryStore::OpenResult::Ready);
    } else {
        QCOMPARE(result, HistoryStore::OpenResult::Replaced);
        QVERIFY2(note.contains("不是普通文件") && note.contains("已改名为"), qPrintable(note));
        // QDir::System is needed to list a FIFO or a link that points nowhere. Without it the
        // renamed entry would not be counted.
        QCOMPARE(QDir(folder)
                     .entryList({"Linkwatch.db.not-a-file-*"},
                                QDir::AllEntries | QDir::System | QDir::Hidden)
                     .size(),
                 1);
    }
    // isFile() follows links, so a link to a regular file would pass it; the second check rules
    // that out.
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    // What a link pointed to is as it was.
    if (planted == "dangling-link")
        QVERIFY(!QFileInfo::exists(elsewhere));
    // The content must survive too, not only the file.
    if (planted == "link-to-a-file") {
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("someone else's"));
    }

    // A written call makes sure that the -wal and -shm files exist before their modes are read.
    store.AddCall(CallRecord{Clock::WallMs(), "GetShopInfo", 12, true, "ok", 0});
    store.Flush();
    QCOMPARE(modeOf(folder), 0700);
    for (const char *suffix : {"", "-wal", "-shm", ".lock"})
        QCOMPARE(modeOf(path + suffix), 0600);
#endif
}

void TestHistoryStore::rowsOfAnotherToolAreConsolidated()
{
    {
        HistoryStore store;
        QString note;
        QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    }
    // Rows straight into the raw tables, over three weeks, as the schema names them.
    const qint64 now = Clock::WallMs();
    // Fed with the same rows directly, without the database. Its figures are what the model must
    // arrive at from the consolidated history.
    ChartData expected;
    expected.SetRange(30 * kDayMs, now);
    runSql(DatabasePath(), [&](QSqlQuery &query) {
        // One transaction for all 6000 rows; otherwise each insert would be a commit of its own.
        QVERIFY(query.exec("BEGIN"));
        QVERIFY(query.prepare("INSERT INTO calls (at_ms, interface, ms, ms_class, success, "
                              "description) VALUES (?, ?, ?, 0, ?, 'x')"));
        for (int i = 0; i < 6000; ++i) {
            // One row every 302,400 ms, about five minutes, so the rows cover the three weeks
            // evenly.
            const qint64 at = now - 21 * kDayMs + qint64(i) * (21 * kDayMs / 6000);
            // Every third row is B, which makes 4000 calls of A and 2000 of B.
            const QString name = i % 3 ? "A" : "B";
            // Normally 20 to 919 ms, with 30 s more on every 500th row: row 500 gives 20 + 400 +
            // 30000 = 30420. The outliers test the maximum, while the median stays low.
            const int ms = 20 + (i * 53) % 900 + (i % 500 == 0 ? 30000 : 0);
            const bool success = i % 7 != 0;
            query.addBindValue(at);
            query.addBindValue(name);
            query.addBindValue(ms);
            query.addBindValue(success ? 1 : 0);
            QVERIFY(query.exec());
            expected.AddCall(name, success, ms, at);
        }
        QVERIFY(query.exec("COMMIT"));
    });

    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    // A shorter range asked first is answered after it, and dropped: the month is shown.
    model.SetRange(kDayMs);
    // Asked for without waiting for the day, so two loads are on their way and only the later
    // choice may be shown.
    model.SetRange(30 * kDayMs);
    WAIT_FOR_RANGE(model);
    QCOMPARE(model.RangeMs(), 30 * kDayMs);
    const QVector<ChartData::Figures> want = expected.RangeFigures(now);
    const QVector<ChartData::Figures> got = model.RangeFigures();
    QCOMPARE(got.size(), 2);
    // Median and 95th percentile are compared exactly as well, so consolidation may not change
    // them against the directly fed data.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(got.at(i).name, want.at(i).name);
        QCOMPARE(got.at(i).calls, want.at(i).calls);
        QCOMPARE(got.at(i).failures, want.at(i).failures);
        QCOMPARE(got.at(i).minMs, want.at(i).minMs);
        QCOMPARE(got.at(i).medianMs, want.at(i).medianMs);
        QCOMPARE(got.at(i).p95Ms, want.at(i).p95Ms);
        QCOMPARE(got.at(i).maxMs, want.at(i).maxMs);
    }

    // Calls of this run are consolidated as they are written.
    model.RecordCall("A", true, 15, "ok");
    // The new call has to be on disk and consolidated before a range is read back.
    model.History().WaitIdle();
    // Going to the week and back asks for the month again, now with the added call in the store.
    model.SetRange(7 * kDayMs);
    WAIT_FOR_RANGE(model);
    model.SetRange(30 * kDayMs);
    WAIT_FOR_RANGE(model);
    QCOMPARE(model.RangeFigures().at(0).calls, want.at(0).calls + 1);
    QVERIFY(model.History().Aggregates(0, now + kMinuteMs, ChartData::HourMs).size() > 0);
    runSql(DatabasePath(), [](QSqlQuery &query) {
        // The marker must equal the highest call id: no row is left waiting, neither the tool's
        // nor the one this run added.
        QVERIFY(query.exec("SELECT (SELECT value FROM rollup_state "
                           "WHERE name = 'consolidated_call_id') = (SELECT MAX(id) FROM calls)"));
        QVERIFY(query.next());
        QVERIFY(query.value(0).toBool());
    });
}

void TestHistoryStore::everyOutageOfTheRangeIsShown()
{
    {
        HistoryStore store;
        QString note;
        QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    }
    constexpr int kOutages = 600;
    const qint64 now = Clock::WallMs();
    QVector<QPair<qint64, qint64>> outages;
    runSql(DatabasePath(), [&](QSqlQuery &query) {
        QVERIFY(query.exec("BEGIN"));
        QVERIFY(query.prepare("INSERT INTO outages (start_ms, end_ms, duration_ms, reason, "
                              "attempts) VALUES (?, ?, ?, 'x', 1)"));
        for (int i = 0; i < kOutages; ++i) {
            // One outage every 4,176,000 ms, about 70 minutes.
            const qint64 start = now - 29 * kDayMs + qint64(i) * (29 * kDayMs / kOutages);
            // Between 1 and 91 s, so neighbours never overlap: outage 1 lasts 1000 + 7919 = 8919
            // ms, and outage 12 wraps round to 1000 + 5028 = 6028 ms.
            const qint64 duration = 1000 + (i * 7919) % 90000;
            query.addBindValue(start);
            query.addBindValue(start + duration);
            query.addBindValue(duration);
            QVERIFY(query.exec());
            outages.append({start, start + duration});
        }
        QVERIFY(query.exec("COMMIT"));
    });
    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    model.SetRange(30 * kDayMs);
    WAIT_FOR_RANGE(model);
    // The list keeps each outage on its own, even where the chart joins several into one span.
    QCOMPARE(model.RangeOutages().size(), kOutages);
    const std::deque<ChartData::Span> &spans = model.Chart().Spans();
    QVERIFY(spans.size() <= size_t(ChartData::MaxSpans));
    // A merged span carries the number of outages in it, so the sum shows that none was lost or
    // counted twice.
    int counted = 0;
    for (const ChartData::Span &span : spans)
        counted += span.count;
    QCOMPARE(counted, kOutages);
    // Merged where they crowd, each one inside a shaded span.
    for (const auto &[start, end] : outages) {
        // The captures are spelled out because C++17 does not let a lambda capture structured
        // bindings by name.
        QVERIFY(
            std::any_of(spans.begin(), spans.end(), [start = start, end = end](const auto &span) {
                return span.startMs <= start && span.endMs >= end;
            }));
    }
}

void TestHistoryStore::failedWritesAreKeptAndRetried()
{
#ifndef Q_OS_UNIX
    QSKIP("a file size limit stands in for a full disk");
#else
    HistoryStore store;
    QString note;
    QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    QSignalSpy notes(&store, &HistoryStore::Note);
    // One call is written while there is still room, so the sizes measured next are those of a
    // database in use.
    store.AddCall(CallRecord{Clock::WallMs(), "A", 10, true, "ok", 0});
    store.WaitIdle();

    // No file of the process may grow: as on a full disk, every write fails.
    const qint64 biggest =
        std::max(QFileInfo(DatabasePath()).size(), QFileInfo(DatabasePath() + "-wal").size());
    // The limit holds for the whole process, so the old value is kept and put back.
    struct rlimit saved = {};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = saved;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again without privileges. With SIGXFSZ ignored, a write beyond the limit returns an error
    // instead of ending the process.
    full.rlim_cur = rlim_t(biggest);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &full) == 0);
    const QString padding(400, QLatin1Char('x'));
    // 2000 descriptions of 400 characters make 800,000 characters of text, to outgrow the room
    // left in the files.
    for (int i = 0; i < 2000; ++i)
        store.AddCall(CallRecord{Clock::WallMs(), "A", i % 300, true, padding, 0});
    store.Flush();
    // The state is saved and checked only after the limit is back. A failing QVERIFY returns at
    // once and would otherwise leave the limit on for the tests that follow.
    const bool failed = store.WritesFailing();
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);
    QVERIFY(failed);
    // A note carries a success flag and a text; the failure has to arrive with the flag false.
    QVERIFY(std::any_of(notes.begin(), notes.end(), [](const QList<QVariant> &line) {
        return !line.at(0).toBool() && line.at(1).toString().contains("调用未保存");
    }));

    // Kept, not lost: the next write takes them all.
    store.Flush();
    QVERIFY(!store.WritesFailing());
    // The one call from before the limit plus the 2000 made under it.
    QCOMPARE(store.CallCount(), qint64(2001));
    QCOMPARE(store.DroppedRows(), 0);
    QVERIFY(notes.last().at(1).toString().contains("恢复写入"));
#endif
}

void TestHistoryStore::trimIsReportedAndGivesTheSpaceBack()
{
    HistoryStore store;
    QString note;
    QCOMPARE(store.Open(dir_->path(), &note), HistoryStore::OpenResult::Ready);
    store.WaitIdle();
    QSignalSpy notes(&store, &HistoryStore::Note);
    const qint64 now = Clock::WallMs();
    const QString padding(300, QLatin1Char('x'));
    // All within the last six seconds and one millisecond apart, so it is size, not age, that
    // makes the trim necessary.
    for (int i = 0; i < 6000; ++i)
        store.AddCall(CallRecord{now - 6000 + i, "A", i % 300, true, padding, 0});
    store.Flush();
    // Both files count, because rows just written may still be in the -wal and not in the database
    // file.
    const qint64 before =
        QFileInfo(DatabasePath()).size() + QFileInfo(DatabasePath() + "-wal").size();
    constexpr qint64 kSmallBytes = 256 * 1024;
    // More than 1 MiB against a limit of 256 KiB, so the trim has real work to do.
    QVERIFY(before > 4 * kSmallBytes);

    store.ApplyRetention(now, kSmallBytes);
    const qint64 left = store.CallCount();
    // Part of the calls must go and part must stay: a trim that emptied the table would fail here.
    QVERIFY(left > 0 && left < 6000);
    QCOMPARE(store.TrimmedCalls(), 6000 - left);
    // The note has to name the same number as the counters: calls made minus calls left.
    QVERIFY(std::any_of(notes.begin(), notes.end(), [&](const QList<QVariant> &line) {
        return line.at(1).toString().contains(
            QStringLiteral("删除 %1 次调用、0 次网络断开").arg(6000 - left));
    }));
    // On disk, not only in pages: the file shrinks and the -wal is cut back.
    QVERIFY2(QFileInfo(DatabasePath()).size() <= 2 * kSmallBytes,
             qPrintable(QString::number(QFileInfo(DatabasePath()).size())));
    // A plain checkpoint copies the pages back but leaves the -wal at its size; zero shows that it
    // was truncated.
    QCOMPARE(QFileInfo(DatabasePath() + "-wal").size(), qint64(0));
}

void TestHistoryStore::exportRunsInTheBackgroundAndCanBeCancelled()
{
    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    NetworkOutage later;
    // The model asks this function for the outage as it stands now, so a later change to the
    // variable is seen without recording it again.
    model.SetOutageSource([&later] { return later; });
    for (int i = 0; i < 300; ++i)
        model.RecordCall("GetShopInfo", true, 10 + i, "ok");
    // A loss still open: the export shows the attempts made since, not those at its start.
    NetworkOutage state;
    state.lastSignOfLife = QDateTime::fromMSecsSinceEpoch(Clock::WallMs() - 20000);
    // Both clocks are set to the same 20 s ago, so the loss has one age on either of them.
    state.lastSignOfLifeMonotonicMs = Clock::MonotonicMs() - 20000;
    state.reason = QStringLiteral("后端关闭了连接");
    state.failedAttempts = 1;
    model.RecordDisconnect(state);
    // Recorded with one attempt, then raised to five in the source only. The export can learn the
    // five only by asking the source.
    later = state;
    later.failedAttempts = 5;

    // The spies exist before the export starts, so no early signal is lost.
    QSignalSpy finished(&model, &MonitoringModel::ExportFinished);
    QSignalSpy progress(&model, &MonitoringModel::ExportProgress);
    const QString path = QDir(dir_->path()).filePath("range.csv");
    const int id = model.StartExport(path);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.first().at(0).toInt(), id);
    QVERIFY2(finished.first().at(1).toBool(), qPrintable(finished.first().at(2).toString()));
    QCOMPARE(progress.last().at(1).toInt(), 100);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QCOMPARE(text.count(QStringLiteral("\"调用\",")), 300);
    // The row must end in 5, from the source, and not in the 1 recorded at the start. It is marked
    // as not restored and closed with CR LF.
    QVERIFY2(
        text.contains(QRegularExpression("\"网络断开\",[^\\n]*,,,,\"未恢复\",\"后端关闭了连接\","
                                         "\\d+,5\\r\\n")),
        qPrintable(text.left(400)));

    // Exports run one after the other: a first one held at a gate keeps the next one queued
    // until it has been cancelled.
    QSemaphore gate;
    // The semaphore starts with no permits, so this job blocks the export queue until release() is
    // called below.
    model.History().StartExport(
        [&gate](HistoryStore *, const std::atomic<bool> &) { gate.acquire(); });
    const QString cancelled = QDir(dir_->path()).filePath("cancelled.csv");
    const int second = model.StartExport(cancelled);
    // At this point the second export is queued and has not begun.
    model.CancelExport();
    // One started after the cancel is not cancelled.
    const QString third = QDir(dir_->path()).filePath("third.csv");
    const int last = model.StartExport(third);
    gate.release();
    // Three signals: the export at the top, the cancelled one and the last. The job at the gate
    // sends none.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, kWaitMs);
    QCOMPARE(finished.at(1).at(0).toInt(), second);
    // A cancelled export still reports its end under its own id, so a caller that waits for it is
    // not left hanging.
    QVERIFY(!finished.at(1).at(1).toBool());
    QCOMPARE(finished.at(1).at(2).toString(), QStringLiteral("已取消"));
    QCOMPARE(finished.at(2).at(0).toInt(), last);
    QVERIFY(finished.at(2).at(1).toBool());
    QVERIFY(QFileInfo::exists(third));
    // No file may remain at the path of the cancelled export.
    QVERIFY(!QFileInfo::exists(cancelled));
}

void TestHistoryStore::clockStepsDoNotShiftLiveAgainstHistory()
{
    qint64 wall = QDateTime::currentMSecsSinceEpoch();
    qint64 monotonic = 1000000;
    // Both clocks stand still unless the test moves them, so the times below can be compared
    // exactly.
    Clock::SetSources([&wall] { return wall; }, [&monotonic] { return monotonic; });
    MonitoringModel model;
    QVERIFY(model.OpenHistory(dir_->path()).isEmpty());
    WAIT_FOR_RANGE(model);

    // A call is placed when its request was sent: a 10 s timeout 10 s before it is reported.
    model.RecordCall("A", false, 10000, "超时");
    QCOMPARE(model.History().Calls(0, wall + 1, 10).first().atMs, wall - 10000);
    // A suspend: the wall clock moves on, the monotonic one does not.
    wall += 3 * kMinuteMs;
    // A suspend of three minutes on the wall clock counts as only 10 ms here.
    monotonic += 10;
    model.RecordCall("A", true, 40, "ok");
    // And the wall clock set back a minute.
    wall -= kMinuteMs;
    // Measured from the first wall time, the calls stand at -10 s, at 179.96 s and now at 119.98
    // s, while the wall clock reads 120 s.
    model.RecordCall("B", true, 20, "ok");

    // What the chart can show: up to now on the (set back) wall clock.
    auto points = [&model, &wall] {
        // The second call lies ahead of the clock that was set back, so it is left out and two
        // points remain.
        QList<QPair<QString, qint64>> all;
        for (const ChartData::Series &series : model.Chart().AllSeries()) {
            for (const ChartData::Point &point : series.points) {
                if (point.atMs <= wall)
                    all.append({series.name, point.atMs});
            }
        }
        // Sorted by name and time, because the order of the series is not what is being compared.
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto live = points();
    QCOMPARE(live.size(), 2);
    // Loads the same range from the store. The points that were added live must come back at the
    // same times.
    model.SetRange(ChartData::LiveRangeMs);
    WAIT_FOR_RANGE(model);
    QCOMPARE(points(), live);
}

void TestHistoryStore::terminationQuitsTheEventLoop()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX signals");
#else
    // SIGTERM ends the program as a quit does: the loop returns and what follows it runs.
    QuitSignals::Install();
    QEventLoop loop;
    // Raised from inside the loop, so the signal arrives while exec() is running and not before
    // it.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // If the signal has no effect, the loop ends with 1 after the limit and the test fails instead
    // of hanging.
    QTimer::singleShot(kWaitMs, &loop, [&loop] { loop.exit(1); });
    QCOMPARE(loop.exec(), 0);
#endif
}

// Makes a QCoreApplication: the tests need an event loop but no display.
QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
