#pragma once

#include "orlemsingleton.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// Session-wide values that the client sets before the libraries talk to the back end.
class OrlemGlobalData : public OrlemSingleton<OrlemGlobalData>
{
    friend class OrlemSingleton<OrlemGlobalData>;

public:
    QByteArray publicKey;          // PEM of the back end's RSA public key
    QByteArray deviceId;           // identifies this workstation towards the back end
    QString channelCode;           // distribution channel of the client
    QString ipv4Address;           // the workstation's own address
    QByteArray regionCode;         // region of the shop
    QByteArray workstationVersion; // client version announced to the back end
    QUrl backendUrl;               // http(s)://host:port of the back end; empty: none configured

private:
    OrlemGlobalData() = default;
    ~OrlemGlobalData() = default;
};
