/*
 * Asks Windows afresh on each call, since the console session can change.
 */
#include "winconsolesession.h"

#include <windows.h>

namespace WinDesktop {

unsigned long activeConsoleSessionId()
{
    return WTSGetActiveConsoleSessionId();
}

} // namespace WinDesktop
