#pragma once

#include <QMap>
#include <QString>

namespace Log4Qt {

// Rewrites the values of a Log4Qt property set that log4cxx does not know into their log4cxx
// equivalents; everything else passes unchanged.
class ConfigTranslator
{
public:
    // - Qt date formats (hh, zzz, AP, ...) in PatternLayout "%d{...}" and TTCCLayout DateFormat
    // - ConsoleAppender target STDOUT_TARGET / STDERR_TARGET
    // - DailyFileAppender: a time-based rolling file whose name carries the date before its
    //   extension (DatePattern in Qt format, default "_yyyy_MM_dd")
    // - "Log4Qt::" class names, the fileName and appendFile options
    // - writer appenders without an Encoding write UTF-8
    static QMap<QString, QString> translate(const QMap<QString, QString> &properties);

    // A Qt date/time format as a Java SimpleDateFormat pattern.
    static QString javaDatePattern(const QString &qtFormat);
    // A conversion pattern with every "%d{...}" date format translated.
    static QString conversionPattern(const QString &log4qtPattern);
};

} // namespace Log4Qt
