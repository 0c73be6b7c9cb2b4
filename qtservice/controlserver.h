#pragma once

#include "controlprotocol.h"

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

// The service side of the control socket: a socket in a folder that only the service's user
// may enter, and a peer check, so that only that user and root can send requests.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    // reply(handled) must be called exactly once per request. Pings never reach it: the server
    // answers them itself.
    using Handler =
        std::function<void(const ControlProtocol::Request &, std::function<void(bool)> reply)>;

    ControlServer(const QString &directory, const QString &socketPath, Handler handler,
                  QObject *parent = nullptr);
    ~ControlServer() override;

    // False when the folder is not safe to use or another instance answers on the socket.
    bool listen();

private:
    void acceptConnections();
    void readRequest(QLocalSocket *socket);
    static bool peerIsTrusted(QLocalSocket *socket);

    QString directory_;
    QString socketPath_;
    Handler handler_;
    QLocalServer *server_ = nullptr;
};
