/*
 * Keeps the reported calls and outages in a SQLite file and answers the chart's ranges and the
 * exports from it. AddCall and AddOutage only queue rows under a mutex; WritePending, on the
 * writer thread, stores them in one transaction and adds the calls to minute and hour figures. A
 * watermark, the highest call id in those figures, lets RebuildStep catch up in batches and
 * AggregatesOn add what is still missing. The main connection is used on the writer thread, the
 * export connection on the export thread. Open has to succeed first: until then rows are not
 * queued and reads come back empty.
 */
#include "historystore.h"

#include "callstatistics.h"
#include "clock.h"
#include "rawcallscan.h"
#include "rollup.h"
#include "statefolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <map>
#include <tuple>

namespace {
const char kDriver[] = "QSQLITE";
const char kLockSuffix[] = ".lock";
const char kAsideTimeFormat[] = "yyyyMMdd-HHmmss";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
const char kWatermarkKey[] = "consolidated_call_id";
const char kSchemeKey[] = "histogram_scheme";
// Marks the file as Linkwatch's ("LkWt"); a file without it that holds tables is not ours.
constexpr qint64 kApplicationId = 0x4c6b5774;
constexpr int kSchemaVersion = 2;
// Changes whenever CallStatistics' buckets change: the consolidated rows are rebuilt then.
constexpr int kHistogramScheme = 2;
constexpr int kIncrementalVacuum = 2;
// Each trimming pass for size drops this share of the calls, oldest first.
constexpr int kTrimPercent = 10;
constexpr int kAllPercent = 100;

// Qt's connection names are shared by the whole process, so each store takes its own number for
// them.
std::atomic<int> g_connectionSerial{0};

QString now()
{
    return QDateTime::fromMSecsSinceEpoch(Clock::WallMs()).toString(QLatin1String(kLineTimeFormat));
}

// Returns false both when the statement fails and when it yields no row; value is then left as it
// was.
bool scalar(QSqlQuery &query, const QString &sql, QVariant *value)
{
    if (!query.exec(sql) || !query.next())
        return false;
    *value = query.value(0);
    return true;
}

QSqlDatabase database(const QString &connection)
{
    // The false stops Qt from opening a closed connection on lookup, so callers that care must
    // check isOpen().
    return QSqlDatabase::database(connection, false);
}

qint64 floorTo(qint64 value, qint64 step)
{
    // Rounds down for negative times too: with a step of 60000, 125000 gives 120000 and -1 gives
    // -60000.
    return (value >= 0 ? value / step : -((-value + step - 1) / step)) * step;
}

// Consolidated figures being gathered: by level, slot start and interface.
using RollupKey = std::tuple<qint64, qint64, QString>;
using RollupMap = std::map<RollupKey, Rollup>;

// Minute rows serve the ranges up to a week only: older calls get hour rows alone.
void gather(RollupMap &rollups, qint64 atMs, const QString &name, int elapsedMs, bool success,
            qint64 minutesFromMs)
{
    // A recent call is counted at both levels, so a reader must pick one level and not add the two
    // together.
    if (atMs >= minutesFromMs) {
        rollups[RollupKey{HistoryStore::MinuteMs, floorTo(atMs, HistoryStore::MinuteMs), name}].Add(
            elapsedMs, success);
    }
    rollups[RollupKey{HistoryStore::HourMs, floorTo(atMs, HistoryStore::HourMs), name}].Add(
        elapsedMs, success);
}

// Binds a row of the rollups table, in its column order.
void bindRollupRow(QSqlQuery &query, const RollupKey &key, const Rollup &figures)
{
    // The values are bound by position: both statements in mergeRollups that write a row must list
    // their columns in this order.
    query.addBindValue(std::get<0>(key));
    query.addBindValue(std::get<1>(key));
    query.addBindValue(std::get<2>(key));
    query.addBindValue(figures.Calls());
    query.addBindValue(figures.Failures());
    query.addBindValue(figures.MinMs());
    query.addBindValue(figures.MaxMs());
    query.addBindValue(figures.EncodedHistogram());
}

// Adds the gathered figures to the stored ones; inside the caller's transaction.
bool mergeRollups(QSqlDatabase db, const RollupMap &rollups)
{
    QSqlQuery read(db);
    read.prepare(QStringLiteral("SELECT calls, failures, min_ms, max_ms, histogram FROM rollups "
                                "WHERE level_ms = ? AND slot_ms = ? AND interface = ?"));
    QSqlQuery write(db);
    write.prepare(QStringLiteral("INSERT OR REPLACE INTO rollups (level_ms, slot_ms, interface, "
                                 "calls, failures, min_ms, max_ms, histogram) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    // Most rows are new: one insert, and a read only where one was there already.
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO rollups (level_ms, slot_ms, interface, calls, "
                                  "failures, min_ms, max_ms, histogram) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    // For each key an insert is tried first. If the row exists, it is read, the gathered figures
    // are merged into it and the sum replaces it. A failure returns at once and leaves it to the
    // caller to roll back.
    for (const auto &[key, gathered] : rollups) {
        const auto &[level, slot, name] = key;
        bindRollupRow(insert, key, gathered);
        if (!insert.exec())
            return false;
        // One affected row means the insert went in; none means the key was there and nothing has
        // been written yet.
        if (insert.numRowsAffected() == 1)
            continue;
        read.addBindValue(level);
        read.addBindValue(slot);
        read.addBindValue(name);
        if (!read.exec())
            return false;
        Rollup total = gathered;
        if (read.next()) {
            total = Rollup::FromStored(read.value(0).toInt(), read.value(1).toInt(),
                                       read.value(2).toInt(), read.value(3).toInt(),
                                       read.value(4).toByteArray());
            total.Merge(gathered);
        }
        // Ends the read before the same row is replaced and before the statement is bound again
        // for the next key.
        read.finish();
        bindRollupRow(write, key, total);
        if (!write.exec())
            return false;
    }
    return true;
}

// Stores the highest call id contained in the rollups. It must be committed together with the
// figures: on its own, a crash in between would count calls twice or leave them out.
bool setWatermark(QSqlDatabase db, qint64 id)
{
    QSqlQuery query(db);
    query.prepare(
        QStringLiteral("INSERT OR REPLACE INTO rollup_state (name, value) VALUES (?, ?)"));
    query.addBindValue(QLatin1String(kWatermarkKey));
    query.addBindValue(id);
    return query.exec();
}

CallRecord callFrom(const QSqlQuery &query)
{
    CallRecord call;
    call.atMs = query.value(0).toLongLong();
    call.name = query.value(1).toString();
    call.elapsedMs = query.value(2).toInt();
    call.success = query.value(3).toInt() != 0;
    call.description = query.value(4).toString();
    return call;
}

OutageRecord outageFrom(const QSqlQuery &query)
{
    // A null end in the table stands for an outage that had not ended, shown as -1 in the record.
    return OutageRecord{
        query.value(0).toLongLong(), query.value(1).isNull() ? -1 : query.value(1).toLongLong(),
        query.value(2).toLongLong(), query.value(3).toString(), query.value(4).toInt()};
}

QString textOrEmpty(const QString &text)
{
    // NOT NULL columns: a null text is stored as an empty one.
    return text.isNull() ? QString(QLatin1String("")) : text;
}
} // namespace

const char HistoryStore::FileName[] = "Linkwatch.db";

HistoryStore::HistoryStore(QObject *parent) : QObject(parent)
{
    // Lets RangeLoaded carry its HistoryRange through a queued connection from the writer thread.
    qRegisterMetaType<HistoryRange>();
    const int serial = ++g_connectionSerial;
    connectionName_ = QStringLiteral("linkwatch-history-%1").arg(serial);
    exportConnectionName_ = QStringLiteral("linkwatch-export-%1").arg(serial);
    // The two worker objects have no parent, because an object with a parent cannot be moved to
    // another thread. They serve as addresses for work: what is posted to them runs on their
    // threads, in the order posted.
    writer_ = new QObject;
    writer_->moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("LinkwatchHistory"));
    thread_.start();
    exporter_ = new QObject;
    exporter_->moveToThread(&exportThread_);
    exportThread_.setObjectName(QStringLiteral("LinkwatchExport"));
    exportThread_.start();
}

// Shuts down in dependency order: the exports first, as they read the file, then the last write
// and the main connection, then the threads. The worker objects go once their threads have
// stopped.
HistoryStore::~HistoryStore()
{
    // Set before anything waits: a rebuild stops at its next step instead of reading the rest of
    // the file, and an export started from now on begins as cancelled.
    closing_ = true;
    CancelExports();
    // Blocks until the export thread has worked through what was queued before this. The
    // connection is closed there because Qt wants a connection used in the thread that made it.
    QMetaObject::invokeMethod(
        exporter_,
        [this] {
            if (QSqlDatabase::contains(exportConnectionName_)) {
                database(exportConnectionName_).close();
                QSqlDatabase::removeDatabase(exportConnectionName_);
            }
        },
        Qt::BlockingQueuedConnection);
    exportThread_.quit();
    exportThread_.wait();
    RunOnWriter([this] {
        // Deleted on the writer thread, where it was created and runs; a timer must not be stopped
        // from another thread.
        delete flushTimer_;
        flushTimer_ = nullptr;
        // The last chance for queued rows: what cannot be written here is lost with the object.
        if (open_)
            WritePending();
        CloseDatabase();
    });
    thread_.quit();
    thread_.wait();
    delete writer_;
    delete exporter_;
}

// Runs work on the writer thread and waits for it, so the work may capture the caller's locals by
// reference. Calling it from the writer thread itself would deadlock, which also holds for the
// public methods built on it.
void HistoryStore::RunOnWriter(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(writer_, work, Qt::BlockingQueuedConnection);
}

// Returns at once. The work runs later, so it must capture by value whatever belongs to the
// caller.
void HistoryStore::PostToWriter(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(writer_, work, Qt::QueuedConnection);
}

// Prepares the folder, takes the lock, clears the database's place if needed and opens the file on
// the writer thread. A file that is not usable is renamed and one new attempt is made. The result
// tells Ready from Replaced, Locked and Failed; note may be null, and gets an empty text if there
// was nothing to report.
HistoryStore::OpenResult HistoryStore::Open(const QString &folder, QString *note)
{
    if (!StateFolder::Prepare(folder)) {
        if (note)
            *note = QStringLiteral("%1 状态文件夹 %2 无法使用：本次运行不记录历史")
                        .arg(now(), QDir::toNativeSeparators(folder));
        return OpenResult::Failed;
    }
    path_ = QDir(folder).absoluteFilePath(QLatin1String(FileName));
    const QString shownPath = QDir::toNativeSeparators(path_);

    const QString lockPath = path_ + QLatin1String(kLockSuffix);
    lock_ = std::make_unique<QLockFile>(lockPath);
    // Only a lock whose process is gone is stale, however old it is.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        // Read before the lock object is dropped. A lock held by another process and a lock file
        // that cannot be made give different notes, yet both end as Locked.
        const bool held = lock_->error() == QLockFile::LockFailedError;
        lock_.reset();
        if (note)
            *note = held ? QStringLiteral(
                               "%1 历史数据库 %2 正由另一个 Linkwatch 使用：本次运行不记录历史")
                               .arg(now(), shownPath)
                         : QStringLiteral("%1 历史数据库 %2 无法加锁：本次运行不记录历史")
                               .arg(now(), shownPath);
        return OpenResult::Locked;
    }
    StateFolder::MakePrivate(lockPath);

    OpenResult result = OpenResult::Ready;
    QString problem;
    // A link, a FIFO or a device in the database's place is never opened: opening a FIFO
    // blocks, and a link would put the history wherever it points.
    if (StateFolder::KindOf(path_) == StateFolder::Kind::Other) {
        const QString aside = MoveAside(QStringLiteral("not-a-file"));
        if (aside.isEmpty()) {
            problem =
                QStringLiteral("%1 历史数据库 %2 不是普通文件，且无法改名：本次运行不记录历史")
                    .arg(now(), shownPath);
            lock_.reset();
            if (note)
                *note = problem;
            return OpenResult::Failed;
        }
        problem = QStringLiteral("%1 历史数据库 %2 不是普通文件，已改名为 %3 并新建数据库")
                      .arg(now(), shownPath, QDir::toNativeSeparators(aside));
        // Kept unless the opening below fails; the path is now free, so OpenDatabase makes a new
        // file there.
        result = OpenResult::Replaced;
    }

    // The connection has to be made on the thread that will use it. Capturing by reference works
    // because this call waits.
    RunOnWriter([&] {
        Check check = OpenDatabase();
        if (check != Check::Ours) {
            // Closed before the rename, so that this process no longer holds the file open while
            // it is moved.
            CloseDatabase();
            const QString aside = MoveAside(QStringLiteral("damaged"));
            if (aside.isEmpty()) {
                problem =
                    QStringLiteral("%1 历史数据库 %2 已损坏或不是 Linkwatch 的数据库，且无法改名："
                                   "本次运行不记录历史")
                        .arg(now(), shownPath);
                result = OpenResult::Failed;
                return;
            }
            problem = QStringLiteral("%1 历史数据库 %2 %3，已改名为 %4 并新建数据库")
                          .arg(now(), shownPath,
                               check == Check::Foreign ? QStringLiteral("不是 Linkwatch 的数据库")
                                                       : QStringLiteral("已损坏"),
                               QDir::toNativeSeparators(aside));
            result = OpenResult::Replaced;
            // The second and last attempt, on a path that is free now. If it fails too, the run
            // goes on without a history.
            check = OpenDatabase();
        }
        if (check != Check::Ours) {
            // The error text is copied first, as CloseDatabase removes the connection that holds
            // it.
            const QString error = database(connectionName_).lastError().text();
            CloseDatabase();
            problem = QStringLiteral("%1 历史数据库 %2 无法打开（%3）：本次运行不记录历史")
                          .arg(now(), shownPath, error);
            result = OpenResult::Failed;
            return;
        }
        // Set only once the schema stands. The other methods test this flag before they queue rows
        // or post work that needs the database.
        open_ = true;
        for (const char *suffix : {"", "-wal", "-shm"})
            StateFolder::MakePrivate(path_ + QLatin1String(suffix));
        // Created here so that it belongs to the writer thread: its timeouts then use the
        // connection on the right thread.
        flushTimer_ = new QTimer(writer_);
        flushTimer_->setInterval(FlushIntervalMs);
        connect(flushTimer_, &QTimer::timeout, writer_, [this] {
            WritePending();
            // Trimming is checked at the flush ticks but runs at most once per
            // RetentionIntervalMs. During a rebuild it waits, as the rebuild's last step trims by
            // itself.
            if (retentionClock_.hasExpired(RetentionIntervalMs) && !rebuilding_) {
                Trim(Clock::WallMs(), MaxBytes);
                retentionClock_.start();
            }
        });
        flushTimer_->start();
        retentionClock_.start();
        dropNoteClock_.start();
    });
    if (!open_) {
        // Gives the database free for another process, since this run will not use it.
        lock_.reset();
    } else {
        // What reads the whole file runs after the window is up.
        PostToWriter([this] { StartMaintenance(); });
    }
    if (note)
        *note = problem;
    return result;
}

// Checks and opens the file, making it if it is absent. Foreign means a readable database that
// carries another program's mark or tables; Unusable covers all other failures. On both the
// connection can remain registered, so the caller must call CloseDatabase before it tries again or
// moves the file.
HistoryStore::Check HistoryStore::OpenDatabase()
{
    // A new file is made here, the owner's alone, so that SQLite never creates it through a link.
    if (StateFolder::KindOf(path_) == StateFolder::Kind::Absent) {
        QFile file(path_);
        // NewOnly fails if something has appeared at the path meanwhile, so an existing file is
        // not emptied.
        if (file.open(QIODevice::NewOnly | QIODevice::WriteOnly))
            file.close();
        StateFolder::MakePrivate(path_);
    }
    // Looked up once more, because the creation above may have failed or something else may have
    // taken the place.
    if (StateFolder::KindOf(path_) != StateFolder::Kind::Regular)
        return Check::Unusable;
    QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(kDriver), connectionName_);
    db.setDatabaseName(path_);
    if (!db.open())
        return Check::Unusable;
    QSqlQuery query(db);
    QVariant value;
    // A file that is not SQLite fails at its first read; damage deeper in fails at its first
    // use and is reported then.
    if (!scalar(query, QStringLiteral("PRAGMA application_id"), &value))
        return Check::Unusable;
    const qint64 applicationId = value.toLongLong();
    if (!scalar(query, QStringLiteral("SELECT COUNT(*) FROM sqlite_master"), &value))
        return Check::Unusable;
    const bool empty = value.toLongLong() == 0;
    // An id of 0 is SQLite's default. It is accepted only with no tables, which is a new file;
    // with tables the file belongs to something else.
    if (applicationId != kApplicationId && !(applicationId == 0 && empty))
        return Check::Foreign;
    if (!empty) {
        // Ours in name: the tables must read as ours too.
        if (!query.exec(QStringLiteral("SELECT at_ms, interface, ms, ms_class, success, "
                                       "description FROM calls LIMIT 0")) ||
            !query.exec(QStringLiteral("SELECT start_ms, end_ms, duration_ms, reason, attempts "
                                       "FROM outages LIMIT 0")))
            return Check::Unusable;
    }
    query.finish(); // no statement may stay open: the journal mode changes outside transactions
    return CreateSchema(empty) ? Check::Ours : Check::Unusable;
}

