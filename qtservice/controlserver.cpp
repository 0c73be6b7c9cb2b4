/*
 * Prepares the runtime folder, opens a command and a status socket in it and answers one request
 * line per connection. listen() checks or creates the folder, asks whether a live service answers
 * and then binds both sockets. Each new connection goes through acceptConnection() to
 * readRequest(), under a timer that limits the wait for the line. Pings are answered here on both
 * sockets; other verbs reach the handler from the command socket and are refused on the status
 * socket.
 */
#include "controlserver.h"
#include "scopedfd.h"

#include "controlclient.h"
#include "controllistener.h"
#include "ratelimitedlog.h"
#include "testtimeout.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t RuntimeDirectoryMode = 0755;
constexpr mode_t CommandSocketMode = 0600;
constexpr mode_t StatusSocketMode = 0666;
constexpr mode_t WritableByOthers = S_IWGRP | S_IWOTH;

QString cannotUse(const QString &path, const char *reason)
{
    return QStringLiteral("The runtime folder %1 cannot be used: %2")
        .arg(path, QString::fromLocal8Bit(reason));
}

} // namespace

ControlServer::ControlServer(const QString &directory, const QString &socketPath,
                             const QString &statusSocketPath, Handler handler, QObject *parent)
    : QObject(parent), directory_(directory), socketPath_(socketPath),
      statusSocketPath_(statusSocketPath), handler_(std::move(handler))
{
}

// rmdir() removes only an empty folder: a file that something else left there keeps it in place.
ControlServer::~ControlServer()
{
    // Their files go first, then the folder.
    commandListener_.reset();
    statusListener_.reset();
    // Like a service manager's runtime folder, the one made here goes with the service.
    if (createdDirectory_)
        ::rmdir(directory_.toLocal8Bit().constData());
}

