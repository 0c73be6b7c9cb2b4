#pragma once

#include <string>
#include <vector>

// What one load run does. Filled from the command line by parseBenchOptions().
struct BenchOptions
{
    std::string host = "127.0.0.1";
    int port = 27352;
    int concurrency = 16;
    // A run ends after this many requests were started, or after durationMs, whichever is set.
    long long requests = 0;
    long long durationMs = 5000;
    // A request that has not completed after this long counts as failed (a stall).
    long long timeoutMs = 10000;
    // Requests cycle through these targets in order.
    std::vector<std::string> targets{"/?type=test"};
    std::string label = "run";
    bool showHelp = false;
};

// Builds the cyclic target list of the pin store mix: per slot one "addPin", one "getPin" and
// one "removePin" of the same pin, so the store stays small and every handler thread takes the
// store's lock.
std::vector<std::string> pinMixTargets(const std::string &sessionId, int slots);

// Returns false and sets error when the arguments are not understood.
bool parseBenchOptions(int argc, char **argv, BenchOptions &options, std::string &error);

const char *benchUsage();