// Can be called when nothing is open. Query objects on the connection must be gone by now, as Qt
// warns of a connection still in use when it is removed.
void HistoryStore::CloseDatabase()
{
    if (QSqlDatabase::contains(connectionName_)) {
        // The handle is a temporary that ends with this statement, so no copy of the connection is
        // left when its name is removed.
        database(connectionName_).close();
        QSqlDatabase::removeDatabase(connectionName_);
    }
    open_ = false;
}

// Sets up the connection and creates whatever tables and indexes do not exist yet, so it can run
// at each open. It also drops consolidated figures made under another histogram scheme. False
// means that the database cannot be used.
bool HistoryStore::CreateSchema(bool fresh)
{
    QSqlQuery query(database(connectionName_));
    QStringList statements;
    // Only an empty file takes it at once; an older one is converted in the background.
    if (fresh)
        statements << QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL");
    // With WAL the export connection can read while the writer commits. With synchronous=NORMAL a
    // power cut may cost the latest commits but does not damage the file.
    statements << QStringLiteral("PRAGMA journal_mode=WAL")
               << QStringLiteral("PRAGMA synchronous=NORMAL")
               << QStringLiteral("PRAGMA journal_size_limit=%1").arg(JournalLimitBytes)
               << QStringLiteral("CREATE TABLE IF NOT EXISTS calls (id INTEGER PRIMARY KEY, "
                                 "at_ms INTEGER NOT NULL, interface TEXT NOT NULL, "
                                 "ms INTEGER NOT NULL, ms_class INTEGER NOT NULL, "
                                 "success INTEGER NOT NULL, description TEXT NOT NULL)")
               << QStringLiteral("CREATE INDEX IF NOT EXISTS calls_at ON calls (at_ms)")
               << QStringLiteral("CREATE TABLE IF NOT EXISTS outages (id INTEGER PRIMARY KEY, "
                                 "start_ms INTEGER NOT NULL, end_ms INTEGER, "
                                 "duration_ms INTEGER NOT NULL, reason TEXT NOT NULL, "
                                 "attempts INTEGER NOT NULL)")
               << QStringLiteral("CREATE INDEX IF NOT EXISTS outages_start ON outages (start_ms)")
               // Derived from calls: per level (a minute, an hour), slot start and interface.
               << QStringLiteral("CREATE TABLE IF NOT EXISTS rollups (level_ms INTEGER NOT NULL, "
                                 "slot_ms INTEGER NOT NULL, interface TEXT NOT NULL, "
                                 "calls INTEGER NOT NULL, failures INTEGER NOT NULL, "
                                 "min_ms INTEGER NOT NULL, max_ms INTEGER NOT NULL, "
                                 "histogram BLOB NOT NULL, "
                                 "PRIMARY KEY (level_ms, slot_ms, interface)) WITHOUT ROWID")
               << QStringLiteral("CREATE TABLE IF NOT EXISTS rollup_state (name TEXT PRIMARY KEY, "
                                 "value INTEGER NOT NULL)");
    // Written only when they change: an open of a big file writes nothing.
    QVariant stamp;
    if (!scalar(query, QStringLiteral("PRAGMA application_id"), &stamp) ||
        stamp.toLongLong() != kApplicationId)
        statements << QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId);
    if (!scalar(query, QStringLiteral("PRAGMA user_version"), &stamp) ||
        stamp.toInt() != kSchemaVersion)
        statements << QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion);
    query.finish();
    for (const QString &statement : qAsConst(statements)) {
        if (!query.exec(statement))
            return false;
        query.finish();
    }
    // Figures of another histogram scheme are worth nothing: rebuilt from the calls.
    QVariant scheme;
    query.prepare(QStringLiteral("SELECT value FROM rollup_state WHERE name = ?"));
    query.addBindValue(QLatin1String(kSchemeKey));
    if (!query.exec())
        return false;
    // Also taken by a new file, which has no scheme row yet. The old figures go, the watermark
    // returns to 0 and the new scheme is noted in one transaction: if that is interrupted, the old
    // scheme still stands and the next open repeats it.
    if (!query.next() || query.value(0).toInt() != kHistogramScheme) {
        query.finish();
        QSqlDatabase db = database(connectionName_);
        if (!db.transaction() || !query.exec(QStringLiteral("DELETE FROM rollups")) ||
            !setWatermark(db, 0))
            return false;
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO rollup_state (name, value) "
                                     "VALUES (?, ?)"));
        query.addBindValue(QLatin1String(kSchemeKey));
        query.addBindValue(kHistogramScheme);
        if (!query.exec() || !db.commit())
            return false;
    }
    return true;
}

