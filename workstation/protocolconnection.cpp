#include "protocolconnection.h"

#include "backendprotocol.h"
#include "networktexts.h"

#include <QTcpSocket>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslSocket>
#endif

#include <algorithm>

namespace {
constexpr quint16 kHttpPort = 80;
constexpr quint16 kHttpsPort = 443;
const char kHttpsScheme[] = "https";
#if !QT_CONFIG(ssl)
const char kNoTlsText[] =
    "已拒绝 https 后端：此版本的 Qt 不含 TLS，连接不会以明文建立";
#endif
} // namespace

ProtocolConnection::ProtocolConnection(QObject *parent)
    : QObject(parent), m_retryDelayMs(BackendProtocol::RetryInitialDelayMs)
{
    m_attemptTimer.setSingleShot(true);
    m_attemptTimer.setInterval(BackendProtocol::AttemptTimeoutMs);
    m_retryTimer.setSingleShot(true);
    m_heartbeatTimer.setInterval(BackendProtocol::HeartbeatIntervalMs);
    m_silenceTimer.setSingleShot(true);
    m_silenceTimer.setInterval(BackendProtocol::SilenceTimeoutMs);

    connect(&m_attemptTimer, &QTimer::timeout, this, [this] {
        Fail(QStringLiteral("后端在 %1 ms 内没有应答问候").arg(BackendProtocol::AttemptTimeoutMs));
    });
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        m_backoffMs += m_retryClock.elapsed();
        StartAttempt();
    });
    connect(&m_heartbeatTimer, &QTimer::timeout, this, [this] { Send(BackendProtocol::Ping); });
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        Fail(QStringLiteral("%1 ms 内没有收到后端的任何消息")
                 .arg(BackendProtocol::SilenceTimeoutMs));
    });
}

ProtocolConnection::~ProtocolConnection()
{
    Close();
}

void ProtocolConnection::Open(const QUrl &backend, const QByteArray &hello)
{
    if (m_state != State::Closed)
        return;
    m_backend = backend;
    m_hello = hello;
    m_retryDelayMs = BackendProtocol::RetryInitialDelayMs;
    m_backoffMs = 0;
    StartAttempt();
}

void ProtocolConnection::Reset()
{
    if (m_state == State::Closed)
        return;
    const bool wasUp = m_state == State::Up;
    DropSocket();
    if (m_retryTimer.isActive())
        m_backoffMs += m_retryClock.elapsed();
    m_retryTimer.stop();
    m_retryDelayMs = BackendProtocol::RetryInitialDelayMs;
    if (wasUp) {
        m_backoffMs = 0;
        m_state = State::Waiting;
        emit ConnectionLost(QStringLiteral("连接按请求重置"));
        // A receiver may have closed the connection meanwhile.
        if (m_state != State::Waiting)
            return;
    }
    StartAttempt();
}

void ProtocolConnection::Close()
{
    DropSocket();
    m_retryTimer.stop();
    m_state = State::Closed;
}

ProtocolConnection::LineStatus ProtocolConnection::TakeLine(QByteArray &buffer, QByteArray *line)
{
    const int end = buffer.indexOf('\n');
    if (end < 0)
        return buffer.size() > BackendProtocol::MaxLineBytes ? LineStatus::TooLong
                                                             : LineStatus::Incomplete;
    int length = end;
    if (length > 0 && buffer.at(length - 1) == '\r')
        --length;
    if (length > BackendProtocol::MaxLineBytes)
        return LineStatus::TooLong;
    *line = buffer.left(length);
    buffer.remove(0, end + 1);
    return LineStatus::Line;
}

void ProtocolConnection::StartAttempt()
{
    DropSocket();
    m_state = State::Connecting;
    const bool tls = m_backend.scheme() == QLatin1String(kHttpsScheme);
    const QString host = m_backend.host();
    const quint16 port = static_cast<quint16>(m_backend.port(tls ? kHttpsPort : kHttpPort));

    if (tls) {
#if QT_CONFIG(ssl)
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        connect(socket, &QSslSocket::encrypted, this, &ProtocolConnection::OnSocketReady);
#else
        // Reported like any failed attempt, never inside the caller's stack.
        QTimer::singleShot(0, this, [this] { Fail(QString::fromUtf8(kNoTlsText)); });
        return;
#endif
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QTcpSocket::connected, this, &ProtocolConnection::OnSocketReady);
    }
    connect(m_socket, &QTcpSocket::readyRead, this, &ProtocolConnection::OnReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        Fail(NetworkTexts::SocketError(error, m_socket->errorString()));
    });
    connect(m_socket, &QTcpSocket::disconnected, this,
            [this] { Fail(QStringLiteral("后端关闭了连接")); });

    m_attemptTimer.start();
#if QT_CONFIG(ssl)
    if (tls) {
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(host, port);
        return;
    }
#endif
    m_socket->connectToHost(host, port);
}

void ProtocolConnection::OnSocketReady()
{
    Send(m_hello);
}

void ProtocolConnection::OnReadyRead()
{
    m_buffer.append(m_socket->readAll());
    QByteArray line;
    for (;;) {
        const LineStatus status = TakeLine(m_buffer, &line);
        if (status == LineStatus::Incomplete)
            return;
        if (status == LineStatus::TooLong) {
            Fail(QStringLiteral("协议行超过 %1 字节").arg(BackendProtocol::MaxLineBytes));
            return;
        }
        if (m_state == State::Connecting) {
            if (line != BackendProtocol::Welcome) {
                Fail(QStringLiteral("后端的问候不符合协议"));
                return;
            }
            m_attemptTimer.stop();
            m_state = State::Up;
            m_retryDelayMs = BackendProtocol::RetryInitialDelayMs;
            m_heartbeatTimer.start();
            m_silenceTimer.start();
            emit Connected();
            // A receiver may have reset or closed the connection.
            if (m_state != State::Up)
                return;
            continue;
        }
        m_silenceTimer.start();
        if (line == BackendProtocol::Ping)
            Send(BackendProtocol::Pong);
    }
}

void ProtocolConnection::Fail(const QString &reason)
{
    if (m_state != State::Connecting && m_state != State::Up)
        return;
    const bool wasUp = m_state == State::Up;
    DropSocket();
    m_state = State::Waiting;
    if (wasUp) {
        m_retryDelayMs = BackendProtocol::RetryInitialDelayMs;
        m_backoffMs = 0;
    }
    m_retryTimer.start(m_retryDelayMs);
    m_retryClock.start();
    m_retryDelayMs = std::min(m_retryDelayMs * 2, BackendProtocol::RetryMaxDelayMs);
    if (wasUp)
        emit ConnectionLost(reason);
    else
        emit AttemptFailed(reason);
}

void ProtocolConnection::DropSocket()
{
    m_attemptTimer.stop();
    m_heartbeatTimer.stop();
    m_silenceTimer.stop();
    m_buffer.clear();
    if (!m_socket)
        return;
    // Disconnected first: abort() would otherwise report its own drop.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void ProtocolConnection::Send(const QByteArray &line)
{
    if (m_socket)
        m_socket->write(line + '\n');
}
