/*
 * Picks the settings folder; an empty ORLEM_CONFIG_DIR counts as unset.
 */
#include "configdir.h"

#include <QDir>

QString bridgeConfigDir()
{
    const QString overridden = qEnvironmentVariable("ORLEM_CONFIG_DIR");
    return overridden.isEmpty() ? platformConfigDir() : QDir::fromNativeSeparators(overridden);
}
