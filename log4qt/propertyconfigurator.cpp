/*
 * Takes a property file through reading, decoding, parsing, variable expansion, translation and
 * checking, and only then passes it to log4cxx. The list of problems steers the flow: each stage
 * adds to it, and a list that is not empty keeps the properties from log4cxx. The caller gets the
 * first problem and the number of the others.
 */
#include "propertyconfigurator.h"

#include "configcheck.h"
#include "configtranslator.h"
#include "properties.h"

#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

#include <log4cxx/helpers/properties.h>
#include <log4cxx/propertyconfigurator.h>

namespace Log4Qt {

namespace {
constexpr qint64 kMaxConfigBytes = 1024 * 1024; // 1 MiB: far above any real property file

// The properties log4cxx may be given, or the problems that keep the file from being used.
QMap<QString, QString> readChecked(const QString &path, QStringList *problems)
{
    QFile file(path);
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        *problems << QStringLiteral("无法读取文件");
        return {};
    }
    // Tested before readAll, so an oversized file is not loaded into memory. Exactly 1048576 bytes
    // is still accepted.
    if (file.size() > kMaxConfigBytes) {
        *problems << QStringLiteral("文件大于 %1 字节").arg(kMaxConfigBytes);
        return {};
    }
    const QByteArray bytes = file.readAll();
    QTextCodec::ConverterState state;
    const QString text =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // toUnicode replaces invalid bytes instead of failing, so the count in state has to be looked
    // at. A NUL byte is valid UTF-8 and needs its own test.
    if (state.invalidChars > 0 || bytes.contains('\0')) {
        *problems << QStringLiteral("不是 UTF-8 文本");
        return {};
    }
    const QMap<QString, QString> expanded = ConfigCheck::expandVariables(
        Properties::parse(text), QProcessEnvironment::systemEnvironment(), problems);
    // Stops before translation, so that later checks do not run on values whose expansion reported
    // a problem.
    if (!problems->isEmpty())
        return {};
    const QMap<QString, QString> translated = ConfigTranslator::translate(expanded);
    *problems << ConfigCheck::checkTranslated(translated);
    // Returned even if the check found problems; configure looks at the list before it uses the
    // map.
    return translated;
}
} // namespace

bool PropertyConfigurator::configure(const QString &configFilename)
{
    return configure(configFilename, nullptr);
}

bool PropertyConfigurator::configure(const QString &configFilename, QString *problem)
{
    // An absent file is the normal way to run without logging.
    if (!QFileInfo::exists(configFilename))
        return false;
    QStringList problems;
    const QMap<QString, QString> properties = readChecked(configFilename, &problems);

    if (problems.isEmpty()) {
        log4cxx::helpers::Properties log4cxxProperties;
        // toStdString encodes keys and values as UTF-8, whatever the locale.
        for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
            log4cxxProperties.setProperty(it.key().toStdString(), it.value().toStdString());
        try {
            if (log4cxx::PropertyConfigurator::configure(log4cxxProperties) ==
                log4cxx::spi::ConfigurationStatus::Configured)
                return true;
            problems << QStringLiteral("log4cxx 没有接受这份配置");
        } catch (const std::exception &error) {
            // An exception from log4cxx becomes a problem text, so callers see false and not a
            // throw.
            problems << QString::fromLocal8Bit(error.what());
        }
    }
    if (problem) {
        *problem = problems.first();
        if (problems.size() > 1)
            *problem += QStringLiteral("（另有 %1 处问题）").arg(problems.size() - 1);
    }
    return false;
}

} // namespace Log4Qt
