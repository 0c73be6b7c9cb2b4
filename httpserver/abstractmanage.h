#pragma once

#include "handlerqueue.h"
#include "replybudget.h"
#include "session.h"
#include "sessionlist.h"

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QAbstractEventDispatcher;
class QSemaphore;
class QThread;

namespace ZemHttpServer {

class KernelTimer;
class ReadWatch;
class Session;

// Runs a listener on a server thread with its own event loop, one session per connection, and the
// accepted-request callback on a pool of handler threads.
class AbstractManage : public QObject
{
    Q_OBJECT

public:
    using HttpAcceptedCallback = std::function<void(const QPointer<Session> &)>;
    using BurstEndedCallback = std::function<void()>;
    // Whether a complete request asks for a costly reply; on the server thread.
    using CostlyRequestPredicate = std::function<bool(const Session &)>;

    // Connections that neither start nor end for this long mark the end of a burst.
    static constexpr int BurstQuietMs = 250;
    // A burst that lasts this long counts as ended all the same, once per such stretch: steady
    // traffic (a page that polls several times a second) does not keep what a flood left behind.
    static constexpr int LongBurstMs = 5000;
    // The scheduler slice the handler threads ask for (where the kernel takes one): its shortest,
    // so that a woken handler thread runs at once on a core it shares with the server thread.
    static constexpr quint64 HandlerSliceNs = 100000;
    // Open connections at most. At this bound, or where the descriptor table leaves no more room
    // (Acceptor::descriptorRoom), a new connection ends the one that has waited longest without
    // a complete request: trickling peers cannot lock a real request out.
    static constexpr int MaxConnections = 1024;

    explicit AbstractManage(const int &handlerThreadCount);
    ~AbstractManage() override;

    // Set it before the first listen: handler threads read it without a lock.
    void setHttpAcceptedCallback(const HttpAcceptedCallback &callback);
    // Runs on the server thread once after each burst of connections: when some have started or
    // ended, and then none for BurstQuietMs; during a long one, every LongBurstMs. Set it before
    // the first listen.
    void setBurstEndedCallback(const BurstEndedCallback &callback);
    // Requests it picks wait in the handler queue's costly lane: after the light ones, on all
    // handler threads but one, and only while the reply budget has room. Set it before the first
    // listen; without it every request is light.
    void setCostlyRequestPredicate(const CostlyRequestPredicate &predicate);

    virtual bool isRunning() const = 0;

signals:
    void readyToClose();

protected slots:
    bool begin();
    void close();

protected:
    // Both run on the server thread.
    virtual bool openListener() = 0;
    virtual void closeListener() = 0;

    void handleAccepted(const QPointer<Session> &session);
    // A session for `connection`, to be registered next. While the loop runs, its idle timer is
    // started before the server thread next waits, not at once.
    Session *newSession(QIODevice *connection) const;
    void registerSession(const QPointer<Session> &session);
    // The connections this manage may hold, at most MaxConnections; set on the server thread
    // when the listener opens.
    void setConnectionRoom(int connections);
    // Ends the session that has waited longest for its request and closes its connection at
    // once; false when no session is waiting. On the server thread.
    bool endLongestWaiting();
    // Whether any connection is open. On the server thread.
    bool hasOpenSessions() const { return !sessions_.isEmpty(); }
    // Where the server thread watches its connections for their bytes while its loop runs (Linux);
    // null where sockets watch themselves.
    ReadWatch *readWatch() const { return readWatch_; }
    // Done by a successful listen; a manage fed by other means starts them itself.
    void startHandlerThreads();

