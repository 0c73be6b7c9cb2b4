#pragma once

#include "abstractmanage.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>

namespace ZemHttpServer {

class Acceptor;

// The manage over a QTcpServer listening on one address and port.
class TcpServerManage : public AbstractManage
{
    Q_OBJECT

public:
    explicit TcpServerManage(const int &handlerThreadCount);
    ~TcpServerManage() override;

    // Call on the manage's thread. Blocks until the server thread has tried to open the listener.
    bool listen(const QHostAddress &address, const quint16 &port);
    // Like listen, on a socket that already listens (e.g. one the service manager opened). The
    // manage owns the descriptor from here on, also when this fails.
    bool adopt(qintptr listeningDescriptor);
    bool isRunning() const override;
    // Queues task to the server thread's loop; false when no listener runs.
    bool runOnServerThread(std::function<void()> task);
    // The port the listener is bound to (useful after listening on port 0); 0 when not running.
    quint16 serverPort() const;

protected:
    bool openListener() override;
    void closeListener() override;

private:
    QPointer<QTcpServer> listener_;
    QHostAddress listenAddress_ = QHostAddress(QHostAddress::Any);
    quint16 listenPort_ = 0;
    quint16 boundPort_ = 0;
    // Taken by the next openListener instead of binding; -1: none.
    qintptr adoptedDescriptor_ = -1;
    // On the server thread, a child of the listener.
    Acceptor *acceptor_ = nullptr;
};

} // namespace ZemHttpServer
