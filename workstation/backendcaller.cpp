/*
 * Turns a named call into an HTTP request on a worker thread and brings the outcome back to the
 * caller's thread. Get() and Post() both end in Send(), which builds the address from the
 * configured back end and either posts the call to the worker or, when it cannot be sent, has the
 * failure reported from the event loop. m_inFlight goes up before a call is posted and down just
 * before its report runs. The static helpers build addresses and form bodies and word the results.
 */
#include "backendcaller.h"

#include "backendprotocol.h"
#include "networktexts.h"
#include "orlemglobaldata.h"

#include <QTimer>
#include <QtNetwork/qtnetworkglobal.h>

namespace {
#if !QT_CONFIG(ssl)
const char kHttpsScheme[] = "https";
#endif
constexpr int kFirstSuccessStatus = 200;
constexpr int kFirstRedirectStatus = 300;
} // namespace

BackendCaller::BackendCaller(QObject *parent, int callTimeoutMs)
    : QObject(parent), m_worker(new BackendCallWorker(callTimeoutMs))
{
    m_thread.setObjectName(QStringLiteral("BackendCalls"));
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

BackendCaller::~BackendCaller()
{
    // Calls still in flight end unreported: their reports would reach an owner being destroyed.
    // Reports already on their way to this object are dropped with it.
    BackendCallWorker *worker = m_worker;
    // The worker is deleted on its own thread, so this has to come while that thread's event loop
    // still runs; after quit() nothing would execute it and the wait would not end. Destroying
    // this object from the worker's thread would deadlock.
    QMetaObject::invokeMethod(
        worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void BackendCaller::Get(const QString &name, const QString &path, const QUrlQuery &query,
                        const Report &report)
{
    Send(name, path, query, nullptr, report);
}
void BackendCaller::Post(const QString &name, const QString &path, const QUrlQuery &form,
                         const Report &report)
{
    // Send() copies the body before it returns, so passing the address of a local is enough.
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
    // A back end path of "/api/" with "/list" gives "/api/list"; a `path` without its leading
    // slash would run into the prefix.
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
    // Decoding first keeps an escape from being encoded twice; "a+b c" then becomes "a%2Bb%20c".
    const auto items = form.queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        // Each item adds at least its '=', so only the first one finds the body empty.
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
    // Qt reports a cut before any reply as closed, or, for a request it does not send again (a
    // POST), as unknown.
    if ((error == QNetworkReply::RemoteHostClosedError ||
         error == QNetworkReply::UnknownNetworkError) &&
        httpStatus <= 0)
        return NetworkTexts::NoHttpReply();
    // A connection that breaks after a 200 status has arrived also ends here and is described by
    // its error, not as "HTTP 200".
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

void BackendCaller::FailUnsent(const QString &name, const QString &description,
                               const Report &report)
{
    // With `this` as context the report is dropped if the object goes first. m_inFlight stays
    // untouched, as the call was never sent.
    QTimer::singleShot(
        0, this, [name, description, report] { report(name, false, NotSentMs, description); });
}

void BackendCaller::Send(const QString &name, const QString &path, const QUrlQuery &query,
                         const QByteArray *form, const Report &report)
{
    const QUrl backend = OrlemGlobalData::Instance()->backendUrl;
    const QUrl url = EndpointUrl(backend, path, query);
    // Checked before the validity of `url`, which an unset back end fails as well, so that it gets
    // its own message.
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
    const OrlemGlobalData *global = OrlemGlobalData::Instance();
    BackendCallWorker::Call call;
    call.name = name;
    call.url = url;
    call.deviceId = global->deviceId;
    call.version = global->workstationVersion;
    // Tells a Post without items, whose body is empty, from a Get.
    call.hasForm = form != nullptr;
    if (form)
        call.form = *form;
    ++m_inFlight;
    BackendCallWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [this, worker, call, report] {
            worker->Dispatch(call, [this, report](const QString &callName, bool success,
                                                  int elapsedMs, const QString &description) {
                QMetaObject::invokeMethod(
                    this,
                    [this, report, callName, success, elapsedMs, description] {
                        // Lowered first, so a report that asks CallsInFlight() no longer counts
                        // its own call.
                        --m_inFlight;
                        report(callName, success, elapsedMs, description);
                    },
                    Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);
}
