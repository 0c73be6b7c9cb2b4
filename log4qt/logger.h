#pragma once

#include <QString>

#include <memory>

namespace Log4Qt {

// A named logger, backed by the log4cxx logger of the same name.
class Logger
{
public:
    // The logger named name; the same object for the same name, valid for the program's life.
    // Safe to call from any thread.
    static Logger *logger(const QString &name);

    QString name() const { return m_name; }
    void info(const QString &message) const;

    ~Logger();

private:
    explicit Logger(const QString &name);

    struct Backend;
    QString m_name;
    std::unique_ptr<Backend> m_backend;
};

} // namespace Log4Qt
