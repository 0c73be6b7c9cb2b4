#pragma once

#include "networkoutage.h"
#include "orlemsingleton.h"
#include "protocolconnection.h"

#include <QObject>
#include <QUrlQuery>

class BackendCaller;
class IInterfacePerformanceMonitorDelegate;

// The protocol library: owns the protocol connection to the back end and carries the platform
// logic's calls. Connection changes go out through OrlemNetworkNotify, finished calls through the
// performance delegate, and ResetConnect()'s result as message 108.
//
// NetworkDisconnected goes out once per loss and NetworkConnected once per recovery (and at the
// first connection); failed reconnect attempts in between are silent. A failed opening is a loss
// too. ResetConnect() on an open connection is one loss and, when it comes back, one recovery.
class OrlemProtocolManager : public QObject, public OrlemSingleton<OrlemProtocolManager>
{
    Q_OBJECT
    friend class OrlemSingleton<OrlemProtocolManager>;

public:
    // nullptr detaches; calls finishing while detached are not reported.
    void SetPerformanceMonitorDelegate(IInterfacePerformanceMonitorDelegate *delegate);
    // Drops the connection and opens it again at once.
    void ResetConnect();

    // Opens the protocol connection to OrlemGlobalData's back end; does nothing when it is
    // already open or no back end is configured.
    void OpenConnection();
    bool IsConnected() const;
    // Of the outage that the last NetworkConnected ended (or the current one): the time the
    // client itself waited between reconnect attempts.
    qint64 GetReconnectBackoffMs() const;
    // The current loss of the connection, or the last one once NetworkConnected has ended it;
    // valid from the first NetworkDisconnected on.
    NetworkOutage GetLastOutage() const;
    // The protocol connection's waits; tests shorten them. Takes effect from the next attempt.
    void SetConnectionTiming(const ProtocolConnection::Timing &timing);
    // HTTP calls sent and not yet reported.
    int CallsInFlight() const;

    void Get(const QString &name, const QString &path, const QUrlQuery &query = QUrlQuery());
    void Post(const QString &name, const QString &path, const QUrlQuery &form);

private:
    OrlemProtocolManager();
    ~OrlemProtocolManager() override;

    void Report(const QString &name, bool success, int elapsedMs, const QString &description);
    void FinishReset(bool success, const QString &errorText);

    IInterfacePerformanceMonitorDelegate *m_delegate = nullptr;
    BackendCaller *m_caller;
    ProtocolConnection *m_connection;
    bool m_resetPending = false;
};