// Returns 0 if the row is missing or cannot be read. Call ids start at 1, so 0 means that no call
// is consolidated yet.
qint64 HistoryStore::Watermark(const QString &connection)
{
    QSqlQuery query(database(connection));
    query.prepare(QStringLiteral("SELECT value FROM rollup_state WHERE name = ?"));
    query.addBindValue(QLatin1String(kWatermarkKey));
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

// Runs on the writer thread after Open has returned: first the one-time conversion of the file,
// then the rebuild.
void HistoryStore::StartMaintenance()
{
    if (!open_ || closing_)
        return;
    QSqlQuery query(database(connectionName_));
    QVariant mode;
    // A file from before auto_vacuum gives freed pages back only after one full rewrite.
    if (scalar(query, QStringLiteral("PRAGMA auto_vacuum"), &mode) &&
        mode.toInt() != kIncrementalVacuum) {
        // On a file that already has tables this setting takes effect only through the VACUUM that
        // follows.
        query.exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL"));
        if (query.exec(QStringLiteral("VACUUM")))
            emit Note(true,
                      QStringLiteral("%1 历史数据库已整理，此后清理的空间会还给磁盘").arg(now()));
    }
    // Set even if nothing is left to catch up: the first step then reads no rows and clears it.
    // While it is set, WritePending leaves new calls to the rebuild, and requests for long ranges
    // wait.
    rebuilding_ = true;
    RebuildStep();
}

// Takes one batch of calls past the watermark, adds it to the stored figures and posts itself
// again while batches come back full. If a step held 1000 calls, 2500 of them would take two full
// steps and a last one of 500.
void HistoryStore::RebuildStep()
{
    if (!open_ || closing_)
        return;
    QSqlDatabase db = database(connectionName_);
    const qint64 watermark = Watermark(connectionName_);
    RollupMap rollups;
    // Ends as the id of the last call read, which becomes the new watermark.
    qint64 last = watermark;
    const qint64 minutesFrom = Clock::WallMs() - MinuteRowsKeptMs;
    int rows = RawCallScan::Run(db, watermark, RebuildStepCalls,
                                [&](qint64 id, qint64 atMs, const QString &name, int ms, bool ok) {
                                    last = id;
                                    gather(rollups, atMs, name, ms, ok, minutesFrom);
                                });
    if (rows > 0) {
        // Figures and watermark are committed together: an interrupted step leaves both as they
        // were, and its calls are read again without being counted twice.
        const bool ok =
            db.transaction() && mergeRollups(db, rollups) && setWatermark(db, last) && db.commit();
        if (!ok) {
            db.rollback();
            // Tried again at the next start; until then the ranges read what is consolidated.
            emit Note(
                false,
                QStringLiteral("%1 历史数据库汇总失败（%2）").arg(now(), db.lastError().text()));
            // Makes this the last step, so that a lasting error does not repeat the same batch
            // endlessly.
            rows = 0;
        }
    }
    if (rows < 0)
        emit Note(false, QStringLiteral("%1 历史数据库汇总失败（无法读取调用记录）").arg(now()));
    if (rows == RebuildStepCalls) {
        // Posted rather than looped, so that flushes and range requests already queued get their
        // turn between two steps.
        PostToWriter([this] { RebuildStep(); });
        return;
    }
    // Cleared before the waiting requests run: each of them begins with WritePending, which may
    // consolidate again from here on.
    rebuilding_ = false;
    std::vector<std::function<void()>> waiting;
    // Moved into a local list first, so that the loop does not walk a list that the work could
    // still change.
    waiting.swap(waitingForRebuild_);
    for (const auto &work : waiting)
        work();
    // The trim that the open used to hold the window for.
    Trim(Clock::WallMs(), MaxBytes);
    retentionClock_.start();
}

// Renames the database to its path plus the reason and a time stamp, and returns the new path, or
// an empty text if the rename failed. If that name is taken, -2, -3 and so on are added until one
// is free.
QString HistoryStore::MoveAside(const QString &why)
{
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(kAsideTimeFormat));
    QString aside = QStringLiteral("%1.%2-%3").arg(path_, why, stamp);
    for (int serial = 2; StateFolder::KindOf(aside) != StateFolder::Kind::Absent; ++serial)
        aside = QStringLiteral("%1.%2-%3-%4").arg(path_, why, stamp).arg(serial);
    // rename() moves a link itself, never what it points to.
    if (!QFile::rename(path_, aside))
        return QString();
    // The journal files belong to the old file: they go with it.
    for (const char *suffix : {"-wal", "-shm"}) {
        // A journal left at the old name would lie beside the new database, and SQLite would take
        // it for that one's. If it cannot be renamed it is deleted.
        const QString journal = path_ + QLatin1String(suffix);
        if (StateFolder::KindOf(journal) != StateFolder::Kind::Absent &&
            !QFile::rename(journal, aside + QLatin1String(suffix)))
            QFile::remove(journal);
    }
    return aside;
}

