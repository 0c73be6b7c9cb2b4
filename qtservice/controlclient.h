#pragma once

#include "controlprotocol.h"

#include <QString>

// The sender side of the control socket. Blocking and free of Qt's event machinery, so that it
// works in management runs that create no application.
namespace ControlClient {

enum class Result
{
    Handled,
    Refused,
    NotRunning,   // nobody (trusted) listens on the socket
    NotAnswering, // the service takes the connection or the request but gives no reply in time
    NoAccess      // the socket is another user's: this one may not open it or talk to it
};

// Returns once the service has replied, i.e. after it has handled the request.
Result send(const QString &socketPath, const ControlProtocol::Request &request);
// Asks the status socket whether the service runs; any local user may ask. Handled: it runs.
// Only for those to whom send() gives NoAccess: anyone can crowd the status socket.
Result ping(const QString &statusSocketPath);

} // namespace ControlClient
