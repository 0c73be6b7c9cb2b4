#include "statefolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// The user's local (not roaming) application-data folder: a history belongs to this machine.
QString StateFolder::PlatformPath()
{
    QString base = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base + QStringLiteral("/Orlem/");
}
