/*
 * Forwards to the WinDesktop registry lookup and converts its wide text to QString.
 */
#include "clientregistration.h"

#include "winclientregistration.h"

namespace DesktopEnv {

QString clientOpenCommand()
{
    return QString::fromStdWString(WinDesktop::clientOpenCommand());
}

} // namespace DesktopEnv
