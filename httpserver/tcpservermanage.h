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
    bool isRunning() const override;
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
    // On the server thread, a child of the listener.
    Acceptor *acceptor_ = nullptr;
};

} // namespace ZemHttpServer
