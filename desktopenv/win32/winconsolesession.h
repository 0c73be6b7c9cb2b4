#pragma once

// The session at the physical console. Plain Win32, no Qt.

namespace WinDesktop {

// WTSGetActiveConsoleSessionId(): 0xFFFFFFFF when no session is attached to the console.
unsigned long activeConsoleSessionId();

} // namespace WinDesktop
