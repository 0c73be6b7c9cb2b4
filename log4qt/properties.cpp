/*
 * Parses property text in three stages: natural lines are joined into logical lines, each logical
 * line is split into key and value, and both halves are unescaped. Unescaping has to come last,
 * because the split relies on the backslashes to tell an escaped separator from a real one. The
 * helpers keep no state, and malformed input is not reported but taken literally.
 */
#include "properties.h"

#include <QStringList>

namespace Log4Qt {

namespace {
constexpr int kUnicodeEscapeDigits = 4;
constexpr int kHexBase = 16;

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\f');
}

// Only an odd number of trailing backslashes continues the line: two are an escaped backslash,
// three are an escaped backslash plus a continuation.
bool endsWithContinuation(const QString &line)
{
    int backslashes = 0;
    for (int i = line.size() - 1; i >= 0 && line.at(i) == QLatin1Char('\\'); --i)
        ++backslashes;
    return backslashes % 2 == 1;
}

// Blanks at the end of a line are not touched and become part of the value.
QString skipLeadingBlanks(const QString &line)
{
    int i = 0;
    while (i < line.size() && isBlank(line.at(i)))
        ++i;
    return line.mid(i);
}

// Joins continued natural lines into logical lines, dropping comments and blank lines.
QStringList logicalLines(const QString &text)
{
    QString normalized = text;
    // Must run before the single \r is replaced, or each \r\n would turn into two line ends and
    // the extra empty line would cut off a continued value.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList natural = normalized.split(QLatin1Char('\n'));

    QStringList result;
    QString current;
    bool continuing = false;
    for (const QString &raw : natural) {
        const QString line = skipLeadingBlanks(raw);
        // Applies only at the start of a logical line. Within a continuation, a line starting with
        // '#' is ordinary text, and an empty one ends the logical line.
        if (!continuing && (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
                            line.startsWith(QLatin1Char('!'))))
            continue;
        current += line;
        // Testing the joined text gives the same answer as testing the new piece: after chop the
        // earlier part ends in an even number of backslashes.
        continuing = endsWithContinuation(current);
        if (continuing) {
            current.chop(1);
            continue;
        }
        result.append(current);
        current.clear();
    }
    // Keeps the last line when the text ends in the middle of a continuation.
    if (!current.isEmpty())
        result.append(current);
    return result;
}

// A single pass, so the result of one escape is never read as the start of another: an escaped
// backslash followed by t stays a backslash and a t. A lone backslash at the very end is kept.
QString unescape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\') || i + 1 == text.size()) {
            out += c;
            continue;
        }
        const QChar next = text.at(++i);
        switch (next.unicode()) {
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case 'f':
            out += QLatin1Char('\f');
            break;
        case 'u': {
            bool ok = false;
            const ushort code = text.mid(i + 1, kUnicodeEscapeDigits).toUShort(&ok, kHexBase);
            // The length test is needed because mid() returns fewer digits near the end, and those
            // could still convert. On failure the u is kept without its backslash and the
            // following characters are read normally.
            if (ok && i + kUnicodeEscapeDigits < text.size()) {
                out += QChar(code);
                i += kUnicodeEscapeDigits;
            } else {
                out += next;
            }
            break;
        }
        default:
            out += next;
        }
    }
    return out;
}
} // namespace

// For "a\=b = c" the scan steps over the escaped '=', stops at the blank, and yields key "a=b" and
// value "c".
QMap<QString, QString> Properties::parse(const QString &text)
{
    QMap<QString, QString> properties;
    const QStringList lines = logicalLines(text);
    for (const QString &line : lines) {
        int keyEnd = 0;
        while (keyEnd < line.size()) {
            const QChar c = line.at(keyEnd);
            if (c == QLatin1Char('\\')) {
                keyEnd += 2;
                continue;
            }
            if (c == QLatin1Char('=') || c == QLatin1Char(':') || isBlank(c))
                break;
            ++keyEnd;
        }
        keyEnd = qMin(keyEnd, line.size());
        int valueStart = keyEnd;
        while (valueStart < line.size() && isBlank(line.at(valueStart)))
            ++valueStart;
        // At most one separator is consumed, so "a==b" gives the value "=b". A line with no
        // separator gives an empty value.
        if (valueStart < line.size() &&
            (line.at(valueStart) == QLatin1Char('=') || line.at(valueStart) == QLatin1Char(':')))
            ++valueStart;
        while (valueStart < line.size() && isBlank(line.at(valueStart)))
            ++valueStart;
        properties.insert(unescape(line.left(keyEnd)), unescape(line.mid(valueStart)));
    }
    return properties;
}

} // namespace Log4Qt
