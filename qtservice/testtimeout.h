#pragma once

#include <QByteArray>
#include <QtGlobal>

// A test run's bound on the production waits that tests would otherwise sit out (the bridge's
// 30 s session interval, the control sockets' 5 s peer timeout). Set in the environment of the
// program's start; it only ever shortens a wait, and without it every wait keeps its value.
namespace TestTimeout {

constexpr char Variable[] = "ORLEM_TEST_TIMEOUT_MS";
// A bound below this is not taken: a wait that short would end a test's own peers.
constexpr int MinimumMs = 100;

// `productionMs`, or the setting when that is a plain number from MinimumMs up to it.
inline int bound(int productionMs)
{
    const QByteArray text = qgetenv(Variable).trimmed();
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || text.startsWith('+') || value < MinimumMs || value > productionMs)
        return productionMs;
    return value;
}

} // namespace TestTimeout