// Queues a copy and returns its sequence number; 0 means it was not queued, because the store is
// not open or the queue is full. It does not touch the disk.
quint64 HistoryStore::AddCall(const CallRecord &call)
{
    if (!open_)
        return 0;
    QMutexLocker locker(&mutex_);
    // Calls and outages share one bound. At the bound the new row is refused and counted, and the
    // queued ones stay.
    if (pendingCalls_.size() + pendingOutages_.size() >= static_cast<size_t>(MaxPendingRows)) {
        ++dropped_;
        return 0;
    }
    // Numbered under the same lock that orders the queue, so the front of the queue holds the
    // lowest number; LoadRange relies on that.
    const quint64 seq = nextSeq_++;
    pendingCalls_.push_back(PendingCall{call, seq});
    return seq;
}

void HistoryStore::AddOutage(const OutageRecord &outage)
{
    if (!open_)
        return;
    QMutexLocker locker(&mutex_);
    if (pendingCalls_.size() + pendingOutages_.size() >= static_cast<size_t>(MaxPendingRows)) {
        ++dropped_;
        return;
    }
    pendingOutages_.push_back(outage);
}

int HistoryStore::DroppedRows() const
{
    QMutexLocker locker(&mutex_);
    return dropped_;
}

// Moves both queues out, inserts all rows in one transaction and, when the figures are up to date,
// consolidates the calls in that transaction as well. On failure everything is rolled back and
// queued again. Must run on the writer thread. Returns true also when there was nothing to write.
bool HistoryStore::WritePending()
{
    std::deque<PendingCall> calls;
    std::deque<OutageRecord> outages;
    {
        // The lock is held only for the swap, so AddCall does not wait for the disk.
        QMutexLocker locker(&mutex_);
        calls.swap(pendingCalls_);
        outages.swap(pendingOutages_);
    }
    if (calls.empty() && outages.empty()) {
        NoteDrops(false);
        return true;
    }
    QSqlDatabase db = database(connectionName_);
    bool ok = db.isOpen() && db.transaction();
    // Consolidated as written while the figures are caught up; else the rebuild takes them.
    const qint64 watermark = ok ? Watermark(connectionName_) : 0;
    QVariant top;
    QSqlQuery query(db);
    // Checked before the inserts: each stored call must already be in the figures. With a highest
    // id of 500 and a watermark of 400, consolidating ten new calls and moving the watermark to
    // 510 would lose calls 401 to 500.
    const bool caughtUp =
        ok && !rebuilding_ &&
        scalar(query, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM calls"), &top) &&
        top.toLongLong() == watermark;
    RollupMap rollups;
    const qint64 minutesFrom = Clock::WallMs() - MinuteRowsKeptMs;
    if (ok) {
        QSqlQuery insertCall(db);
        insertCall.prepare(QStringLiteral("INSERT INTO calls (at_ms, interface, ms, ms_class, "
                                          "success, description) VALUES (?, ?, ?, ?, ?, ?)"));
        for (const PendingCall &pending : calls) {
            const CallRecord &call = pending.call;
            const bool unsent = call.elapsedMs < 0;
            // All negative times are stored as UnsentMs, and their class as -1, because BucketOf
            // is meant for real times.
            const int elapsed = unsent ? CallRecord::UnsentMs : call.elapsedMs;
            insertCall.addBindValue(call.atMs);
            insertCall.addBindValue(textOrEmpty(call.name));
            insertCall.addBindValue(elapsed);
            insertCall.addBindValue(unsent ? -1 : CallStatistics::BucketOf(call.elapsedMs));
            insertCall.addBindValue(call.success ? 1 : 0);
            insertCall.addBindValue(textOrEmpty(call.description));
            // One failed row fails the whole batch: the commit is skipped and the transaction
            // rolled back below.
            if (!insertCall.exec()) {
                ok = false;
                break;
            }
            if (caughtUp)
                gather(rollups, call.atMs, textOrEmpty(call.name), elapsed, call.success,
                       minutesFrom);
        }
    }
    if (ok) {
        QSqlQuery insertOutage(db);
        insertOutage.prepare(QStringLiteral("INSERT INTO outages (start_ms, end_ms, duration_ms, "
                                            "reason, attempts) VALUES (?, ?, ?, ?, ?)"));
        for (const OutageRecord &outage : outages) {
            insertOutage.addBindValue(outage.startMs);
            // A typed null stands for an outage without an end; outageFrom turns it back into -1.
            insertOutage.addBindValue(outage.endMs < 0 ? QVariant(QVariant::LongLong)
                                                       : QVariant(outage.endMs));
            insertOutage.addBindValue(outage.durationMs);
            insertOutage.addBindValue(textOrEmpty(outage.reason));
            insertOutage.addBindValue(outage.attempts);
            if (!insertOutage.exec()) {
                ok = false;
                break;
            }
        }
    }
    // The ids of this batch follow the old watermark directly, so the highest id now in the table
    // covers just the calls gathered above.
    if (ok && caughtUp && !calls.empty()) {
        ok = mergeRollups(db, rollups) &&
             scalar(query, QStringLiteral("SELECT MAX(id) FROM calls"), &top) &&
             setWatermark(db, top.toLongLong());
    }
    ok = ok && db.commit();
    if (ok) {
        // exchange returns the previous state, so recovery is reported once, at the first write
        // that works again.
        if (failing_.exchange(false))
            emit Note(true, QStringLiteral("%1 历史数据库恢复写入").arg(now()));
        NoteDrops(false);
        return true;
    }
    // Read before the rollback, which could replace the connection's last error.
    const QString error = db.lastError().text();
    if (db.isOpen())
        db.rollback();
    {
        // Kept for the next try, in their order, up to the bound: the oldest go first.
        QMutexLocker locker(&mutex_);
        // The failed batch is older than what was queued meanwhile, so the newer rows go behind it
        // and the sequence numbers stay in ascending order.
        calls.insert(calls.end(), pendingCalls_.begin(), pendingCalls_.end());
        outages.insert(outages.end(), pendingOutages_.begin(), pendingOutages_.end());
        pendingCalls_.swap(calls);
        pendingOutages_.swap(outages);
        while (pendingCalls_.size() + pendingOutages_.size() >
               static_cast<size_t>(MaxPendingRows)) {
            // Calls make room first; outages are dropped only when no call is left.
            if (!pendingCalls_.empty())
                pendingCalls_.pop_front();
            else
                pendingOutages_.pop_front();
            ++dropped_;
        }
    }
    // Reported at the first failure of a series, not at each retry.
    if (!failing_.exchange(true))
        emit Note(false, QStringLiteral("%1 历史数据库写入失败（%2）：调用未保存，稍后重试，"
                                        "最多保留 %3 条")
                             .arg(now(), error, QString::number(MaxPendingRows)));
    NoteDrops(false);
    return false;
}

// Reports rows lost since the last note. The first loss is reported at once, later ones at most
// once per DropNoteIntervalMs unless force is set. After a note at 5, a total of 12 is reported as
// 7 new ones and 12 in all.
void HistoryStore::NoteDrops(bool force)
{
    int dropped = 0;
    {
        QMutexLocker locker(&mutex_);
        dropped = dropped_;
    }
    if (dropped == notedDrops_ ||
        (!force && !dropNoteClock_.hasExpired(DropNoteIntervalMs) && notedDrops_ != 0))
        return;
    emit Note(false,
              QStringLiteral("%1 历史数据库：%2 条记录未能保存，已丢弃（本次运行共 %3 条）")
                  .arg(now(), QString::number(dropped - notedDrops_), QString::number(dropped)));
    notedDrops_ = dropped;
    dropNoteClock_.start();
}

// Returns an id at once; the answer comes later through RangeLoaded with the same id. A slotMs of
// 0 asks for the live view without aggregates.
int HistoryStore::RequestRange(qint64 fromMs, qint64 toMs, qint64 slotOriginMs, qint64 slotMs,
                               qint64 liveFromMs, int maxLiveCalls)
{
    HistoryRange range;
    range.id = ++nextRequest_;
    if (!open_) {
        // Even the empty answer is queued, so that a caller on this object's thread has the id
        // before the signal arrives.
        QMetaObject::invokeMethod(
            this, [this, range] { emit RangeLoaded(range); }, Qt::QueuedConnection);
        return range.id;
    }
    PostToWriter([=] {
        // The consolidated figures must be caught up before a long range reads them.
        auto load = [=] {
            LoadRange(range, fromMs, toMs, slotOriginMs, slotMs, liveFromMs, maxLiveCalls);
        };
        // The live view reads raw calls only and need not wait for the rebuild.
        if (slotMs > 0 && rebuilding_)
            waitingForRebuild_.push_back(load);
        else
            load();
    });
    return range.id;
}

void HistoryStore::LoadRange(HistoryRange range, qint64 fromMs, qint64 toMs, qint64 slotOriginMs,
                             qint64 slotMs, qint64 liveFromMs, int maxLiveCalls)
{
    // Stores the queue first, so that the answer holds what was recorded up to now.
    WritePending();
    {
        QMutexLocker locker(&mutex_);
        // Marks where the answer stops. Calls queued since the write, or put back by a failed one,
        // are not in it, and the front one has the lowest number. With an empty queue the next
        // number to be given out is the first one missing.
        range.firstMissingSeq = pendingCalls_.empty() ? nextSeq_ : pendingCalls_.front().seq;
    }
    range.outages = OutagesOn(connectionName_, fromMs, toMs);
    // Read from slotOriginMs rather than fromMs, because the slot indexes must count from the same
    // origin as the chart's.
    if (slotMs > 0)
        range.aggregates = AggregatesOn(connectionName_, slotOriginMs, toMs, slotMs);
    range.calls = CallsOn(connectionName_, std::max(fromMs, liveFromMs), toMs, maxLiveCalls);
    emit RangeLoaded(range);
}

// Takes the connection by name, as it serves both the writer thread and the export thread, each
// with its own connection. An unreadable table gives an empty list.
QVector<OutageRecord> HistoryStore::OutagesOn(const QString &connection, qint64 fromMs, qint64 toMs)
{
    QVector<OutageRecord> outages;
    QSqlQuery query(database(connection));
    query.setForwardOnly(true);
    // Every outage that overlaps the range.
    query.prepare(
        QStringLiteral("SELECT start_ms, end_ms, duration_ms, reason, attempts FROM outages "
                       "WHERE start_ms < ? AND start_ms + duration_ms >= ? "
                       "ORDER BY start_ms"));
    query.addBindValue(toMs);
    query.addBindValue(fromMs);
    if (!query.exec())
        return outages;
    while (query.next()) {
        const OutageRecord outage = outageFrom(query);
        // Past the bound, an outage joins the one before it: shown together, never left out.
        if (outages.size() >= MaxRangeOutages) {
            OutageRecord &last = outages.last();
            // The joined outage reaches to the later of the two ends: one from 100 lasting 50 and
            // one from 140 lasting 30 become one from 100 lasting 70.
            const qint64 end =
                std::max(last.startMs + last.durationMs, outage.startMs + outage.durationMs);
            last.durationMs = end - last.startMs;
            // If the outage that joins has no end, the joined one has none either.
            last.endMs = outage.endMs < 0 ? -1 : std::max(last.endMs, end);
            last.attempts += outage.attempts;
            continue;
        }
        outages.append(outage);
    }
    return outages;
}

// Sums the calls of [fromMs, toMs) per interface and slot. Consolidated rows are used where slot
// length and start allow it, and raw calls fill in what they do not contain. The caller must make
// sure that slotMs is above 0, as it is a divisor here.
QVector<SlotAggregate> HistoryStore::AggregatesOn(const QString &connection, qint64 fromMs,
                                                  qint64 toMs, qint64 slotMs)
{
    std::map<std::pair<QString, qint64>, Rollup> bySlot;
    QSqlDatabase db = database(connection);
    // Consolidated rows serve bySlot that are whole minutes or hours from a whole one; the rest,
    // and calls not consolidated yet, come from the raw calls.
    qint64 level = 0;
    // The hour level is preferred because it has fewer rows. Slots of three hours from a whole
    // hour read hour rows, slots of three minutes read minute rows, and slots of 2500 ms read raw
    // calls alone.
    if (slotMs % HourMs == 0 && fromMs % HourMs == 0)
        level = HourMs;
    else if (slotMs % MinuteMs == 0 && fromMs % MinuteMs == 0)
        level = MinuteMs;
    qint64 rawAfterId = 0;
    if (level > 0) {
        db.transaction(); // one snapshot for the rows and their watermark
        rawAfterId = Watermark(connection);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT slot_ms, interface, calls, failures, min_ms, max_ms, "
                                     "histogram FROM rollups WHERE level_ms = ? AND slot_ms >= ? "
                                     "AND slot_ms < ?"));
        query.addBindValue(level);
        query.addBindValue(fromMs);
        query.addBindValue(toMs);
        if (query.exec()) {
            while (query.next()) {
                // Several rows can share a slot: with slots of 180000 ms from 0, the minute rows
                // at 180000, 240000 and 300000 all go to slot 1.
                const qint64 slot = (query.value(0).toLongLong() - fromMs) / slotMs;
                bySlot[{query.value(1).toString(), slot}].Merge(Rollup::FromStored(
                    query.value(2).toInt(), query.value(3).toInt(), query.value(4).toInt(),
                    query.value(5).toInt(), query.value(6).toByteArray()));
            }
        }
    }
    {
        // Without a level rawAfterId is 0, so every call of the time span is read here. With one,
        // only calls past the watermark are, so no call is counted twice. The unary plus keeps
        // SQLite from choosing the time index, which leaves the id to search by.
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // Past the watermark by id (few rows), else by time through the index.
        query.prepare(level > 0 ? QStringLiteral("SELECT at_ms, interface, ms, success FROM calls "
                                                 "WHERE id > ? AND +at_ms >= ? AND +at_ms < ?")
                                : QStringLiteral("SELECT at_ms, interface, ms, success FROM calls "
                                                 "WHERE id > ? AND at_ms >= ? AND at_ms < ?"));
        query.addBindValue(rawAfterId);
        query.addBindValue(fromMs);
        query.addBindValue(toMs);
        if (query.exec()) {
            while (query.next()) {
                const qint64 slot = (query.value(0).toLongLong() - fromMs) / slotMs;
                bySlot[{query.value(1).toString(), slot}].Add(query.value(2).toInt(),
                                                              query.value(3).toInt() != 0);
            }
        }
    }
    // Ends the snapshot; nothing was changed in it.
    if (level > 0)
        db.commit();
    QVector<SlotAggregate> bins;
    bins.reserve(static_cast<int>(bySlot.size()));
    // The map's key puts the result in order of interface, then slot.
    for (const auto &[key, rollup] : bySlot)
        bins.append(rollup.ToAggregate(key.first, key.second));
    return bins;
}

