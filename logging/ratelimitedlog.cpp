/*
 * Limits log lines per cause by counting them in time windows kept in a hash table. Both allow and
 * flush first remove the windows that have ended and turn their counts into summary lines. The
 * table and the flag for a pending flush are guarded by one mutex, while the summaries are written
 * after it is released. At most one flush is marked as pending at a time, and it serves all
 * causes.
 */
#include "ratelimitedlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <limits>

namespace {

constexpr int MillisecondsPerSecond = 1000;

// Shared by the causes that come after MaxCauses others.
constexpr char OtherCauses[] = "other causes";

} // namespace

// clock and sink are called without a test and must be set; scheduler may be empty.
RateLimitedLog::RateLimitedLog(Clock clock, Sink sink, Scheduler scheduler)
    : clock_(std::move(clock)), sink_(std::move(sink)), scheduler_(std::move(scheduler))
{
}

RateLimitedLog &RateLimitedLog::instance()
{
    static QElapsedTimer monotonic = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    // Never destroyed: threads that end after the static destructors may still log.
    static RateLimitedLog *const log = new RateLimitedLog(
        [] { return monotonic.elapsed(); }, [](const QString &line) { qDebug().noquote() << line; },
        [](qint64 delayMs) {
            // The timer runs on the application's thread, whichever thread logged.
            QCoreApplication *application = QCoreApplication::instance();
            if (!application)
                return;
            // Queued even when the caller is on the application's thread, so flush() cannot run
            // inside allow(), which still holds the mutex at this point.
            QMetaObject::invokeMethod(
                application,
                [delayMs] {
                    QTimer::singleShot(int(delayMs), Qt::PreciseTimer,
                                       [] { RateLimitedLog::instance().flush(); });
                },
                Qt::QueuedConnection);
        });
    return *log;
}

bool RateLimitedLog::allow(const char *cause)
{
    QStringList summaries;
    bool allowed = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const qint64 nowMs = clock_();
        // Comes before the MaxCauses test, so that ended windows free their places for new causes.
        summaries = takeEndedLocked(nowMs);
        QByteArray key(cause);
        if (!windows_.contains(key) && windows_.size() >= MaxCauses)
            key = OtherCauses;
        auto window = windows_.find(key);
        if (window == windows_.end())
            window = windows_.insert(key, Window{nowMs, 0, 0});
        else if (nowMs - window->startMs >= WindowMs)
            *window = Window{nowMs, 0, 0};
        // Of 8 lines in one window, 5 are allowed and 3 counted, which later gives "<cause>: 3
        // more in the last 10 s".
        if (window->written < LinesPerWindow) {
            ++window->written;
            allowed = true;
        } else {
            ++window->leftOut;
            if (!flushScheduled_ && scheduler_) {
                flushScheduled_ = true;
                // The time left in this window: started at 2000 and now 2500 gives 9500 ms. It
                // runs under the mutex, so a scheduler must not call flush() directly, or it would
                // deadlock.
                scheduler_(window->startMs + WindowMs - nowMs);
            }
        }
    }
    // Outside the lock, so a sink that itself ends up in allow() does not block on the mutex.
    write(summaries);
    return allowed;
}

void RateLimitedLog::flush()
{
    QStringList summaries;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Cleared first, because takeEndedLocked schedules the next flush only when none is
        // pending.
        flushScheduled_ = false;
        summaries = takeEndedLocked(clock_());
    }
    write(summaries);
}

// The caller must hold mutex_. A window has ended once nowMs reaches its start plus WindowMs, the
// end itself included.
QStringList RateLimitedLog::takeEndedLocked(qint64 nowMs)
{
    QStringList summaries;
    qint64 nextEndMs = std::numeric_limits<qint64>::max();
    for (auto window = windows_.begin(); window != windows_.end();) {
        const qint64 endMs = window->startMs + WindowMs;
        if (nowMs < endMs) {
            // Windows with nothing left out need no summary and so no timer; a later call simply
            // drops them.
            if (window->leftOut > 0)
                nextEndMs = qMin(nextEndMs, endMs);
            ++window;
            continue;
        }
        if (window->leftOut > 0) {
            summaries.append(QStringLiteral("%1: %2 more in the last %3 s")
                                 .arg(QString::fromUtf8(window.key()))
                                 .arg(window->leftOut)
                                 .arg(WindowMs / MillisecondsPerSecond));
        }
        // erase returns the next entry, which is why the loop header does not advance the
        // iterator.
        window = windows_.erase(window);
    }
    // A timer that fired early, or lines left out in another cause's window.
    if (nextEndMs != std::numeric_limits<qint64>::max() && !flushScheduled_ && scheduler_) {
        flushScheduled_ = true;
        scheduler_(nextEndMs - nowMs);
    }
    return summaries;
}

void RateLimitedLog::write(const QStringList &summaries) const
{
    for (const QString &summary : summaries)
        sink_(summary);
}