    // Held by the server thread while it sets or clears the listener, and by readers of it.
    mutable std::mutex listenerMutex_;

private:
    void runServer(QSemaphore &opened);
    void joinServerThread(QThread &thread);
    void endOpenSessions();
    void noteSessionActivity();
    void stopWaiting(Session *session);
    // Starts the idle timers that new sessions left to this thread (Session::IdleTimerStart).
    void armDeferredIdleTimers();
    // Called by a registered session as it is deleted, on the server thread.
    void forgetSession(Session *session);
    void checkBurstEnded();
    void deleteRetired();
    // A handler thread wrote the whole reply of `session` itself. With `wake`, the server thread
    // is woken to end it (the session no longer held); without, it is only noted, and the caller
    // calls wakeIfAsleep() once it has let go. Any thread.
    friend class Session;
    void finishDirectReply(Session *session, bool wake);
    // Wakes the server thread for the noted replies only where it may be asleep: while it runs a
    // pass it finds them itself, at the top of the next pass or just before it sleeps (see
    // runServer).
    void wakeIfAsleep();
    void wakeServerThread();
    // On the server thread: ends the sessions whose replies went out directly.
    void endDirectlyReplied();

    // Runs runServer from each successful begin until close.
    std::unique_ptr<QThread> serverThread_;
    std::atomic<bool> serverReturned_{false};
    QSharedPointer<QThreadPool> handlerPool_;
    // Fed by the server thread, served by every thread of handlerPool_ from the first start on.
    HandlerQueue handlerQueue_;
    bool handlerThreadsStarted_ = false;
    HttpAcceptedCallback httpAcceptedCallback_;
    BurstEndedCallback burstEndedCallback_;
    CostlyRequestPredicate costlyRequestPredicate_;
    // Reply bytes waiting for their peers, over every session.
    ReplyBudget replyBudget_;
    // On the server thread while its loop runs: ended sessions, deleted at the top of the next
    // loop pass (QAbstractEventDispatcher::awake) instead of by posted events that would wake
    // the loop once more per connection.
    std::vector<Session *> retired_;
    bool retiring_ = false;
    // Sessions replied to by handler threads, for the server thread to end; woken through its
    // dispatcher's wake-up (Linux) rather than a posted event: no allocation, no queued call.
    std::mutex directlyRepliedMutex_;
    std::vector<Session *> directlyReplied_;
    // Taken from directlyReplied_ by the server thread, which alone touches it.
    std::vector<Session *> sweeping_;
    // Set from just before the server thread's wait until it next runs a pass or hands a request
    // over (and while its loop does not run): a handler's reply then wakes it. No timer stands in
    // for it, so a wait between two requests arms none in the kernel either.
    std::atomic<bool> serverMaySleep_{true};
    // Set by the handler that wakes the server thread, cleared at the top of its next pass.
    std::atomic<bool> wakePending_{false};
    // Whether directlyReplied_ may hold a session: looked at on every loop pass without the lock.
    std::atomic<bool> repliesNoted_{false};
    ReadWatch *readWatch_ = nullptr;
    // The server thread's dispatcher, from its first run on (Linux); null where replies are not
    // written by handler threads.
    std::atomic<QAbstractEventDispatcher *> serverDispatcher_{nullptr};
    // Touched on the server thread only: the sessions alive there, and the burst watch (one timer
    // start per burst, not per connection).
    IntrusiveList<Session, &Session::openLinks_> sessions_;
    // The sessions still waiting for a complete request, by arrival.
    IntrusiveList<Session, &Session::waitingLinks_> waiting_;
    // Of sessions_, those ended to make room, their connections closed, not yet deleted.
    int closedEarly_ = 0;
    // Sessions made in this loop pass whose idle timers have not been started yet: at most a
    // pass's accepts (Acceptor::MaxAcceptsPerWake).
    std::vector<Session *> unarmed_;
    int connectionRoom_ = MaxConnections;
    KernelTimer *burstTimer_ = nullptr;
    quint64 sessionActivity_ = 0;
    quint64 activityAtBurstCheck_ = 0;
    // Checks in a row that found the burst still going.
    int busyBurstChecks_ = 0;
};

} // namespace ZemHttpServer
