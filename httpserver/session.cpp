#include "session.h"

#include "abstractmanage.h"
#include "ratelimitedlog.h"
#include "replybudget.h"
#ifdef Q_OS_UNIX
#include "streamsocket.h"
#endif

#include <QDebug>
#include <QThread>
#include <QTimerEvent>

#include <atomic>

namespace ZemHttpServer {

namespace {

constexpr char TextContentType[] = "text;charset=UTF-8";
// %4: the access header lines, by default AnyOriginLine.
constexpr char ResponseTemplate[] = "HTTP/1.1 %1 OK\r\n"
                                    "Content-Type: %2\r\n"
                                    "Content-Length: %3\r\n"
                                    "%4"
                                    "\r\n"
                                    "%5";
constexpr char AnyOriginLine[] = "Access-Control-Allow-Origin: *\r\n";
constexpr int NoContentStatus = 204;
constexpr int ForbiddenStatus = 403;

// An idle interval this little used up is not started anew: the restart would move nothing.
constexpr qint64 FreshIntervalSlackMs = 1;

// Room made in the receive buffer for one read; requests are mostly smaller.
constexpr qint64 ReceiveChunkBytes = 4096;

std::atomic<int> idleIntervalMs{Session::IdleIntervalMs};

// One pass over the template, so that "%1" and the like inside the reply are sent as they are.
// The response is sized first and filled in one allocation; a short ASCII body (every reply but a
// large pin list) is narrowed from UTF-16 straight into it, without a UTF-8 copy on the way.
QByteArray textResponse(int httpStatusCode, const QString &body, const char *accessHeaderLines,
                        int accessHeaderBytes)
{
    // Longer bodies go through Qt's vectorised UTF-8 conversion, which beats a plain loop there.
    constexpr int NarrowedMaxChars = 1024;
    const ushort *units = reinterpret_cast<const ushort *>(body.constData());
    const int chars = body.size();
    bool narrowed = false;
    if (chars <= NarrowedMaxChars) {
        ushort all = 0;
        for (int i = 0; i < chars; ++i)
            all |= units[i];
        narrowed = all < 0x80;
    }
    const QByteArray utf8 = narrowed ? QByteArray() : body.toUtf8();
    const int bodyBytes = narrowed ? chars : utf8.size();

    // Decimal digits of `value`, written to end just before `end`; returns where they start.
    const auto decimal = [](char *end, int value) {
        unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
        do {
            *--end = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--end = '-';
        return end;
    };
    char status[16];
    char length[16];
    const char *statusBegin = decimal(status + sizeof status, httpStatusCode);
    const char *lengthBegin = decimal(length + sizeof length, bodyBytes);

    struct Piece
    {
        const char *data; // null: the narrowed body
        int size;
    };
    const Piece arguments[] = {{statusBegin, int(status + sizeof status - statusBegin)},
                               {TextContentType, int(sizeof(TextContentType)) - 1},
                               {lengthBegin, int(length + sizeof length - lengthBegin)},
                               {accessHeaderLines, accessHeaderBytes},
                               {narrowed ? nullptr : utf8.constData(), bodyBytes}};
    // Where the template's placeholders stand, found while compiling: at most one per two of its
    // characters.
    struct Layout
    {
        int count = 0;
        int at[sizeof(ResponseTemplate) / 2] = {};
        int tail = 0; // template characters after the last placeholder
        int literalBytes = 0;
    };
    static constexpr Layout layout = [] {
        Layout found;
        int i = 0;
        for (; ResponseTemplate[i] != '\0'; ++i) {
            if (ResponseTemplate[i] == '%' && ResponseTemplate[i + 1] >= '1' &&
                ResponseTemplate[i + 1] <= '5') {
                found.at[found.count++] = i++;
            } else {
                ++found.literalBytes;
            }
        }
        found.tail = i - (found.count > 0 ? found.at[found.count - 1] + 2 : 0);
        return found;
    }();
    Piece pieces[2 * layout.count + 1];
    int pieceCount = 0;
    int total = layout.literalBytes;
    int text = 0;
    for (int k = 0; k < layout.count; ++k) {
        const Piece &argument = arguments[ResponseTemplate[layout.at[k] + 1] - '1'];
        pieces[pieceCount++] = {ResponseTemplate + text, layout.at[k] - text};
        pieces[pieceCount++] = argument;
        total += argument.size;
        text = layout.at[k] + 2;
    }
    pieces[pieceCount++] = {ResponseTemplate + text, layout.tail};

    QByteArray response(total, Qt::Uninitialized);
    char *out = response.data();
    for (int i = 0; i < pieceCount; ++i) {
        if (pieces[i].data) {
            ::memcpy(out, pieces[i].data, size_t(pieces[i].size));
        } else {
            for (int c = 0; c < chars; ++c)
                out[c] = char(units[c]);
        }
        out += pieces[i].size;
    }
    return response;
}

QByteArray reasonPhrase(int httpStatusCode)
{
    switch (httpStatusCode) {
    case NoContentStatus:
        return QByteArrayLiteral("No Content");
    case ForbiddenStatus:
        return QByteArrayLiteral("Forbidden");
    default:
        return QByteArrayLiteral("OK");
    }
}

QByteArray emptyResponse(int httpStatusCode, const QByteArray &headerLines)
{
    static constexpr char ContentLengthZero[] = "Content-Length: 0\r\n";
    const QByteArray status = QByteArray::number(httpStatusCode);
    const QByteArray reason = reasonPhrase(httpStatusCode);
    QByteArray response;
    response.reserve(int(sizeof("HTTP/1.1 ")) + status.size() + reason.size() + headerLines.size() +
                     int(sizeof(ContentLengthZero)) + 4);
    response.append("HTTP/1.1 ").append(status).append(' ').append(reason).append("\r\n");
    response.append(headerLines);
    // A 204 reply carries no Content-Length at all.
    if (httpStatusCode != NoContentStatus)
        response.append(ContentLengthZero);
    return response.append("\r\n");
}

} // namespace

namespace {

// What the kernel takes of `response` at once, sent from the calling thread.
qint64 sendFromThisThread(StreamSocket *socket, const QByteArray &response)
{
#ifdef Q_OS_UNIX
    return socket->sendLastFromAnyThread(response.constData(), response.size());
#else
    Q_UNUSED(socket);
    Q_UNUSED(response);
    return 0;
#endif
}

StreamSocket *asStreamSocket(QIODevice *device)
{
#ifdef Q_OS_UNIX
    return qobject_cast<StreamSocket *>(device);
#else
    Q_UNUSED(device);
    return nullptr;
#endif
}

} // namespace

Session::Session(const QPointer<QIODevice> &socket) : Session(socket, IdleTimerStart::Now) {}

Session::Session(const QPointer<QIODevice> &socket, IdleTimerStart start)
    : socket_(socket), directSocket_(asStreamSocket(socket.data())),
      idleIntervalMs_(idleIntervalMs.load(std::memory_order_relaxed)),
      requestDeadline_(idleIntervalMs_)
{
#ifdef Q_OS_UNIX
    if (directSocket_) {
        directSocket_->setListener(this);
    } else
#endif
        if (socket_) {
        connect(socket_, &QIODevice::readyRead, this, &Session::receive, Qt::DirectConnection);
        connect(socket_, &QIODevice::bytesWritten, this, &Session::writeProgress,
                Qt::DirectConnection);
        connect(socket_, &QIODevice::readChannelFinished, this, &Session::peerFinished,
                Qt::DirectConnection);
    }
    // Started with the session (or before its thread next waits), so that a peer that never
    // sends a byte is ended too.
    if (start == IdleTimerStart::Now)
        idleTimer_.start(idleIntervalMs_, this);
    else
        idleTimerDeferred_ = true;
}

void Session::armDeferredIdleTimer()
{
    idleTimerDeferred_ = false;
    if (idleTimer_.isActive() || isEnded())
        return;
    idleTimer_.start(int(qBound<qint64>(0, requestDeadline_.remainingTime(), idleIntervalMs_)),
                     this);
}

Session::~Session()
{
    if (registeredWith_)
        registeredWith_->forgetSession(this);
    {
        // Pairs with the last handler's release, so the hand-back is visible to ThreadSanitizer.
        const std::lock_guard<std::mutex> lock(mutex_);
        Q_ASSERT(handlerHolds_ == 0);
    }
    returnReplyBytes(chargedReplyBytes_);
#ifdef Q_OS_UNIX
    if (directSocket_ && socket_)
        directSocket_->setListener(nullptr);
#endif
    delete socket_.data();
}

void Session::setRequestReadyCallback(const RequestReadyCallback &callback)
{
    requestReadyCallback_ = callback;
}

QMap<QString, QString> Session::queryParameters() const
{
    QString url;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        url = requestUrl_;
    }
    return RequestParser::queryParameters(url);
}

QString Session::requestTarget() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requestUrl_;
}

