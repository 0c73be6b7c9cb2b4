#pragma once

#include <QAbstractSocket>
#include <QNetworkReply>
#include <QString>

// The window around these libraries is Chinese: network failures are described in Chinese.
// Texts that only Qt's own message makes specific keep that message in parentheses.
namespace NetworkTexts {

QString ReplyError(QNetworkReply::NetworkError error, const QString &qtText);
// A call that ended before any HTTP status line: Qt reports a reply that is not HTTP and a
// back end that closes before replying alike (and retries both), so the text names both.
QString NoHttpReply();
QString SocketError(QAbstractSocket::SocketError error, const QString &qtText);

QString PeerClosed();
// Calls and connections that were never sent.
QString NoBackend();
QString InvalidBackend(const QString &url);
// An https back end while this build of Qt has no TLS: refused rather than spoken to in clear.
QString NoTls();

} // namespace NetworkTexts
