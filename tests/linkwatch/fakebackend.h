#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

class QTcpSocket;

// A loopback back end for the workstation libraries: answers their HTTP calls and keeps
// protocol connections, and lets a test break things on purpose.
class FakeBackend : public QObject
{
    Q_OBJECT

public:
    enum class ProtocolMode
    {
        Welcome, // greet every HELLO
        Refuse,  // close the connection on HELLO
        Frozen   // a hung back end: greet nothing, answer no PING, close nothing
    };

    struct Request
    {
        QByteArray method;
        QString path;
        QUrlQuery query;
        QByteArray body;
        QMap<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit FakeBackend(QObject *parent = nullptr);
    ~FakeBackend() override;

    bool Listen(quint16 port = 0);
    QUrl Url() const;

    void SetProtocolMode(ProtocolMode mode) { m_mode = mode; }
    // Closes every greeted protocol connection.
    void DropProtocolConnections();
    int ProtocolConnectionCount() const { return m_protocolSockets.size(); }
    int HelloCount() const { return m_helloCount; }
    QByteArray LastHello() const { return m_lastHello; }

    void SetStatus(const QString &path, int status) { m_statuses.insert(path, status); }
    // These bytes, as they are, in place of an HTTP reply to path.
    void SetRawReply(const QString &path, const QByteArray &bytes)
    {
        m_rawReplies.insert(path, bytes);
    }
    // Random extras for the demo: a failed share of calls and a delay range.
    void SetFailurePercent(int percent) { m_failurePercent = percent; }
    void SetDelayRangeMs(int minMs, int maxMs);
    // A delay range of its own for one path.
    void SetPathDelayRangeMs(const QString &path, int minMs, int maxMs);

    QList<Request> Requests() const { return m_requests; }
    QStringList Paths() const;

signals:
    void RequestReceived();

private:
    void OnNewConnection();
    void OnReadyRead(QTcpSocket *socket);
    void HandleHttp(QTcpSocket *socket);
    void Reply(QTcpSocket *socket, const Request &request);

    QTcpServer m_server;
    ProtocolMode m_mode = ProtocolMode::Welcome;
    QSet<QTcpSocket *> m_protocolSockets;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QMap<QString, int> m_statuses;
    QMap<QString, QByteArray> m_rawReplies;
    QList<Request> m_requests;
    int m_helloCount = 0;
    QByteArray m_lastHello;
    int m_failurePercent = 0;
    int m_minDelayMs = 0;
    int m_maxDelayMs = 0;
    QMap<QString, QPair<int, int>> m_pathDelays;
};
