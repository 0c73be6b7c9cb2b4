#include "abstractmanage.h"

#include "kerneltimer.h"
#include "pooltask.h"
#include "ratelimitedlog.h"
#include "session.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QEventLoop>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <memory>

#ifdef Q_OS_LINUX
#include "epolldispatcher.h"
#include "readwatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace ZemHttpServer {

namespace {

#ifdef Q_OS_LINUX
// The kernel's sched_attr, which glibc does not declare.
struct SchedulingAttributes
{
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime; // for a normal thread: the slice it asks for (Linux 6.12 on)
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilizationMin;
    std::uint32_t utilizationMax;
};
#endif

// A handler thread runs for microseconds per request. With a short slice the scheduler lets it
// run as soon as it is woken, rather than after the waker (the server thread) has used up its
// own, when both share a core; its policy and niceness stay as they are. Kernels without custom
// slices ignore it.
void askForShortSlice()
{
#ifdef Q_OS_LINUX
    SchedulingAttributes attributes = {};
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0)
        return;
    attributes.size = sizeof attributes;
    attributes.runtime = AbstractManage::HandlerSliceNs;
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
#endif
}

} // namespace

AbstractManage::AbstractManage(const int &handlerThreadCount) : handlerPool_(new QThreadPool)
{
    handlerPool_->setMaxThreadCount(handlerThreadCount);
    // Threads are kept for the manage's life: a new thread creates an event dispatcher, which
    // needs descriptors and aborts the process when none is free (a flood of connections).
    handlerPool_->setExpiryTimeout(-1);
    // One thread always stays for light requests.
    handlerQueue_.setCostlyGate([this] { return replyBudget_.hasRoom(); }, handlerThreadCount - 1);
    replyBudget_.setRoomMadeCallback([this] { handlerQueue_.gateOpened(); });
}

AbstractManage::~AbstractManage()
{
    // The handler threads finish what is queued, then their loops return.
    handlerQueue_.close();
    handlerPool_->waitForDone();
    // Ended by close(); one a subclass left running would be destroyed under its own feet.
    if (serverThread_)
        joinServerThread(*serverThread_);
}

void AbstractManage::setHttpAcceptedCallback(const HttpAcceptedCallback &callback)
{
    httpAcceptedCallback_ = callback;
}

void AbstractManage::setBurstEndedCallback(const BurstEndedCallback &callback)
{
    burstEndedCallback_ = callback;
}

void AbstractManage::setCostlyRequestPredicate(const CostlyRequestPredicate &predicate)
{
    costlyRequestPredicate_ = predicate;
}

bool AbstractManage::begin()
{
    if (QThread::currentThread() != thread()) {
        qDebug() << "ZemHttpServer::Manage::listen: error: listen from other thread";
        return false;
    }
    if (isRunning()) {
        qDebug() << "ZemHttpServer::Manage::close: error: already running";
        return false;
    }
    QSemaphore opened;
    std::unique_ptr<QThread> thread(QThread::create([this, &opened] {
        runServer(opened);
        serverReturned_.store(true, std::memory_order_release);
    }));
    // Shown by top -H and in debuggers beside the handler threads.
    thread->setObjectName(QStringLiteral("ZemHttpServer"));
#ifdef Q_OS_LINUX
    // Given before the start, so that Qt creates none of its own, which would abort the process
    // where descriptors are short: here the listen fails instead.
    EpollEventDispatcher *dispatcher = EpollEventDispatcher::create();
    if (!dispatcher) {
        const int savedErrno = errno;
        qDebug() << "ZemHttpServer::Manage::listen: error: no event loop for the server thread:"
                 << qt_error_string(savedErrno);
        return false;
    }
    thread->setEventDispatcher(dispatcher);
#endif
    thread->start();
    opened.acquire();
    if (!isRunning()) {
        joinServerThread(*thread);
        return false;
    }
    serverThread_ = std::move(thread);
    startHandlerThreads();
    return true;
}

void AbstractManage::startHandlerThreads()
{
    // Every handler thread is started now, while descriptors are at hand (see the constructor),
    // and serves the handler queue until the manage is destroyed; later starts reuse them.
    if (handlerThreadsStarted_)
        return;
    handlerThreadsStarted_ = true;
    const int count = handlerPool_->maxThreadCount();
    const auto running = std::make_shared<QSemaphore>();
    for (int i = 0; i < count; ++i) {
        startOnPool(handlerPool_.data(), [this, running] {
            askForShortSlice();
            running->release();
            handlerQueue_.run();
        });
    }
    running->acquire(count);
}

