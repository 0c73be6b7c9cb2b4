/*
 * Works out the configuration folder from environment variables, falling back to the home folder.
 * An empty variable counts as unset.
 */
#include "superdir.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char kConfigDirVariable[] = "ORLEM_CONFIG_DIR";
#ifdef Q_OS_WIN
const char kAppDataVariable[] = "APPDATA";
#else
const char kXdgConfigHomeVariable[] = "XDG_CONFIG_HOME";
#endif
const char kFolderName[] = "Orlem";

// Avoids a doubled separator: "/a" becomes "/a/", while "/a/" stays as it is.
QString withSeparator(const QString &dir)
{
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}
} // namespace

QString SuperDir::GetConfigDirEx() const
{
    const QString overridden = qEnvironmentVariable(kConfigDirVariable);
    // The override names the folder itself, so no application subfolder is added, and a relative
    // path is accepted.
    if (!overridden.isEmpty())
        return withSeparator(QDir::fromNativeSeparators(overridden));

#ifdef Q_OS_WIN
    // The user's roaming application-data folder, as Windows programs keep their settings.
    QString appData = QDir::fromNativeSeparators(qEnvironmentVariable(kAppDataVariable));
    if (appData.isEmpty() || QFileInfo(appData).isRelative())
        appData = QDir::homePath() + QStringLiteral("/AppData/Roaming");
    return withSeparator(appData) + QLatin1String(kFolderName) + QLatin1Char('/');
#else
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    QString base = qEnvironmentVariable(kXdgConfigHomeVariable);
    // A base of "/x" gives "/x/Orlem/"; an unset or relative one falls back to .config in the home
    // folder.
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.config");
    return withSeparator(base) + QLatin1String(kFolderName) + QLatin1Char('/');
#endif
}