QString Session::method() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requestMethod_;
}

QList<QByteArray> Session::headerValues(const QByteArray &name) const
{
    QByteArray headers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        headers = requestHeaders_;
    }
    return RequestParser::headerValues(headers, name);
}

void Session::requestParts(QString *method, QString *target, QByteArray *headerBlock) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    *method = requestMethod_;
    *target = requestUrl_;
    *headerBlock = requestHeaders_;
}

void Session::setIdleIntervalForTesting(int intervalMs)
{
    idleIntervalMs.store(intervalMs, std::memory_order_relaxed);
}

void Session::replyText(const QString &replyData, const int &httpStatusCode)
{
    sendResponse(
        textResponse(httpStatusCode, replyData, AnyOriginLine, int(sizeof(AnyOriginLine)) - 1));
}

void Session::replyTextWithHeaders(const QString &replyData, int httpStatusCode,
                                   const QByteArray &accessHeaderLines)
{
    sendResponse(textResponse(httpStatusCode, replyData, accessHeaderLines.constData(),
                              accessHeaderLines.size()));
}

void Session::replyEmpty(int httpStatusCode, const QByteArray &headerLines)
{
    sendResponse(emptyResponse(httpStatusCode, headerLines));
}

void Session::sendResponse(const QByteArray &response)
{
    const bool ownThread = QThread::currentThread() == thread();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (replied_) {
            qDebug() << "ZemHttpServer::Session::replyText: already reply";
            return;
        }
        if (ended_) {
            // Ended before it answered: for a handler the session is gone.
            if (!ownThread &&
                RateLimitedLog::instance().allow(
                    "ZemHttpServer::Session::replyText: current session this is null"))
                qDebug() << "ZemHttpServer::Session::replyText: current session this is null";
            return;
        }
        replied_ = true;
    }
    if (ownThread) {
        writeOnOwnThread(response, false);
        return;
    }
    // The handler's thread sends what the kernel takes at once (all of it, for a reply that fits
    // the socket's buffer): the peer has its reply without waiting for this session's thread.
    const bool direct = directSocket_ && manage_;
    const qint64 sent = direct ? sendFromThisThread(directSocket_, response) : 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (sent == response.size()) {
        sentDirectly_ = true;
        // A handler task tells the manage once it has let go of the session; any other caller
        // does so here.
        const bool held = handlerHolds_ > 0;
        lock.unlock();
        if (!held)
            manage_->finishDirectReply(this, true);
        return;
    }
    // The rest is written by the session's thread, which owns the socket. It waits here, under
    // the lock, rather than in the queued call's arguments: ThreadSanitizer sees this hand-over,
    // but not the one inside Qt's event queue.
    queuedReply_ = sent > 0 ? response.mid(int(sent)) : response;
    chargedReplyBytes_ += queuedReply_.size();
    if (replyBudget_)
        replyBudget_->charge(queuedReply_.size());
    QMetaObject::invokeMethod(this, &Session::deliverQueuedReply, Qt::QueuedConnection);
}

