#pragma once

#include "backendprotocol.h"
#include "networkoutage.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

// The protocol connection to the back end (see backendprotocol.h): opens it, keeps it alive with
// heartbeats and reopens it after every loss, with a growing delay between failed attempts.
//
// A loss is one event however many attempts it takes to come back: ConnectionLost once when it
// begins (the connection drops, falls silent, is reset, or its opening fails), AttemptFailed for
// every failed attempt, Connected when an attempt succeeds. LastOutage() describes the loss.
class ProtocolConnection : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Closed,     // not opened, or closed on purpose
        Connecting, // an attempt runs: TCP connect, TLS, greeting
        Up,         // greeted by the back end
        Waiting     // the next attempt is scheduled
    };
    Q_ENUM(State)

    enum class LineStatus
    {
        Incomplete,
        Line,
        TooLong
    };

    // The protocol's waits, in milliseconds; tests shorten them.
    struct Timing
    {
        int attemptTimeoutMs = BackendProtocol::AttemptTimeoutMs;
        int heartbeatIntervalMs = BackendProtocol::HeartbeatIntervalMs;
        int silenceTimeoutMs = BackendProtocol::SilenceTimeoutMs;
        int retryInitialDelayMs = BackendProtocol::RetryInitialDelayMs;
        int retryMaxDelayMs = BackendProtocol::RetryMaxDelayMs;
    };

    explicit ProtocolConnection(QObject *parent = nullptr);
    ~ProtocolConnection() override;

    void Open(const QUrl &backend, const QByteArray &hello);
    // Takes effect from the next attempt on.
    void SetTiming(const Timing &timing);
    // Drops the connection (ConnectionLost when it was up) and attempts again at once.
    void Reset();
    // Silent: no signal.
    void Close();
    State GetState() const { return m_state; }
    // Time spent waiting between attempts since the connection was last lost (or opened): the
    // client's own share of an outage.
    qint64 BackoffMs() const { return m_backoffMs; }
    // The current loss, or the last one once Connected has ended it; default before any loss.
    NetworkOutage LastOutage() const { return m_outage; }

    // Takes the first complete line (without "\r\n" or "\n") off the front of buffer.
    static LineStatus TakeLine(QByteArray &buffer, QByteArray *line);

signals:
    void Connected();
    // Once per loss, with why it began.
    void ConnectionLost(const QString &reason);
    // Once per failed attempt, the failed first attempt of an opening included (after its
    // ConnectionLost).
    void AttemptFailed(const QString &reason);

private:
    void StartAttempt();
    void OnSocketReady();
    void OnReadyRead();
    // silent: nothing arrived for the silence limit, so life was last seen at the last bytes.
    void Fail(const QString &reason, bool silent = false);
    void MarkSignOfLife();
    void BeginOutage(const QString &reason);
    void DropSocket();
    void Send(const QByteArray &line);

    Timing m_timing;
    State m_state = State::Closed;
    QUrl m_backend;
    QByteArray m_hello;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    int m_retryDelayMs;
    QTimer m_attemptTimer;   // single shot: the running attempt's deadline
    QTimer m_retryTimer;     // single shot: the next attempt
    QTimer m_heartbeatTimer; // repeating while up
    QTimer m_silenceTimer;   // single shot, restarted by every line while up

    // Started with m_retryTimer; BackoffMs() sums its waits.
    QElapsedTimer m_retryClock;
    qint64 m_backoffMs = 0;

    // Up to the loss: the opening, the greeting and every byte received while up.
    QDateTime m_signOfLife;
    qint64 m_signOfLifeMonotonicMs = 0;
    NetworkOutage m_outage;
    bool m_inOutage = false;
};
