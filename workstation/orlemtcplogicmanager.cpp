/*
 * Creates the logics together with the manager, which is their sole owner.
 */
#include "orlemtcplogicmanager.h"

#include "orlemauthoritylogic.h"
#include "orleminfoslogic.h"
#include "orlemloginlogic.h"
#include "orlemservicetcplogic.h"
#include "orlemshoplocallogic.h"

OrlemTcpLogicManager::OrlemTcpLogicManager()
    : m_login(std::make_unique<OrlemLoginLogic>()),
      m_authority(std::make_unique<OrlemAuthorityLogic>()),
      m_infos(std::make_unique<OrlemInfosLogic>()),
      m_shopLocal(std::make_unique<OrlemShopLocalLogic>()),
      m_service(std::make_unique<OrlemServiceTcpLogic>())
{
}

// Defaulted here, where the logic types are complete, because unique_ptr needs the full type to
// delete it.
OrlemTcpLogicManager::~OrlemTcpLogicManager() = default;
