#pragma once

#include <QString>

// Where Linkwatch keeps what it learns while it runs (its history, the window's layout):
// $ORLEM_STATE_DIR if set, else the platform's per-user state folder. Ends in a separator.
class StateFolder
{
public:
    static QString Path();

private:
    // The platform's choice, from the file that CMake picks for the platform.
    static QString PlatformPath();
};
