/*
 * Keeps one line-based TCP or TLS connection to the back end alive. Each attempt connects, sends
 * the hello line and counts as up once the welcome line arrives; from then on pings go out
 * regularly and received lines hold off the silence timer. Socket errors, timeouts and protocol
 * violations all lead to Fail(), which drops the socket, schedules the next attempt and updates
 * the outage record. State and record are settled before a signal goes out, because a receiver may
 * call Reset() or Close() from inside it.
 */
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

// Measured from QElapsedTimer's own reference, so two readings can be subtracted even if the wall
// clock was changed in between.
qint64 monotonicNowMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}
} // namespace

ProtocolConnection::ProtocolConnection(QObject *parent)
    : QObject(parent), m_retryDelayMs(m_timing.retryInitialDelayMs)
{
    m_attemptTimer.setSingleShot(true);
    m_retryTimer.setSingleShot(true);
    m_silenceTimer.setSingleShot(true);
    // The silence limit decides when a loss is declared: it must not fire early.
    m_silenceTimer.setTimerType(Qt::PreciseTimer);
    SetTiming(m_timing);

    connect(&m_attemptTimer, &QTimer::timeout, this, [this] {
        Fail(QStringLiteral("后端在 %1 ms 内没有应答问候").arg(m_timing.attemptTimeoutMs));
    });
    // Adds the time really waited, which can exceed the planned delay when the event loop is busy.
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        m_backoffMs += m_retryClock.elapsed();
        StartAttempt();
    });
    connect(&m_heartbeatTimer, &QTimer::timeout, this, [this] { Send(BackendProtocol::Ping); });
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        Fail(QStringLiteral("%1 ms 内没有收到后端的任何消息").arg(m_timing.silenceTimeoutMs), true);
    });
}

void ProtocolConnection::SetTiming(const Timing &timing)
{
    m_timing = timing;
    m_attemptTimer.setInterval(m_timing.attemptTimeoutMs);
    m_heartbeatTimer.setInterval(m_timing.heartbeatIntervalMs);
    m_silenceTimer.setInterval(m_timing.silenceTimeoutMs);
    // While the connection is in use, the current retry delay stays, so a running back-off series
    // is not restarted.
    if (m_state == State::Closed)
        m_retryDelayMs = m_timing.retryInitialDelayMs;
}

ProtocolConnection::~ProtocolConnection()
{
    Close();
}

void ProtocolConnection::Open(const QUrl &backend, const QByteArray &hello)
{
    // A second call keeps the old back end and hello line; changing them takes a Close() first.
    if (m_state != State::Closed)
        return;
    m_backend = backend;
    m_hello = hello;
    m_retryDelayMs = m_timing.retryInitialDelayMs;
    m_backoffMs = 0;
    // A connection that never comes up has been out since its opening.
    m_inOutage = false;
    MarkSignOfLife();
    StartAttempt();
}

