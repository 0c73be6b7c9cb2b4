#pragma once

#include <cstdint>
#include <vector>

// Latencies of completed requests, in microseconds.
class LatencyStats
{
public:
    void reserve(std::size_t count) { samples_.reserve(count); }
    void add(std::int64_t microseconds) { samples_.push_back(microseconds); }
    std::size_t count() const { return samples_.size(); }

    // Nearest-rank percentile (0..100); 0 when there are no samples. Sorts on first use.
    std::int64_t percentile(double percent);
    std::int64_t maximum();
    // How many samples exceed the given latency.
    std::size_t countAbove(std::int64_t microseconds) const;

private:
    std::vector<std::int64_t> samples_;
    bool sorted_ = false;
};