void Session::writeOnOwnThread(const QByteArray &response, bool charged)
{
    if (!socket_ || !socket_->isWritable()) {
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::replyText: error1"))
            qDebug() << "ZemHttpServer::Session::replyText: error1";
        end();
        return;
    }
    if (!charged) {
        const std::lock_guard<std::mutex> lock(mutex_);
        chargedReplyBytes_ += response.size();
        if (replyBudget_)
            replyBudget_->charge(response.size());
    }
    pendingWriteBytes_ = response.size();
    // The peer has one idle interval to take the whole reply; its progress does not extend it.
    idleTimer_.start(idleIntervalMs_, this);
    socket_->write(response);
}

void Session::deliverQueuedReply()
{
    QByteArray reply;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Dropped with the session, if it ended meanwhile.
        if (ended_ || queuedReply_.isEmpty())
            return;
        reply = std::move(queuedReply_);
        queuedReply_ = QByteArray();
    }
    writeOnOwnThread(reply, true);
}

void Session::returnReplyBytes(qint64 bytes)
{
    if (bytes <= 0)
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        bytes = qMin(bytes, chargedReplyBytes_);
        chargedReplyBytes_ -= bytes;
    }
    if (replyBudget_ && bytes > 0)
        replyBudget_->release(bytes);
}

void Session::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == idleTimer_.timerId()) {
        end();
        return;
    }
    QObject::timerEvent(event);
}

