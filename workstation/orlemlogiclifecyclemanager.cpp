/*
 * Lists logic managers without owning them: Clear forgets the pointers and deletes nothing, and
 * null or repeated ones are ignored.
 */
#include "orlemlogiclifecyclemanager.h"

void OrlemLogicLifeCycleManager::AddLogic(OrlemLogicInterface *logic)
{
    if (logic && !m_logics.contains(logic))
        m_logics.append(logic);
}

void OrlemLogicLifeCycleManager::Clear()
{
    m_logics.clear();
}

void OrlemLogicLifeCycleManager::RemoveLogic(OrlemLogicInterface *logic)
{
    m_logics.removeAll(logic);
}
