#pragma once

#include <QtGlobal>

#include <functional>

// Linkwatch's one timeline: stored events and chart positions are wall time (milliseconds since
// the epoch, UTC); the monotonic clock only measures durations. Tests replace both sources.
class Clock
{
public:
    static qint64 WallMs();
    static qint64 MonotonicMs();
    // The wall time of a moment taken on the monotonic clock, as seen from now.
    static qint64 WallOfMonotonicMs(qint64 monotonicMs);

    // Empty functions restore the system's clocks.
    static void SetSources(std::function<qint64()> wallMs, std::function<qint64()> monotonicMs);
};
