#include "logger.h"

#include <log4cxx/logger.h>

#include <map>
#include <mutex>

namespace Log4Qt {

struct Logger::Backend
{
    log4cxx::LoggerPtr logger;
};

Logger::Logger(const QString &name) : m_name(name), m_backend(std::make_unique<Backend>())
{
    m_backend->logger = log4cxx::Logger::getLogger(name.toStdWString());
}

Logger::~Logger() = default;

Logger *Logger::logger(const QString &name)
{
    static std::mutex mutex;
    static std::map<QString, std::unique_ptr<Logger>> loggers;
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Logger> &entry = loggers[name];
    if (!entry)
        entry.reset(new Logger(name));
    return entry.get();
}

void Logger::info(const QString &message) const
{
    // Wide text: log4cxx would decode narrow text with the locale's charset, which mangles
    // anything but ASCII under the C locale.
    m_backend->logger->info(message.toStdWString());
}

} // namespace Log4Qt
