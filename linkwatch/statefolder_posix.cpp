#include "statefolder.h"

#include <QDir>
#include <QFileInfo>

// The XDG state folder; a relative XDG_STATE_HOME is ignored, as the XDG rules say.
QString StateFolder::PlatformPath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::fromNativeSeparators(base) + QStringLiteral("/Orlem/");
}
