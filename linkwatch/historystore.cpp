#include "historystore.h"

#include "chartdata.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMap>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace {
const char kDriver[] = "QSQLITE";
const char kLockSuffix[] = ".lock";
const char kAsideTimeFormat[] = "yyyyMMdd-HHmmss";
const char kLineTimeFormat[] = "yyyy-MM-dd hh:mm:ss";
// Marks the file as Linkwatch's ("LkWt"); a file without it that holds tables is not ours.
constexpr qint64 kApplicationId = 0x4c6b5774;
constexpr int kSchemaVersion = 1;
// Each trimming pass for size drops this share of the calls, oldest first.
constexpr int kTrimPercent = 10;
constexpr int kAllPercent = 100;

std::atomic<int> g_connectionSerial{0};

QString now()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kLineTimeFormat));
}

bool scalar(QSqlQuery &query, const QString &sql, QVariant *value)
{
    if (!query.exec(sql) || !query.next())
        return false;
    *value = query.value(0);
    return true;
}
} // namespace

const char HistoryStore::FileName[] = "Linkwatch.db";

HistoryStore::HistoryStore(QObject *parent) : QObject(parent)
{
    connectionName_ = QStringLiteral("linkwatch-history-%1").arg(++g_connectionSerial);
    writer_ = new QObject;
    writer_->moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("LinkwatchHistory"));
    thread_.start();
}

HistoryStore::~HistoryStore()
{
    RunOnWriter([this] {
        delete flushTimer_;
        flushTimer_ = nullptr;
        if (open_)
            WritePending();
        CloseDatabase();
    });
    thread_.quit();
    thread_.wait();
    delete writer_;
}

void HistoryStore::RunOnWriter(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(writer_, work, Qt::BlockingQueuedConnection);
}

HistoryStore::OpenResult HistoryStore::Open(const QString &folder, QString *note)
{
    QDir().mkpath(folder);
    path_ = QDir(folder).absoluteFilePath(QLatin1String(FileName));
    const QString shownPath = QDir::toNativeSeparators(path_);

    lock_ = std::make_unique<QLockFile>(path_ + QLatin1String(kLockSuffix));
    // Only a lock whose process is gone is stale, however old it is.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        const bool held = lock_->error() == QLockFile::LockFailedError;
        lock_.reset();
        *note =
            held ? QStringLiteral("%1 历史数据库 %2 正由另一个 Linkwatch 使用：本次运行不记录历史")
                       .arg(now(), shownPath)
                 : QStringLiteral("%1 历史数据库 %2 无法加锁：本次运行不记录历史")
                       .arg(now(), shownPath);
        return OpenResult::Locked;
    }

    OpenResult result = OpenResult::Ready;
    QString problem;
    RunOnWriter([&] {
        Check check = OpenDatabase();
        if (check != Check::Ours) {
            CloseDatabase();
            const QString aside = MoveAside();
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
            check = OpenDatabase();
        }
        if (check != Check::Ours || !CreateSchema()) {
            const QString error = QSqlDatabase::database(connectionName_, false).lastError().text();
            CloseDatabase();
            problem = QStringLiteral("%1 历史数据库 %2 无法打开（%3）：本次运行不记录历史")
                          .arg(now(), shownPath, error);
            result = OpenResult::Failed;
            return;
        }
        open_ = true;
        flushTimer_ = new QTimer(writer_);
        flushTimer_->setInterval(FlushIntervalMs);
        connect(flushTimer_, &QTimer::timeout, writer_, [this] {
            WritePending();
            if (retentionClock_.hasExpired(RetentionIntervalMs)) {
                Trim(QDateTime::currentMSecsSinceEpoch(), MaxBytes);
                retentionClock_.start();
            }
        });
        flushTimer_->start();
        Trim(QDateTime::currentMSecsSinceEpoch(), MaxBytes);
        retentionClock_.start();
    });
    if (!open_)
        lock_.reset();
    if (note)
        *note = problem;
    return result;
}

