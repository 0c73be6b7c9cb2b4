#pragma once

#include "orlemsingleton.h"

#include <QObject>

// Broadcasts the state of the protocol connection.
class OrlemNetworkNotify : public QObject, public OrlemSingleton<OrlemNetworkNotify>
{
    Q_OBJECT
    friend class OrlemSingleton<OrlemNetworkNotify>;

signals:
    // The connection was lost, or its opening failed: once per loss, whatever the number of
    // failed attempts before it is back.
    void NetworkDisconnected();
    // The connection is up: the back end greeted it (once per recovery, and at the first
    // connection).
    void NetworkConnected();

private:
    OrlemNetworkNotify() = default;
    ~OrlemNetworkNotify() override = default;
};
