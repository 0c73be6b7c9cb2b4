#pragma once

#include <QByteArray>

// Signs the workstation in and opens its protocol connection.
class OrlemLoginLogic
{
public:
    // Sends the login call "StartLogin" and opens the protocol connection. The digest goes only
    // into the call's body, never into a log or report.
    void StartLogin(const QByteArray &account, const QByteArray &passwordDigest,
                    const QByteArray &loginType, const QByteArray &extra);
};
