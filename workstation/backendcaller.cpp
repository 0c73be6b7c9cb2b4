#include "backendcaller.h"

#include "backendprotocol.h"
#include "orlemglobaldata.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QtNetwork/qtnetworkglobal.h>

namespace {
const char kNoBackendText[] = "no back end address configured";
const char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr int kFirstSuccessStatus = 200;
constexpr int kFirstRedirectStatus = 300;
#if !QT_CONFIG(ssl)
const char kNoTlsText[] =
    "https back end refused: this build of Qt has no TLS, and the call is never sent in plain text";
#endif
} // namespace

BackendCaller::BackendCaller(QObject *parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this))
{
}

BackendCaller::~BackendCaller()
{
    // Calls still in flight end unreported: their reports would reach an owner being destroyed.
    const auto replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        reply->disconnect(this);
        reply->abort();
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
        return errorText;
    QString text = QStringLiteral("HTTP %1").arg(httpStatus);
    if (!reason.isEmpty())
        text += QLatin1Char(' ') + reason;
    return text;
}

void BackendCaller::Send(const QString &name, const QString &path, const QUrlQuery &query,
                         const QByteArray *form, const Report &report)
{
    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    const QUrl url = EndpointUrl(global->backendUrl, path, query);
    if (!url.isValid()) {
        // Reported later, like any other call, never inside the caller's stack.
        QTimer::singleShot(0, this, [name, report] {
            report(name, false, 0, QString::fromLatin1(kNoBackendText));
        });
        return;
    }
#if !QT_CONFIG(ssl)
    if (url.scheme() == QLatin1String("https")) {
        QTimer::singleShot(
            0, this, [name, report] { report(name, false, 0, QString::fromLatin1(kNoTlsText)); });
        return;
    }
#endif

    QNetworkRequest request(url);
    request.setTransferTimeout(BackendProtocol::HttpTransferTimeoutMs);
    request.setRawHeader(BackendProtocol::DeviceHeader, global->deviceId);
    request.setRawHeader(BackendProtocol::VersionHeader, global->workstationVersion);

    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = nullptr;
    if (form) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, kFormContentType);
        reply = m_network->post(request, *form);
    } else {
        reply = m_network->get(request);
    }
    connect(reply, &QNetworkReply::finished, this, [reply, clock, name, report] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        const QNetworkReply::NetworkError error = reply->error();
        report(name, IsSuccess(status, error), static_cast<int>(clock.elapsed()),
               Describe(status, reason, error, reply->errorString()));
    });
}
