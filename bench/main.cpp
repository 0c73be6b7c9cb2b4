/*
 * Runs one load test from the command line and prints its result as a single line of key=value
 * pairs. The exit code is 2 for arguments that were not understood and 1 when run() gives up. It
 * is 0 otherwise, even if requests failed, so scripts have to read the failed and fail_ fields.
 */
#include "benchoptions.h"
#include "loadgenerator.h"

#include <cstdio>

namespace {
constexpr long long StallMicroseconds = 1000000; // a SYN retransmit or a lost wake-up shows here
}

int main(int argc, char **argv)
{
    BenchOptions options;
    std::string error;
    if (!parseBenchOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "orlem-load: %s\n%s", error.c_str(), benchUsage());
        return 2;
    }
    if (options.showHelp) {
        std::fputs(benchUsage(), stdout);
        return 0;
    }

    LoadGenerator generator(options);
    RunResult result;
    if (!generator.run(result, error)) {
        std::fprintf(stderr, "orlem-load: %s\n", error.c_str());
        return 1;
    }
    // Counts completed requests only; a run with no measurable duration gives 0 instead of a
    // division by zero.
    const double rps =
        result.seconds > 0.0 ? static_cast<double>(result.completed) / result.seconds : 0.0;
    const auto ms = [](long long us) { return static_cast<double>(us) / 1000.0; };
    // Whichever percentile call is evaluated first sorts the samples, so the order in which the
    // arguments are evaluated makes no difference.
    std::printf("label=%s concurrency=%d requests=%lld completed=%lld failed=%lld seconds=%.3f "
                "rps=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f over_1s=%zu fail_connect=%lld "
                "fail_reset=%lld fail_closed=%lld fail_bad=%lld fail_timeout=%lld\n",
                options.label.c_str(), options.concurrency, result.started, result.completed,
                result.failed(), result.seconds, rps, ms(result.latencies.percentile(50.0)),
                ms(result.latencies.percentile(99.0)), ms(result.latencies.maximum()),
                result.latencies.countAbove(StallMicroseconds), result.failedConnect,
                result.failedReset, result.failedClosed, result.failedBad, result.failedTimeout);
    return 0;
}
