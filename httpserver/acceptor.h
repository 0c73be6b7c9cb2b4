#pragma once

#include <QHostAddress>
#include <QObject>

#include <functional>

class QIODevice;
class QSocketNotifier;
class QTcpServer;
class QTimer;

namespace ZemHttpServer {

// Takes the connections that arrive on a listening QTcpServer, on the listener's thread, and hands
// each over as a device that is a child of the listener. After a failed accept (out of descriptors
// or memory) it pauses for a moment; the connection waits in the backlog meanwhile.
class Acceptor : public QObject
{
    Q_OBJECT

public:
    using ConnectionHandler = std::function<void(QIODevice *connection)>;

    // After a failed accept, accepting resumes after this long.
    static constexpr int RetryDelayMs = 100;

    // Opens `listener` on address and port with the system's largest backlog.
    static bool listen(QTcpServer *listener, const QHostAddress &address, quint16 port);

    // Starts accepting on the listening `listener`; a child of it. Delete it before the listener
    // is closed, so that nothing watches a closed descriptor.
    Acceptor(QTcpServer *listener, ConnectionHandler handler);
    ~Acceptor() override;

private:
    void acceptPending();
    void pauseAfterError();

    QTcpServer *listener_;
    ConnectionHandler handler_;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *retryTimer_ = nullptr;
};

} // namespace ZemHttpServer
