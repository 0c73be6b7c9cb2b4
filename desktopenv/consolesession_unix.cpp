#include "consolesession.h"

#include <QFile>

namespace DesktopEnv {

namespace {
// The attribute holds a short name such as "tty2"; anything longer is not what we expect.
constexpr qint64 MaxActiveAttributeBytes = 64;
const char DefaultActiveTtyFile[] = "/sys/class/tty/tty0/active";
} // namespace

quint32 activeConsoleSessionId()
{
    const QString path = qEnvironmentVariableIsSet("ORLEM_CONSOLE_TTY_FILE")
                             ? qEnvironmentVariable("ORLEM_CONSOLE_TTY_FILE")
                             : QString::fromLatin1(DefaultActiveTtyFile);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return NoConsoleSession;
    return parseActiveTty(file.read(MaxActiveAttributeBytes));
}

} // namespace DesktopEnv