// Returns at most limit calls of [fromMs, toMs), oldest first. An empty span, a limit of 0 or a
// failed query gives an empty list.
QVector<CallRecord> HistoryStore::CallsOn(const QString &connection, qint64 fromMs, qint64 toMs,
                                          int limit)
{
    QVector<CallRecord> calls;
    if (limit <= 0 || fromMs >= toMs)
        return calls;
    QSqlQuery query(database(connection));
    query.setForwardOnly(true);
    // The newest `limit` of the range, handed back oldest first.
    query.prepare(QStringLiteral("SELECT at_ms, interface, ms, success, description FROM calls "
                                 "WHERE at_ms >= ? AND at_ms < ? ORDER BY at_ms DESC, id DESC "
                                 "LIMIT ?"));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    query.addBindValue(limit);
    if (!query.exec())
        return calls;
    while (query.next())
        calls.append(callFrom(query));
    // The query ran newest first so that LIMIT cuts off the oldest calls; this restores the order
    // of time.
    std::reverse(calls.begin(), calls.end());
    return calls;
}

// Counts what is stored and does not write the queue first, so calls still waiting are not
// included. Summary is emitted on the writer thread once both counts were read.
int HistoryStore::RequestSummary()
{
    const int id = ++nextRequest_;
    if (!open_)
        return id;
    PostToWriter([this, id] {
        QSqlQuery query(database(connectionName_));
        QVariant calls;
        QVariant outages;
        if (scalar(query, QStringLiteral("SELECT COUNT(*) FROM calls"), &calls) &&
            scalar(query, QStringLiteral("SELECT COUNT(*) FROM outages"), &outages))
            emit Summary(id, calls.toLongLong(), outages.toLongLong());
    });
    return id;
}

