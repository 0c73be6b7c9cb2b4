#pragma once

#include <QString>

// The folder of the bridge's settings file: $ORLEM_CONFIG_DIR when set, else the system's folder
// for it (platformConfigDir).
QString bridgeConfigDir();
// /etc/orlem on Linux, %ProgramData%\Orlem on Windows; one definition per platform.
QString platformConfigDir();
