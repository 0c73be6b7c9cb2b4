#pragma once

#include "controlprotocol.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

class ControlListener;
class QLocalSocket;

// The service side of the control sockets, in a folder of the service's user that nobody else
// may write to. The command socket is the user's alone (mode and a peer check: that user and
// root); the status socket answers "ping" to any local user and refuses everything else.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    // reply(handled) must be called exactly once per request. Pings never reach it: the server
    // answers them itself.
    using Handler =
        std::function<void(const ControlProtocol::Request &, std::function<void(bool)> reply)>;

    // A peer that has not sent its request line by then is dropped.
    static constexpr int PeerRequestTimeoutMs = 5000;

    ControlServer(const QString &directory, const QString &socketPath,
                  const QString &statusSocketPath, Handler handler, QObject *parent = nullptr);
    ~ControlServer() override;

    // False, with a warning, when the folder is not usable or another instance answers.
    bool listen();

    // Why the folder cannot be the runtime folder of a service that runs as uid; empty when it
    // can (also when it does not exist yet). Never changes it.
    static QString directoryProblem(const QString &path, uid_t uid);
    // Creates the folder for a service that runs as uid, gid (mode 0755); an existing one is
    // left as it is. The reason when it could not be created, else empty.
    static QString createDirectory(const QString &path, uid_t uid, gid_t gid,
                                   bool *created = nullptr);

private:
    ControlListener *open(const QString &path, mode_t mode, bool statusOnly);
    void acceptConnection(QLocalSocket *socket, bool statusOnly);
    void readRequest(QLocalSocket *socket, bool statusOnly);
    static bool peerIsTrusted(QLocalSocket *socket);

    QString directory_;
    QString socketPath_;
    QString statusSocketPath_;
    Handler handler_;
    // Each socket has its own cap on connections: a flood of one leaves the other free.
    std::unique_ptr<ControlListener> commandListener_;
    std::unique_ptr<ControlListener> statusListener_;
    bool createdDirectory_ = false;
};
