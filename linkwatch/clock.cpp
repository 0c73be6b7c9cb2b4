/*
 * Reads wall and monotonic time through two replaceable functions, with the system's clocks as the
 * fallback while those are empty. The sources are shared by the whole process and not locked.
 */
#include "clock.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace {
std::function<qint64()> &wallSource()
{
    static std::function<qint64()> source;
    return source;
}

std::function<qint64()> &monotonicSource()
{
    static std::function<qint64()> source;
    return source;
}
} // namespace

qint64 Clock::WallMs()
{
    return wallSource() ? wallSource()() : QDateTime::currentMSecsSinceEpoch();
}

qint64 Clock::MonotonicMs()
{
    if (monotonicSource())
        return monotonicSource()();
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

qint64 Clock::WallOfMonotonicMs(qint64 monotonicMs)
{
    // Subtracts the moment's age from the present: wall 10000, monotonic now 700 and moment 500
    // give 9800.
    return WallMs() - (MonotonicMs() - monotonicMs);
}

void Clock::SetSources(std::function<qint64()> wallMs, std::function<qint64()> monotonicMs)
{
    wallSource() = std::move(wallMs);
    monotonicSource() = std::move(monotonicMs);
}
