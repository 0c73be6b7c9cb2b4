#pragma once

// The shop's service catalogue.
class OrlemServiceTcpLogic
{
public:
    // Reported as "GetServiceCategory".
    void GetServiceCategory();
};
