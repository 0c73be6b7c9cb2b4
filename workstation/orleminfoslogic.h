#pragma once

// The workstation's menus.
class OrlemInfosLogic
{
public:
    // Reported as "GetLumoMenus".
    void GetLumoMenus();
};
