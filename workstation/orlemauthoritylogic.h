#pragma once

// The account's sub-account rights.
class OrlemAuthorityLogic
{
public:
    // Reported as "GetSubPinsList".
    void GetSubPinsList();
};
