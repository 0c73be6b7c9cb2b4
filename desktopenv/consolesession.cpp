/*
 * Turns a terminal name such as "tty2" into its number, and any other form into NoConsoleSession.
 */
#include "consolesession.h"

namespace DesktopEnv {

quint32 parseActiveTty(const QByteArray &text)
{
    const QByteArray name = text.trimmed();
    if (!name.startsWith("tty"))
        return NoConsoleSession;
    const QByteArray digits = name.mid(3);
    // Ten digits are enough for the largest quint32; toUInt() rejects ten-digit values beyond it.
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

} // namespace DesktopEnv
