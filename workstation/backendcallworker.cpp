/*
 * Sends HTTP calls over a growing set of network access managers and hands each outcome to the
 * callback given with the call. Dispatch takes a lane, builds the request, starts a clock and
 * sends. Two handlers then share that clock: the deadline aborts the reply, and the finished
 * handler frees the lane's slot and makes the report. A call that finds no free lane is reported
 * at once, from inside Dispatch.
 */
#include "backendcallworker.h"

#include "backendcaller.h"
#include "backendprotocol.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslSocket>
#endif

#include <algorithm>

namespace {
const char kFormContentType[] = "application/x-www-form-urlencoded";
const char kHttpsScheme[] = "https";
constexpr int kMinRearmMs = 1; // a deadline re-armed for the rest of its limit
} // namespace

BackendCallWorker::BackendCallWorker(int callTimeoutMs) : m_callTimeoutMs(callTimeoutMs) {}

BackendCallWorker::~BackendCallWorker()
{
    // The managers are children and go only in the QObject destructor, after m_lanes is gone, so
    // the replies are cut off here while both still exist.
    AbortAll();
}

void BackendCallWorker::AbortAll()
{
    for (const Lane &lane : qAsConst(m_lanes)) {
        const auto replies = lane.manager->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            // Must come before abort(), which emits finished() synchronously and would otherwise
            // run the report handler.
            reply->disconnect(this);
            reply->abort();
        }
    }
}

int BackendCallWorker::FreeLane()
{
    // Lanes fill from the front: with six calls in flight, the seventh finds lane 0 full and gets
    // lane 1.
    for (int i = 0; i < m_lanes.size(); ++i) {
        if (m_lanes.at(i).inFlight < CallsPerManager)
            return i;
    }
    if (m_lanes.size() == MaxManagers)
        return -1;
    // Lanes are appended and never removed, so the index held by a call's finished handler stays
    // valid while the vector grows.
    m_lanes.append(Lane{new QNetworkAccessManager(this), 0});
    return m_lanes.size() - 1;
}

void BackendCallWorker::Dispatch(const Call &call, const Done &done)
{
    // Set-up before the clock: the manager and, for https, the TLS library are the client's
    // start-up, not the network's time.
    const int lane = FreeLane();
    if (lane < 0) {
        done(call.name, false, BackendCaller::NotSentMs,
             QStringLiteral("未发送：已有 %1 个调用在等待响应").arg(CallsPerManager * MaxManagers));
        return;
    }
#if QT_CONFIG(ssl)
    // Called for its side effect, hence the unused result; the flag limits it to the worker's
    // first https call.
    if (!m_tlsReady && call.url.scheme() == QLatin1String(kHttpsScheme)) {
        QSslSocket::supportsSsl();
        m_tlsReady = true;
    }
#endif

    QNetworkRequest request(call.url);
    request.setRawHeader(BackendProtocol::DeviceHeader, call.deviceId);
    request.setRawHeader(BackendProtocol::VersionHeader, call.version);
    if (call.hasForm)
        request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);

    QNetworkAccessManager *manager = m_lanes.at(lane).manager;
    ++m_lanes[lane].inFlight;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = call.hasForm ? manager->post(request, call.form) : manager->get(request);

    // One deadline for the whole call; its abort is told apart from any other cancellation. A
    // timeout is never reported below its limit: the timer is precise, and should it still fire
    // before the clock reaches the limit, it waits out the rest.
    const int limitMs = m_callTimeoutMs;
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    deadline->setProperty("expired", false);
    // The copied clock keeps its start time. With a limit of 10000, firing at 9998 leaves 2, so
    // the timer runs 2 ms more.
    connect(deadline, &QTimer::timeout, reply, [deadline, reply, clock, limitMs] {
        const qint64 leftMs = limitMs - clock.elapsed();
        if (leftMs > 0) {
            deadline->start(std::max(static_cast<int>(leftMs), kMinRearmMs));
            return;
        }
        // Set before abort(), because the finished handler runs inside that call and reads the
        // property to tell a timeout from a cancellation.
        deadline->setProperty("expired", true);
        reply->abort();
    });
    deadline->start(limitMs);

    const QString name = call.name;
    connect(reply, &QNetworkReply::finished, this,
            [this, lane, reply, deadline, clock, limitMs, name, done] {
                --m_lanes[lane].inFlight;
                const int elapsedMs = static_cast<int>(clock.elapsed());
                const bool expired = deadline->property("expired").toBool();
                // The timer is the reply's child and lives until the deferred delete, so it could
                // still fire before then.
                deadline->stop();
                reply->deleteLater();
                if (expired) {
                    done(name, false, elapsedMs, BackendCaller::TimeoutText(limitMs));
                    return;
                }
                // Without an HTTP status line the attribute is invalid and toInt() gives 0.
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QString reason =
                    reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
                const QNetworkReply::NetworkError error = reply->error();
                done(name, BackendCaller::IsSuccess(status, error), elapsedMs,
                     BackendCaller::Describe(status, reason, error, reply->errorString()));
            });
}
