#pragma once

#include <QDateTime>
#include <QString>

// One loss of the protocol connection, from its last sign of life to its recovery. Failed attempts
// in between belong to the loss: they make no loss of their own.
struct NetworkOutage
{
    // When the connection last showed life, as wall clock (UTC) and as
    // QElapsedTimer::msecsSinceReference(), a monotonic clock: for a drop or a reset, when it
    // happened; for a silent loss, when the silence began (the last bytes received); for a
    // connection that never came up, when its opening began.
    QDateTime lastSignOfLife;
    qint64 lastSignOfLifeMonotonicMs = 0;
    // Why it was lost, as a text for people (Chinese, like the other failure texts).
    QString reason;
    // Attempts that failed during this loss so far (a failed opening counts its first attempt),
    // and why the last of them failed.
    int failedAttempts = 0;
    QString lastAttemptReason;
    // Whether the connection is back; recoveredAt and recoveredMonotonicMs are valid when it is.
    bool recovered = false;
    qint64 recoveredMonotonicMs = 0;
    QDateTime recoveredAt;
};
