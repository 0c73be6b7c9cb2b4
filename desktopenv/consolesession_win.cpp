/*
 * Forwards to the WinDesktop session query and converts its result to quint32.
 */
#include "consolesession.h"

#include "winconsolesession.h"

namespace DesktopEnv {

quint32 activeConsoleSessionId()
{
    return static_cast<quint32>(WinDesktop::activeConsoleSessionId());
}

} // namespace DesktopEnv
