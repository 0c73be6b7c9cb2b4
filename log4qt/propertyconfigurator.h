#pragma once

#include <QString>

namespace Log4Qt {

// Configures logging from a Log4Qt property file.
class PropertyConfigurator
{
public:
    // Reads configFilename (UTF-8, Java property syntax), translates the Log4Qt-only values and
    // hands the result to log4cxx. False when the file cannot be read or log4cxx takes nothing
    // from it; logging then stays as it was.
    static bool configure(const QString &configFilename);
};

} // namespace Log4Qt
