/*
 * Gives access to one set of logic objects, created with the singleton on the first Instance()
 * call and destroyed with it by ReleaseInstance().
 */
#pragma once

#include "orlemlogicinterface.h"
#include "orlemsingleton.h"

#include <memory>

class OrlemAuthorityLogic;
class OrlemInfosLogic;
class OrlemLoginLogic;
class OrlemServiceTcpLogic;
class OrlemShopLocalLogic;

// The platform logic library: the logics whose calls the protocol library carries.
class OrlemTcpLogicManager : public OrlemLogicInterface, public OrlemSingleton<OrlemTcpLogicManager>
{
    // Lets the base template call the private constructor and destructor, so that instances come
    // only from Instance().
    friend class OrlemSingleton<OrlemTcpLogicManager>;

public:
    // The getters lend pointers: callers must not delete them or keep them past ReleaseInstance().
    OrlemLoginLogic *GetLoginLogic() const { return m_login.get(); }
    OrlemAuthorityLogic *GetAuthorityLogic() const { return m_authority.get(); }
    OrlemInfosLogic *GetOrlemInfos() const { return m_infos.get(); }
    OrlemShopLocalLogic *GetOrlemShopLocalLogic() const { return m_shopLocal.get(); }
    OrlemServiceTcpLogic *GetServiceLogic() const { return m_service.get(); }

private:
    OrlemTcpLogicManager();
    ~OrlemTcpLogicManager() override;

    std::unique_ptr<OrlemLoginLogic> m_login;
    std::unique_ptr<OrlemAuthorityLogic> m_authority;
    std::unique_ptr<OrlemInfosLogic> m_infos;
    std::unique_ptr<OrlemShopLocalLogic> m_shopLocal;
    std::unique_ptr<OrlemServiceTcpLogic> m_service;
};
