/*
 * Vets a log4j-style property set before log4cxx gets it. expandVariables replaces each ${name}
 * and drops a property it cannot expand; checkTranslated tests appender references, class names
 * and field widths. The latter expands nothing itself, so it needs values that are already
 * expanded. Both note a problem as text and go on with the next property, so one run can report
 * several.
 */
#include "configcheck.h"

#include <log4cxx/appender.h>
#include <log4cxx/helpers/class.h>
#include <log4cxx/helpers/object.h>
#include <log4cxx/layout.h>

#include <limits>
#include <memory>

namespace Log4Qt {

namespace {
const QString kVariableOpen = QStringLiteral("${");
const QString kAppenderPrefix = QStringLiteral("log4j.appender.");
const QString kRootLogger = QStringLiteral("log4j.rootLogger");
const QString kRootCategory = QStringLiteral("log4j.rootCategory");
const QString kLoggerPrefix = QStringLiteral("log4j.logger.");
const QString kCategoryPrefix = QStringLiteral("log4j.category.");
const QString kLayoutSuffix = QStringLiteral(".layout");
const QString kConversionPatternSuffix = QStringLiteral(".layout.conversionpattern");

// Expands one property's value by recursion. m_chain holds the names being expanded at the moment,
// outermost first. The first problem sticks and ends the whole expansion, which is why each
// property gets an Expander of its own.
class Expander
{
public:
    Expander(const QMap<QString, QString> &properties, const QProcessEnvironment &environment)
        : m_properties(properties), m_environment(environment)
    {
    }

    // The expanded value, or a null string with problem set.
    QString expand(const QString &key, const QString &value)
    {
        QString out;
        int from = 0;
        for (;;) {
            const int open = value.indexOf(kVariableOpen, from);
            if (open < 0) {
                out += value.mid(from);
                break;
            }
            const int close = value.indexOf(QLatin1Char('}'), open + kVariableOpen.size());
            if (close < 0)
                return fail(QStringLiteral("%1 的值中 ${ 缺少配对的 }").arg(key));
            out += value.mid(from, open - from);
            const QString name =
                value.mid(open + kVariableOpen.size(), close - open - kVariableOpen.size());
            // Only names still open count, so "${a}${a}" is no cycle. With a = "${b}" and b =
            // "${a}", expanding a opens b, then a, and fails on meeting b again.
            if (m_chain.contains(name)) {
                return fail(QStringLiteral("变量循环引用：%1 → %2")
                                .arg(m_chain.join(QStringLiteral(" → ")), name));
            }
            if (m_chain.size() >= ConfigCheck::MaxVariableDepth)
                return fail(QStringLiteral("%1 中的变量嵌套超过 %2 层")
                                .arg(key)
                                .arg(ConfigCheck::MaxVariableDepth));
            // A variable that is set but empty in the environment gives way to a property of the
            // same name; without one it expands to nothing. Only a name found in neither place is
            // a problem.
            QString replacement = m_environment.value(name);
            if (replacement.isEmpty()) {
                if (m_properties.contains(name))
                    replacement = m_properties.value(name);
                else if (!m_environment.contains(name))
                    return fail(QStringLiteral("%1 中的变量 ${%2} 没有定义").arg(key, name));
            }
            m_chain.append(name);
            replacement = expand(key, replacement);
            m_chain.removeLast();
            // An empty text can be a valid expansion, so failure is read from m_problem and not
            // from the result.
            if (!m_problem.isEmpty())
                return QString();
            out += replacement;
            // The depth limit alone does not bound the size: where each value names the next one
            // twice, 17 levels turn one character into 131072, over the 65536 allowed.
            if (out.size() > ConfigCheck::MaxValueChars)
                return fail(QStringLiteral("%1 展开后超过 %2 个字符")
                                .arg(key)
                                .arg(ConfigCheck::MaxValueChars));
            from = close + 1;
        }
        return out;
    }

    QString problem() const { return m_problem; }

private:
    QString fail(const QString &problem)
    {
        if (m_problem.isEmpty())
            m_problem = problem;
        return QString();
    }

