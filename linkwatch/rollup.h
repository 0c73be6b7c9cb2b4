#pragma once

#include "historyrecords.h"

#include <QByteArray>

#include <map>

// The consolidated figures of some calls: count, failures, extremes and the response-time
// histogram in CallStatistics' buckets, sparse. Stored as a small blob.
class Rollup
{
public:
    void Add(int elapsedMs, bool success);
    void Merge(const Rollup &other);

    int Calls() const { return calls_; }
    int Failures() const { return failures_; }
    int MinMs() const { return minMs_; } // -1: no timed call
    int MaxMs() const { return maxMs_; }
    const std::map<int, int> &Histogram() const { return histogram_; }

    QByteArray EncodedHistogram() const;
    static Rollup FromStored(int calls, int failures, int minMs, int maxMs,
                             const QByteArray &histogram);
    SlotAggregate ToAggregate(const QString &name, qint64 slot) const;

private:
    int calls_ = 0;
    int failures_ = 0;
    int minMs_ = -1;
    int maxMs_ = 0;
    std::map<int, int> histogram_; // bucket -> calls
};