// Runs work on the export thread and emits ExportDone with the returned id afterwards, also when
// the export was cancelled or there is no history.
int HistoryStore::StartExport(ExportWork work)
{
    const int id = ++nextRequest_;
    // Each export has its flag: a cancel reaches the ones started before it, not a later one.
    auto cancelled = std::make_shared<std::atomic<bool>>(closing_.load());
    {
        QMutexLocker locker(&exportsMutex_);
        exportFlags_.push_back(cancelled);
    }
    auto run = [this, id, work, cancelled] {
        // Opened at the first export, on the thread that will use it, and kept for the later ones.
        // It is read-only, so an export cannot change the history.
        if (open_ && !QSqlDatabase::contains(exportConnectionName_)) {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QLatin1String(kDriver), exportConnectionName_);
            db.setDatabaseName(path_);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            db.open();
        }
        const bool history = open_ && database(exportConnectionName_).isOpen();
        // Without a readable history work gets a null store and has to cope with that. The flag
        // can change while it runs, so work must look at it again and again to stop early.
        work(history ? this : nullptr, *cancelled);
        {
            QMutexLocker locker(&exportsMutex_);
            // Takes out just this export's flag; those of exports still waiting stay.
            exportFlags_.erase(std::remove(exportFlags_.begin(), exportFlags_.end(), cancelled),
                               exportFlags_.end());
        }
        emit ExportDone(id);
    };
    if (open_) {
        // What is queued before the export is in it.
        PostToWriter([this, run] {
            // Goes by way of the writer thread: the rows are stored first, and the export is
            // queued only after that.
            WritePending();
            QMetaObject::invokeMethod(exporter_, run, Qt::QueuedConnection);
        });
    } else {
        QMetaObject::invokeMethod(exporter_, run, Qt::QueuedConnection);
    }
    return id;
}

