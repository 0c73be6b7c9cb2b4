#pragma once

#include <QAbstractSocket>
#include <QNetworkReply>
#include <QString>

// The window around these libraries is Chinese: network failures are described in Chinese.
// Texts that only Qt's own message makes specific keep that message in parentheses.
namespace NetworkTexts {

QString ReplyError(QNetworkReply::NetworkError error, const QString &qtText);
QString SocketError(QAbstractSocket::SocketError error, const QString &qtText);

} // namespace NetworkTexts
