#pragma once

// The signed-in shop's data.
class OrlemShopLocalLogic
{
public:
    // Reported as "GetShopInfo".
    void GetShopInfo();
};
