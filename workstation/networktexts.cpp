/*
 * Maps Qt's error codes for HTTP replies and for sockets to short Chinese texts, and supplies
 * fixed texts for failures that have no Qt code. Both mappings work alike: a switch returns the
 * text for a known code, and a code without a case drops to a numbered text after the switch.
 * Where the code alone says too little, as with TLS, withDetail adds Qt's own message. The
 * functions keep no state, so they can be called in any order.
 */
#include "networktexts.h"

namespace NetworkTexts {

namespace {
// Qt's own catch-all text adds nothing to ours.
const char kQtUnknownError[] = "Unknown error";

// Gives "TLS 握手失败（X）" for a Qt text X, and the bare text when Qt's is empty or its catch-all. Both
// values go into one arg() call, so a "%1" inside either of them is not replaced in turn.
QString withDetail(const QString &text, const QString &qtText)
{
    return qtText.isEmpty() || qtText == QLatin1String(kQtUnknownError)
               ? text
               : QStringLiteral("%1（%2）").arg(text, qtText);
}
} // namespace

QString ReplyError(QNetworkReply::NetworkError error, const QString &qtText)
{
    // There is no default label, so a compiler that checks switches over enums can point out a
    // value without a case, for instance after a Qt upgrade.
    switch (error) {
    case QNetworkReply::NoError:
        // Success has no text: the empty string means that there is nothing to describe.
        return QString();
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QNetworkReply::RemoteHostClosedError:
        // Shares its wording with SocketError, so a closed connection reads the same for an HTTP
        // call and for the protocol connection.
        return PeerClosed();
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("找不到后端主机");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("连接超时");
    // Qt sets this code after abort(). The worker's own deadline aborts too, but BackendCallWorker
    // reports that with a timeout text and does not look at the error, so this stands for other
    // cancellations.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("调用已取消");
    // A handshake can fail for many reasons, such as an expired certificate or no common protocol
    // version, and only Qt's message tells which.
    case QNetworkReply::SslHandshakeFailedError:
        return withDetail(QStringLiteral("TLS 握手失败"), qtText);
    // Two codes share one text, since for the user both mean that the network is away for now.
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("网络暂时不可用");
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return QStringLiteral("系统不允许在后台联网");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("重定向次数过多");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("重定向到了不加密的地址");
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral("连接异常中断");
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
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("代理出错");
    // From here to UnknownContentError the codes stem from HTTP 4xx answers, so the back end was
    // reached and did reply.
    case QNetworkReply::ContentAccessDenied:
        return QStringLiteral("后端拒绝访问");
    case QNetworkReply::ContentOperationNotPermittedError:
        return QStringLiteral("后端不允许此操作");
    case QNetworkReply::ContentNotFoundError:
        return QStringLiteral("后端没有此接口");
    case QNetworkReply::AuthenticationRequiredError:
        return QStringLiteral("后端要求认证");
    case QNetworkReply::ContentReSendError:
        return QStringLiteral("请求需要重发，但无法重发");
    case QNetworkReply::ContentConflictError:
        return QStringLiteral("与后端的数据冲突");
    case QNetworkReply::ContentGoneError:
        return QStringLiteral("后端的接口已不存在");
    // Collects the 4xx statuses without a code of their own, such as 429.
    case QNetworkReply::UnknownContentError:
        return QStringLiteral("后端拒绝了请求");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("不支持的协议");
    case QNetworkReply::ProtocolInvalidOperationError:
        return QStringLiteral("协议不支持此操作");
    case QNetworkReply::ProtocolFailure:
        return QStringLiteral("后端的响应不符合 HTTP 协议");
    case QNetworkReply::InternalServerError:
        return QStringLiteral("后端内部错误");
    case QNetworkReply::OperationNotImplementedError:
        return QStringLiteral("后端未实现此操作");
    case QNetworkReply::ServiceUnavailableError:
        return QStringLiteral("后端暂时无法服务");
    // The same for 5xx statuses: 502, for example, ends up here, while 500, 501 and 503 have their
    // own cases.
    case QNetworkReply::UnknownServerError:
        return QStringLiteral("后端出错");
    }
    // Keeps the number so that an unlisted code can still be looked up: 150 with Qt text X gives
    // "网络错误 150（X）".
    return withDetail(QStringLiteral("网络错误 %1").arg(int(error)), qtText);
}

// Works like ReplyError but has no success case: it is meant to be asked only after a socket has
// reported an error.
QString SocketError(QAbstractSocket::SocketError error, const QString &qtText)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("连接被拒绝");
    case QAbstractSocket::RemoteHostClosedError:
        return PeerClosed();
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("找不到后端主机");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("没有建立连接的权限");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("系统资源不足，无法建立连接");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("连接超时");
    case QAbstractSocket::DatagramTooLargeError:
        return QStringLiteral("数据报过大");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("网络错误");
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("地址已被占用");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("本机没有此地址");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("系统不支持此连接操作");
    case QAbstractSocket::UnfinishedSocketOperationError:
        return QStringLiteral("连接操作尚未完成");
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QStringLiteral("代理要求认证");
    case QAbstractSocket::SslHandshakeFailedError:
        return withDetail(QStringLiteral("TLS 握手失败"), qtText);
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QStringLiteral("代理拒绝连接");
    case QAbstractSocket::ProxyConnectionClosedError:
        return QStringLiteral("代理关闭了连接");
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QStringLiteral("代理超时");
    case QAbstractSocket::ProxyNotFoundError:
        return QStringLiteral("找不到代理主机");
    case QAbstractSocket::ProxyProtocolError:
        return QStringLiteral("代理的响应不符合协议");
    case QAbstractSocket::OperationError:
        return QStringLiteral("连接状态不允许此操作");
    // The two TLS codes below name only a broad class of failure, so Qt's message is kept, as for
    // the handshake.
    case QAbstractSocket::SslInternalError:
        return withDetail(QStringLiteral("TLS 内部错误"), qtText);
    case QAbstractSocket::SslInvalidUserDataError:
        return withDetail(QStringLiteral("TLS 数据无效"), qtText);
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("网络暂时不可用");
    case QAbstractSocket::UnknownSocketError:
        return QStringLiteral("连接异常中断");
    }
    // The fallback names the socket rather than the network, so its number is not looked up among
    // the reply errors.
    return withDetail(QStringLiteral("套接字错误 %1").arg(int(error)), qtText);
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

// Repeats the rejected address, so that a typing error shows: "localhost" gives
// "后端地址无效：localhost", followed by the expected form.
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
