/*
 * Supplies a fixed settings folder that does not depend on ProgramData.
 */
#include "configdir.h"

QString platformConfigDir()
{
    return QStringLiteral("/etc/orlem");
}
