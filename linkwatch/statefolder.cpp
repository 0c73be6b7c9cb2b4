/*
 * Prefers the environment's folder to the platform's, taking an empty variable as unset, and adds
 * a missing final slash.
 */
#include "statefolder.h"

#include <QDir>

namespace {
const char kStateDirVariable[] = "ORLEM_STATE_DIR";
} // namespace

QString StateFolder::Path()
{
    QString path = QDir::fromNativeSeparators(qEnvironmentVariable(kStateDirVariable));
    if (path.isEmpty())
        path = PlatformPath();
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}
