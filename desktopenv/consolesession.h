#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

namespace DesktopEnv {

// The value that stands for "no session is attached to the console".
constexpr quint32 NoConsoleSession = 0xFFFFFFFFu;

// Number of the session at the physical console.
// Linux: the active virtual terminal ("tty2" gives 2), read from /sys/class/tty/tty0/active, or
// from the file that ORLEM_CONSOLE_TTY_FILE names. Windows: WTSGetActiveConsoleSessionId().
// NoConsoleSession when there is none or it cannot be read.
quint32 activeConsoleSessionId();

// Parses the text of the sysfs "active" attribute ("tty2\n" -> 2).
quint32 parseActiveTty(const QByteArray &text);

} // namespace DesktopEnv
