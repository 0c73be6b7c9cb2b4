/*
 * Joins the HTTP caller and the protocol connection and passes their events on: call outcomes go
 * to the delegate, connection changes to OrlemNetworkNotify. A requested reset is tracked by
 * m_resetPending alone: ResetConnect sets it, and the next Connected or AttemptFailed settles it
 * through FinishReset with one ReconnectResult message. A reset needs a connection opened before
 * it, or it fails at once.
 */
#include "orlemprotocolmanager.h"

#include "backendcaller.h"
#include "backendprotocol.h"
#include "iinterfaceperformancemonitordelegate.h"
#include "notifymanager.h"
#include "orlemglobaldata.h"
#include "orlemmessage.h"
#include "orlemnetworknotify.h"
#include "protocolconnection.h"

namespace {
const char kNotOpenText[] = "协议连接尚未打开（没有测试登录或没有后端地址）";
const char kNoDeviceId[] = "-";
} // namespace

OrlemProtocolManager::OrlemProtocolManager()
    : m_caller(new BackendCaller(this)), m_connection(new ProtocolConnection(this))
{
    // Also runs for a first connection or an automatic recovery; FinishReset then does nothing
    // unless a reset is pending.
    connect(m_connection, &ProtocolConnection::Connected, this, [this] {
        emit OrlemNetworkNotify::Instance()->NetworkConnected();
        FinishReset(true, QString());
    });
    // A loss does not settle a pending reset; only a connection or a failed attempt does.
    connect(m_connection, &ProtocolConnection::ConnectionLost, this,
            [] { emit OrlemNetworkNotify::Instance()->NetworkDisconnected(); });
    connect(m_connection, &ProtocolConnection::AttemptFailed, this,
            [this](const QString &reason) { FinishReset(false, reason); });
}

OrlemProtocolManager::~OrlemProtocolManager()
{
    // Torn down in silence: nothing is reported or notified once release has begun.
    m_connection->disconnect(this);
    // Both are children, but QObject would delete them only after this class's members are gone,
    // and the call callbacks use m_delegate through this.
    delete m_connection;
    delete m_caller;
}

void OrlemProtocolManager::SetPerformanceMonitorDelegate(
    IInterfacePerformanceMonitorDelegate *delegate)
{
    // Not owned, so it must be replaced or set to null before the delegate is destroyed; null
    // drops the reports.
    m_delegate = delegate;
}

void OrlemProtocolManager::ResetConnect()
{
    if (m_connection->GetState() == ProtocolConnection::State::Closed) {
        // Set even for an immediate failure, because FinishReset sends nothing without it.
        m_resetPending = true;
        FinishReset(false, QString::fromUtf8(kNotOpenText));
        return;
    }
    // Several resets before the outcome share one result message.
    m_resetPending = true;
    m_connection->Reset();
}

void OrlemProtocolManager::OpenConnection()
{
    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    // The URL is built only to test the configured address; with an invalid one the connection
    // stays as it is.
    if (!BackendCaller::EndpointUrl(global->backendUrl, QString(), QUrlQuery()).isValid())
        return;
    // The greeting's fields are separated by spaces, so an empty one needs a placeholder: no
    // version and device id "W1" give "HELLO - W1".
    const QByteArray deviceId = global->deviceId.isEmpty() ? kNoDeviceId : global->deviceId;
    const QByteArray version =
        global->workstationVersion.isEmpty() ? kNoDeviceId : global->workstationVersion;
    m_connection->Open(global->backendUrl,
                       QByteArray(BackendProtocol::Hello) + ' ' + version + ' ' + deviceId);
}

bool OrlemProtocolManager::IsConnected() const
{
    return m_connection->GetState() == ProtocolConnection::State::Up;
}

qint64 OrlemProtocolManager::GetReconnectBackoffMs() const
{
    return m_connection->BackoffMs();
}

NetworkOutage OrlemProtocolManager::GetLastOutage() const
{
    return m_connection->LastOutage();
}

void OrlemProtocolManager::SetConnectionTiming(const ProtocolConnection::Timing &timing)
{
    m_connection->SetTiming(timing);
}

int OrlemProtocolManager::CallsInFlight() const
{
    return m_caller->CallsInFlight();
}

void OrlemProtocolManager::Get(const QString &name, const QString &path, const QUrlQuery &query)
{
    // The delegate is looked up when the call ends, so one set in the meantime gets the report.
    m_caller->Get(
        name, path, query,
        [this](const QString &callName, bool success, int elapsedMs, const QString &description) {
            Report(callName, success, elapsedMs, description);
        });
}

void OrlemProtocolManager::Post(const QString &name, const QString &path, const QUrlQuery &form)
{
    m_caller->Post(
        name, path, form,
        [this](const QString &callName, bool success, int elapsedMs, const QString &description) {
            Report(callName, success, elapsedMs, description);
        });
}

void OrlemProtocolManager::Report(const QString &name, bool success, int elapsedMs,
                                  const QString &description)
{
    if (m_delegate)
        m_delegate->OnInterfacePerformance(name, success, elapsedMs, description);
}

void OrlemProtocolManager::FinishReset(bool success, const QString &errorText)
{
    if (!m_resetPending)
        return;
    // Cleared with the first outcome: two resets followed by one Connected give one message, and a
    // later recovery gives none.
    m_resetPending = false;
    NotifyManager::Instance()->Notify(
        OrlemMessage::ReconnectResult, QSharedPointer<NotifyParam>(),
        QSharedPointer<NotifyParam>::create(OrlemResult(success, errorText)));
}