void AbstractManage::close()
{
    if (!isRunning()) {
        qDebug() << "ZemHttpServer::Manage::close: error: not running";
        return;
    }
    emit readyToClose();
    joinServerThread(*serverThread_);
    serverThread_.reset();
}

void AbstractManage::joinServerThread(QThread &thread)
{
    thread.wait();
    // QThread::wait synchronizes through Qt's own futex-based locks, which ThreadSanitizer cannot
    // see; this pair shows it what the server thread did last.
    serverReturned_.load(std::memory_order_acquire);
    serverReturned_.store(false, std::memory_order_relaxed);
}

void AbstractManage::runServer(QSemaphore &opened)
{
    QEventLoop loop;
    // Emitted on the owner's thread, so it reaches this loop as a queued call.
    connect(this, &AbstractManage::readyToClose, &loop, &QEventLoop::quit);
    KernelTimer burstTimer(BurstQuietMs, [this] { checkBurstEnded(); });
    burstTimer_ = &burstTimer;
#ifdef Q_OS_LINUX
    // Outlives every session of this run: they are all deleted before this function returns.
    std::unique_ptr<ReadWatch> readWatch(new ReadWatch);
    readWatch_ = readWatch->isValid() ? readWatch.get() : nullptr;
#endif
    if (!openListener()) {
        readWatch_ = nullptr;
        burstTimer_ = nullptr;
        opened.release();
        return;
    }
    retiring_ = true;
#ifdef Q_OS_LINUX
    // Handler threads wake this loop through its own dispatcher, whose wake-up descriptor every
    // pass already polls: one write per wake-up and no descriptor of ours in the poll. The
    // dispatcher lives as long as the pool's thread, which the manage keeps.
    serverDispatcher_.store(QAbstractEventDispatcher::instance());
#endif
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    const QMetaObject::Connection awake = connect(
        dispatcher, &QAbstractEventDispatcher::awake, this,
        [this] {
            // Running: a handler that replies from now on leaves its session to this pass.
            serverMaySleep_.store(false);
            // At the top of each loop pass, so before each wait: the requests handed over in the
            // last pass get their handler threads (first: on a shared core the woken thread runs
            // now and answers all of them), and the replies written meanwhile are ended without a
            // wake-up.
            handlerQueue_.wakeDeferred();
            // Cleared before the list is looked at: a reply noted after this wakes the thread
            // again.
            wakePending_.store(false);
            if (repliesNoted_.load())
                endDirectlyReplied();
            deleteRetired();
            // A pass that did not end in a wait (posted events) leaves them to this one.
            armDeferredIdleTimers();
        },
        Qt::DirectConnection);
    const QMetaObject::Connection aboutToBlock = connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
        [this] {
            // Announced before the last look at the noted replies: a handler either sees it and
            // wakes this thread, or noted its reply (and let go of its session) before the look,
            // which ends it now. The dispatcher gathers what it waits for only after this.
            serverMaySleep_.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (repliesNoted_.load()) {
                endDirectlyReplied();
                deleteRetired();
            }
            // The sessions still alive are armed before the dispatcher computes its wait.
            armDeferredIdleTimers();
        },
        Qt::DirectConnection);
    // The semaphore belongs to begin(), which may return as soon as it is released.
    opened.release();
    loop.exec();
    disconnect(awake);
    disconnect(aboutToBlock);
    burstTimer_ = nullptr;
    serverMaySleep_.store(true);
    endOpenSessions();
    closeListener();
    readWatch_ = nullptr;
}

void AbstractManage::noteSessionActivity()
{
    ++sessionActivity_;
    if (burstEndedCallback_ && burstTimer_ && !burstTimer_->isActive()) {
        activityAtBurstCheck_ = sessionActivity_;
        burstTimer_->start();
    }
}

