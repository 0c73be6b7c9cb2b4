/*
 * Escapes text in one pass over its UTF-16 units, so surrogate halves are escaped one by one.
 */
#include "jsonescape.h"

namespace {

void appendUnicodeEscape(QString &out, ushort unit)
{
    static const char hexDigits[] = "0123456789abcdef";
    out += QLatin1String("\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QLatin1Char(hexDigits[(unit >> shift) & 0xF]);
}

} // namespace

QString jsonStringContent(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        const ushort unit = c.unicode();
        switch (unit) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '<':
        case '>':
        case '&':
            appendUnicodeEscape(out, unit);
            break;
        default:
            if (unit < 0x20 || unit > 0x7F)
                appendUnicodeEscape(out, unit);
            else
                out += c;
        }
    }
    return out;
}
