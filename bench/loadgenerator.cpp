/*
 * Drives HTTP load from one thread, with one non-blocking connection per slot. run() fills the
 * slots and loops on epoll_wait(); onEvent() leads each connection through connect, onWritable()
 * until the request is sent, and onReadable() until inspectReply() reaches a verdict. finish() and
 * fail() are the two ways a request ends: they count it, close the socket and start the next
 * request in the same slot while mayStart() allows it. The loop is over when inFlight_ drops to
 * zero.
 */
#include "loadgenerator.h"

#include "httpreply.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds the wait so that the loop reaches the timeout sweep even when no socket reports anything.
constexpr int EpollWaitMs = 20;
constexpr auto SweepInterval = std::chrono::milliseconds(100);
constexpr std::size_t ReadChunkBytes = 16 * 1024; // 16 KiB
constexpr int MaxEventsPerWait = 512;

long long microsecondsBetween(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// Each slot needs a descriptor of its own, so the soft limit goes up to the hard one. A failure
// here is not reported; a socket() call that then runs out of descriptors counts as a connect
// failure.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

// The request texts are built once and connections point into requests_, so that vector must not
// change afterwards. There has to be at least one target, because startRequest() takes the next
// index modulo their count; parseBenchOptions() always leaves one.
LoadGenerator::LoadGenerator(const BenchOptions &options) : options_(options)
{
    for (const std::string &target : options_.targets) {
        requests_.push_back("GET " + target + " HTTP/1.1\r\nHost: " + options_.host + ":" +
                            std::to_string(options_.port) +
                            "\r\nUser-Agent: orlem-load\r\nAccept: */*\r\n\r\n");
    }
    slots_.resize(static_cast<std::size_t>(options_.concurrency));
}

// Slots can still be open here when run() returned early on an epoll_wait() error.
LoadGenerator::~LoadGenerator()
{
    for (std::size_t slot = 0; slot < slots_.size(); ++slot)
        closeSlot(slot);
    if (epoll_ >= 0)
        close(epoll_);
}

bool LoadGenerator::run(RunResult &result, std::string &error)
{
    raiseDescriptorLimit();
    sockaddr_in probe{};
    // Checked once up front, which is why startRequest() can convert the same text without looking
    // at the result.
    if (inet_pton(AF_INET, options_.host.c_str(), &probe.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.host;
        return false;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    // Has to be set before the first mayStart() or startRequest(), which both go through result_.
    result_ = &result;
    if (options_.requests > 0)
        result.latencies.reserve(static_cast<std::size_t>(options_.requests));

    begin_ = Clock::now();
    lastEnd_ = begin_;
    // mayStart() is asked again for each slot, so 10 requests with a concurrency of 16 use no more
    // than 10 slots.
    for (std::size_t slot = 0; slot < slots_.size() && mayStart(begin_); ++slot)
        startRequest(slot, begin_);

    epoll_event events[MaxEventsPerWait];
    Clock::time_point lastSweep = begin_;
    while (inFlight_ > 0) {
        const int ready = epoll_wait(epoll_, events, MaxEventsPerWait, EpollWaitMs);
        // On EINTR `ready` is -1, so the event loop below does nothing and the sweep still gets
        // its turn.
        if (ready < 0 && errno != EINTR) {
            error = std::string("epoll_wait: ") + std::strerror(errno);
            return false;
        }
        for (int i = 0; i < ready; ++i)
            onEvent(events[i].data.u32, events[i].events);
        const Clock::time_point now = Clock::now();
        if (now - lastSweep >= SweepInterval) {
            sweepTimeouts(now);
            lastSweep = now;
        }
    }
    // Measured to the end of the last request, so the time the loop needs to notice that it is
    // done is not included.
    result.seconds = static_cast<double>(microsecondsBetween(begin_, lastEnd_)) / 1e6;
    result_ = nullptr;
    return true;
}

// A request count takes precedence over the duration. It is compared with started requests, so
// failed ones use it up too.
bool LoadGenerator::mayStart(Clock::time_point now) const
{
    if (options_.requests > 0)
        return result_->started < options_.requests;
    return now - begin_ < std::chrono::milliseconds(options_.durationMs);
}

void LoadGenerator::startRequest(std::size_t slot, Clock::time_point now)
{
    Connection &connection = slots_[slot];
    connection.started = now;
    connection.connected = false;
    connection.sent = 0;
    connection.reply.clear();
    connection.request = &requests_[nextRequest_];
    nextRequest_ = (nextRequest_ + 1) % requests_.size();
    // Both counters go up before anything can fail, because fail() takes inFlight_ down again and
    // that counter is unsigned.
    ++result_->started;
    ++inFlight_;

    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
        fail(slot, Failure::Connect);
        return;
    }
    const int one = 1;
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is read in
    // onEvent().
    if (connect(connection.fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0 &&
        errno != EINPROGRESS) {
        fail(slot, Failure::Connect);
        return;
    }
    epoll_event event{};
    // A socket becomes writable when its connect has finished, so this one event both reports the
    // connect and triggers the send.
    event.events = EPOLLOUT;
    event.data.u32 = static_cast<uint32_t>(slot);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) < 0)
        fail(slot, Failure::Connect);
}

void LoadGenerator::onEvent(std::size_t slot, unsigned events)
{
    Connection &connection = slots_[slot];
    if (connection.fd < 0)
        return; // ended earlier in this batch
    // The first event of a connection carries the connect result. SO_ERROR tells a refused connect
    // from an established one.
    if (!connection.connected) {
        int socketError = 0;
        socklen_t size = sizeof(socketError);
        getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &socketError, &size);
        if (socketError != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            fail(slot, Failure::Connect);
            return;
        }
        connection.connected = true;
    }
    // Error and hang-up without EPOLLOUT go to onReadable(), where recv() returns the error or the
    // end of the stream, and that picks the failure kind.
    if (events & EPOLLOUT)
        onWritable(connection, slot);
    else if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
        onReadable(connection, slot);
}

