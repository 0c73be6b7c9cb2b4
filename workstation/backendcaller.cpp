#include "backendcaller.h"

#include "backendprotocol.h"
#include "networktexts.h"
#include "orlemglobaldata.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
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
constexpr int kFirstSuccessStatus = 200;
constexpr int kFirstRedirectStatus = 300;
constexpr int kMinRearmMs = 1; // a deadline re-armed for the rest of its limit
} // namespace

BackendCaller::BackendCaller(QObject *parent, int callTimeoutMs)
    : QObject(parent), m_callTimeoutMs(callTimeoutMs)
{
}

BackendCaller::~BackendCaller()
{
    // Calls still in flight end unreported: their reports would reach an owner being destroyed.
    for (const Lane &lane : qAsConst(m_lanes)) {
        const auto replies = lane.manager->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            reply->disconnect(this);
            reply->abort();
        }
    }
}

void BackendCaller::Get(const QString &name, const QString &path, const QUrlQuery &query,
                        const Report &report)
{
    Send(name, path, query, nullptr, report);
}

void BackendCaller::Post(const QString &name, const QString &path, const QUrlQuery &form,
                         const Report &report)
{
    const QByteArray body = FormBody(form);
    Send(name, path, QUrlQuery(), &body, report);
}

QUrl BackendCaller::EndpointUrl(const QUrl &backend, const QString &path, const QUrlQuery &query)
{
    const QString scheme = backend.scheme();
    if (!backend.isValid() || backend.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QUrl();
    QUrl url = backend;
    QString prefix = backend.path();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    url.setPath(prefix + path);
    url.setQuery(query);
    url.setFragment(QString());
    return url;
}

QByteArray BackendCaller::FormBody(const QUrlQuery &form)
{
    // QUrlQuery leaves '+' alone, which a form decoder reads as a space.
    QByteArray body;
    const auto items = form.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!body.isEmpty())
            body += '&';
        body += item.first.toUtf8().toPercentEncoding() + '=' +
                item.second.toUtf8().toPercentEncoding();
    }
    return body;
}

bool BackendCaller::IsSuccess(int httpStatus, QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError && httpStatus >= kFirstSuccessStatus &&
           httpStatus < kFirstRedirectStatus;
}

QString BackendCaller::Describe(int httpStatus, const QString &reason,
                                QNetworkReply::NetworkError error, const QString &errorText)
{
    // Content, protocol and server errors come with the status that caused them; connection
    // and proxy errors have only their text.
    const bool httpLevel = httpStatus > 0 && (error == QNetworkReply::NoError ||
                                              error >= QNetworkReply::ContentAccessDenied);
    if (error == QNetworkReply::RemoteHostClosedError && httpStatus <= 0)
        return NetworkTexts::NoHttpReply();
    if (!httpLevel)
        return NetworkTexts::ReplyError(error, errorText);
    QString text = QStringLiteral("HTTP %1").arg(httpStatus);
    if (!reason.isEmpty())
        text += QLatin1Char(' ') + reason;
    return text;
}

QString BackendCaller::TimeoutText(int limitMs)
{
    return QStringLiteral("超时：%1 ms 内没有完整的响应").arg(limitMs);
}

int BackendCaller::CallsInFlight() const
{
    int calls = m_queued;
    for (const Lane &lane : m_lanes)
        calls += lane.inFlight;
    return calls;
}

int BackendCaller::FreeLane()
{
    for (int i = 0; i < m_lanes.size(); ++i) {
        if (m_lanes.at(i).inFlight < CallsPerManager)
            return i;
    }
    if (m_lanes.size() == MaxManagers)
        return -1;
    m_lanes.append(Lane{new QNetworkAccessManager(this), 0});
    return m_lanes.size() - 1;
}

void BackendCaller::FailUnsent(const QString &name, const QString &description,
                               const Report &report)
{
    QTimer::singleShot(
        0, this, [name, description, report] { report(name, false, NotSentMs, description); });
}

void BackendCaller::Send(const QString &name, const QString &path, const QUrlQuery &query,
                         const QByteArray *form, const Report &report)
{
    const QUrl backend = OrlemGlobalData::Instance()->backendUrl;
    const QUrl url = EndpointUrl(backend, path, query);
    if (backend.isEmpty()) {
        FailUnsent(name, NetworkTexts::NoBackend(), report);
        return;
    }
    if (!url.isValid()) {
        FailUnsent(name, NetworkTexts::InvalidBackend(backend.toDisplayString()), report);
        return;
    }
#if !QT_CONFIG(ssl)
    if (url.scheme() == QLatin1String(kHttpsScheme)) {
        FailUnsent(name, NetworkTexts::NoTls(), report);
        return;
    }
#endif
    ++m_queued;
    const QByteArray body = form ? *form : QByteArray();
    const bool hasForm = form != nullptr;
    QTimer::singleShot(0, this, [this, name, url, hasForm, body, report] {
        --m_queued;
        Dispatch(name, url, hasForm, body, report);
    });
}

void BackendCaller::Dispatch(const QString &name, const QUrl &url, bool hasForm,
                             const QByteArray &form, const Report &report)
{
    const int lane = FreeLane();
    if (lane < 0) {
        report(
            name, false, NotSentMs,
            QStringLiteral("未发送：已有 %1 个调用在等待响应").arg(CallsPerManager * MaxManagers));
        return;
    }
#if QT_CONFIG(ssl)
    // Loading the TLS library is the client's start-up, not the network's time.
    if (!m_tlsReady && url.scheme() == QLatin1String(kHttpsScheme)) {
        QSslSocket::supportsSsl();
        m_tlsReady = true;
    }
#endif

    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    QNetworkRequest request(url);
    request.setRawHeader(BackendProtocol::DeviceHeader, global->deviceId);
    request.setRawHeader(BackendProtocol::VersionHeader, global->workstationVersion);
    if (hasForm)
        request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);

    QNetworkAccessManager *manager = m_lanes.at(lane).manager;
    ++m_lanes[lane].inFlight;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = hasForm ? manager->post(request, form) : manager->get(request);

    // One deadline for the whole call; its abort is told apart from any other cancellation. A
    // timeout is never reported below its limit: the timer is precise, and should it still fire
    // before the clock reaches the limit, it waits out the rest.
    const int limitMs = m_callTimeoutMs;
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    deadline->setProperty("expired", false);
    connect(deadline, &QTimer::timeout, reply, [deadline, reply, clock, limitMs] {
        const qint64 leftMs = limitMs - clock.elapsed();
        if (leftMs > 0) {
            deadline->start(std::max(static_cast<int>(leftMs), kMinRearmMs));
            return;
        }
        deadline->setProperty("expired", true);
        reply->abort();
    });
    deadline->start(limitMs);

    connect(reply, &QNetworkReply::finished, this,
            [this, lane, reply, deadline, clock, limitMs, name, report] {
                --m_lanes[lane].inFlight;
                const int elapsedMs = static_cast<int>(clock.elapsed());
                const bool expired = deadline->property("expired").toBool();
                deadline->stop();
                reply->deleteLater();
                if (expired) {
                    report(name, false, elapsedMs, TimeoutText(limitMs));
                    return;
                }
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QString reason =
                    reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
                const QNetworkReply::NetworkError error = reply->error();
                report(name, IsSuccess(status, error), elapsedMs,
                       Describe(status, reason, error, reply->errorString()));
            });
}
