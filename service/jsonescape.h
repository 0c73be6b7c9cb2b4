#pragma once

#include <QString>

// Writes `text` as the content of a JSON string (without the surrounding quotes).
// Besides the escapes JSON requires, every character outside ASCII becomes \uXXXX (UTF-16 code
// units, so a character above U+FFFF becomes a surrogate pair) and <, >, & are escaped too: the
// replies are loaded as script by pages in any encoding, so they must be pure ASCII and must not
// be able to close a surrounding script element.
QString jsonStringContent(const QString &text);