HistoryStore::Check HistoryStore::OpenDatabase()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(kDriver), connectionName_);
    db.setDatabaseName(path_);
    if (!db.open())
        return Check::Unusable;
    QSqlQuery query(db);
    QVariant value;
    // A file that is not SQLite fails at its first read.
    if (!scalar(query, QStringLiteral("PRAGMA application_id"), &value))
        return Check::Unusable;
    const qint64 applicationId = value.toLongLong();
    if (!scalar(query, QStringLiteral("SELECT COUNT(*) FROM sqlite_master"), &value))
        return Check::Unusable;
    const bool empty = value.toLongLong() == 0;
    if (applicationId != kApplicationId && !(applicationId == 0 && empty))
        return Check::Foreign;
    if (!scalar(query, QStringLiteral("PRAGMA quick_check"), &value) ||
        value.toString() != QLatin1String("ok"))
        return Check::Unusable;
    if (!empty) {
        // Ours in name: the tables must read as ours too.
        if (!query.exec(QStringLiteral("SELECT at_ms, interface, ms, ms_class, success, "
                                       "description FROM calls LIMIT 0")) ||
            !query.exec(QStringLiteral("SELECT start_ms, end_ms, duration_ms, reason, attempts "
                                       "FROM outages LIMIT 0")))
            return Check::Unusable;
    }
    return Check::Ours;
}

void HistoryStore::CloseDatabase()
{
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
    open_ = false;
}

bool HistoryStore::CreateSchema()
{
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery query(db);
    const QStringList statements = {
        QStringLiteral("PRAGMA journal_mode=WAL"),
        QStringLiteral("PRAGMA synchronous=NORMAL"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS calls (id INTEGER PRIMARY KEY, "
                       "at_ms INTEGER NOT NULL, interface TEXT NOT NULL, ms INTEGER NOT NULL, "
                       "ms_class INTEGER NOT NULL, success INTEGER NOT NULL, "
                       "description TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS calls_at ON calls (at_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS outages (id INTEGER PRIMARY KEY, "
                       "start_ms INTEGER NOT NULL, end_ms INTEGER, "
                       "duration_ms INTEGER NOT NULL, reason TEXT NOT NULL, "
                       "attempts INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS outages_start ON outages (start_ms)"),
        QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId),
        QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion),
    };
    for (const QString &statement : statements) {
        if (!query.exec(statement))
            return false;
    }
    return true;
}

QString HistoryStore::MoveAside()
{
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(kAsideTimeFormat));
    QString aside = QStringLiteral("%1.damaged-%2").arg(path_, stamp);
    for (int serial = 2; QFileInfo::exists(aside); ++serial)
        aside = QStringLiteral("%1.damaged-%2-%3").arg(path_, stamp).arg(serial);
    if (!QFile::rename(path_, aside))
        return QString();
    // The journal files belong to the old file: they go with it.
    for (const char *suffix : {"-wal", "-shm"}) {
        const QString journal = path_ + QLatin1String(suffix);
        if (QFileInfo::exists(journal) && !QFile::rename(journal, aside + QLatin1String(suffix)))
            QFile::remove(journal);
    }
    return aside;
}

