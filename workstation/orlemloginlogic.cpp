/*
 * Posts the four login fields as a form, then opens the protocol connection through the same
 * manager.
 */
#include "orlemloginlogic.h"

#include "backendprotocol.h"
#include "orlemprotocolmanager.h"

#include <QUrlQuery>

void OrlemLoginLogic::StartLogin(const QByteArray &account, const QByteArray &passwordDigest,
                                 const QByteArray &loginType, const QByteArray &extra)
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("account"), QString::fromUtf8(account));
    form.addQueryItem(QStringLiteral("digest"), QString::fromUtf8(passwordDigest));
    form.addQueryItem(QStringLiteral("type"), QString::fromUtf8(loginType));
    // An empty value still adds its field, so the form has all four keys.
    form.addQueryItem(QStringLiteral("extra"), QString::fromUtf8(extra));
    OrlemProtocolManager *protocol = OrlemProtocolManager::Instance();
    protocol->Post(QStringLiteral("StartLogin"), QLatin1String(BackendProtocol::LoginPath), form);
    // Does not wait for the login's answer: a refused login leaves this step unaffected.
    protocol->OpenConnection();
}
