#pragma once

#include <QString>

// The passport: single sign-on into the shop's web pages.
class OrlemPassportLogic
{
public:
    // Asks the back end for an auto-login address; reported as "GetAutoLoginURL".
    void GetAutoLoginURL(const QString &code, const QString &host);
};