void AbstractManage::checkBurstEnded()
{
    if (sessionActivity_ != activityAtBurstCheck_) {
        // Still busy: look again one quiet interval later.
        activityAtBurstCheck_ = sessionActivity_;
        burstTimer_->start();
        if (++busyBurstChecks_ * BurstQuietMs >= LongBurstMs) {
            busyBurstChecks_ = 0;
            burstEndedCallback_();
        }
        return;
    }
    busyBurstChecks_ = 0;
    burstEndedCallback_();
}

void AbstractManage::deleteRetired()
{
    // A deleted session adds nothing here; the vector keeps its room for the next pass.
    while (!retired_.empty()) {
        Session *session = retired_.back();
        retired_.pop_back();
        delete session;
    }
}

void AbstractManage::finishDirectReply(Session *session, bool wake)
{
    {
        const std::lock_guard<std::mutex> lock(directlyRepliedMutex_);
        directlyReplied_.push_back(session);
        repliesNoted_.store(true);
    }
    if (wake)
        wakeServerThread();
}

void AbstractManage::wakeIfAsleep()
{
    // Read after the reply was noted and the session let go (see the aboutToBlock handler in
    // runServer).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (serverMaySleep_.load())
        wakeServerThread();
}

void AbstractManage::wakeServerThread()
{
    // One wake-up of the server thread, however many replies it then finds at the top of its next
    // pass (see runServer).
    if (wakePending_.exchange(true))
        return;
    if (QAbstractEventDispatcher *dispatcher = serverDispatcher_.load())
        dispatcher->wakeUp();
}

void AbstractManage::endDirectlyReplied()
{
    // Both lists keep their room from pass to pass: no allocation per reply.
    {
        const std::lock_guard<std::mutex> lock(directlyRepliedMutex_);
        sweeping_.swap(directlyReplied_);
        repliesNoted_.store(false);
    }
    std::vector<Session *> stillHeld;
    for (Session *session : sweeping_) {
        // Its handler is about to let go: the next sweep ends it. A noted session is not deleted
        // before it has been taken off the list (see forgetSession).
        if (session->isHeldByHandler())
            stillHeld.push_back(session);
        else
            session->end();
    }
    sweeping_.clear();
    if (!stillHeld.empty()) {
        const std::lock_guard<std::mutex> lock(directlyRepliedMutex_);
        directlyReplied_.insert(directlyReplied_.end(), stillHeld.begin(), stillHeld.end());
        repliesNoted_.store(true);
    }
}

void AbstractManage::endOpenSessions()
{
    // From here on an ended session is deleted by a posted event, as outside the loop.
    deleteRetired();
    retiring_ = false;
    unarmed_.clear();
    std::vector<Session *> open;
    open.reserve(size_t(sessions_.size()));
    for (Session *session = sessions_.first(); session; session = sessions_.next(session)) {
        session->retireList_ = nullptr;
        open.push_back(session);
    }
    // Once the loop has ended, idle timers and deferred deletes no longer run: open sessions are
    // ended here, and deleted when no handler thread reads them any more.
    for (Session *session : open)
        session->end();
    handlerQueue_.waitUntilIdle();
    for (Session *session : open)
        delete session;
}

Session *AbstractManage::newSession(QIODevice *connection) const
{
    return new Session(QPointer<QIODevice>(connection),
                       retiring_ ? Session::IdleTimerStart::BeforeThreadWaits
                                 : Session::IdleTimerStart::Now);
}

void AbstractManage::armDeferredIdleTimers()
{
    for (Session *session : unarmed_)
        session->armDeferredIdleTimer();
    unarmed_.clear();
}

void AbstractManage::registerSession(const QPointer<Session> &session)
{
    Session *target = session.data();
    if (!target)
        return;
    sessions_.append(target);
    if (target->idleTimerDeferred_) {
        if (retiring_)
            unarmed_.push_back(target);
        else
            target->armDeferredIdleTimer();
    }
    if (retiring_) {
        target->retireList_ = &retired_;
#ifdef Q_OS_LINUX
        if (serverDispatcher_.load())
            target->manage_ = this;
#endif
    }
    target->replyBudget_ = &replyBudget_;
    waiting_.append(target);
    noteSessionActivity();
    target->registeredWith_ = this;
    target->setRequestReadyCallback([this](const QPointer<Session> &ready) {
        stopWaiting(ready.data());
        handleAccepted(ready);
    });
    // The new connection has its descriptor: the reserve stays free for the next one. Connections
    // already answered go first; the new connection itself is not ended to make room for itself.
    if (sessions_.size() - closedEarly_ > connectionRoom_ && repliesNoted_.load()) {
        endDirectlyReplied();
        deleteRetired();
    }
    while (sessions_.size() - closedEarly_ > connectionRoom_ && waiting_.size() > 1 &&
           endLongestWaiting()) {
    }
}