// Only sets the flags and does not wait. An export ends when its work looks at its flag, and
// ExportDone still follows.
void HistoryStore::CancelExports()
{
    QMutexLocker locker(&exportsMutex_);
    for (const auto &flag : exportFlags_)
        *flag = true;
}

// Uses the export connection, so it belongs inside the work given to StartExport. Calls come
// oldest first, one at a time, without holding the range in memory. Returns false if the query
// fails or visit asks to stop.
bool HistoryStore::ReadCalls(qint64 fromMs, qint64 toMs,
                             const std::function<bool(const CallRecord &)> &visit)
{
    QSqlQuery query(database(exportConnectionName_));
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT at_ms, interface, ms, success, description FROM calls "
                                 "WHERE at_ms >= ? AND at_ms < ? ORDER BY at_ms, id"));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    if (!query.exec())
        return false;
    while (query.next()) {
        if (!visit(callFrom(query)))
            return false;
    }
    // next() returns false both at the end and on an error; the last error tells a complete read
    // from one that broke off.
    return query.lastError().type() == QSqlError::NoError;
}

// Like ReadCalls for the export thread. A failed query also gives 0, so 0 does not prove that the
// range is empty.
qint64 HistoryStore::ReadCallCount(qint64 fromMs, qint64 toMs)
{
    QSqlQuery query(database(exportConnectionName_));
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM calls WHERE at_ms >= ? AND at_ms < ?"));
    query.addBindValue(fromMs);
    query.addBindValue(toMs);
    return query.exec() && query.next() ? query.value(0).toLongLong() : 0;
}

QVector<OutageRecord> HistoryStore::ReadOutages(qint64 fromMs, qint64 toMs)
{
    return OutagesOn(exportConnectionName_, fromMs, toMs);
}

// Returns once the writer has tried to store the queue; rows it could not store stay queued.
void HistoryStore::Flush()
{
    if (open_)
        RunOnWriter([this] { WritePending(); });
}

void HistoryStore::WaitIdle()
{
    // The rebuild re-posts itself; each round trip lets one step run.
    while (open_) {
        // An empty task that waits its turn. Open has posted the maintenance before it, so when it
        // returns rebuilding_ is already set if there is a step to come.
        RunOnWriter([] {});
        if (!rebuilding_)
            break;
    }
    // Calls written during the rebuild were left to it; this stores what has been queued since.
    Flush();
}

QVector<CallRecord> HistoryStore::Calls(qint64 fromMs, qint64 toMs, int limit)
{
    QVector<CallRecord> calls;
    if (open_)
        RunOnWriter([&] {
            WritePending();
            calls = CallsOn(connectionName_, fromMs, toMs, limit);
        });
    return calls;
}

// The limit applies to the list after OutagesOn has joined outages past its own bound. The range
// is read in order of time, so the newest are at its end.
QVector<OutageRecord> HistoryStore::Outages(qint64 fromMs, qint64 toMs, int limit)
{
    QVector<OutageRecord> outages;
    if (open_)
        RunOnWriter([&] {
            WritePending();
            outages = OutagesOn(connectionName_, fromMs, toMs);
        });
    // The newest `limit`.
    if (outages.size() > limit)
        outages = outages.mid(outages.size() - limit);
    return outages;
}

QVector<SlotAggregate> HistoryStore::Aggregates(qint64 fromMs, qint64 toMs, qint64 slotMs)
{
    QVector<SlotAggregate> bins;
    if (open_ && slotMs > 0)
        RunOnWriter([&] {
            WritePending();
            bins = AggregatesOn(connectionName_, fromMs, toMs, slotMs);
        });
    return bins;
}

