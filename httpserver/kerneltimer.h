#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;
class QTimer;

namespace ZemHttpServer {

// A single-shot timer that stays armed in the kernel while its thread's event loop waits and wakes
// (Linux: a timerfd, watched like a socket). A QTimer's deadline is handed to every wait of the
// loop instead, and the kernel arms and cancels a timer of its own for each one: on a virtual
// machine a costly exit or two per wait, between every two requests of a page that asks one at a
// time. Elsewhere, or where no timerfd can be had, a QTimer.
class KernelTimer : public QObject
{
    Q_OBJECT

public:
    // `onTimeout` runs on the timer's thread, `intervalMs` after each start().
    KernelTimer(int intervalMs, std::function<void()> onTimeout, QObject *parent = nullptr);
    ~KernelTimer() override;

    // Starts it again from now when it runs already.
    void start();
    void stop();
    bool isActive() const;

private:
    void fired();

    const int intervalMs_;
    std::function<void()> onTimeout_;
    int descriptor_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    bool active_ = false;
    QTimer *fallback_ = nullptr;
};

} // namespace ZemHttpServer
