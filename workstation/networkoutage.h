#pragma once

#include <QDateTime>
#include <QString>

// One loss of the protocol connection, from its last sign of life to its recovery.
struct NetworkOutage
{
    // When the connection last showed life (for a silent loss: when the silence began), as wall
    // clock (UTC) and as QElapsedTimer::msecsSinceReference(), a monotonic clock.
    QDateTime lastSignOfLife;
    qint64 lastSignOfLifeMonotonicMs = 0;
    // Why it was lost, as a text for people (Chinese, like the other failure texts).
    QString reason;
    // Reconnect attempts that failed during this loss so far.
    int failedAttempts = 0;
    // Whether the connection is back; recoveredMonotonicMs is valid when it is.
    bool recovered = false;
    qint64 recoveredMonotonicMs = 0;
};
