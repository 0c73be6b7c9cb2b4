/*
 * Derives the settings folder from ProgramData, with a fixed fallback.
 */
#include "configdir.h"

#include <QDir>

QString platformConfigDir()
{
    // Machine-wide settings that only administrators may change.
    QString programData = QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData"));
    // A relative value would tie the folder to the working directory.
    if (programData.isEmpty() || QDir::isRelativePath(programData))
        programData = QStringLiteral("C:/ProgramData");
    return programData + QStringLiteral("/Orlem");
}
