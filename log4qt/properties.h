#pragma once

#include <QMap>
#include <QString>

namespace Log4Qt {

// Parser of Java property files. Not log4cxx's Properties::load: that reads ISO-8859-1, not UTF-8.
class Properties
{
public:
    // Key/value pairs of text: '#' and '!' comment lines, '=', ':' or blanks between key and
    // value, a trailing backslash continues a line, escapes \t \n \r \f \uXXXX and \<char>.
    // A later key replaces an earlier one.
    static QMap<QString, QString> parse(const QString &text);
};

} // namespace Log4Qt
