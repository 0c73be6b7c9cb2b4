#pragma once

#include "orlemlogicinterface.h"
#include "orlemsingleton.h"

class OrlemPassportLogic;

// The general logic library: logics whose calls the HTTP request library carries.
class OrlemGeneralLogicManager : public OrlemLogicInterface,
                                 public OrlemSingleton<OrlemGeneralLogicManager>
{
    friend class OrlemSingleton<OrlemGeneralLogicManager>;

public:
    OrlemPassportLogic *const passportLogic; // owned

private:
    OrlemGeneralLogicManager();
    ~OrlemGeneralLogicManager() override;
};
