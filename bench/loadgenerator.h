#pragma once

#include "benchoptions.h"
#include "latencystats.h"

#include <chrono>
#include <string>
#include <vector>

struct RunResult
{
    long long started = 0;
    long long completed = 0;
    // Failures by kind: connect refused or impossible, reset by the peer, closed before the whole
    // reply, not a 200 reply with a matching Content-Length, no reply within the timeout.
    long long failedConnect = 0;
    long long failedReset = 0;
    long long failedClosed = 0;
    long long failedBad = 0;
    long long failedTimeout = 0;
    double seconds = 0.0;
    LatencyStats latencies;

    long long failed() const
    {
        return failedConnect + failedReset + failedClosed + failedBad + failedTimeout;
    }
};

// Keeps `concurrency` requests in flight, each on a connection of its own, from one thread with
// one epoll set.
class LoadGenerator
{
public:
    explicit LoadGenerator(const BenchOptions &options);
    ~LoadGenerator();
    LoadGenerator(const LoadGenerator &) = delete;
    LoadGenerator &operator=(const LoadGenerator &) = delete;

    // False with an error text when the run could not be set up at all.
    bool run(RunResult &result, std::string &error);

private:
    using Clock = std::chrono::steady_clock;

    enum class Failure
    {
        Connect,
        Reset,
        Closed,
        Bad,
        Timeout
    };

    struct Connection
    {
        int fd = -1;
        bool connected = false;
        Clock::time_point started;
        const std::string *request = nullptr;
        std::size_t sent = 0;
        std::string reply;
    };

    bool mayStart(Clock::time_point now) const;
    void startRequest(std::size_t slot, Clock::time_point now);
    void onEvent(std::size_t slot, unsigned events);
    void onWritable(Connection &connection, std::size_t slot);
    void onReadable(Connection &connection, std::size_t slot);
    void finish(std::size_t slot, Clock::time_point now);
    void fail(std::size_t slot, Failure failure);
    void closeSlot(std::size_t slot);
    void sweepTimeouts(Clock::time_point now);

    const BenchOptions options_;
    std::vector<std::string> requests_;
    std::vector<Connection> slots_;
    int epoll_ = -1;
    std::size_t nextRequest_ = 0;
    std::size_t inFlight_ = 0;
    Clock::time_point begin_;
    Clock::time_point lastEnd_;
    RunResult *result_ = nullptr;
};
