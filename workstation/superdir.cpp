#include "superdir.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char kConfigDirVariable[] = "ORLEM_CONFIG_DIR";
const char kXdgConfigHomeVariable[] = "XDG_CONFIG_HOME";
const char kFolderName[] = "Orlem";

QString withSeparator(const QString &dir)
{
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}
} // namespace

QString SuperDir::GetConfigDirEx() const
{
    const QString overridden = qEnvironmentVariable(kConfigDirVariable);
    if (!overridden.isEmpty())
        return withSeparator(QDir::fromNativeSeparators(overridden));

    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    QString base = qEnvironmentVariable(kXdgConfigHomeVariable);
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.config");
    return withSeparator(base) + QLatin1String(kFolderName) + QLatin1Char('/');
}
