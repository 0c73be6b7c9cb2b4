/*
 * Requests the sub-pins list through the shared protocol manager, which reports the call's
 * outcome.
 */
#include "orlemauthoritylogic.h"

#include "backendprotocol.h"
#include "orlemprotocolmanager.h"

void OrlemAuthorityLogic::GetSubPinsList()
{
    OrlemProtocolManager::Instance()->Get(QStringLiteral("GetSubPinsList"),
                                          QLatin1String(BackendProtocol::SubPinsPath));
}
