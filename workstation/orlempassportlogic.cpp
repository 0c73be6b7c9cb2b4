/*
 * Sends the auto-login request with code and host in the query. It goes through OrlemRequestPool,
 * not through OrlemProtocolManager like the login call.
 */
#include "orlempassportlogic.h"

#include "backendprotocol.h"
#include "orlemrequestpool.h"

#include <QUrlQuery>

void OrlemPassportLogic::GetAutoLoginURL(const QString &code, const QString &host)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("code"), code);
    query.addQueryItem(QStringLiteral("host"), host);
    OrlemRequestPool::Instance()->Get(QStringLiteral("GetAutoLoginURL"),
                                      QLatin1String(BackendProtocol::AutoLoginUrlPath), query);
}
