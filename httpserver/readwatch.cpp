/*
 * Watches many descriptors through one epoll set, whose own descriptor a single notifier reports
 * to the event loop. watchOnce() arms a descriptor and notes its socket in a table indexed by
 * descriptor number; dispatch() collects the reports and tells the sockets it finds there. Each
 * further report needs another watchOnce(), and forget() must come before a socket is destroyed.
 */
#include "readwatch.h"

#include "streamsocket.h"

#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace ZemHttpServer {

ReadWatch::ReadWatch(QObject *parent) : QObject(parent)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        return;
    notifier_ = new QSocketNotifier(epoll_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &ReadWatch::dispatch);
}

ReadWatch::~ReadWatch()
{
    // Deleted before the descriptor it watches is closed; left to the parent, it would go only
    // after this body.
    delete notifier_;
    if (epoll_ >= 0)
        ::close(epoll_);
}

bool ReadWatch::watchOnce(int descriptor, StreamSocket *socket, bool &registered)
{
    if (epoll_ < 0 || descriptor < 0)
        return false;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = descriptor;
    // After its report a one-shot watch stays in the set, disarmed, so a registered descriptor is
    // re-armed with MOD.
    if (registered) {
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event) != 0)
            return false;
    } else if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0 &&
               (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event) != 0)) {
        return false;
    }
    registered = true;
    // Descriptor 12 needs 13 entries.
    if (sockets_.size() <= std::size_t(descriptor))
        sockets_.resize(std::size_t(descriptor) + 1, nullptr);
    sockets_[std::size_t(descriptor)] = socket;
    return true;
}

void ReadWatch::forget(int descriptor, const StreamSocket *socket)
{
    // The number may already belong to a newer socket, whose entry must stay.
    if (descriptor >= 0 && std::size_t(descriptor) < sockets_.size() &&
        sockets_[std::size_t(descriptor)] == socket)
        sockets_[std::size_t(descriptor)] = nullptr;
}

bool ReadWatch::takeNotifierPlace()
{
    if (notifierWatches_ >= MaxNotifierWatches)
        return false;
    ++notifierWatches_;
    return true;
}

void ReadWatch::dispatch()
{
    epoll_event events[MaxReportsPerPass];
    // The timeout of 0 keeps the event loop from blocking here, and a failure's -1 skips the loop
    // below.
    const int count = ::epoll_wait(epoll_, events, MaxReportsPerPass, 0);
    for (int i = 0; i < count; ++i) {
        // Looked up per report: a socket told earlier in this pass may have gone, and its number
        // may belong to a newer socket, which then only finds nothing to read.
        const std::size_t descriptor = std::size_t(events[i].data.fd);
        if (descriptor < sockets_.size() && sockets_[descriptor])
            sockets_[descriptor]->watchReported();
    }
}

} // namespace ZemHttpServer
