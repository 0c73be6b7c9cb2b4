/*
 * Reads a settings file after checking its type and size by path, then measures again what was
 * really read. The content is handed over only when every check has passed.
 */
#include "settingsfile.h"

#include <QFile>
#include <QFileInfo>

SettingsFile::Status SettingsFile::read(const QString &path, QByteArray *content, QString *reason)
{
    const QFileInfo info(path);
    // exists() follows a link and is false for a dangling one; isSymLink() keeps that case from
    // counting as absent.
    if (!info.exists() && !info.isSymLink())
        return Status::Absent;
    if (!info.isFile()) {
        *reason = QStringLiteral("is not a regular file");
        return Status::Refused;
    }
    const QString tooLarge = QStringLiteral("is larger than %1 bytes").arg(MaxBytes);
    if (info.size() > MaxBytes) {
        *reason = tooLarge;
        return Status::Refused;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("cannot be opened (%1)").arg(file.errorString());
        return Status::Refused;
    }
    // One byte more than allowed tells a file that grew since it was measured.
    const QByteArray bytes = file.read(MaxBytes + 1);
    if (bytes.size() > MaxBytes) {
        *reason = tooLarge;
        return Status::Refused;
    }
    // A failed read can return empty bytes just as an empty file does; only the error state
    // separates the two.
    if (file.error() != QFile::NoError) {
        *reason = QStringLiteral("cannot be read (%1)").arg(file.errorString());
        return Status::Refused;
    }
    *content = bytes;
    return Status::Read;
}
