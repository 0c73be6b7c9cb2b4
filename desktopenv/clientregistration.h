#pragma once

#include <QString>

namespace DesktopEnv {

// The open command the Orlem desktop client registered for itself, or empty text.
// Windows: the default value of HKEY_CLASSES_ROOT\TavroWorkStation\shell\open\command.
// Linux: the Exec line of the desktop entry that is the default handler of the URL scheme
// "tavroworkstation" (x-scheme-handler/tavroworkstation), looked up the XDG way, so
// XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME and XDG_DATA_DIRS redirect it.
QString clientOpenCommand();

} // namespace DesktopEnv
