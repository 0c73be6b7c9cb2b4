#include "consolesession.h"

#include <QFile>

#ifdef Q_OS_WIN
#include "winconsolesession.h"
#endif

namespace DesktopEnv {

namespace {
// The attribute holds a short name such as "tty2"; anything longer is not what we expect.
constexpr qint64 MaxActiveAttributeBytes = 64;
const char DefaultActiveTtyFile[] = "/sys/class/tty/tty0/active";
} // namespace

quint32 parseActiveTty(const QByteArray &text)
{
    const QByteArray name = text.trimmed();
    if (!name.startsWith("tty"))
        return NoConsoleSession;
    const QByteArray digits = name.mid(3);
    if (digits.isEmpty() || digits.size() > 10)
        return NoConsoleSession;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return NoConsoleSession;
    }
    bool ok = false;
    const quint32 number = digits.toUInt(&ok);
    return ok ? number : NoConsoleSession;
}

#ifndef Q_OS_WIN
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
#else
quint32 activeConsoleSessionId()
{
    return static_cast<quint32>(WinDesktop::activeConsoleSessionId());
}
#endif

} // namespace DesktopEnv
