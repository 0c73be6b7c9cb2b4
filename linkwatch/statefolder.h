#pragma once

#include <QString>

// Where Linkwatch keeps what it learns while it runs (its history, the window's layout):
// $ORLEM_STATE_DIR if set, else the platform's per-user state folder. Ends in a separator.
// What it keeps there is the user's own: the folder 0700, the files 0600.
class StateFolder
{
public:
    enum class Kind
    {
        Absent,
        Regular,
        Other // a symbolic link, a FIFO, a device, a folder: never opened
    };

    static QString Path();
    // Files the process creates from now on are readable by their owner only.
    static void UsePrivateFiles();
    // Creates folder if needed and makes it the owner's alone; false when it cannot be used.
    static bool Prepare(const QString &folder);
    // Makes an existing file the owner's alone (no link followed).
    static void MakePrivate(const QString &file);
    // What path is, without following a link.
    static Kind KindOf(const QString &path);

private:
    // The platform's choice, from the file that CMake picks for the platform.
    static QString PlatformPath();
};
