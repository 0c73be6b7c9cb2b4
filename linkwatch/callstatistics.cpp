/*
 * Keeps running call figures and a fixed set of time buckets, from which percentiles are estimated
 * without storing single calls. Unsent calls count as failures but have no time, so percentiles
 * rank timed calls only. BucketOf() and MiddleOf() mirror each other and must change together.
 */
#include "callstatistics.h"

#include <algorithm>
#include <climits>

namespace {
constexpr int kAllPercent = 100;

int highestBit(quint32 value)
{
    int bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
}
} // namespace

void CallStatistics::Add(int elapsedMs, bool success)
{
    // A negative time would index before the first bucket.
    elapsedMs = std::max(elapsedMs, 0);
    ++m_buckets[static_cast<size_t>(BucketOf(elapsedMs))];
    m_minMs = m_timed == 0 ? elapsedMs : std::min(m_minMs, elapsedMs);
    m_maxMs = m_timed == 0 ? elapsedMs : std::max(m_maxMs, elapsedMs);
    ++m_timed;
    ++m_calls;
    if (!success)
        ++m_failures;
    m_lastMs = elapsedMs;
    m_lastSucceeded = success;
}

void CallStatistics::AddUnsent()
{
    ++m_calls;
    ++m_failures;
    m_lastMs = -1;
    m_lastSucceeded = false;
}

int CallStatistics::PercentileMs(int percent) const
{
    if (m_timed == 0)
        return 0;
    // 64 bits keep percent * count from overflowing. With 10 timed calls, 95 percent gives (950 +
    // 99) / 100 = rank 10; 0 percent is raised to rank 1.
    const qint64 count = m_timed;
    // ceil(percent * count / 100) in integers; rank 1 at the least.
    const qint64 rank =
        std::clamp<qint64>((percent * count + kAllPercent - 1) / kAllPercent, 1, count);
    qint64 seen = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        seen += m_buckets[static_cast<size_t>(bucket)];
        // A bucket's middle may lie outside the times really seen, hence the clamp.
        if (seen >= rank)
            return std::clamp(MiddleOf(bucket), m_minMs, m_maxMs);
    }
    return m_maxMs;
}

int CallStatistics::BucketOf(int elapsedMs)
{
    if (elapsedMs < ExactBelowMs)
        return elapsedMs;
    const int octave = highestBit(static_cast<quint32>(elapsedMs));
    // The shift keeps the leading bit and the kOctaveBits below it; the mask then drops the
    // leading bit.
    const int sub = (elapsedMs >> (octave - kOctaveBits)) & (SubBuckets - 1);
    return ExactBelowMs + (octave - kFirstOctave) * SubBuckets + sub;
}

int CallStatistics::MiddleOf(int bucket)
{
    if (bucket < ExactBelowMs)
        return bucket;
    const int octave = kFirstOctave + (bucket - ExactBelowMs) / SubBuckets;
    const int sub = (bucket - ExactBelowMs) % SubBuckets;
    const qint64 width = qint64(1) << (octave - kOctaveBits);
    // Adding SubBuckets restores the leading bit that BucketOf() masked off.
    const qint64 low = qint64(SubBuckets + sub) * width;
    return static_cast<int>(std::min<qint64>(low + (width - 1) / 2, INT_MAX));
}
