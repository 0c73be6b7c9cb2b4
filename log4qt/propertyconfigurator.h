#pragma once

#include <QString>

namespace Log4Qt {

// Configures logging from a Log4Qt property file.
class PropertyConfigurator
{
public:
    // Reads configFilename (UTF-8, Java property syntax), expands its variables, translates the
    // Log4Qt-only values, checks the result and hands it to log4cxx. False when the file is
    // missing or unusable; logging then stays as it was.
    static bool configure(const QString &configFilename);
    // The same; when the file exists but is not used, problem receives why, as one line.
    static bool configure(const QString &configFilename, QString *problem);
};

} // namespace Log4Qt