void ProtocolConnection::Reset()
{
    if (m_state == State::Closed)
        return;
    const bool wasUp = m_state == State::Up;
    DropSocket();
    // A reset cuts the wait short, so only the part already waited counts: 1500 ms into a 4000 ms
    // wait adds 1500.
    if (m_retryTimer.isActive())
        m_backoffMs += m_retryClock.elapsed();
    m_retryTimer.stop();
    m_retryDelayMs = m_timing.retryInitialDelayMs;
    // Only a connection that was up is lost here; otherwise the attempt or wait is just replaced
    // and an outage under way goes on.
    if (wasUp) {
        m_backoffMs = 0;
        // Waiting without a running retry timer acts as a marker: a receiver that calls Close() or
        // Reset() leaves another state behind, which the check after the signal detects.
        m_state = State::Waiting;
        MarkSignOfLife();
        const QString reason = QStringLiteral("连接按请求重置");
        BeginOutage(reason);
        emit ConnectionLost(reason);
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

// With "AB\r\nC" in the buffer, the newline is at 3, the '\r' shortens the line to "AB", and
// removing 4 bytes leaves "C". A lone newline gives an empty line. The size limit also applies
// without a newline, so a peer that never ends its line cannot grow the buffer without bound.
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
    // Any scheme but https means plain TCP. A port in the URL wins over the default of 443 or 80.
    const bool tls = m_backend.scheme() == QLatin1String(kHttpsScheme);
    const QString host = m_backend.host();
    const quint16 port = static_cast<quint16>(m_backend.port(tls ? kHttpsPort : kHttpPort));

    if (tls) {
#if QT_CONFIG(ssl)
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        // Waits for the finished handshake, not just the TCP connect, before the hello line is
        // sent.
        connect(socket, &QSslSocket::encrypted, this, &ProtocolConnection::OnSocketReady);
#else
        // Reported like any failed attempt, never inside the caller's stack.
        QTimer::singleShot(0, this, [this] { Fail(NetworkTexts::NoTls()); });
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
            [this] { Fail(NetworkTexts::PeerClosed()); });

    // One deadline covers the whole attempt: it runs until the welcome line stops it or the socket
    // is dropped.
    m_attemptTimer.start();
#if QT_CONFIG(ssl)
    if (tls) {
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(host, port);
        return;
    }
#endif
    m_socket->connectToHost(host, port);
}

// The state stays Connecting after this; only the welcome line makes the connection Up.
void ProtocolConnection::OnSocketReady()
{
    Send(m_hello);
}

void ProtocolConnection::OnReadyRead()
{
    // Bytes before the welcome do not count, so a failed opening is still dated from Open().
    if (m_state == State::Up)
        MarkSignOfLife();
    m_buffer.append(m_socket->readAll());
    QByteArray line;
    // TCP may deliver part of a line or several at once, so complete lines are drained and the
    // rest waits in the buffer.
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
            // m_backoffMs is left alone here, so receivers of Connected can still read the wait
            // time of the outage just ended.
            m_retryDelayMs = m_timing.retryInitialDelayMs;
            m_heartbeatTimer.start();
            m_silenceTimer.start();
            MarkSignOfLife();
            if (m_inOutage) {
                m_inOutage = false;
                m_outage.recovered = true;
                m_outage.recoveredAt = m_signOfLife;
                m_outage.recoveredMonotonicMs = m_signOfLifeMonotonicMs;
            }
            emit Connected();
            // A receiver may have reset or closed the connection.
            if (m_state != State::Up)
                return;
            continue;
        }
        // Any complete line proves the peer alive, whatever it says; only a ping gets an answer.
        m_silenceTimer.start();
        if (line == BackendProtocol::Ping)
            Send(BackendProtocol::Pong);
    }
}

void ProtocolConnection::Fail(const QString &reason, bool silent)
{
    // Ignores late reports once the connection is closed or already waiting, so one failure
    // schedules one retry.
    if (m_state != State::Connecting && m_state != State::Up)
        return;
    const bool wasUp = m_state == State::Up;
    DropSocket();
    m_state = State::Waiting;
    if (wasUp) {
        m_retryDelayMs = m_timing.retryInitialDelayMs;
        m_backoffMs = 0;
        // A drop is seen as it happens; a silence only after the limit, so life was last seen
        // at the last bytes received.
        if (!silent)
            MarkSignOfLife();
    }
    // The current delay is used first and doubled afterwards up to the maximum: starting at 1000
    // with a maximum of 5000, the waits are 1000, 2000, 4000, 5000, 5000. Scheduling comes before
    // the signals so that a receiver's Close() or Reset() can still stop the timer.
    m_retryTimer.start(m_retryDelayMs);
    m_retryClock.start();
    m_retryDelayMs = std::min(m_retryDelayMs * 2, m_timing.retryMaxDelayMs);

    if (m_inOutage) {
        ++m_outage.failedAttempts;
        m_outage.lastAttemptReason = reason;
        emit AttemptFailed(reason);
        return;
    }
    // A new loss: the connection dropped, or its opening failed at the first attempt.
    BeginOutage(reason);
    if (wasUp) {
        emit ConnectionLost(reason);
        return;
    }
    m_outage.failedAttempts = 1;
    m_outage.lastAttemptReason = reason;
    emit ConnectionLost(reason);
    emit AttemptFailed(reason);
}

// Copies the sign of life, so callers must have brought it up to date first.
void ProtocolConnection::BeginOutage(const QString &reason)
{
    m_outage = NetworkOutage();
    m_outage.lastSignOfLife = m_signOfLife;
    m_outage.lastSignOfLifeMonotonicMs = m_signOfLifeMonotonicMs;
    m_outage.reason = reason;
    m_inOutage = true;
}

void ProtocolConnection::MarkSignOfLife()
{
    m_signOfLife = QDateTime::currentDateTimeUtc();
    m_signOfLifeMonotonicMs = monotonicNowMs();
}

// Leaves the state and the retry timer to the caller. The buffer is cleared because a leftover
// partial line would be joined to the next connection's first line.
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
    // Deferred because this can run inside one of the socket's own signals, as when OnReadyRead()
    // calls Fail().
    m_socket->deleteLater();
    m_socket = nullptr;
}

// Adds the line ending itself, so callers pass bare lines; without a socket the line is dropped.
void ProtocolConnection::Send(const QByteArray &line)
{
    if (m_socket)
        m_socket->write(line + '\n');
}
