#include "orlemlogicinterface.h"

#include "orlemlogiclifecyclemanager.h"

OrlemLogicInterface::~OrlemLogicInterface()
{
    // Logic managers are released before the life-cycle manager is cleared; forgetting them
    // here keeps Clear() from ever touching a released one.
    if (OrlemLogicLifeCycleManager::HasInstance())
        OrlemLogicLifeCycleManager::Instance()->RemoveLogic(this);
}
