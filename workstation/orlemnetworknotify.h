#pragma once

#include "orlemsingleton.h"

#include <QObject>

// Broadcasts the state of the protocol connection.
class OrlemNetworkNotify : public QObject, public OrlemSingleton<OrlemNetworkNotify>
{
    Q_OBJECT
    friend class OrlemSingleton<OrlemNetworkNotify>;

signals:
    // The connection was lost, or an attempt to (re)open it failed.
    void NetworkDisconnected();
    // The connection is up: the back end greeted it.
    void NetworkConnected();

private:
    OrlemNetworkNotify() = default;
    ~OrlemNetworkNotify() override = default;
};
