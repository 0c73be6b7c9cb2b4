#pragma once

#include "servicecodes.h"

#include <QObject>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QtServiceBase;

// Runs a service inside its application on the main thread: start() once the event loop turns,
// then the requests of the service manager, the control socket and the termination signals, each
// one after the previous one has been handled, also when a hook spins an event loop of its own.
class ServiceDriver : public QObject
{
    Q_OBJECT

public:
    using Reply = std::function<void(bool handled)>;

    explicit ServiceDriver(QtServiceBase &service);
    ~ServiceDriver() override;

    // Creates the application on the process's arguments, or on the program name and the given
    // ones (a service manager's start arguments). False when the service created none.
    bool createApplication();
    bool createApplication(const QStringList &arguments);
    // Runs the application until the service quits it and returns its exit code.
    int run();

    // Main thread: queues a request; reply runs exactly once, after it was handled or dropped.
    void submit(ServiceCodes::ServiceControl request, int code, Reply reply);
    // Any other thread: queues a request and waits until the main thread has handled it. False
    // when it was refused or the run has ended. The driver must outlive every such call.
    bool submitAndWait(ServiceCodes::ServiceControl request, int code);
    // Drops every waiting request and makes later ones fail at once. Called when the run ends.
    void shutdown();

    QtServiceBase &service() const { return service_; }

signals:
    // start() has returned. A receiver connected with a queued connection hears it only when
    // start() did not end the run (a quit leaves the loop before the queued call).
    void started();

private:
    struct Pending
    {
        ServiceCodes::ServiceControl request;
        int code;
        Reply reply;
    };
    struct Waiter;

    void startService();
    void drainInbox();
    void wakeMainThread();
    void processQueue();
    bool handle(ServiceCodes::ServiceControl request, int code);
    void watchTerminationSignals();

    QtServiceBase &service_;
    QObject *signalWatcher_ = nullptr;
    bool ownsApplication_ = false;
    bool started_ = false;
    bool busy_ = false;
    bool finished_ = false;
    std::deque<Pending> queue_;

    // Requests of senders on other threads, and the senders; guarded by mutex_ (a lock that
    // ThreadSanitizer sees, unlike Qt's own event queue).
    std::mutex mutex_;
    bool closed_ = false;
    std::deque<Pending> inbox_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};
