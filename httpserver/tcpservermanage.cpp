#include "tcpservermanage.h"

#include "acceptor.h"
#include "session.h"

namespace ZemHttpServer {

TcpServerManage::TcpServerManage(const int &handlerThreadCount) : AbstractManage(handlerThreadCount)
{
}

TcpServerManage::~TcpServerManage()
{
    if (isRunning())
        close();
}

bool TcpServerManage::listen(const QHostAddress &address, const quint16 &port)
{
    listenAddress_ = address;
    listenPort_ = port;
    return begin();
}

bool TcpServerManage::isRunning() const
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return !listener_.isNull();
}

quint16 TcpServerManage::serverPort() const
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return boundPort_;
}

bool TcpServerManage::openListener()
{
    auto *listener = new QTcpServer;
    {
        const std::lock_guard<std::mutex> lock(listenerMutex_);
        listener_ = listener;
    }
    if (!Acceptor::listen(listener, listenAddress_, listenPort_)) {
        const std::lock_guard<std::mutex> lock(listenerMutex_);
        delete listener;
        listener_.clear();
        return false;
    }
    setConnectionRoom(Acceptor::descriptorRoom());
    acceptor_ = new Acceptor(
        listener,
        [this](QIODevice *connection) {
            registerSession(QPointer<Session>(new Session(QPointer<QIODevice>(connection))));
        },
        [this] { return endLongestWaiting(); });
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    boundPort_ = listener->serverPort();
    return true;
}

void TcpServerManage::closeListener()
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    if (listener_) {
        delete acceptor_;
        listener_->close();
        delete listener_.data();
    }
    listener_.clear();
    acceptor_ = nullptr;
    boundPort_ = 0;
}

} // namespace ZemHttpServer
