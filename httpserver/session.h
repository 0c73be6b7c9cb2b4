#pragma once

#include "devicelistener.h"
#include "requestparser.h"
#include "sessionlist.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>
#include <vector>

namespace ZemHttpServer {

class AbstractManage;
class ReplyBudget;
class StreamSocket;

// One accepted connection: reads one request, hands it over, sends one text reply and then ends
// itself, which closes the connection. It lives on the thread that created it.
//
// While a handler thread runs for it (see AbstractManage), an ended session is not deleted, so
// the handler can read and reply without a use-after-free; the connection closes when the last
// handler returns. To the handler an ended session is gone: a reply it sends is dropped with the
// "current session this is null" line.
class Session : public QObject, private DeviceListener
{
    Q_OBJECT

public:
    using RequestReadyCallback = std::function<void(const QPointer<Session> &)>;

    // The session's deadlines. The whole request must arrive within this long of the session's
    // creation (so a peer that never sends a byte is ended too) and with no gap this long between
    // its chunks; the handler and the reply then get this long, and the peer this long to take
    // the whole reply. Bytes after the request restart nothing. A peer that closes or resets
    // ends the session at once; one that only half-closes after its request still gets the reply.
    static constexpr int IdleIntervalMs = 30000;

    explicit Session(const QPointer<QIODevice> &socket);
    ~Session() override;

    void setRequestReadyCallback(const RequestReadyCallback &callback);

    // The request target's query. Callable from any thread once the request has been handed over.
    QMap<QString, QString> queryParameters() const;
    // The request's method and the values of its header lines named `name` (compared
    // case-insensitively). Callable from any thread once the request has been handed over.
    QString method() const;
    // The request target, path and query, as sent. Callable from any thread once handed over.
    QString requestTarget() const;
    QList<QByteArray> headerValues(const QByteArray &name) const;
    // The method, the target and the header lines (each ended by CR LF) in one step, under one
    // lock. Callable from any thread once the request has been handed over.
    void requestParts(QString *method, QString *target, QByteArray *headerBlock) const;

    // Test hook: the idle interval of sessions created from now on; IdleIntervalMs by default.
    static void setIdleIntervalForTesting(int intervalMs);

public slots:
    // Sends the one response. Callable from any thread. From another thread the caller writes what
    // the socket takes at once (a whole short reply) and leaves the rest to the session's thread.
    void replyText(const QString &replyData, const int &httpStatusCode = 200);

public:
    // As replyText, with `accessHeaderLines` (each ended by CR LF) in place of the line
    // "Access-Control-Allow-Origin: *".
    void replyTextWithHeaders(const QString &replyData, int httpStatusCode,
                              const QByteArray &accessHeaderLines);
    // The one response without a body: the status line, `headerLines` (each ended by CR LF) and,
    // for every status but 204, a Content-Length of 0. Callable from any thread.
    void replyEmpty(int httpStatusCode, const QByteArray &headerLines = QByteArray());

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void deliverQueuedReply();

private:
    friend class AbstractManage;

    // How a session made by a manage whose loop runs gets its idle timer: the manage arms it
    // before its thread next waits (AbstractManage::armDeferredIdleTimers), so that a request
    // answered within the pass that accepted it never starts and stops one.
    enum class IdleTimerStart { Now, BeforeThreadWaits };
    Session(const QPointer<QIODevice> &socket, IdleTimerStart start);
    // Starts the idle timer, unless it runs or the session has ended, for what is left of the
    // interval started with the session: arming it late moves no deadline.
    void armDeferredIdleTimer();

    void deviceReadable() override { receive(); }
    void deviceBytesWritten(qint64 bytes) override { writeProgress(bytes); }
    void deviceReadFinished() override { peerFinished(); }

    void sendResponse(const QByteArray &response);
    void writeOnOwnThread(const QByteArray &response, bool charged);
    void receive();
    void inspectionBuffer();
    void writeProgress(qint64 bytes);
    void peerFinished();
    void restartIdleTimer();
    void end();
    bool isEnded() const;
    void retire();
    // The reply bytes charged to the budget and not yet taken by the kernel go back to it.
    void returnReplyBytes(qint64 bytes);

    // A handler thread that runs for this session keeps it alive (AbstractManage::handleAccepted):
    // an ended session is deleted when the last handler has returned.
    void holdForHandler();
    QPointer<Session> pointerForHandler();
    void releaseHandler();
    bool sentDirectly() const;
    bool isHeldByHandler() const;
    // The request is whole and its reply will soon be written: the peer's socket is no longer
    // watched (where the session writes it directly), so that the peer's close after reading
    // the reply costs this thread no wake-up.
    void stopWatchingPeer();

    QPointer<QIODevice> socket_;
    // The same device where it is a StreamSocket (Unix): a handler thread then writes the reply
    // itself, without a hand-over to this session's thread and back.
    StreamSocket *const directSocket_;
    // Set by the manage on its server thread: ended sessions wait there to be deleted at the top
    // of the next loop pass, rather than by a posted event that wakes the loop once more.
    std::vector<Session *> *retireList_ = nullptr;
    // Set while the manage's loop runs where handler threads may write replies themselves: the
    // manage is then told of each such reply, to end the session.
    AbstractManage *manage_ = nullptr;
    // The manage that counts this session among its own; told when it is deleted.
    AbstractManage *registeredWith_ = nullptr;
    // Where reply bytes waiting for a slow peer are counted; none outside a manage.
    ReplyBudget *replyBudget_ = nullptr;
    RequestReadyCallback requestReadyCallback_;
    QBasicTimer idleTimer_;
    // Left to the manage to start (IdleTimerStart::BeforeThreadWaits) and not yet started.
    bool idleTimerDeferred_ = false;
    // The manage's lists, on its server thread: every session it counts, and those still waiting
    // for a complete request, by arrival.
    ListLinks<Session> openLinks_;
    ListLinks<Session> waitingLinks_;
    // Ended by the manage to make room, its connection closed, not yet deleted.
    bool closedEarly_ = false;
    const int idleIntervalMs_;
    // A request must arrive whole within one idle interval of the connection's start: a peer that
    // trickles a byte now and then would otherwise keep the idle timer, and its descriptor, alive.
    QDeadlineTimer requestDeadline_;
    bool requestHandedOver_ = false;
    QByteArray receiveBuffer_;
    RequestParser parser_;
    qint64 pendingWriteBytes_ = 0;

    // Shared with handler threads.
    mutable std::mutex mutex_;
    QString requestUrl_;
    QString requestMethod_;
    QByteArray requestHeaders_;
    // What a handler thread's write left for this session's thread.
    QByteArray queuedReply_;
    qint64 chargedReplyBytes_ = 0;
    int handlerHolds_ = 0;
    bool ended_ = false;
    bool replied_ = false;
    // The whole reply went out from another thread; the manage then ends the session on its own.
    bool sentDirectly_ = false;
};

} // namespace ZemHttpServer
