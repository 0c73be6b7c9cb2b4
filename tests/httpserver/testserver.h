#pragma once

#include "messagecapture.h"
#include "session.h"
#include "tcpservermanage.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

// What the test handler saw, shared with the handler threads.
struct Recorder
{
    mutable std::mutex mutex;
    int handOvers = 0;
    int nullSessions = 0;
    QList<QMap<QString, QString>> queries;

    int handOverCount() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return handOvers;
    }
    QMap<QString, QString> lastQuery() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return queries.isEmpty() ? QMap<QString, QString>() : queries.last();
    }
};

// Answers with the query's "reply" value ("ok" without one) and the status in "status" (200
// without one); with a key "twice" it replies a second time with that value.
inline ZemHttpServer::AbstractManage::HttpAcceptedCallback
recordingHandler(const std::shared_ptr<Recorder> &recorder)
{
    return [recorder](const QPointer<ZemHttpServer::Session> &session) {
        if (session.isNull()) {
            const std::lock_guard<std::mutex> lock(recorder->mutex);
            ++recorder->nullSessions;
            return;
        }
        const QMap<QString, QString> query = session->queryParameters();
        {
            const std::lock_guard<std::mutex> lock(recorder->mutex);
            ++recorder->handOvers;
            recorder->queries.append(query);
        }
        const int status = query.value(QStringLiteral("status"), QStringLiteral("200")).toInt();
        session->replyText(query.value(QStringLiteral("reply"), QStringLiteral("ok")), status);
        if (query.contains(QStringLiteral("twice")))
            session->replyText(query.value(QStringLiteral("twice")), status);
    };
}

// A manage on 127.0.0.1, port 0, with the recording handler.
struct TestServer
{
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<ZemHttpServer::TcpServerManage> manage;
    quint16 port = 0;

    bool start(int handlerThreadCount = 4)
    {
        manage.reset(new ZemHttpServer::TcpServerManage(handlerThreadCount));
        manage->setHttpAcceptedCallback(recordingHandler(recorder));
        if (!manage->listen(QHostAddress(QHostAddress::LocalHost), 0))
            return false;
        port = manage->serverPort();
        return port != 0;
    }
};

// The exact response of a text reply.
inline QByteArray textResponse(const QByteArray &body, int status = 200)
{
    return "HTTP/1.1 " + QByteArray::number(status) +
           " OK\r\nContent-Type: text;charset=UTF-8\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
}