void LoadGenerator::onWritable(Connection &connection, std::size_t slot)
{
    const std::string &request = *connection.request;
    // Continues after the bytes already accepted, since send() may take only part. MSG_NOSIGNAL
    // turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    const ssize_t written = send(connection.fd, request.data() + connection.sent,
                                 request.size() - connection.sent, MSG_NOSIGNAL);
    if (written < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        fail(slot, errno == ECONNRESET || errno == EPIPE ? Failure::Reset : Failure::Connect);
        return;
    }
    connection.sent += static_cast<std::size_t>(written);
    if (connection.sent < request.size())
        return;
    // The socket stays writable after the request is out, and level-triggered epoll would report
    // that on every wait, so the interest moves to reading.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(slot);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
}

void LoadGenerator::onReadable(Connection &connection, std::size_t slot)
{
    char buffer[ReadChunkBytes];
    // One read per event is enough: level-triggered epoll reports the socket again while bytes are
    // left.
    const ssize_t received = recv(connection.fd, buffer, sizeof(buffer), 0);
    if (received < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        fail(slot, Failure::Reset);
        return;
    }
    // A complete reply is recognised in the read that delivers its last byte, so an end of stream
    // seen here came too early.
    if (received == 0) {
        fail(slot, Failure::Closed);
        return;
    }
    connection.reply.append(buffer, static_cast<std::size_t>(received));
    switch (inspectReply(connection.reply)) {
    case ReplyState::Incomplete:
        return;
    case ReplyState::Bad:
        fail(slot, Failure::Bad);
        return;
    case ReplyState::Complete:
        // The slot may hold a new request when this returns, so `connection` must not be used for
        // the old one afterwards.
        finish(slot, Clock::now());
        return;
    }
}

// Closing and the decrement come before startRequest(), which overwrites the slot's fd and counts
// itself in again.
void LoadGenerator::finish(std::size_t slot, Clock::time_point now)
{
    result_->latencies.add(microsecondsBetween(slots_[slot].started, now));
    ++result_->completed;
    closeSlot(slot);
    lastEnd_ = now;
    --inFlight_;
    if (mayStart(now))
        startRequest(slot, now);
}

// Failed requests add no latency sample; they show up only in the counter of their kind.
void LoadGenerator::fail(std::size_t slot, Failure failure)
{
    switch (failure) {
    case Failure::Connect:
        ++result_->failedConnect;
        break;
    case Failure::Reset:
        ++result_->failedReset;
        break;
    case Failure::Closed:
        ++result_->failedClosed;
        break;
    case Failure::Bad:
        ++result_->failedBad;
        break;
    case Failure::Timeout:
        ++result_->failedTimeout;
        break;
    }
    closeSlot(slot);
    const Clock::time_point now = Clock::now();
    lastEnd_ = now;
    --inFlight_;
    if (mayStart(now))
        startRequest(slot, now);
}

void LoadGenerator::closeSlot(std::size_t slot)
{
    Connection &connection = slots_[slot];
    if (connection.fd >= 0) {
        close(connection.fd); // also leaves the epoll set
        // -1 marks the slot as idle for onEvent() and sweepTimeouts(), and makes a second
        // closeSlot() do nothing.
        connection.fd = -1;
    }
}

// The age runs from startRequest(), so a connect that hangs times out just like a reply that never
// comes.
void LoadGenerator::sweepTimeouts(Clock::time_point now)
{
    const auto limit = std::chrono::milliseconds(options_.timeoutMs);
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot].fd >= 0 && now - slots_[slot].started > limit)
            fail(slot, Failure::Timeout);
    }
}