void AbstractManage::forgetSession(Session *session)
{
    {
        const std::lock_guard<std::mutex> lock(directlyRepliedMutex_);
        directlyReplied_.erase(
            std::remove(directlyReplied_.begin(), directlyReplied_.end(), session),
            directlyReplied_.end());
    }
    sessions_.remove(session);
    if (session->closedEarly_) {
        session->closedEarly_ = false;
        --closedEarly_;
    }
    stopWaiting(session);
    if (session->idleTimerDeferred_)
        unarmed_.erase(std::remove(unarmed_.begin(), unarmed_.end(), session), unarmed_.end());
    noteSessionActivity();
}

void AbstractManage::setConnectionRoom(int connections)
{
    connectionRoom_ = qBound(1, connections, int(MaxConnections));
}

void AbstractManage::stopWaiting(Session *session)
{
    waiting_.remove(session);
}

bool AbstractManage::endLongestWaiting()
{
    if (waiting_.isEmpty())
        return false;
    Session *oldest = waiting_.first();
    stopWaiting(oldest);
    if (RateLimitedLog::instance().allow("ZemHttpServer::Manage: connection bound reached"))
        qDebug() << "ZemHttpServer::Manage: connection bound reached, ending the session that has "
                    "waited longest for its request";
    // Closed now rather than at the deferred delete: the descriptor is what is short.
    if (oldest->socket_)
        oldest->socket_->close();
    if (!oldest->closedEarly_) {
        oldest->closedEarly_ = true;
        ++closedEarly_;
    }
    oldest->end();
    return true;
}

void AbstractManage::handleAccepted(const QPointer<Session> &session)
{
    // Called by the session on its own thread, so it is alive here. The hold keeps it alive until
    // the handler has returned, whatever ends it in the meantime; a handler that starts after it
    // ended gets a null pointer.
    Session *target = session.data();
    if (!target)
        return;
    target->holdForHandler();
    const HandlerQueue::Lane lane = costlyRequestPredicate_ && costlyRequestPredicate_(*target)
                                        ? HandlerQueue::Lane::Costly
                                        : HandlerQueue::Lane::Light;
    // A light request is answered soon; a costly one may wait for the reply budget, and a peer
    // that leaves meanwhile ends it before its reply is built.
    if (lane == HandlerQueue::Lane::Light)
        target->stopWatchingPeer();
    // Running a pass (the wait announced by aboutToBlock may lie behind it): this thread looks at
    // the noted replies again before it next waits, so the handler need not wake it.
    serverMaySleep_.store(false);
    // While the loop runs and other connections are open, the handler threads are woken at the
    // top of its next pass, once this pass has handed over all it read (see runServer); a lone
    // request is not kept waiting for the rest of the pass.
    const bool deferWake = retiring_ && sessions_.size() > 1;
    const bool queued = handlerQueue_.push(
        [this, target] {
            {
                // Gone before the hold is released: its reference count lives with the session.
                const QPointer<Session> handed = target->pointerForHandler();
                if (!httpAcceptedCallback_) {
                    qDebug()
                        << "ZemHttpServer::Manage::handleAccepted: error, httpAcceptedCallback_ "
                           "is nullptr";
                } else {
                    httpAcceptedCallback_(handed);
                }
            }
            // Noted while still held, so it cannot be deleted before it is on the list; the server
            // thread is woken only once the hold is gone.
            const bool direct = target->sentDirectly();
            if (direct)
                finishDirectReply(target, false);
            target->releaseHandler();
            if (direct)
                wakeIfAsleep();
        },
        lane, deferWake);
    if (!queued) {
        if (RateLimitedLog::instance().allow(
                "ZemHttpServer::Manage::handleAccepted: handler queue full"))
            qDebug()
                << "ZemHttpServer::Manage::handleAccepted: handler queue full, ending the newest "
                   "connection";
        target->releaseHandler();
        target->end();
    }
}

} // namespace ZemHttpServer
