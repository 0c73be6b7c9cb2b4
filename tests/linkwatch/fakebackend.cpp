/*
 * Serves two protocols on one loopback port: a line protocol that opens with HELLO and then
 * answers PING, and HTTP with one request per connection. Each socket has a buffer that collects
 * what arrives, and the first bytes decide which protocol it speaks. A greeted socket joins a set,
 * and from then on its data is read as lines. A complete HTTP request is recorded, announced by a
 * signal and answered, at once or after a delay, from the settings for its path. Everything runs
 * from the event loop, so the shared maps need no lock.
 */
#include "fakebackend.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

namespace {
constexpr int kFullPercent = 100;
constexpr int kServerErrorStatus = 500;
const QByteArray kHeaderEnd = "\r\n\r\n";

// A status without a phrase of its own still gets a word, so the status line keeps its three
// parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}
} // namespace

FakeBackend::FakeBackend(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeBackend::OnNewConnection);
}

// m_server is declared first and so destroyed last. Deleting its sockets can emit disconnected,
// whose handler would then reach into maps that are already gone.
FakeBackend::~FakeBackend()
{
    // The server's sockets outlive the members their handlers use.
    const auto sockets = m_server.findChildren<QTcpSocket *>();
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
}

bool FakeBackend::Listen(quint16 port)
{
    // Port 0 lets the system pick a free port, which Url() then reports.
    return m_server.listen(QHostAddress::LocalHost, port);
}

QUrl FakeBackend::Url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

void FakeBackend::DropProtocolConnections()
{
    // A copy, because a socket that closes at once runs the disconnected handler, which removes it
    // from the set being walked.
    const auto sockets = m_protocolSockets;
    for (QTcpSocket *socket : sockets)
        socket->disconnectFromHost();
}

void FakeBackend::SetDelayRangeMs(int minMs, int maxMs)
{
    m_minDelayMs = minMs;
    m_maxDelayMs = maxMs;
}

void FakeBackend::SetPathDelayRangeMs(const QString &path, int minMs, int maxMs)
{
    m_pathDelays.insert(path, {minMs, maxMs});
}

QStringList FakeBackend::Paths() const
{
    QStringList paths;
    for (const Request &request : m_requests)
        paths << request.path;
    return paths;
}

void FakeBackend::OnNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_buffers.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_protocolSockets.remove(socket);
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeBackend::OnReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (m_protocolSockets.contains(socket)) {
        int end;
        while ((end = buffer.indexOf('\n')) >= 0) {
            const QByteArray line = buffer.left(end).trimmed();
            buffer.remove(0, end + 1);
            // A frozen back end still reads the line and takes it out of the buffer, but stays
            // silent.
            if (line == "PING" && m_mode != ProtocolMode::Frozen)
                socket->write("PONG\n");
        }
        return;
    }
    // Neither protocol (a TLS handshake, say): hang up, as a plain back end would.
    if (!buffer.isEmpty() && (buffer.at(0) < 'A' || buffer.at(0) > 'Z')) {
        // abort() emits disconnected, whose handler erases the entry that buffer refers to, so
        // nothing may use it after this.
        socket->abort();
        return;
    }
    // A first packet of only "HE" falls through to HandleHttp(), which finds no header end and
    // waits for more.
    if (buffer.startsWith("HELLO")) {
        const int end = buffer.indexOf('\n');
        if (end < 0)
            return;
        ++m_helloCount;
        m_lastHello = buffer.left(end);
        buffer.remove(0, end + 1);
        if (m_mode == ProtocolMode::Refuse) {
            socket->disconnectFromHost();
            return;
        }
        if (m_mode == ProtocolMode::Frozen)
            return;
        // Only a greeted socket gets here, so refused and frozen ones are not in
        // ProtocolConnectionCount().
        m_protocolSockets.insert(socket);
        socket->write("WELCOME\n");
        return;
    }
    HandleHttp(socket);
}

void FakeBackend::HandleHttp(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    const int headerEnd = buffer.indexOf(kHeaderEnd);
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() < 2) {
        socket->abort();
        return;
    }
    Request request;
    request.method = requestLine.at(0);
    const QUrl target(QString::fromLatin1(requestLine.at(1)));
    request.path = target.path();
    request.query = QUrlQuery(target);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
    }
    const int length = request.headers.value("content-length").toInt();
    // With the blank line at 50 and a length of 10, 64 bytes are needed. Until then the buffer
    // stays untouched and the next arrival parses it again.
    if (buffer.size() < headerEnd + kHeaderEnd.size() + length)
        return;
    request.body = buffer.mid(headerEnd + kHeaderEnd.size(), length);
    buffer.clear();
    m_requests.append(request);
    emit RequestReceived();

    const QPair<int, int> range =
        m_pathDelays.value(request.path, qMakePair(m_minDelayMs, m_maxDelayMs));
    // bounded() leaves out its upper end, hence the + 1: a range of 5 to 120 can give 120. A
    // maximum of 0 means no delay.
    const int delayMs =
        range.second > 0 ? QRandomGenerator::global()->bounded(range.first, range.second + 1) : 0;
    if (delayMs == 0) {
        Reply(socket, request);
        return;
    }
    // Precise: a coarse timer may fire up to 5 % early, and the delay is what tests measure.
    QTimer::singleShot(delayMs, Qt::PreciseTimer, socket,
                       [this, socket, request] { Reply(socket, request); });
}

// A delayed call comes from a timer tied to the socket, so a client that has gone by then gets no
// reply. Raw bytes win over a set status and over the random failures.
void FakeBackend::Reply(QTcpSocket *socket, const Request &request)
{
    if (m_rawReplies.contains(request.path)) {
        socket->write(m_rawReplies.value(request.path));
        socket->disconnectFromHost();
        return;
    }
    int status = m_statuses.value(request.path, 200);
    // The draw is 0 to 99, so 5 percent fails on 0 to 4 and 100 percent fails every call.
    if (m_failurePercent > 0 &&
        QRandomGenerator::global()->bounded(kFullPercent) < m_failurePercent)
        status = kServerErrorStatus;
    const QByteArray body = "{}";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Closes only after the bytes written above have gone out.
    socket->disconnectFromHost();
}
