#pragma once

#include <QObject>

#include <vector>

class QSocketNotifier;

namespace ZemHttpServer {

class StreamSocket;

// The sockets of one thread that wait for their peers' bytes (Linux). The first few have socket
// notifiers of their own, which cost no system call to set up or give up; beyond
// MaxNotifierWatches they are watched through one epoll set that the thread's event loop sees as a
// single descriptor. The loop's poll, which adds every descriptor it covers to a wait queue and
// takes it off again on every pass, then covers a bounded number of them, however many
// connections wait for their requests (hundreds under load, a thousand silent ones in a flood).
// Each epoll watch lasts for one report (EPOLLONESHOT): a socket that stops reading has nothing to
// take down, and a closed descriptor leaves the set by itself.
class ReadWatch : public QObject
{
    Q_OBJECT

public:
    // Reports handled per loop pass; the rest come at the next one.
    static constexpr int MaxReportsPerPass = 64;
    // Sockets watched by notifiers of their own at once, at most. A few: every loop pass puts each
    // of them on a wait queue and takes it off again, which from a handful on costs more than the
    // one epoll_ctl a watch in the set takes.
    static constexpr int MaxNotifierWatches = 4;

    // On the thread whose sockets it watches.
    explicit ReadWatch(QObject *parent = nullptr);
    ~ReadWatch() override;

    bool isValid() const { return epoll_ >= 0; }

    // The next time `descriptor` has bytes, the peer's end or an error, `socket` is told
    // (StreamSocket::watchReported), once. `registered` is the socket's own record of whether its
    // descriptor is in the set already. False when the kernel refused the watch.
    bool watchOnce(int descriptor, StreamSocket *socket, bool &registered);
    // `socket` goes: a report for `descriptor` no longer reaches it.
    void forget(int descriptor, const StreamSocket *socket);

    // A socket may watch with a notifier of its own: true while fewer than MaxNotifierWatches
    // do; it gives the place back when its notifier stops watching.
    bool takeNotifierPlace();
    void returnNotifierPlace() { --notifierWatches_; }

private:
    void dispatch();

    int epoll_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    // By descriptor number, so at most as many as the descriptor table has room for.
    std::vector<StreamSocket *> sockets_;
    int notifierWatches_ = 0;
};

} // namespace ZemHttpServer
