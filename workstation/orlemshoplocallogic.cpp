/*
 * Requests the shop's data through the protocol manager singleton, under a fixed call name.
 */
#include "orlemshoplocallogic.h"

#include "backendprotocol.h"
#include "orlemprotocolmanager.h"

void OrlemShopLocalLogic::GetShopInfo()
{
    OrlemProtocolManager::Instance()->Get(QStringLiteral("GetShopInfo"),
                                          QLatin1String(BackendProtocol::ShopInfoPath));
}
