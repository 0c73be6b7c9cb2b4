#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QThreadPool>

#include <functional>
#include <mutex>

class QSemaphore;

namespace ZemHttpServer {

class Session;

// Runs a listener on a server thread with its own event loop, one session per connection, and the
// accepted-request callback on a pool of handler threads.
class AbstractManage : public QObject
{
    Q_OBJECT

public:
    using HttpAcceptedCallback = std::function<void(const QPointer<Session> &)>;

    explicit AbstractManage(const int &handlerThreadCount);
    ~AbstractManage() override;

    // Set it before the first listen: handler threads read it without a lock.
    void setHttpAcceptedCallback(const HttpAcceptedCallback &callback);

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
    void registerSession(const QPointer<Session> &session);

    // Held by the server thread while it sets or clears the listener, and by readers of it.
    mutable std::mutex listenerMutex_;

private:
    // A burst that had this many sessions open at once leaves enough freed memory behind to be
    // worth handing back when it is over; below it the next sessions reuse what is kept.
    static constexpr int ReleaseMemoryAfterPeakSessions = 64;

    void runServer(QSemaphore &opened);
    void endOpenSessions();
    void releaseFreeMemory();
    void startHandlerThreads();

    QSharedPointer<QThreadPool> serverPool_;
    QSharedPointer<QThreadPool> handlerPool_;
    HttpAcceptedCallback httpAcceptedCallback_;
    // Sessions alive on the server thread; touched on that thread only.
    QSet<QObject *> sessions_;
    // The most sessions open at once since memory was last handed back.
    int peakSessions_ = 0;
};

} // namespace ZemHttpServer
