#include "backendcaller.h"

#include "backendprotocol.h"
#include "networktexts.h"
#include "orlemglobaldata.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QtNetwork/qtnetworkglobal.h>

namespace {
const char kNoBackendText[] = "未配置后端地址";
const char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr int kFirstSuccessStatus = 200;
constexpr int kFirstRedirectStatus = 300;
#if !QT_CONFIG(ssl)
const char kNoTlsText[] =
    "已拒绝 https 后端：此版本的 Qt 不含 TLS，调用不会以明文发送";
#endif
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
    int calls = 0;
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

void BackendCaller::FailLater(const QString &name, const QString &description, const Report &report)
{
    QTimer::singleShot(0, this,
                       [name, description, report] { report(name, false, 0, description); });
}

void BackendCaller::Send(const QString &name, const QString &path, const QUrlQuery &query,
                         const QByteArray *form, const Report &report)
{
    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    const QUrl url = EndpointUrl(global->backendUrl, path, query);
    if (!url.isValid()) {
        FailLater(name, QString::fromUtf8(kNoBackendText), report);
        return;
    }
    const int lane = FreeLane();
    if (lane < 0) {
        FailLater(
            name,
            QStringLiteral("未发送：已有 %1 个调用在等待响应").arg(CallsPerManager * MaxManagers),
            report);
        return;
    }
#if !QT_CONFIG(ssl)
    if (url.scheme() == QLatin1String("https")) {
        QTimer::singleShot(
            0, this, [name, report] { report(name, false, 0, QString::fromUtf8(kNoTlsText)); });
        return;
    }
#endif

    QNetworkRequest request(url);
    request.setRawHeader(BackendProtocol::DeviceHeader, global->deviceId);
    request.setRawHeader(BackendProtocol::VersionHeader, global->workstationVersion);
    if (form)
        request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);

    QNetworkAccessManager *manager = m_lanes.at(lane).manager;
    ++m_lanes[lane].inFlight;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = form ? manager->post(request, *form) : manager->get(request);

    // One deadline for the whole call; its abort is told apart from any other cancellation.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setProperty("expired", false);
    connect(deadline, &QTimer::timeout, reply, [deadline, reply] {
        deadline->setProperty("expired", true);
        reply->abort();
    });
    deadline->start(m_callTimeoutMs);

    const int limitMs = m_callTimeoutMs;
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
