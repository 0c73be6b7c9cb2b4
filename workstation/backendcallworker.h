#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>

class QNetworkAccessManager;

// The network side of BackendCaller, on a thread of its own: it hands each call to Qt, times it
// and enforces its deadline there, so that whatever keeps the caller's thread busy (a window
// starting up or painting) is never counted as the network's time.
//
// Qt opens at most CallsPerManager connections per host and manager and queues the rest, so
// calls are spread over managers that each carry at most that many.
class BackendCallWorker : public QObject
{
    Q_OBJECT

public:
    static constexpr int CallsPerManager = 6;
    static constexpr int MaxManagers = 16; // so at most 96 calls in flight

    struct Call
    {
        QString name;
        QUrl url;
        QByteArray deviceId;
        QByteArray version;
        bool hasForm = false;
        QByteArray form;
    };
    // Called on the worker's thread, once per call.
    using Done = std::function<void(const QString &name, bool success, int elapsedMs,
                                    const QString &description)>;

    explicit BackendCallWorker(int callTimeoutMs);
    ~BackendCallWorker() override;

    // On the worker's thread.
    void Dispatch(const Call &call, const Done &done);
    // Ends every call in flight without reporting it.
    void AbortAll();

private:
    struct Lane
    {
        QNetworkAccessManager *manager;
        int inFlight;
    };

    // A manager with a free connection, or -1 when all MaxManagers are full.
    int FreeLane();

    int m_callTimeoutMs;
    QVector<Lane> m_lanes;
    bool m_tlsReady = false;
};