// Visits the calls oldest first on the writer thread while the caller waits. visit must therefore
// not call methods of this store that wait for the writer, or both would wait for good. True means
// that the reading ran to its end without visit asking to stop.
bool HistoryStore::ForEachCall(qint64 fromMs, qint64 toMs,
                               const std::function<bool(const CallRecord &)> &visit)
{
    bool done = false;
    if (!open_)
        return done;
    RunOnWriter([&] {
        WritePending();
        QSqlQuery query(database(connectionName_));
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT at_ms, interface, ms, success, description FROM calls "
                                     "WHERE at_ms >= ? AND at_ms < ? ORDER BY at_ms, id"));
        query.addBindValue(fromMs);
        query.addBindValue(toMs);
        if (!query.exec())
            return;
        while (query.next()) {
            if (!visit(callFrom(query)))
                return;
        }
        done = true;
    });
    return done;
}

qint64 HistoryStore::CallCount()
{
    return RowCount(QStringLiteral("calls"));
}

qint64 HistoryStore::OutageCount()
{
    return RowCount(QStringLiteral("outages"));
}

// A table name cannot be bound as a parameter, so it is joined into the SQL; the two callers pass
// fixed names. A failed query gives 0.
qint64 HistoryStore::RowCount(const QString &table)
{
    qint64 count = 0;
    if (open_)
        RunOnWriter([&] {
            WritePending();
            QSqlQuery query(database(connectionName_));
            QVariant value;
            if (scalar(query, QStringLiteral("SELECT COUNT(*) FROM ") + table, &value))
                count = value.toLongLong();
        });
    return count;
}

void HistoryStore::ApplyRetention(qint64 nowMs, qint64 maxBytes)
{
    if (open_)
        RunOnWriter([&] { Trim(nowMs, maxBytes); });
}

// Deletes what is older than RetentionMs, then the oldest calls in steps until the pages in use
// fit into maxBytes, and finally gives the freed space back to the disk. The deletes are not in a
// common transaction: those done before an error stay done. Must run on the writer thread.
void HistoryStore::Trim(qint64 nowMs, qint64 maxBytes)
{
    WritePending();
    QSqlDatabase db = database(connectionName_);
    QSqlQuery query(db);
    qint64 calls = 0;
    qint64 outages = 0;
    bool ok = true;
    auto run = [&](const QString &sql, qint64 bound, qint64 *count) {
        query.prepare(sql);
        if (bound != 0)
            query.addBindValue(bound);
        if (!query.exec()) {
            ok = false;
            return;
        }
        // Qt reports -1 when the number of rows is not known, which must not lower the count.
        if (count)
            *count += std::max(0, query.numRowsAffected());
    };
    const qint64 cutoff = nowMs - RetentionMs;
    run(QStringLiteral("DELETE FROM calls WHERE at_ms < ?"), cutoff, &calls);
    run(QStringLiteral("DELETE FROM outages WHERE start_ms < ?"), cutoff, &outages);
    // A row goes only when its whole slot lies before the cutoff: an hour row from 10:00 stays
    // until the cutoff reaches 11:00.
    run(QStringLiteral("DELETE FROM rollups WHERE slot_ms + level_ms <= ?"), cutoff, nullptr);
    query.prepare(QStringLiteral("DELETE FROM rollups WHERE level_ms = ? AND slot_ms < ?"));
    // Minute rows leave sooner than the rest; older times are then covered by the hour rows alone.
    query.addBindValue(MinuteMs);
    query.addBindValue(nowMs - MinuteRowsKeptMs);
    ok = ok && query.exec();
    // Pages in use: freed pages are reused, and given back to the disk below.
    while (ok) {
        QVariant pages;
        QVariant freePages;
        QVariant pageSize;
        QVariant left;
        if (!scalar(query, QStringLiteral("PRAGMA page_count"), &pages) ||
            !scalar(query, QStringLiteral("PRAGMA freelist_count"), &freePages) ||
            !scalar(query, QStringLiteral("PRAGMA page_size"), &pageSize) ||
            !scalar(query, QStringLiteral("SELECT COUNT(*) FROM calls"), &left)) {
            ok = false;
            break;
        }
        // Free pages still belong to the file but hold nothing: 1000 pages with 200 of them free,
        // at 4096 bytes each, count as 3276800 bytes. Without this the deletes below would not
        // seem to help.
        const qint64 used = (pages.toLongLong() - freePages.toLongLong()) * pageSize.toLongLong();
        if (used <= maxBytes)
            break;
        // No calls are left to drop, so the outages and figures go as the last resort and the loop
        // ends whatever the size.
        if (left.toLongLong() == 0) {
            run(QStringLiteral("DELETE FROM outages"), 0, &outages);
            run(QStringLiteral("DELETE FROM rollups"), 0, nullptr);
            break;
        }
        // At least one call per pass, so the loop makes progress: 10 % of 5 calls would round down
        // to 0.
        const qint64 drop = std::max<qint64>(1, left.toLongLong() * kTrimPercent / kAllPercent);
        run(QStringLiteral("DELETE FROM calls WHERE id IN (SELECT id FROM calls "
                           "ORDER BY at_ms, id LIMIT ?)"),
            drop, &calls);
        if (!ok)
            break;
        QVariant oldest;
        if (!scalar(query, QStringLiteral("SELECT COALESCE(MIN(at_ms), 0) FROM calls"), &oldest)) {
            ok = false;
            break;
        }
        // Outages and figures from before the oldest call left go with the calls.
        run(QStringLiteral("DELETE FROM outages WHERE start_ms < ?"), oldest.toLongLong(),
            &outages);
        run(QStringLiteral("DELETE FROM rollups WHERE slot_ms + level_ms <= ?"),
            oldest.toLongLong(), nullptr);
    }
    if (!ok)
        emit Note(
            false,
            QStringLiteral("%1 历史数据库清理失败（%2）").arg(now(), query.lastError().text()));
    // Nothing was deleted from the two main tables, so the vacuum, the checkpoint and the note are
    // skipped.
    if (calls == 0 && outages == 0)
        return;
    trimmedCalls_ += calls;
    trimmedOutages_ += outages;
    // The freed pages go back to the disk, and the -wal back to its limit.
    // Qt steps a statement without result columns once, and each step frees one page: one
    // statement per free page, in one transaction.
    QVariant freePages;
    if (scalar(query, QStringLiteral("PRAGMA freelist_count"), &freePages) && db.transaction()) {
        // Bounded by the number of free pages read beforehand, so it ends even if a step frees
        // nothing.
        for (qint64 page = 0; page < freePages.toLongLong(); ++page) {
            if (!query.exec(QStringLiteral("PRAGMA incremental_vacuum(1)")))
                break;
        }
        query.finish();
        db.commit();
    }
    // The checkpoint cannot truncate the -wal while a statement is still reading, so the query is
    // closed first.
    query.finish();
    query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    query.finish();
    emit Note(true, QStringLiteral("%1 历史记录已清理：删除 %2 次调用、%3 次网络断开"
                                   "（保留 %4 天、不超过 %5 MB）")
                        .arg(now(), QString::number(calls), QString::number(outages),
                             QString::number(RetentionMs / (24 * HourMs)),
                             QString::number(MaxBytes / (1024 * 1024))));
}
