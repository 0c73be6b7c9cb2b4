#pragma once

#include "servicecodes.h"

#include <QByteArray>
#include <QString>

#include <optional>

// What travels over the service's local control socket: one request line from the sender, one
// reply line from the service once it has handled the request.
namespace ControlProtocol {

using ServiceCodes::ServiceControl;

// Every control but Terminate has a word on the socket; a ping is answered at once.
struct Request
{
    ServiceControl verb = ServiceControl::Ping;
    int code = 0; // Command only, a ServiceCodes command code
};

// A request line is a verb and at most three digits; anything longer is not ours.
constexpr int MaxRequestBytes = 32;

extern const char ReplyHandled[];
extern const char ReplyRefused[];

QByteArray encode(const Request &request);
// A full line without its '\n'; nullopt for anything that is not exactly a request.
std::optional<Request> parseRequest(const QByteArray &line);

// The folder that holds the socket: $ORLEM_SERVICE_RUNTIME_DIR, else /run/<name>.
QString runtimeDirectory(const QString &serviceName);
// Commands: the service's user and root only.
QString socketPath(const QString &serviceName);
// Status questions (ping only): any local user.
QString statusSocketPath(const QString &serviceName);

// Only the service's own user and root may talk to each other.
bool isTrustedPeer(uint peerUid, uint ownUid);

} // namespace ControlProtocol
