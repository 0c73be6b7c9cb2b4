#pragma once

#include "backendprotocol.h"

#include <QNetworkReply>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>
#include <QVector>

#include <functional>

class QNetworkAccessManager;

// Sends the libraries' HTTP calls to the configured back end and reports each one once, with
// its elapsed time and a description (HTTP status, or what went wrong).
//
// The elapsed time is what the network took: a call leaves at once, never waiting inside the
// client behind other calls. Qt opens at most CallsPerManager connections per host and manager
// and queues the rest, so calls are spread over managers that each carry at most that many.
//
// The client's own work stays out of the time: a call is handed to Qt, and its clock started,
// from the event loop, so a client busy right after asking (a window still starting up) is not
// counted; the manager, and for https the TLS library, are set up before the clock starts. A
// call that could not be sent at all is reported as failed with elapsedMs NotSentMs.
class BackendCaller : public QObject
{
    Q_OBJECT

public:
    static constexpr int CallsPerManager = 6;
    static constexpr int MaxManagers = 16; // so at most 96 calls in flight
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

    // Calls asked for and not yet reported.
    int CallsInFlight() const;

    // The back end URL with path appended to its own path; invalid when backend is unusable.
    static QUrl EndpointUrl(const QUrl &backend, const QString &path, const QUrlQuery &query);
    // application/x-www-form-urlencoded body of form's items, in their order.
    static QByteArray FormBody(const QUrlQuery &form);
    static bool IsSuccess(int httpStatus, QNetworkReply::NetworkError error);
    static QString Describe(int httpStatus, const QString &reason,
                            QNetworkReply::NetworkError error, const QString &errorText);
    static QString TimeoutText(int limitMs);

private:
    struct Lane
    {
        QNetworkAccessManager *manager;
        int inFlight;
    };

    void Send(const QString &name, const QString &path, const QUrlQuery &query,
              const QByteArray *form, const Report &report);
    // From the event loop: hands the call to Qt and starts its clock and deadline.
    void Dispatch(const QString &name, const QUrl &url, bool hasForm, const QByteArray &form,
                  const Report &report);
    // Reported later, like any other call, never inside the caller's stack.
    void FailUnsent(const QString &name, const QString &description, const Report &report);
    // A manager with a free connection, or -1 when all MaxManagers are full.
    int FreeLane();

    int m_callTimeoutMs;
    QVector<Lane> m_lanes;
    int m_queued = 0; // asked for, not yet handed to Qt
    bool m_tlsReady = false;
};
