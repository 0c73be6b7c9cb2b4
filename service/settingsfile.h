#pragma once

#include <QByteArray>
#include <QString>

// Reads a small settings file whole, without ever blocking on it: only a regular file (a symbolic
// link to one counts) of at most MaxBytes is read. A FIFO, a device or a larger file is refused
// unread.
class SettingsFile
{
public:
    // Settings are a few lines; anything larger is not one of ours.
    static constexpr qint64 MaxBytes = 64 * 1024;

    enum class Status
    {
        Absent, // nothing at the path, not even a dangling link
        Read,   // `content` holds the whole file
        Refused // `reason` says why
    };

    static Status read(const QString &path, QByteArray *content, QString *reason);
};
