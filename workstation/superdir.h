#pragma once

#include <QString>

// Locates the workstation's folders.
class SuperDir
{
public:
    // The configuration folder, ending with '/': $ORLEM_CONFIG_DIR when set, otherwise
    // $XDG_CONFIG_HOME/Orlem/, otherwise ~/.config/Orlem/; on Windows %APPDATA%\Orlem\.
    // The folder is not created.
    QString GetConfigDirEx() const;
};