void HistoryStore::AddCall(const CallRecord &call)
{
    if (!open_)
        return;
    QMutexLocker locker(&mutex_);
    if (pendingCalls_.size() + pendingOutages_.size() >= static_cast<size_t>(MaxPendingRows)) {
        ++dropped_;
        return;
    }
    pendingCalls_.push_back(call);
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

void HistoryStore::WritePending()
{
    std::vector<CallRecord> calls;
    std::vector<OutageRecord> outages;
    {
        QMutexLocker locker(&mutex_);
        calls.swap(pendingCalls_);
        outages.swap(pendingOutages_);
    }
    if (calls.empty() && outages.empty())
        return;
    QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    if (!db.isOpen() || !db.transaction())
        return;
    QSqlQuery insertCall(db);
    insertCall.prepare(
        QStringLiteral("INSERT INTO calls (at_ms, interface, ms, ms_class, success, description) "
                       "VALUES (:at, :name, :ms, :class, :success, :description)"));
    for (const CallRecord &call : calls) {
        const bool unsent = call.elapsedMs < 0;
        insertCall.bindValue(QStringLiteral(":at"), call.atMs);
        // NOT NULL columns: a null text is stored as an empty one.
        insertCall.bindValue(QStringLiteral(":name"),
                             call.name.isNull() ? QString(QLatin1String("")) : call.name);
        insertCall.bindValue(QStringLiteral(":ms"), unsent ? CallRecord::UnsentMs : call.elapsedMs);
        insertCall.bindValue(QStringLiteral(":class"),
                             unsent ? -1 : ChartData::ClassOf(call.elapsedMs));
        insertCall.bindValue(QStringLiteral(":success"), call.success ? 1 : 0);
        insertCall.bindValue(QStringLiteral(":description"), call.description.isNull()
                                                                 ? QString(QLatin1String(""))
                                                                 : call.description);
        insertCall.exec();
    }
    QSqlQuery insertOutage(db);
    insertOutage.prepare(
        QStringLiteral("INSERT INTO outages (start_ms, end_ms, duration_ms, reason, attempts) "
                       "VALUES (:start, :end, :duration, :reason, :attempts)"));
    for (const OutageRecord &outage : outages) {
        insertOutage.bindValue(QStringLiteral(":start"), outage.startMs);
        insertOutage.bindValue(QStringLiteral(":end"),
                               outage.endMs < 0 ? QVariant(QVariant::LongLong) : outage.endMs);
        insertOutage.bindValue(QStringLiteral(":duration"), outage.durationMs);
        insertOutage.bindValue(QStringLiteral(":reason"),
                               outage.reason.isNull() ? QString(QLatin1String("")) : outage.reason);
        insertOutage.bindValue(QStringLiteral(":attempts"), outage.attempts);
        insertOutage.exec();
    }
    db.commit();
}

void HistoryStore::Flush()
{
    if (open_)
        RunOnWriter([this] { WritePending(); });
}

QVector<CallRecord> HistoryStore::Calls(qint64 fromMs, qint64 toMs, int limit)
{
    QVector<CallRecord> calls;
    if (!open_)
        return calls;
    RunOnWriter([&] {
        WritePending();
        QSqlQuery query(QSqlDatabase::database(connectionName_, false));
        query.setForwardOnly(true);
        // The newest `limit` of the range, handed back oldest first.
        query.prepare(QStringLiteral(
            "SELECT at_ms, interface, ms, success, description FROM calls "
            "WHERE at_ms >= :from AND at_ms < :to ORDER BY at_ms DESC, id DESC LIMIT :limit"));
        query.bindValue(QStringLiteral(":from"), fromMs);
        query.bindValue(QStringLiteral(":to"), toMs);
        query.bindValue(QStringLiteral(":limit"), limit);
        if (!query.exec())
            return;
        while (query.next()) {
            calls.append(CallRecord{query.value(0).toLongLong(), query.value(1).toString(),
                                    query.value(2).toInt(), query.value(3).toInt() != 0,
                                    query.value(4).toString()});
        }
        std::reverse(calls.begin(), calls.end());
    });
    return calls;
}

QVector<OutageRecord> HistoryStore::Outages(qint64 fromMs, qint64 toMs, int limit)
{
    QVector<OutageRecord> outages;
    if (!open_)
        return outages;
    RunOnWriter([&] {
        WritePending();
        QSqlQuery query(QSqlDatabase::database(connectionName_, false));
        query.setForwardOnly(true);
        // Every outage that overlaps the range.
        query.prepare(
            QStringLiteral("SELECT start_ms, end_ms, duration_ms, reason, attempts FROM outages "
                           "WHERE start_ms < :to AND start_ms + duration_ms >= :from "
                           "ORDER BY start_ms DESC LIMIT :limit"));
        query.bindValue(QStringLiteral(":to"), toMs);
        query.bindValue(QStringLiteral(":from"), fromMs);
        query.bindValue(QStringLiteral(":limit"), limit);
        if (!query.exec())
            return;
        while (query.next()) {
            outages.append(OutageRecord{query.value(0).toLongLong(),
                                        query.value(1).isNull() ? -1 : query.value(1).toLongLong(),
                                        query.value(2).toLongLong(), query.value(3).toString(),
                                        query.value(4).toInt()});
        }
        std::reverse(outages.begin(), outages.end());
    });
    return outages;
}

QVector<SlotAggregate> HistoryStore::Aggregates(qint64 fromMs, qint64 toMs, qint64 slotMs)
{
    QVector<SlotAggregate> bins;
    if (!open_ || slotMs <= 0)
        return bins;
    RunOnWriter([&] {
        WritePending();
        QSqlQuery query(QSqlDatabase::database(connectionName_, false));
        query.setForwardOnly(true);
        // Grouped down to the time bucket: the answer is bounded by interfaces x bins x
        // buckets in use, however many calls the range holds.
        query.prepare(QStringLiteral(
            "SELECT interface, (at_ms - :origin) / :slot AS slot, ms_class, COUNT(*), "
            "SUM(success = 0), MIN(ms), MAX(ms) FROM calls "
            "WHERE at_ms >= :from AND at_ms < :to "
            "GROUP BY interface, slot, ms_class ORDER BY interface, slot"));
        query.bindValue(QStringLiteral(":origin"), fromMs);
        query.bindValue(QStringLiteral(":slot"), slotMs);
        query.bindValue(QStringLiteral(":from"), fromMs);
        query.bindValue(QStringLiteral(":to"), toMs);
        if (!query.exec())
            return;
        while (query.next()) {
            const QString name = query.value(0).toString();
            const qint64 slot = query.value(1).toLongLong();
            if (bins.isEmpty() || bins.last().name != name || bins.last().slot != slot) {
                SlotAggregate fresh;
                fresh.name = name;
                fresh.slot = slot;
                fresh.minMs = -1;
                bins.append(fresh);
            }
            SlotAggregate &aggregate = bins.last();
            const int bucket = query.value(2).toInt();
            const int count = query.value(3).toInt();
            aggregate.calls += count;
            aggregate.failures += query.value(4).toInt();
            if (bucket < 0)
                continue; // never sent: counted, without a time
            const int low = query.value(5).toInt();
            const int high = query.value(6).toInt();
            aggregate.minMs = aggregate.minMs < 0 ? low : std::min(aggregate.minMs, low);
            aggregate.maxMs = std::max(aggregate.maxMs, high);
            aggregate.buckets.append(qMakePair(bucket, count));
        }
        for (SlotAggregate &aggregate : bins)
            aggregate.minMs = std::max(aggregate.minMs, 0);
    });
    return bins;
}

bool HistoryStore::ForEachCall(qint64 fromMs, qint64 toMs,
                               const std::function<bool(const CallRecord &)> &visit)
{
    bool done = false;
    if (!open_)
        return done;
    RunOnWriter([&] {
        WritePending();
        QSqlQuery query(QSqlDatabase::database(connectionName_, false));
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT at_ms, interface, ms, success, description FROM calls "
                                     "WHERE at_ms >= :from AND at_ms < :to ORDER BY at_ms, id"));
        query.bindValue(QStringLiteral(":from"), fromMs);
        query.bindValue(QStringLiteral(":to"), toMs);
        if (!query.exec())
            return;
        while (query.next()) {
            const CallRecord call{query.value(0).toLongLong(), query.value(1).toString(),
                                  query.value(2).toInt(), query.value(3).toInt() != 0,
                                  query.value(4).toString()};
            if (!visit(call))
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

qint64 HistoryStore::RowCount(const QString &table)
{
    qint64 count = 0;
    if (open_) {
        RunOnWriter([&] {
            WritePending();
            QSqlQuery query(QSqlDatabase::database(connectionName_, false));
            QVariant value;
            // The table is one of ours, never outside input.
            if (scalar(query, QStringLiteral("SELECT COUNT(*) FROM ") + table, &value))
                count = value.toLongLong();
        });
    }
    return count;
}

void HistoryStore::ApplyRetention(qint64 nowMs, qint64 maxBytes)
{
    if (open_)
        RunOnWriter([&] { Trim(nowMs, maxBytes); });
}

void HistoryStore::Trim(qint64 nowMs, qint64 maxBytes)
{
    {
        WritePending();
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        QSqlQuery query(db);
        const qint64 cutoff = nowMs - RetentionMs;
        query.prepare(QStringLiteral("DELETE FROM calls WHERE at_ms < :cutoff"));
        query.bindValue(QStringLiteral(":cutoff"), cutoff);
        query.exec();
        query.prepare(QStringLiteral("DELETE FROM outages WHERE start_ms < :cutoff"));
        query.bindValue(QStringLiteral(":cutoff"), cutoff);
        query.exec();
        // Pages in use: SQLite reuses freed pages, so the file stops growing at the bound.
        for (;;) {
            QVariant pages;
            QVariant freePages;
            QVariant pageSize;
            QVariant calls;
            if (!scalar(query, QStringLiteral("PRAGMA page_count"), &pages) ||
                !scalar(query, QStringLiteral("PRAGMA freelist_count"), &freePages) ||
                !scalar(query, QStringLiteral("PRAGMA page_size"), &pageSize) ||
                !scalar(query, QStringLiteral("SELECT COUNT(*) FROM calls"), &calls))
                return;
            const qint64 used =
                (pages.toLongLong() - freePages.toLongLong()) * pageSize.toLongLong();
            if (used <= maxBytes)
                return;
            if (calls.toLongLong() == 0) {
                query.exec(QStringLiteral("DELETE FROM outages"));
                return;
            }
            const qint64 drop =
                std::max<qint64>(1, calls.toLongLong() * kTrimPercent / kAllPercent);
            query.prepare(QStringLiteral("DELETE FROM calls WHERE id IN (SELECT id FROM calls "
                                         "ORDER BY at_ms, id LIMIT :n)"));
            query.bindValue(QStringLiteral(":n"), drop);
            if (!query.exec())
                return;
            // Outages from before the oldest call left go with the calls.
            query.exec(QStringLiteral(
                "DELETE FROM outages WHERE start_ms < (SELECT MIN(at_ms) FROM calls)"));
        }
    }
}
