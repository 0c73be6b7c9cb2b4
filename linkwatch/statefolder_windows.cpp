#include "statefolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// The user's local (not roaming) application-data folder: a history belongs to this machine.
// Its access list is the user's own already.
QString StateFolder::PlatformPath()
{
    QString base = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base + QStringLiteral("/Orlem/");
}

void StateFolder::UsePrivateFiles() {}

bool StateFolder::Prepare(const QString &folder)
{
    return QDir().mkpath(folder);
}

void StateFolder::MakePrivate(const QString &) {}

StateFolder::Kind StateFolder::KindOf(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return Kind::Absent;
    return info.isFile() && !info.isSymLink() ? Kind::Regular : Kind::Other;
}