QString ControlServer::directoryProblem(const QString &path, uid_t uid)
{
    struct stat info = {};
    if (::lstat(path.toLocal8Bit().constData(), &info) != 0) {
        if (errno != ENOENT)
            return cannotUse(path, std::strerror(errno));
        // To be made by the service: it can be only where its parent folder is.
        const QByteArray parent = QFileInfo(path).path().toLocal8Bit();
        // stat() follows links here, so the parent may be a link to a folder. Whether the service
        // may write there shows only in mkdir().
        if (::stat(parent.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            return cannotUse(path, "its parent folder does not exist");
        return {};
    }
    // A link could lead anywhere; the folder itself must be the service user's.
    if (!S_ISDIR(info.st_mode))
        return cannotUse(path, "it is not a folder");
    if (info.st_uid != uid)
        return cannotUse(path, "it belongs to another user");
    if (info.st_mode & WritableByOthers)
        return cannotUse(path, "others can write to it");
    return {};
}

// Mode and owner are set through a descriptor and not through the path, so both land on the same
// folder even if the path is changed in the meantime.
QString ControlServer::createDirectory(const QString &path, uid_t uid, gid_t gid, bool *created)
{
    const QByteArray native = path.toLocal8Bit();
    if (created)
        *created = false;
    // mkdir() reports EEXIST for a file or a link as well. That counts as success here, which
    // leaves the judgement to directoryProblem().
    if (::mkdir(native.constData(), RuntimeDirectoryMode) != 0)
        return errno == EEXIST ? QString() : cannotUse(path, std::strerror(errno));
    // Set before the steps below: if one of them fails, the folder exists all the same and the
    // caller learns that it was made here.
    if (created)
        *created = true;
    // Made here: its mode is ours to set (the umask may have narrowed it), its owner is the
    // service's user.
    const ScopedFd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The owner is changed only when it differs from the process's own ids: root making the folder
    // for uid 1000 needs it, a service making its own does not.
    if (fd.get() < 0 || ::fchmod(fd.get(), RuntimeDirectoryMode) != 0 ||
        ((uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd.get(), uid, gid) != 0))
        return cannotUse(path, std::strerror(errno));
    return {};
}

bool ControlServer::listen()
{
    QString problem = directoryProblem(directory_, ::geteuid());
    if (problem.isEmpty())
        problem = createDirectory(directory_, ::geteuid(), ::getegid(), &createdDirectory_);
    if (problem.isEmpty()) // it may have changed in between
        problem = directoryProblem(directory_, ::geteuid());
    if (!problem.isEmpty()) {
        qWarning("%s", qPrintable(problem));
        return false;
    }
    // A socket left by a service that died is removed; one that answers belongs to a live one.
    const ControlProtocol::Request ping{ServiceCodes::ServiceControl::Ping, 0};
    // This blocks while it waits for room in the queue and for a reply. Any result but Handled
    // lets the start go on, and the listeners then replace the files.
    if (ControlClient::send(socketPath_, ping) == ControlClient::Result::Handled) {
        qWarning("The service already runs: %s answers", qPrintable(socketPath_));
        return false;
    }
    commandListener_.reset(open(socketPath_, CommandSocketMode, false));
    statusListener_.reset(open(statusSocketPath_, StatusSocketMode, true));
    return commandListener_ && statusListener_;
}

ControlListener *ControlServer::open(const QString &path, mode_t mode, bool statusOnly)
{
    // A listener that fails is deleted on return; one that works is released to the caller, which
    // keeps it in a member.
    auto listener = std::make_unique<ControlListener>();
    if (!listener->listen(path, mode))
        return nullptr;
    // statusOnly is fixed per listener, so a connection keeps the rights of the socket it came in
    // through.
    connect(listener.get(), &ControlListener::connected, this,
            [this, statusOnly](QLocalSocket *socket) { acceptConnection(socket, statusOnly); });
    return listener.release();
}

// The credentials come from the kernel, not from anything the peer sends. A peer whose credentials
// cannot be read counts as untrusted.
bool ControlServer::peerIsTrusted(QLocalSocket *socket)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return ControlProtocol::isTrustedPeer(peer.uid, ::geteuid());
}

void ControlServer::acceptConnection(QLocalSocket *socket, bool statusOnly)
{
    if (!statusOnly && !peerIsTrusted(socket)) {
        if (RateLimitedLog::instance().allow("ControlServer::acceptConnection: peer refused"))
            qDebug("ControlServer::acceptConnection: peer refused");
        // disconnected is not tied to deleteLater() yet at this point, so the deletion is asked
        // for by hand.
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that says nothing does not keep its connection.
    auto *timer = new QTimer(socket);
    timer->setObjectName(QStringLiteral("requestTimer"));
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        if (RateLimitedLog::instance().allow(
                "ControlServer::acceptConnection: silent peer dropped"))
            qDebug("ControlServer::acceptConnection: silent peer dropped");
        socket->abort();
        socket->deleteLater();
    });
    // Read once; a test run may shorten it.
    static const int peerTimeoutMs = TestTimeout::bound(PeerRequestTimeoutMs);
    timer->start(peerTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this,
            [this, socket, statusOnly] { readRequest(socket, statusOnly); });
    // Bytes that came in before readyRead was connected might raise no further signal, and the
    // request would wait until the timer drops it.
    if (socket->bytesAvailable() > 0)
        readRequest(socket, statusOnly);
}

void ControlServer::readRequest(QLocalSocket *socket, bool statusOnly)
{
    if (!socket->canReadLine()) {
        // Without a line end, 32 bytes may still become a request; 33 cannot.
        if (socket->bytesAvailable() > ControlProtocol::MaxRequestBytes) {
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    // One request per connection.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    // The timer covers only the wait for the line. A handler that takes longer than that keeps its
    // connection.
    delete socket->findChild<QTimer *>(QStringLiteral("requestTimer"));
    // Reads at most 33 bytes, 32 for the request and one for the line end. A longer line comes
    // back without its '\n' and is dropped below.
    QByteArray line = socket->readLine(ControlProtocol::MaxRequestBytes + 1);
    const std::optional<ControlProtocol::Request> request =
        line.endsWith('\n') ? ControlProtocol::parseRequest(line.chopped(1)) : std::nullopt;
    if (!request) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The handler may reply after this method has returned. If the peer has left and its socket is
    // deleted by then, guard is null and the reply is dropped.
    QPointer<QLocalSocket> guard(socket);
    const auto reply = [guard](bool handled) {
        if (!guard)
            return;
        guard->write(handled ? ControlProtocol::ReplyHandled : ControlProtocol::ReplyRefused);
        // Written now: a stop may end the process before the loop turns again.
        guard->flush();
        // Once the socket has disconnected, the connection made in acceptConnection() deletes it.
        guard->disconnectFromServer();
    };
    if (request->verb == ServiceCodes::ServiceControl::Ping)
        reply(true);
    else if (statusOnly)
        reply(false);
    else
        handler_(*request, reply);
}
