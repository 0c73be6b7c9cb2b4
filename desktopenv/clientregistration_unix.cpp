/*
 * Finds the desktop entry that handles the client's URL scheme and returns its command.
 * defaultHandlerFile() asks the mimeapps.list files in order of precedence, then the
 * mimeinfo.cache files, and takes the first listed entry that is installed. clientOpenCommand()
 * then reads the Exec line of that entry. Failures travel as empty text: an unreadable file, an
 * absent key and an entry that is not installed all just move the search on.
 */
#include "clientregistration.h"

#include <QDir>
#include <QFile>
#include <QStringList>

// The XDG lookup of the URL scheme's default handler.

namespace DesktopEnv {

namespace {

const char SchemeMimeType[] = "x-scheme-handler/tavroworkstation";
// Desktop entries and mimeapps.list files are a few KiB; a larger file is not one of them.
constexpr qint64 MaxEntryFileBytes = 1024 * 1024; // 1 MiB

// A variable that is set but empty counts as unset.
QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// Drops empty and relative entries: "/a::b:/c" gives /a and /c. The fallback replaces only an
// empty variable, so a list with nothing but relative entries yields no folders.
QStringList envDirs(const char *name, const QString &fallback)
{
    QStringList dirs;
    for (const QString &dir : envOr(name, fallback).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir))
            dirs << dir;
    }
    return dirs;
}

QString configHome()
{
    return envOr("XDG_CONFIG_HOME", QDir::homePath() + QLatin1String("/.config"));
}

QString dataHome()
{
    return envOr("XDG_DATA_HOME", QDir::homePath() + QLatin1String("/.local/share"));
}

// Application folders, most important first.
QStringList applicationDirs()
{
    QStringList dirs{dataHome() + QLatin1String("/applications")};
    for (const QString &dir :
         envDirs("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
        dirs << dir + QLatin1String("/applications");
    return dirs;
}

// The value of `key` in `[group]` of a desktop-entry style file; empty when absent.
QString readKey(const QString &path, const QString &group, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxEntryFileBytes)
        return {};
    const QString header = QLatin1Char('[') + group + QLatin1Char(']');
    bool inGroup = false;
    for (const QByteArray &rawLine : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header ends the wanted group, so a key of the same name further
            // down, for instance in an action group, is not picked up.
            inGroup = (line == header);
            continue;
        }
        if (!inGroup)
            continue;
        // Splits at the first equals sign, so "Exec=env A=b" yields "env A=b". The key has to
        // match exactly, which keeps localised keys such as "Name[de]" apart from "Name".
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return {};
}

// Undoes the escapes of the desktop entry "string" type; an unknown escape stays as written.
QString unescapeValue(const QString &value)
{
    // The two strings are paired by position: the letter at an index in `escapes` stands for the
    // character at the same index in `meanings`, so "s" gives a space.
    static const QString escapes = QStringLiteral("sntr\\");
    static const QString meanings = QStringLiteral(" \n\t\r\\");
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // -1 stands for an ordinary character, an unknown escape, or a backslash at the very end;
        // each of them is copied as it is.
        const int escape =
            c == QLatin1Char('\\') && i + 1 < value.size() ? escapes.indexOf(value.at(i + 1)) : -1;
        if (escape < 0) {
            out += c;
            continue;
        }
        out += meanings.at(escape);
        // Skips the character just consumed. Without this, the second backslash of an escaped pair
        // would start an escape of its own, and "\\s" would not come out as "\s".
        ++i;
    }
    return out;
}

// The installed desktop entry for `desktopId`, or empty text.
QString findDesktopFile(const QString &desktopId)
{
    // An id with a slash is refused, so the lookup stays directly inside the application folders.
    if (!desktopId.endsWith(QLatin1String(".desktop")) || desktopId.contains(QLatin1Char('/')))
        return {};
    // The user's folder comes first, so an entry there hides a system-wide one with the same id.
    for (const QString &dir : applicationDirs()) {
        const QString path = dir + QLatin1Char('/') + desktopId;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

// Takes a list such as "a.desktop;b.desktop;" and returns the path of the first entry that exists,
// so leftovers of removed programs are passed over.
QString firstInstalled(const QString &idList)
{
    for (const QString &id : idList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString path = findDesktopFile(id.trimmed());
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// mimeapps.list files in the order the XDG rules give them precedence.
QStringList mimeappsFiles()
{
    QStringList dirs{configHome()};
    dirs << envDirs("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    dirs << applicationDirs();
    // Lower case because the file names use it. "ubuntu:GNOME" makes each folder contribute
    // ubuntu-mimeapps.list, gnome-mimeapps.list and then mimeapps.list, the specific files before
    // the general one.
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP")
                                     .toLower()
                                     .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QStringList files;
    for (const QString &dir : dirs) {
        for (const QString &desktop : desktops)
            files << dir + QLatin1Char('/') + desktop + QLatin1String("-mimeapps.list");
        files << dir + QLatin1String("/mimeapps.list");
    }
    return files;
}

// A file that names only uninstalled entries does not stop the search; the next file is tried.
QString defaultHandlerFile()
{
    const QString mimeType = QString::fromLatin1(SchemeMimeType);
    for (const QString &file : mimeappsFiles()) {
        const QString path =
            firstInstalled(readKey(file, QStringLiteral("Default Applications"), mimeType));
        if (!path.isEmpty())
            return path;
    }
    // No explicit default: the handler that the desktop database lists first.
    for (const QString &dir : applicationDirs()) {
        const QString path = firstInstalled(readKey(dir + QLatin1String("/mimeinfo.cache"),
                                                    QStringLiteral("MIME Cache"), mimeType));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

} // namespace

QString clientOpenCommand()
{
    const QString desktopFile = defaultHandlerFile();
    if (desktopFile.isEmpty())
        return {};
    const QString group = QStringLiteral("Desktop Entry");
    // A hidden entry counts as deleted, so the client is taken as not registered and no other
    // handler is looked for.
    if (readKey(desktopFile, group, QStringLiteral("Hidden")) == QLatin1String("true"))
        return {};
    // Only the string escapes are undone. Quotes and field codes such as %u are still in the
    // result, for the caller to deal with.
    return unescapeValue(readKey(desktopFile, group, QStringLiteral("Exec")));
}

} // namespace DesktopEnv
