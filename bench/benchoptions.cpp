/*
 * Turns the command line into a BenchOptions and builds the targets a load run cycles through.
 * parseBenchOptions() walks the arguments as option and value pairs and writes straight into the
 * caller's struct, so an absent option keeps the default already there. A repeated option replaces
 * its earlier value, except --target, which appends. When an argument is rejected, the options
 * before it stay written, and the false return and the error text are what the caller goes by.
 */
#include "benchoptions.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int PinMixSlots = 64;
constexpr long long MaxConcurrency = 60000;

// The whole text has to be a number: "12x" fails because strtoll() stops at the x, and "" fails
// because nothing was consumed. `value` is written only on success. Callers that need an upper
// bound check it themselves.
bool parseNumber(const char *text, long long minimum, long long &value)
{
    char *end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || parsed < minimum)
        return false;
    value = parsed;
    return true;
}

} // namespace

// Each slot adds three consecutive targets for its own pin, so 64 slots give 192 targets with the
// pins bench0 to bench63. sessionId is inserted as given, so it must already be in the form a URL
// query needs.
std::vector<std::string> pinMixTargets(const std::string &sessionId, int slots)
{
    std::vector<std::string> targets;
    for (int i = 0; i < slots; ++i) {
        const std::string pin = "bench" + std::to_string(i);
        targets.push_back("/?type=addPin&pin=" + pin + "&uuid=u" + std::to_string(i));
        targets.push_back("/?type=getPin&callback=cb");
        targets.push_back("/?type=removePin&sessionId=" + sessionId + "&pin=" + pin);
    }
    return targets;
}

bool parseBenchOptions(int argc, char **argv, BenchOptions &options, std::string &error)
{
    bool customTargets = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help takes no value, so it is handled before the check for one; the arguments after it
        // are not looked at.
        if (arg == "-h" || arg == "--help") {
            options.showHelp = true;
            return true;
        }
        // Every option from here on takes a value, so an unknown option in last place is reported
        // as a missing value.
        if (i + 1 >= argc) {
            error = "missing value for " + arg;
            return false;
        }
        const char *value = argv[++i];
        long long number = 0;
        if (arg == "--host") {
            options.host = value;
        } else if (arg == "--port") {
            if (!parseNumber(value, 1, number) || number > 65535) {
                error = "bad port";
                return false;
            }
            options.port = static_cast<int>(number);
        } else if (arg == "--concurrency") {
            if (!parseNumber(value, 1, number) || number > MaxConcurrency) {
                error = "bad concurrency";
                return false;
            }
            // The upper bound checked above makes the cast to int lossless.
            options.concurrency = static_cast<int>(number);
        } else if (arg == "--requests") {
            if (!parseNumber(value, 1, number)) {
                error = "bad request count";
                return false;
            }
            options.requests = number;
            // Count and duration exclude each other and the later option wins: "--requests 100
            // --duration-ms 2000" ends with requests 0 and durationMs 2000.
            options.durationMs = 0;
        } else if (arg == "--duration-ms") {
            if (!parseNumber(value, 1, number)) {
                error = "bad duration";
                return false;
            }
            options.durationMs = number;
            options.requests = 0;
        } else if (arg == "--timeout-ms") {
            if (!parseNumber(value, 1, number)) {
                error = "bad timeout";
                return false;
            }
            options.timeoutMs = number;
        } else if (arg == "--target") {
            // The first --target drops the built-in default, later ones append. After --pin-mix
            // the flag is already set, so a --target then extends the mix.
            if (!customTargets)
                options.targets.clear();
            customTargets = true;
            options.targets.emplace_back(value);
        } else if (arg == "--pin-mix") {
            // Replaces the whole list, including any --target given earlier.
            options.targets = pinMixTargets(value, PinMixSlots);
            customTargets = true;
        } else if (arg == "--label") {
            options.label = value;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

const char *benchUsage()
{
    return "usage: orlem-load [options]\n"
           "  --host ADDR          IPv4 address (127.0.0.1)\n"
           "  --port N             port (27352)\n"
           "  --concurrency N      connections in flight at any time (16)\n"
           "  --duration-ms N      start requests for this long (5000)\n"
           "  --requests N         or start exactly this many requests\n"
           "  --timeout-ms N       a request older than this fails as a stall (10000)\n"
           "  --target PATH        request target, repeatable: requests cycle through them\n"
           "  --pin-mix SESSIONID  cycle addPin/getPin/removePin; SESSIONID is the store key\n"
           "  --label TEXT         first field of the result line\n"
           "Each request is one connection: connect, send one GET, read the reply to its\n"
           "Content-Length, close. Prints one line of key=value results.\n";
}
