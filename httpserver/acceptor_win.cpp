#include "acceptor.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <climits>

namespace ZemHttpServer {

bool Acceptor::listen(QTcpServer *listener, const QHostAddress &address, quint16 port)
{
    return listener->listen(address, port);
}

int Acceptor::descriptorRoom()
{
    // Sockets are handles here, with no small per-process table to run out of.
    return INT_MAX;
}

Acceptor::Acceptor(QTcpServer *listener, ConnectionHandler handler, RoomHandler roomHandler,
                   BusyProbe busyProbe, ReadWatch *readWatch)
    : QObject(listener), listener_(listener), handler_(std::move(handler)),
      roomHandler_(std::move(roomHandler)), busyProbe_(std::move(busyProbe)), readWatch_(readWatch)
{
    connect(listener, &QTcpServer::newConnection, this, &Acceptor::acceptPending);
    // QTcpServer stops accepting for good after an accept error it does not take for temporary.
    connect(listener, &QTcpServer::acceptError, this, &Acceptor::pauseAfterError);
}

Acceptor::~Acceptor() = default;

void Acceptor::acceptPending()
{
    while (QTcpSocket *socket = listener_->nextPendingConnection())
        handler_(socket);
}

void Acceptor::pauseAfterError()
{
    // Room made lets the waiting connection in at once; otherwise after a pause.
    if (roomHandler_ && roomHandler_()) {
        listener_->resumeAccepting();
        return;
    }
    QTimer::singleShot(RetryDelayMs, listener_, &QTcpServer::resumeAccepting);
}

} // namespace ZemHttpServer
