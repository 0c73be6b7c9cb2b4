// Rate limiting of log lines per cause, on a clock the test drives: which lines pass, the summary
// when a window ends, and the lines a minute-long flood of every cause leaves.
#include "ratelimitedlog.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr qint64 WindowMs = RateLimitedLog::WindowMs;

// A limiter on a driven clock that collects its summaries and the flushes it asks for.
struct Fixture
{
    qint64 nowMs = 1000;
    QStringList summaries;
    QList<qint64> scheduledDelaysMs;
    RateLimitedLog log{[this] { return nowMs; },
                       [this](const QString &line) { summaries.append(line); },
                       [this](qint64 delayMs) { scheduledDelaysMs.append(delayMs); }};

    int allowed(const char *cause, int times)
    {
        int passed = 0;
        for (int i = 0; i < times; ++i)
            passed += log.allow(cause) ? 1 : 0;
        return passed;
    }
};

} // namespace

class tst_RateLimitedLog : public QObject
{
    Q_OBJECT

private slots:
    void limitsEachCauseAndSummarizes();
    void summaryWaitsForTheWindowsEnd();
    void quietCauseWritesNoSummary();
    void floodOfEveryCauseStaysSmall();
    void threadsShareTheWindow();
};

void tst_RateLimitedLog::limitsEachCauseAndSummarizes()
{
    Fixture f;
    QCOMPARE(f.allowed("A", 1000), RateLimitedLog::LinesPerWindow);
    // Another cause has a window of its own.
    QCOMPARE(f.allowed("B", 2), 2);
    QCOMPARE(f.summaries, QStringList());
    // The first line left out asks for a flush at the end of the window, once.
    QCOMPARE(f.scheduledDelaysMs, QList<qint64>{WindowMs});

    f.nowMs += WindowMs;
    f.log.flush();
    QCOMPARE(f.summaries, QStringList{QStringLiteral("A: %1 more in the last 10 s")
                                          .arg(1000 - RateLimitedLog::LinesPerWindow)});
    // A new window: lines pass again, and the old count is not repeated.
    QCOMPARE(f.allowed("A", 1), 1);
    f.nowMs += WindowMs;
    f.log.flush();
    QCOMPARE(f.summaries.size(), 1);
}

void tst_RateLimitedLog::summaryWaitsForTheWindowsEnd()
{
    Fixture f;
    f.allowed("A", RateLimitedLog::LinesPerWindow + 3);
    f.nowMs += WindowMs / 2;
    f.allowed("B", RateLimitedLog::LinesPerWindow + 1);

    // A flush that comes early (a coarse timer) writes nothing and asks again for the rest.
    f.nowMs += WindowMs / 2 - 1;
    f.log.flush();
    QCOMPARE(f.summaries, QStringList());
    QCOMPARE(f.scheduledDelaysMs.last(), qint64(1));

    f.nowMs += 1;
    f.log.flush();
    QCOMPARE(f.summaries, QStringList{QStringLiteral("A: 3 more in the last 10 s")});
    // B's window ends later.
    QCOMPARE(f.scheduledDelaysMs.last(), WindowMs / 2);

    // Without a flush, the next line of any cause writes what is due.
    f.nowMs += WindowMs / 2;
    QVERIFY(f.log.allow("C"));
    QCOMPARE(f.summaries.last(), QStringLiteral("B: 1 more in the last 10 s"));
}

void tst_RateLimitedLog::quietCauseWritesNoSummary()
{
    Fixture f;
    QCOMPARE(f.allowed("A", RateLimitedLog::LinesPerWindow), RateLimitedLog::LinesPerWindow);
    f.nowMs += 3 * WindowMs;
    f.log.flush();
    QVERIFY(f.log.allow("A"));
    QCOMPARE(f.summaries, QStringList());
    QCOMPARE(f.scheduledDelaysMs, QList<qint64>());
}

void tst_RateLimitedLog::floodOfEveryCauseStaysSmall()
{
    // A minute of a flood of one line per millisecond of each of eight causes (more causes than
    // the service has flood-prone lines), with the flushes done when asked for.
    Fixture f;
    const QList<QByteArray> causes = {"a", "b", "c", "d", "e", "f", "g", "h"};
    constexpr qint64 FloodMs = 60000;
    constexpr int MaxLinesPerMinute = 300;
    int lines = 0;
    qint64 flushAtMs = -1;
    for (const qint64 endMs = f.nowMs + FloodMs; f.nowMs < endMs; ++f.nowMs) {
        if (!f.scheduledDelaysMs.isEmpty()) {
            flushAtMs = f.nowMs + f.scheduledDelaysMs.takeFirst();
        }
        if (f.nowMs == flushAtMs)
            f.log.flush();
        for (const QByteArray &cause : causes)
            lines += f.log.allow(cause.constData()) ? 1 : 0;
    }
    lines += f.summaries.size();
    QVERIFY2(lines <= MaxLinesPerMinute, qPrintable(QString::number(lines)));
    // Every cause was heard, and what was left out was said.
    QVERIFY(f.summaries.size() >= causes.size());
}

void tst_RateLimitedLog::threadsShareTheWindow()
{
    // Lines of one cause from many threads at once: the window counts them all.
    Fixture f;
    constexpr int Threads = 8;
    constexpr int LinesPerThread = 1000;
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < LinesPerThread; ++i)
                passed += f.log.allow("A") ? 1 : 0;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(passed.load(), RateLimitedLog::LinesPerWindow);
    f.nowMs += WindowMs;
    f.log.flush();
    QCOMPARE(f.summaries,
             QStringList{QStringLiteral("A: %1 more in the last 10 s")
                             .arg(Threads * LinesPerThread - RateLimitedLog::LinesPerWindow)});
}

QTEST_GUILESS_MAIN(tst_RateLimitedLog)
#include "tst_ratelimitedlog.moc"
