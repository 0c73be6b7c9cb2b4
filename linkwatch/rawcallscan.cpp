/*
 * Streams stored calls to a callback in id order, one bounded batch per call. Run prefers the
 * SQLite connection behind the Qt driver and steps a prepared statement on it; with any other
 * handle it falls back to scanWithQt. Both run the same SQL, so a caller can page by passing the
 * last id it received as the next afterId.
 */
#include "rawcallscan.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#ifdef LINKWATCH_SQLITE_HANDLE
#include <sqlite3.h>
#endif

namespace {
// Both readers fetch columns by position, so a change of column order has to be made in both.
const char kScanSql[] = "SELECT id, at_ms, interface, ms, success FROM calls "
                        "WHERE id > ? ORDER BY id LIMIT ?";
// Interface names seen last: a scan meets the same few again and again.
constexpr int kNameCache = 16;

int scanWithQt(QSqlDatabase db, qint64 afterId, int limit, const RawCallScan::Visit &visit)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    query.prepare(QLatin1String(kScanSql));
    query.addBindValue(afterId);
    query.addBindValue(limit);
    if (!query.exec())
        return -1;
    int rows = 0;
    while (query.next()) {
        visit(query.value(0).toLongLong(), query.value(1).toLongLong(), query.value(2).toString(),
              query.value(3).toInt(), query.value(4).toInt() != 0);
        ++rows;
    }
    return rows;
}
} // namespace

int RawCallScan::Run(QSqlDatabase db, qint64 afterId, int limit, const Visit &visit)
{
#ifdef LINKWATCH_SQLITE_HANDLE
    const QVariant handle = db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
        sqlite3_stmt *statement = nullptr;
        if (!connection ||
            sqlite3_prepare_v2(connection, kScanSql, -1, &statement, nullptr) != SQLITE_OK)
            return -1;
        sqlite3_bind_int64(statement, 1, afterId);
        sqlite3_bind_int(statement, 2, limit);
        QByteArray names[kNameCache];
        QString texts[kNameCache];
        int used = 0;
        int rows = 0;
        int result = SQLITE_ROW;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            // The text is fetched before its size because this call may convert the value to
            // UTF-8, and the size must describe the converted bytes.
            const char *raw = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
            const int size = sqlite3_column_bytes(statement, 2);
            int slot = 0;
            while (slot < used &&
                   !(names[slot].size() == size && memcmp(names[slot].constData(), raw, size) == 0))
                ++slot;
            if (slot == used) {
                // Once all 16 slots are filled, a further new name overwrites slot 15, while slots
                // 0 to 14 keep theirs.
                slot = used < kNameCache ? used++ : kNameCache - 1;
                names[slot] = QByteArray(raw, size);
                texts[slot] = QString::fromUtf8(raw, size);
            }
            visit(sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                  texts[slot], sqlite3_column_int(statement, 3),
                  sqlite3_column_int(statement, 4) != 0);
            ++rows;
        }
        sqlite3_finalize(statement);
        // A step error gives -1 even though earlier rows have already gone to visit.
        return result == SQLITE_DONE ? rows : -1;
    }
#endif
    return scanWithQt(db, afterId, limit, visit);
}
