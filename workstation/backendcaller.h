#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QNetworkAccessManager;

// Sends the libraries' HTTP calls to the configured back end and reports each one once, with
// its elapsed time and a description (HTTP status, or the network error text).
class BackendCaller : public QObject
{
    Q_OBJECT

public:
    using Report = std::function<void(const QString &name, bool success, int elapsedMs,
                                      const QString &description)>;

    explicit BackendCaller(QObject *parent = nullptr);
    ~BackendCaller() override;

    void Get(const QString &name, const QString &path, const QUrlQuery &query,
             const Report &report);
    void Post(const QString &name, const QString &path, const QUrlQuery &form,
              const Report &report);

    // The back end URL with path appended to its own path; invalid when backend is unusable.
    static QUrl EndpointUrl(const QUrl &backend, const QString &path, const QUrlQuery &query);
    // application/x-www-form-urlencoded body of form's items, in their order.
    static QByteArray FormBody(const QUrlQuery &form);
    static bool IsSuccess(int httpStatus, QNetworkReply::NetworkError error);
    static QString Describe(int httpStatus, const QString &reason,
                            QNetworkReply::NetworkError error, const QString &errorText);

private:
    void Send(const QString &name, const QString &path, const QUrlQuery &query,
              const QByteArray *form, const Report &report);

    QNetworkAccessManager *m_network;
};
