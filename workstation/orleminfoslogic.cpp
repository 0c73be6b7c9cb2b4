/*
 * Requests the menus through the shared protocol manager; nothing is returned to the caller here.
 */
#include "orleminfoslogic.h"

#include "backendprotocol.h"
#include "orlemprotocolmanager.h"

void OrlemInfosLogic::GetLumoMenus()
{
    OrlemProtocolManager::Instance()->Get(QStringLiteral("GetLumoMenus"),
                                          QLatin1String(BackendProtocol::LumoMenusPath));
}
