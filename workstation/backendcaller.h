#pragma once

#include "backendcallworker.h"
#include "backendprotocol.h"

#include <QNetworkReply>
#include <QObject>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

// Sends the libraries' HTTP calls to the configured back end and reports each one once, with
// its elapsed time and a description (HTTP status, or what went wrong), on the caller's thread.
//
// The elapsed time is what the network took: the calls are sent and timed on a thread of their
// own (BackendCallWorker), so a caller busy after asking (a window starting up, a chart being
// drawn) is never counted, and a call leaves at once, never waiting inside the client behind
// other calls. A call that could not be sent at all is reported as failed with elapsedMs
// NotSentMs.
class BackendCaller : public QObject
{
    Q_OBJECT

public:
    static constexpr int CallsPerManager = BackendCallWorker::CallsPerManager;
    static constexpr int MaxManagers = BackendCallWorker::MaxManagers;
    // elapsedMs of a call that was never sent: it took no network time at all.
    static constexpr int NotSentMs = -1;

    using Report = std::function<void(const QString &name, bool success, int elapsedMs,
                                      const QString &description)>;

    explicit BackendCaller(QObject *parent = nullptr,
                           int callTimeoutMs = BackendProtocol::HttpCallTimeoutMs);
    ~BackendCaller() override;

    void Get(const QString &name, const QString &path, const QUrlQuery &query,
             const Report &report);
    void Post(const QString &name, const QString &path, const QUrlQuery &form,
              const Report &report);

    // Calls sent and not yet reported.
    int CallsInFlight() const { return m_inFlight; }

    // The back end URL with path appended to its own path; invalid when backend is unusable.
    static QUrl EndpointUrl(const QUrl &backend, const QString &path, const QUrlQuery &query);
    // application/x-www-form-urlencoded body of form's items, in their order.
    static QByteArray FormBody(const QUrlQuery &form);
    static bool IsSuccess(int httpStatus, QNetworkReply::NetworkError error);
    static QString Describe(int httpStatus, const QString &reason,
                            QNetworkReply::NetworkError error, const QString &errorText);
    static QString TimeoutText(int limitMs);

private:
    void Send(const QString &name, const QString &path, const QUrlQuery &query,
              const QByteArray *form, const Report &report);
    // Reported later, like any other call, never inside the caller's stack.
    void FailUnsent(const QString &name, const QString &description, const Report &report);

    QThread m_thread;
    BackendCallWorker *m_worker; // lives on m_thread
    int m_inFlight = 0;          // touched on the caller's thread only
};
