#include "controlserver.h"

#include "controlclient.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t PrivateDirectoryMode = 0700;
constexpr mode_t PrivateSocketMode = 0600;

// The folder must be ours alone: created here, or already ours (then narrowed to the owner).
bool preparePrivateDirectory(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    if (::mkdir(native.constData(), PrivateDirectoryMode) == 0)
        return true;
    if (errno != EEXIST) {
        qWarning("ControlServer: cannot create %s", native.constData());
        return false;
    }
    struct stat info = {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        qWarning("ControlServer: %s is not a folder of this user", native.constData());
        return false;
    }
    return ::chmod(native.constData(), PrivateDirectoryMode) == 0;
}

} // namespace

ControlServer::ControlServer(const QString &directory, const QString &socketPath, Handler handler,
                             QObject *parent)
    : QObject(parent), directory_(directory), socketPath_(socketPath), handler_(std::move(handler))
{
}

ControlServer::~ControlServer()
{
    if (server_ && server_->isListening()) {
        server_->close();
        QLocalServer::removeServer(socketPath_);
    }
}

bool ControlServer::listen()
{
    if (!preparePrivateDirectory(directory_))
        return false;
    // A socket left by a service that died is removed; one that answers belongs to a live one.
    const ControlProtocol::Request ping{ControlProtocol::Verb::Ping, 0};
    if (ControlClient::send(socketPath_, ping) == ControlClient::Result::Handled) {
        qWarning("ControlServer: the service already runs");
        return false;
    }
    QLocalServer::removeServer(socketPath_);

    server_ = new QLocalServer(this);
    if (!server_->listen(socketPath_)) {
        qWarning("ControlServer: cannot listen on %s: %s", qPrintable(socketPath_),
                 qPrintable(server_->errorString()));
        return false;
    }
    if (::chmod(socketPath_.toLocal8Bit().constData(), PrivateSocketMode) != 0)
        return false;
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::acceptConnections);
    return true;
}

bool ControlServer::peerIsTrusted(QLocalSocket *socket)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return ControlProtocol::isTrustedPeer(peer.uid, ::geteuid());
}

void ControlServer::acceptConnections()
{
    while (QLocalSocket *socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsTrusted(socket)) {
            qDebug("ControlServer::acceptConnections: peer refused");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

void ControlServer::readRequest(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > ControlProtocol::MaxRequestBytes) {
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    // One request per connection.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    QByteArray line = socket->readLine(ControlProtocol::MaxRequestBytes + 1);
    const std::optional<ControlProtocol::Request> request =
        line.endsWith('\n') ? ControlProtocol::parseRequest(line.chopped(1)) : std::nullopt;
    if (!request) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QPointer<QLocalSocket> guard(socket);
    const auto reply = [guard](bool handled) {
        if (!guard)
            return;
        guard->write(handled ? ControlProtocol::ReplyHandled : ControlProtocol::ReplyRefused);
        // Written now: a stop may end the process before the loop turns again.
        guard->flush();
        guard->disconnectFromServer();
    };
    if (request->verb == ControlProtocol::Verb::Ping)
        reply(true);
    else
        handler_(*request, reply);
}
