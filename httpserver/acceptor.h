#pragma once

#include <QHostAddress>
#include <QObject>

#include <functional>

class QIODevice;
class QSocketNotifier;
class QTcpServer;
class QTimer;

namespace ZemHttpServer {

class ReadWatch;

// Takes the connections that arrive on a listening QTcpServer, on the listener's thread, and hands
// each over as a device that the handler owns from then on (QTcpServer's own, on Windows, is also
// a child of the listener). When an accept fails for want of
// descriptors it first asks for room; when none is made (or memory is short) it pauses for a
// moment, and the connection waits in the backlog meanwhile. One implementation per platform.
class Acceptor : public QObject
{
    Q_OBJECT

public:
    using ConnectionHandler = std::function<void(QIODevice *connection)>;
    // Frees descriptors by ending connections; true when it ended any.
    using RoomHandler = std::function<bool()>;
    // Whether connections taken earlier are still open: a new one is then read once it is reported
    // readable, since its request has seldom arrived by the time it is taken.
    using BusyProbe = std::function<bool()>;

    // After a failed accept, accepting resumes after this long.
    static constexpr int RetryDelayMs = 100;
    // Descriptors the connections leave free: for the rest of the process (the service host's
    // control sockets, the files a command reads) and for the next connection. A quarter of a
    // smaller table.
    static constexpr int ReservedDescriptors = 64;
    // Connections taken per wake-up of the listener's thread while others are open; a few, so
    // that connections arriving together are not each left for a loop pass of their own, and a
    // connection still waiting keeps the listener readable and is taken at the next pass, between
    // the events of the sessions the thread must also serve and end. With none open, one: the
    // connection that woke the thread, as a second accept would find the backlog empty.
    static constexpr int MaxAcceptsPerWake = 4;
    // A connection taken alone whose request has not arrived yet is looked at again for this long
    // before it waits in the event loop: a peer sends its request microseconds after its
    // connection is taken, and a sleep and wake-up of the thread cost more than that on a busy
    // host. A connection that stays silent costs the thread no more than this once.
    static constexpr int RequestLookAgainUs = 10;

    // Opens `listener` on address and port with the system's largest backlog.
    static bool listen(QTcpServer *listener, const QHostAddress &address, quint16 port);

    // How many more connections the process's descriptor table has room for, with
    // ReservedDescriptors kept free; INT_MAX where the platform sets no such limit.
    static int descriptorRoom();

    // Starts accepting on the listening `listener`; a child of it. Delete it before the listener
    // is closed, so that nothing watches a closed descriptor. Connections are watched for their
    // bytes through `readWatch` where there is one (Linux); it must outlive them.
    Acceptor(QTcpServer *listener, ConnectionHandler handler, RoomHandler roomHandler,
             BusyProbe busyProbe = BusyProbe(), ReadWatch *readWatch = nullptr);
    ~Acceptor() override;

private:
    void acceptPending();
    void pauseAfterError();

    QTcpServer *listener_;
    ConnectionHandler handler_;
    RoomHandler roomHandler_;
    BusyProbe busyProbe_;
    ReadWatch *readWatch_;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *retryTimer_ = nullptr;
};

} // namespace ZemHttpServer
