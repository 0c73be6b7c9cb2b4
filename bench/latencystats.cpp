/*
 * Answers percentile and threshold queries over the collected latencies. add() does not clear
 * sorted_, so all samples go in before the first percentile query.
 */
#include "latencystats.h"

#include <algorithm>
#include <cmath>

std::int64_t LatencyStats::percentile(double percent)
{
    if (samples_.empty())
        return 0;
    if (!sorted_) {
        std::sort(samples_.begin(), samples_.end());
        sorted_ = true;
    }
    // Five samples at 50 percent: 2.5 rounds up to rank 3, index 2.
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(samples_.size()));
    const std::size_t index = rank < 1.0 ? 0 : static_cast<std::size_t>(rank) - 1;
    return samples_[std::min(index, samples_.size() - 1)];
}

std::int64_t LatencyStats::maximum()
{
    return percentile(100.0);
}

std::size_t LatencyStats::countAbove(std::int64_t microseconds) const
{
    return static_cast<std::size_t>(std::count_if(
        samples_.begin(), samples_.end(), [=](std::int64_t s) { return s > microseconds; }));
}
