#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

// Keeps a log line that peers can cause at will (a refused connection, a full queue) from filling
// the log: of each cause, the first LinesPerWindow lines of a window of WindowMs are written and
// the rest counted; when the window ends, one line says how many were left out.
//
//     if (RateLimitedLog::instance().allow("Manage: connection bound reached"))
//         qDebug() << "Manage: connection bound reached, ...";
class RateLimitedLog
{
public:
    static constexpr qint64 WindowMs = 10000;
    // Lines of one cause written per window.
    static constexpr int LinesPerWindow = 5;
    // Causes tracked at once; causes are texts at the call sites, so this is never reached, and
    // past it new causes share one entry.
    static constexpr int MaxCauses = 64;

    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    // Writes a summary line.
    using Sink = std::function<void(const QString &line)>;
    // Arranges a call of flush() after delayMs; without one, summaries wait for the next call of
    // allow().
    using Scheduler = std::function<void(qint64 delayMs)>;

    RateLimitedLog(Clock clock, Sink sink, Scheduler scheduler);
    RateLimitedLog(const RateLimitedLog &) = delete;
    RateLimitedLog &operator=(const RateLimitedLog &) = delete;

    // The process's own: a monotonic clock, summaries through qDebug, flush() scheduled on the
    // application's thread. Usable from any thread.
    static RateLimitedLog &instance();

    // Whether a line of `cause` may be written now; a refused one is counted for the summary.
    bool allow(const char *cause);
    // Writes "<cause>: N more in the last 10 s" for every cause whose window has ended with lines
    // left out.
    void flush();

private:
    struct Window
    {
        qint64 startMs = 0;
        int written = 0;
        int leftOut = 0;
    };

    // The summaries of the windows ended by nowMs, their windows dropped; schedules the next
    // flush when lines are still left out in windows that have not ended.
    QStringList takeEndedLocked(qint64 nowMs);
    void write(const QStringList &summaries) const;

    Clock clock_;
    Sink sink_;
    Scheduler scheduler_;
    std::mutex mutex_;
    QHash<QByteArray, Window> windows_;
    bool flushScheduled_ = false;
};
