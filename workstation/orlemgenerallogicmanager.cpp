/*
 * Ties the passport logic's life to the manager's own.
 */
#include "orlemgenerallogicmanager.h"

#include "orlempassportlogic.h"

OrlemGeneralLogicManager::OrlemGeneralLogicManager() : passportLogic(new OrlemPassportLogic) {}

OrlemGeneralLogicManager::~OrlemGeneralLogicManager()
{
    delete passportLogic;
}
