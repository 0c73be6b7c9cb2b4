#include "propertyconfigurator.h"

#include "configtranslator.h"
#include "properties.h"

#include <QFile>

#include <log4cxx/helpers/properties.h>
#include <log4cxx/propertyconfigurator.h>

namespace Log4Qt {

namespace {
constexpr qint64 kMaxConfigBytes = 1024 * 1024; // 1 MiB: far above any real property file
}

bool PropertyConfigurator::configure(const QString &configFilename)
{
    QFile file(configFilename);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxConfigBytes)
        return false;
    const QMap<QString, QString> properties =
        ConfigTranslator::translate(Properties::parse(QString::fromUtf8(file.readAll())));

    log4cxx::helpers::Properties log4cxxProperties;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        log4cxxProperties.setProperty(it.key().toStdString(), it.value().toStdString());
    return log4cxx::PropertyConfigurator::configure(log4cxxProperties) ==
           log4cxx::spi::ConfigurationStatus::Configured;
}

} // namespace Log4Qt
