/*
 * Requests the service catalogue through the protocol manager singleton; the caller gets no return
 * value.
 */
#include "orlemservicetcplogic.h"

#include "backendprotocol.h"
#include "orlemprotocolmanager.h"

void OrlemServiceTcpLogic::GetServiceCategory()
{
    OrlemProtocolManager::Instance()->Get(QStringLiteral("GetServiceCategory"),
                                          QLatin1String(BackendProtocol::ServiceCategoryPath));
}