    const QMap<QString, QString> &m_properties;
    const QProcessEnvironment &m_environment;
    QStringList m_chain;
    QString m_problem;
};

// Whether log4cxx can make an object of className that is a kind of base.
bool isLog4cxxClass(const QString &className, const log4cxx::helpers::Class &base)
{
    // forName throws for an unknown name, which simply means no here. The trial object then shows
    // whether the class is of the wanted kind, so a layout named where an appender belongs is
    // refused.
    try {
        const log4cxx::helpers::Class &found =
            log4cxx::helpers::Class::forName(className.trimmed().toStdString());
        const std::shared_ptr<log4cxx::helpers::Object> object(found.newInstance());
        return object && object->instanceof (base);
    } catch (const std::exception &) {
        return false;
    }
}

// The largest field width or precision in a conversion pattern's "%-20.30c" modifiers.
int widestField(const QString &pattern)
{
    int widest = 0;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) != QLatin1Char('%'))
            continue;
        int j = i + 1;
        // For "%-20.30c" this passes the minus, reads 20, passes the dot, reads 30 and stops at
        // the c, giving 30.
        while (j < pattern.size()) {
            const QChar c = pattern.at(j);
            if (c.isDigit()) {
                int end = j;
                while (end < pattern.size() && pattern.at(end).isDigit())
                    ++end;
                bool ok = false;
                const int width = pattern.mid(j, end - j).toInt(&ok);
                // A number too large for int counts as the widest possible, so it exceeds the
                // limit instead of passing as 0.
                widest = ok ? qMax(widest, width) : std::numeric_limits<int>::max();
                j = end;
            } else if (c == QLatin1Char('-') || c == QLatin1Char('.')) {
                ++j;
            } else {
                break;
            }
        }
        i = j; // past the conversion character, so "%%" is skipped whole
    }
    return widest;
}

bool isLoggerKey(const QString &key)
{
    return key == kRootLogger || key == kRootCategory || key.startsWith(kLoggerPrefix) ||
           key.startsWith(kCategoryPrefix);
}
} // namespace

QMap<QString, QString> ConfigCheck::expandVariables(const QMap<QString, QString> &properties,
                                                    const QProcessEnvironment &environment,
                                                    QStringList *problems)
{
    QMap<QString, QString> result;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        Expander expander(properties, environment);
        const QString value = expander.expand(it.key(), it.value());
        if (!expander.problem().isEmpty()) {
            // Without its entry in the result, an appender whose class line failed here also
            // counts as undefined when that result is checked.
            problems->append(expander.problem());
            continue;
        }
        result.insert(it.key(), value);
    }
    return result;
}

QStringList ConfigCheck::checkTranslated(const QMap<QString, QString> &properties)
{
    QStringList problems;
    bool anyLogger = false;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QString &key = it.key();
        // Only the suffixes are matched in lower case, so ".ConversionPattern" is found in any
        // spelling; the prefixes must match exactly.
        const QString lowerKey = key.toLower();
        if (isLoggerKey(key)) {
            anyLogger = true;
            // "LEVEL, appender, appender...": the level may be empty.
            const QStringList parts = it.value().split(QLatin1Char(','));
            // Part 0 is the level. "INFO, A, , B" looks up log4j.appender.A and log4j.appender.B
            // and passes over the blank name.
            for (int i = 1; i < parts.size(); ++i) {
                const QString name = parts.at(i).trimmed();
                if (!name.isEmpty() && !properties.contains(kAppenderPrefix + name))
                    problems << QStringLiteral("%1 使用的 appender %2 没有定义").arg(key, name);
            }
        } else if (key.startsWith(kAppenderPrefix) &&
                   !key.midRef(kAppenderPrefix.size()).contains(QLatin1Char('.'))) {
            // No dot after the prefix means the value is the appender's class: log4j.appender.A
            // names one, log4j.appender.A.File does not.
            if (!isLog4cxxClass(it.value(), log4cxx::Appender::getStaticClass()))
                problems << QStringLiteral("%1 的类 %2 不是已知的 appender").arg(key, it.value());
        } else if (key.startsWith(kAppenderPrefix) && lowerKey.endsWith(kLayoutSuffix)) {
            if (!isLog4cxxClass(it.value(), log4cxx::Layout::getStaticClass()))
                problems << QStringLiteral("%1 的类 %2 不是已知的 layout").arg(key, it.value());
        } else if (key.startsWith(kAppenderPrefix) && lowerKey.endsWith(kConversionPatternSuffix)) {
            if (widestField(it.value()) > MaxPatternWidth)
                problems << QStringLiteral("%1 中的字段宽度超过 %2").arg(key).arg(MaxPatternWidth);
        }
    }
    if (!anyLogger)
        problems << QStringLiteral("没有配置任何 logger");
    return problems;
}

} // namespace Log4Qt
