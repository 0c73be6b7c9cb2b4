#pragma once

#include "accesspolicy.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace ZemHttpServer {
class Session;
class TcpServerManage;
} // namespace ZemHttpServer

// The front of the bridge: serves the commands on the first free loopback port.
// Threads that run the bridge's commands.
constexpr int HttpHandlerThreadCount = 4;

class HttpHandler : public QObject
{
    Q_OBJECT

public:
    explicit HttpHandler(QObject *parent = nullptr);
    ~HttpHandler() override;

    // Reads who may call the bridge from its settings file, then listens on 127.0.0.1, first free
    // port of BridgePorts (27352, 9707, 12531 unless set otherwise). False when none can be bound.
    bool start();
    // The port it listens on; 0 when it does not.
    quint16 port() const;
    // Queues task to the loop that takes the connections; false when none runs.
    bool runOnServerThread(std::function<void()> task);

private:
    ZemHttpServer::TcpServerManage *manage_ = nullptr;
    bool portAnnounced_ = false;
};

// Runs on the manage's handler threads, once per completed request: a request the policy refuses
// or a preflight runs no command.
void httpAccepted(const QPointer<ZemHttpServer::Session> &session,
                  const AccessPolicy &policy = AccessPolicy());
// The body of the command that the query's "type" names; "{}" for none.
QString dispatchRequest(const QMap<QString, QString> &query);
// Whether the request target's query asks for getPin, the one reply that grows with the store.
bool asksGetPin(const QString &target);
// The callback value with everything but a JavaScript name path removed.
QString safeCallbackName(const QString &callback);
