#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

// The protocol connection to the back end (see backendprotocol.h): opens it, keeps it alive with
// heartbeats and reopens it after every loss, with a growing delay between failed attempts.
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

    explicit ProtocolConnection(QObject *parent = nullptr);
    ~ProtocolConnection() override;

    void Open(const QUrl &backend, const QByteArray &hello);
    // Drops the connection (ConnectionLost when it was up) and attempts again at once.
    void Reset();
    // Silent: no signal.
    void Close();
    State GetState() const { return m_state; }
    // Time spent waiting between attempts since the connection was last lost (or opened): the
    // client's own share of an outage.
    qint64 BackoffMs() const { return m_backoffMs; }

    // Takes the first complete line (without "\r\n" or "\n") off the front of buffer.
    static LineStatus TakeLine(QByteArray &buffer, QByteArray *line);

signals:
    void Connected();
    void ConnectionLost(const QString &reason);
    void AttemptFailed(const QString &reason);

private:
    void StartAttempt();
    void OnSocketReady();
    void OnReadyRead();
    void Fail(const QString &reason);
    void DropSocket();
    void Send(const QByteArray &line);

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
};
