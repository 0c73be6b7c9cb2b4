#pragma once

#include "orlemsingleton.h"

#include <QList>

class OrlemLogicInterface;

// Keeps the logic managers that make up the running workstation session.
class OrlemLogicLifeCycleManager : public OrlemSingleton<OrlemLogicLifeCycleManager>
{
    friend class OrlemSingleton<OrlemLogicLifeCycleManager>;

public:
    void AddLogic(OrlemLogicInterface *logic);
    void Clear();

    // Called by a logic manager that is being destroyed.
    void RemoveLogic(OrlemLogicInterface *logic);
    QList<OrlemLogicInterface *> GetLogics() const { return m_logics; }

private:
    OrlemLogicLifeCycleManager() = default;
    ~OrlemLogicLifeCycleManager() = default;

    QList<OrlemLogicInterface *> m_logics;
};
