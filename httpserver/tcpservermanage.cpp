#include "tcpservermanage.h"

#include "acceptor.h"
#include "session.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace ZemHttpServer {

namespace {

// A descriptor handed over that could not be used.
void closeDescriptor(qintptr descriptor)
{
#ifdef Q_OS_WIN
    // Only systemd hands a listening socket over: never on Windows.
    Q_UNUSED(descriptor);
#else
    ::close(int(descriptor));
#endif
}

} // namespace

TcpServerManage::TcpServerManage(const int &handlerThreadCount) : AbstractManage(handlerThreadCount)
{
}

TcpServerManage::~TcpServerManage()
{
    // Closed here because in the base destructor a virtual call would no longer reach this class's
    // closeListener().
    if (isRunning())
        close();
}

bool TcpServerManage::listen(const QHostAddress &address, const quint16 &port)
{
    listenAddress_ = address;
    listenPort_ = port;
    return begin();
}

bool TcpServerManage::adopt(qintptr listeningDescriptor)
{
    adoptedDescriptor_ = listeningDescriptor;
    const bool opened = begin();
    if (adoptedDescriptor_ >= 0) {
        // Not reached by openListener (the server thread did not start).
        closeDescriptor(adoptedDescriptor_);
        adoptedDescriptor_ = -1;
    }
    return opened;
}

bool TcpServerManage::isRunning() const
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return !listener_.isNull();
}

bool TcpServerManage::runOnServerThread(std::function<void()> task)
{
    // Held across the post, so closeListener() cannot delete the listener between the check and
    // the call. A task still queued when the listener is deleted is dropped, even though true was
    // returned.
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    return !listener_.isNull() &&
           QMetaObject::invokeMethod(listener_.data(), std::move(task), Qt::QueuedConnection);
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
    const qintptr adopted = adoptedDescriptor_;
    adoptedDescriptor_ = -1;
    const bool opened = adopted >= 0 ? listener->setSocketDescriptor(adopted)
                                     : Acceptor::listen(listener, listenAddress_, listenPort_);
    if (adopted >= 0 && !opened)
        closeDescriptor(adopted);
    if (!opened) {
        const std::lock_guard<std::mutex> lock(listenerMutex_);
        delete listener;
        listener_.clear();
        return false;
    }
    setConnectionRoom(Acceptor::descriptorRoom());
    acceptor_ = new Acceptor(
        listener,
        [this](QIODevice *connection) {
            registerSession(QPointer<Session>(newSession(connection)));
        },
        [this] { return endLongestWaiting(); }, [this] { return hasOpenSessions(); }, readWatch());
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    boundPort_ = listener->serverPort();
    return true;
}

void TcpServerManage::closeListener()
{
    const std::lock_guard<std::mutex> lock(listenerMutex_);
    if (listener_) {
        // The acceptor goes first: as the listener's child it would be deleted with it, and
        // acceptor_ would then dangle.
        delete acceptor_;
        listener_->close();
        delete listener_.data();
    }
    listener_.clear();
    acceptor_ = nullptr;
    boundPort_ = 0;
}

} // namespace ZemHttpServer
