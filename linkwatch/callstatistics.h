#pragma once

#include <QtGlobal>

#include <array>

// Response times of one interface's calls in fixed space, however many calls there are: exact
// counts below ExactBelowMs, then SubBuckets buckets per doubling (a bucket's middle within 3.2 %
// of its values) up to INT_MAX. The one histogram scheme of the table, the chart and the
// history's consolidated figures: coarse enough that a month of them loads at once.
class CallStatistics
{
public:
    static constexpr int ExactBelowMs = 32;
    static constexpr int SubBuckets = 16;

    void Add(int elapsedMs, bool success);
    // A call that was never sent: a failure without a time, left out of every time figure.
    void AddUnsent();

    // The bucket that holds elapsedMs, and the value that stands for a bucket.
    static int BucketOf(int elapsedMs);
    static int MiddleOf(int bucket);

    int Calls() const { return m_calls; }
    int Failures() const { return m_failures; }
    int Succeeded() const { return m_calls - m_failures; }
    // Calls with a time: the ones the time figures below are taken over.
    int Timed() const { return m_timed; }
    int MinMs() const { return m_minMs; }
    int MaxMs() const { return m_maxMs; }
    // -1 when the last call was never sent.
    int LastMs() const { return m_lastMs; }
    bool LastSucceeded() const { return m_lastSucceeded; }
    // The value at nearest rank ceil(percent / 100 * timed calls); 0 without timed calls. Exact
    // below ExactBelowMs, else the middle of its bucket, never outside [MinMs(), MaxMs()].
    int PercentileMs(int percent) const;

private:
    static constexpr int kOctaveBits = 4;  // log2(SubBuckets)
    static constexpr int kFirstOctave = 5; // log2(ExactBelowMs)
    static constexpr int kBuckets = ExactBelowMs + (31 - kFirstOctave) * SubBuckets;

    std::array<quint32, kBuckets> m_buckets{};
    int m_calls = 0;
    int m_timed = 0;
    int m_failures = 0;
    int m_minMs = 0;
    int m_maxMs = 0;
    int m_lastMs = 0;
    bool m_lastSucceeded = false;
};