void Session::receive()
{
    if (requestHandedOver_ || isEnded()) {
        // One request per connection: later bytes are ignored and restart no timer. Drained, so
        // that closing the socket does not reset the connection under the reply.
        char discard[4096];
        while (socket_->read(discard, sizeof discard) > 0) {
        }
        return;
    }
    // Read straight into the buffer rather than through readAll(), which fills a scratch array of
    // 16 KiB and reads until the device has nothing, one call more. A short read means the socket
    // had no more for now; what a buffering device still holds is taken too, since no further
    // readyRead comes for it. Each chunk is inspected before the next is read, so a body passes
    // through the buffer a chunk at a time instead of piling up in it.
    for (;;) {
        const qint64 want = qMax<qint64>(socket_->bytesAvailable(), ReceiveChunkBytes);
        const int size = receiveBuffer_.size();
        receiveBuffer_.resize(size + int(want));
        const qint64 read = socket_->read(receiveBuffer_.data() + size, want);
        receiveBuffer_.resize(size + int(qMax<qint64>(read, 0)));
        const bool more = read > 0 && (read == want || socket_->bytesAvailable() > 0);
        if (read > 0)
            inspectionBuffer();
        if (!more || requestHandedOver_ || isEnded())
            break;
    }
    if (isEnded())
        return;
    // A request that came whole with the connection keeps the interval started with it.
    if (requestHandedOver_ &&
        requestDeadline_.remainingTime() >= idleIntervalMs_ - FreshIntervalSlackMs)
        return;
    restartIdleTimer();
}

void Session::peerFinished()
{
    if (isEnded())
        return;
    // Before a whole request, or a reset, the session is over; a running handler keeps it alive
    // until it returns. After a half-close the reply is still written, and the session ends once
    // it has gone out (or fails to).
    if (!requestHandedOver_ || !socket_ || !socket_->isOpen())
        end();
}

void Session::restartIdleTimer()
{
    qint64 intervalMs = idleIntervalMs_;
    if (!requestHandedOver_)
        intervalMs = qBound<qint64>(0, requestDeadline_.remainingTime(), intervalMs);
    idleTimer_.start(int(intervalMs), this);
}

void Session::inspectionBuffer()
{
    using Result = RequestParser::Result;
    const Result result = parser_.parse(receiveBuffer_);
    switch (result) {
    case Result::NeedMoreData:
        return;
    case Result::BodyIncomplete:
    case Result::RequestComplete:
        if (!requestReadyCallback_) {
            if (RateLimitedLog::instance().allow(
                    "ZemHttpServer::Session::inspectionBuffer: error4"))
                qDebug() << "ZemHttpServer::Session::inspectionBuffer: error4";
            break;
        }
        if (result == Result::RequestComplete) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                requestUrl_ = parser_.url();
                requestMethod_ = parser_.method();
                requestHeaders_ = parser_.headerBlock();
            }
            requestHandedOver_ = true;
            receiveBuffer_.clear();
            requestReadyCallback_(QPointer<Session>(this));
        }
        return;
    case Result::NoLineEnd:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error0"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error0";
        break;
    case Result::EmptyRequestLine:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error1"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error1";
        break;
    case Result::MalformedRequestLine:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error2"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error2";
        break;
    case Result::UnsupportedMethod:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error3"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error3:" << parser_.method();
        break;
    case Result::MalformedHeader:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error4"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error4";
        break;
    case Result::HeadTooLarge:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error5"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error5";
        break;
    case Result::BodyTooLarge:
        if (RateLimitedLog::instance().allow("ZemHttpServer::Session::inspectionBuffer: error6"))
            qDebug() << "ZemHttpServer::Session::inspectionBuffer: error6";
        break;
    }
    end();
}

void Session::writeProgress(qint64 bytes)
{
    if (isEnded())
        return;
    returnReplyBytes(bytes);
    pendingWriteBytes_ -= bytes;
    if (pendingWriteBytes_ == 0)
        end();
}

void Session::end()
{
    idleTimer_.stop();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    if (handlerHolds_ == 0)
        retire();
}

void Session::retire()
{
    // On this session's thread (end); a handler thread's release posts the delete instead.
    if (retireList_)
        retireList_->push_back(this);
    else
        deleteLater();
}

bool Session::isEnded() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool Session::sentDirectly() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return sentDirectly_;
}

bool Session::isHeldByHandler() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return handlerHolds_ > 0;
}

void Session::stopWatchingPeer()
{
#ifdef Q_OS_UNIX
    if (directSocket_ && manage_)
        directSocket_->stopWatchingReads();
#endif
}

void Session::holdForHandler()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ++handlerHolds_;
}

QPointer<Session> Session::pointerForHandler()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_ ? QPointer<Session>() : QPointer<Session>(this);
}

void Session::releaseHandler()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--handlerHolds_ > 0)
        return;
    if (ended_)
        deleteLater();
}

} // namespace ZemHttpServer
