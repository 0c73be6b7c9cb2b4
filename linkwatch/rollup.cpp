/*
 * Condenses calls into counts, extremes and a sparse histogram that can be merged, packed into
 * bytes and rebuilt. Add takes in one call and Merge another set of figures. EncodedHistogram and
 * FromStored share one entry layout and must change together; the counts and extremes are not in
 * the blob and reach FromStored as plain numbers.
 */
#include "rollup.h"

#include "callstatistics.h"

#include <QtEndian>

#include <algorithm>

namespace {
// Per bucket: its number (16 bits) and its count (32 bits), little-endian.
constexpr int kEntryBytes = 6;
} // namespace

void Rollup::Add(int elapsedMs, bool success)
{
    ++calls_;
    if (!success)
        ++failures_;
    if (elapsedMs < 0)
        return; // never sent: counted, without a time
    // A negative minimum means no time yet, so the first timed call replaces it; a plain std::min
    // would stay at -1.
    minMs_ = minMs_ < 0 ? elapsedMs : std::min(minMs_, elapsedMs);
    maxMs_ = std::max(maxMs_, elapsedMs);
    ++histogram_[CallStatistics::BucketOf(elapsedMs)];
}

void Rollup::Merge(const Rollup &other)
{
    calls_ += other.calls_;
    failures_ += other.failures_;
    if (other.minMs_ >= 0) {
        minMs_ = minMs_ < 0 ? other.minMs_ : std::min(minMs_, other.minMs_);
        maxMs_ = std::max(maxMs_, other.maxMs_);
    }
    for (const auto &[bucket, count] : other.histogram_)
        histogram_[bucket] += count;
}

QByteArray Rollup::EncodedHistogram() const
{
    QByteArray bytes(static_cast<int>(histogram_.size()) * kEntryBytes, Qt::Uninitialized);
    uchar *at = reinterpret_cast<uchar *>(bytes.data());
    for (const auto &[bucket, count] : histogram_) {
        qToLittleEndian<quint16>(static_cast<quint16>(bucket), at);
        qToLittleEndian<quint32>(static_cast<quint32>(count), at + 2);
        at += kEntryBytes;
    }
    return bytes;
}

Rollup Rollup::FromStored(int calls, int failures, int minMs, int maxMs,
                          const QByteArray &histogram)
{
    Rollup rollup;
    rollup.calls_ = calls;
    rollup.failures_ = failures;
    rollup.minMs_ = minMs;
    rollup.maxMs_ = maxMs;
    const uchar *at = reinterpret_cast<const uchar *>(histogram.constData());
    // A trailing piece shorter than an entry is ignored, so 13 bytes yield two entries; a bucket
    // that occurs twice has its counts added.
    for (int i = 0; i + kEntryBytes <= histogram.size(); i += kEntryBytes) {
        rollup.histogram_[qFromLittleEndian<quint16>(at + i)] +=
            static_cast<int>(qFromLittleEndian<quint32>(at + i + 2));
    }
    return rollup;
}

SlotAggregate Rollup::ToAggregate(const QString &name, qint64 slot) const
{
    SlotAggregate aggregate;
    aggregate.name = name;
    aggregate.slot = slot;
    aggregate.calls = calls_;
    aggregate.failures = failures_;
    // The -1 for "no timed call" becomes 0 here, the same as a fastest call of 0 ms.
    aggregate.minMs = std::max(minMs_, 0);
    aggregate.maxMs = maxMs_;
    aggregate.buckets.reserve(static_cast<int>(histogram_.size()));
    for (const auto &entry : histogram_)
        aggregate.buckets.append(qMakePair(entry.first, entry.second));
    return aggregate;
}
