#include "networktexts.h"

namespace NetworkTexts {

namespace {
QString withDetail(const QString &text, const QString &qtText)
{
    return qtText.isEmpty() ? text : QStringLiteral("%1（%2）").arg(text, qtText);
}
} // namespace

QString ReplyError(QNetworkReply::NetworkError error, const QString &qtText)
{
    switch (error) {
    case QNetworkReply::NoError:
        return QString();
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::RemoteHostClosedError:
        return PeerClosed();
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到后端主机");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("连接超时");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("调用已取消");
    case QNetworkReply::SslHandshakeFailedError:
        return withDetail(QStringLiteral("TLS 握手失败"), qtText);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("网络暂时不可用");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("重定向次数过多");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("重定向到了不加密的地址");
    case QNetworkReply::ProxyConnectionRefusedError:
        return QStringLiteral("代理拒绝连接");
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("代理关闭了连接");
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("找不到代理主机");
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("代理超时");
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("代理要求认证");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("不支持的协议");
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("后端的响应不符合 HTTP 协议");
    default:
        return withDetail(QStringLiteral("网络错误 %1").arg(int(error)), qtText);
    }
}

QString SocketError(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QAbstractSocket::RemoteHostClosedError:
        return PeerClosed();
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("找不到后端主机");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("连接超时");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("网络错误");
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("网络暂时不可用");
    case QAbstractSocket::SslHandshakeFailedError:
        return withDetail(QStringLiteral("TLS 握手失败"), qtText);
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QStringLiteral("代理拒绝连接");
    case QAbstractSocket::ProxyConnectionClosedError:
        return QStringLiteral("代理关闭了连接");
    case QAbstractSocket::ProxyNotFoundError:
        return QStringLiteral("找不到代理主机");
    default:
        return withDetail(QStringLiteral("套接字错误 %1").arg(int(error)), qtText);
    }
}

QString NoHttpReply()
{
    return QStringLiteral("没有收到 HTTP 回复（后端发来的不是 HTTP，或在回复前关闭了连接）");
}

QString PeerClosed()
{
    return QStringLiteral("后端关闭了连接");
}

QString NoBackend()
{
    return QStringLiteral("未配置后端");
}

QString InvalidBackend(const QString &url)
{
    return QStringLiteral("后端地址无效：%1（应为 http://主机:端口 或 https://主机:端口）")
        .arg(url);
}

QString NoTls()
{
    return QStringLiteral("已拒绝 https 后端：此版本的 Qt 不含 TLS，不会以明文发送任何数据");
}

} // namespace NetworkTexts
