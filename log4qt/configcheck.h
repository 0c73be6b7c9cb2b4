#pragma once

#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace Log4Qt {

// Makes a property set safe to hand to log4cxx, which would follow a variable cycle until the
// stack overflows, silently write to "/x.log" for "${unset}/x.log", and pad a line to any width a
// pattern asks for. Problems are texts for the user, first found first.
class ConfigCheck
{
public:
    static constexpr int MaxVariableDepth = 32;
    static constexpr int MaxValueChars = 64 * 1024;
    static constexpr int MaxPatternWidth = 1000;

    // Replaces every "${name}" in the values, looking name up in environment first and then in
    // properties, as log4cxx does; the result holds no "${" left for log4cxx to expand.
    static QMap<QString, QString> expandVariables(const QMap<QString, QString> &properties,
                                                  const QProcessEnvironment &environment,
                                                  QStringList *problems);
    // Logger lines name defined appenders; appender and layout classes are known to log4cxx;
    // field widths in conversion patterns stay within MaxPatternWidth; some logger is configured.
    static QStringList checkTranslated(const QMap<QString, QString> &properties);
};

} // namespace Log4Qt
