#pragma once

#include "orlemlogicinterface.h"
#include "orlemsingleton.h"

// The HTTP logic library's manager; the diagnostics tool only keeps it alive.
class OrlemHttpLogicManager : public OrlemLogicInterface,
                              public OrlemSingleton<OrlemHttpLogicManager>
{
    friend class OrlemSingleton<OrlemHttpLogicManager>;

private:
    OrlemHttpLogicManager() = default;
    ~OrlemHttpLogicManager() override = default;
};
