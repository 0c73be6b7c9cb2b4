#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>

// Reads raw calls past an id, in id order, as fast as the platform allows: through SQLite's own
// interface where Qt's driver shares the system's SQLite, else through QSqlQuery. Used where
// every stored call is read once (the consolidation's rebuild).
class RawCallScan
{
public:
    using Visit =
        std::function<void(qint64 id, qint64 atMs, const QString &name, int ms, bool success)>;
    // At most limit calls with an id above afterId; the number read, -1 on an error.
    static int Run(QSqlDatabase db, qint64 afterId, int limit, const Visit &visit);
};
