/*
 * Turns a Log4Qt property map into one that log4cxx understands. Keys outside the appender prefix
 * are copied as they are. Appender keys are first gathered by appender name, because some rewrites
 * need the class and all its options together, and are then written out again one appender at a
 * time. Date formats from file names, conversion patterns and layout options all end up in the
 * same Qt-to-Java conversion. Nothing is kept between calls, and the input map is not modified.
 */
#include "configtranslator.h"

#include <QSet>
#include <QStringList>

namespace Log4Qt {

namespace {
const QString kAppenderPrefix = QStringLiteral("log4j.appender.");
const QString kLog4QtClassPrefix = QStringLiteral("Log4Qt::");
const QString kLog4jClassPrefix = QStringLiteral("org.apache.log4j.");
// Spelled with the log4j prefix because class names have been through log4jClassName before they
// are compared with it.
const QString kDailyFileAppender = QStringLiteral("org.apache.log4j.DailyFileAppender");
// Must stay defined above kWriterAppenders, which copies it: objects at namespace scope in one
// file are initialised in order of definition.
const QString kRollingFileAppender = QStringLiteral("org.apache.log4j.rolling.RollingFileAppender");
const QString kTimeBasedPolicy = QStringLiteral("org.apache.log4j.rolling.TimeBasedRollingPolicy");
// In Qt syntax, since it takes the same way through javaDatePattern as a configured DatePattern.
const QString kDefaultDailyDatePattern = QStringLiteral("_yyyy_MM_dd");
const QString kUtf8 = QStringLiteral("UTF-8");

// Appenders that write text through an encoder.
const QSet<QString> kWriterAppenders = {
    QStringLiteral("org.apache.log4j.ConsoleAppender"),
    QStringLiteral("org.apache.log4j.FileAppender"),
    QStringLiteral("org.apache.log4j.RollingFileAppender"),
    QStringLiteral("org.apache.log4j.DailyRollingFileAppender"),
    kRollingFileAppender,
};

// Named formats that log4cxx knows under the same names.
const QSet<QString> kNamedDateFormats = {QStringLiteral("ISO8601"), QStringLiteral("ABSOLUTE"),
                                         QStringLiteral("DATE")};

// Swaps only the prefix, so "Log4Qt::PatternLayout" becomes "org.apache.log4j.PatternLayout".
// Other names come back trimmed but otherwise unchanged.
QString log4jClassName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.startsWith(kLog4QtClassPrefix))
        return kLog4jClassPrefix + trimmed.mid(kLog4QtClassPrefix.size());
    return trimmed;
}

QString translateDateFormat(const QString &format)
{
    return kNamedDateFormats.contains(format.trimmed().toUpper())
               ? format
               : ConfigTranslator::javaDatePattern(format);
}

// Values other than the four names, "System.out" for instance, are returned untouched, so a target
// already in log4cxx form survives.
QString consoleTarget(const QString &value)
{
    const QString upper = value.trimmed().toUpper();
    if (upper == QLatin1String("STDOUT_TARGET") || upper == QLatin1String("STDOUT"))
        return QStringLiteral("System.out");
    if (upper == QLatin1String("STDERR_TARGET") || upper == QLatin1String("STDERR"))
        return QStringLiteral("System.err");
    return value;
}

// One appender collected from its scattered keys. className stays empty when the properties hold
// options for the name but no class line.
struct Appender
{
    QString className;
    QMap<QString, QString> options; // option name as written -> value
};

// Scans linearly because the map keeps keys in their written case; lowerName must already be lower
// case. If two keys differ only in case, the first in map order wins. *key is left alone when
// nothing matches, which lets callers tell a missing option from one with an empty value.
QString findOption(const Appender &appender, const QString &lowerName, QString *key = nullptr)
{
    for (auto it = appender.options.constBegin(); it != appender.options.constEnd(); ++it) {
        if (it.key().toLower() == lowerName) {
            if (key)
                *key = it.key();
            return it.value();
        }
    }
    return QString();
}

// Goes by the key, so an option that is present with an empty value counts as set.
bool hasOption(const Appender &appender, const QString &lowerName)
{
    QString key;
    findOption(appender, lowerName, &key);
    return !key.isEmpty();
}

// The daily file appender writes straight into "<base><date><extension>".
void translateDailyFile(Appender &appender)
{
    // "file" wins over "filename", even with an empty value, because the fallback depends on the
    // key found and not on the text.
    QString fileKey;
    QString fileName = findOption(appender, QStringLiteral("file"), &fileKey);
    if (fileKey.isEmpty())
        fileName = findOption(appender, QStringLiteral("filename"), &fileKey);
    QString patternKey;
    QString datePattern = findOption(appender, QStringLiteral("datepattern"), &patternKey);
    if (patternKey.isEmpty())
        datePattern = kDefaultDailyDatePattern;

    // Rebuilt without the options that the file name pattern replaces, and without keepdays; all
    // others keep their spelling and value.
    QMap<QString, QString> options;
    for (auto it = appender.options.constBegin(); it != appender.options.constEnd(); ++it) {
        const QString lower = it.key().toLower();
        if (lower != QLatin1String("file") && lower != QLatin1String("filename") &&
            lower != QLatin1String("datepattern") && lower != QLatin1String("keepdays"))
            options.insert(it.key(), it.value());
    }
    const int slash = fileName.lastIndexOf(QLatin1Char('/'));
    int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // The date goes before the extension only if the dot lies inside the file name proper.
    // "logs/app.log" has slash 4 and dot 8 and gives "logs/app%d{_yyyy_MM_dd}.log". In
    // "logs.d/app" the dot belongs to the folder, and in "logs/.app" it starts the name, so the
    // date goes to the end, as it does when there is no dot.
    if (dot <= slash + 1)
        dot = fileName.size();
    options.insert(QStringLiteral("rollingPolicy"), kTimeBasedPolicy);
    // The value must already be in log4cxx syntax: the option loop in translate has no branch for
    // rollingPolicy keys and copies them as they are.
    options.insert(QStringLiteral("rollingPolicy.FileNamePattern"),
                   fileName.left(dot) + QStringLiteral("%d{") +
                       ConfigTranslator::javaDatePattern(datePattern) + QLatin1Char('}') +
                       fileName.mid(dot));
    // translate reads className after this call, so the new class is the one written out and the
    // one tested for the default encoding.
    appender.className = kRollingFileAppender;
    appender.options = options;
}
} // namespace

QMap<QString, QString> ConfigTranslator::translate(const QMap<QString, QString> &properties)
{
    QMap<QString, QString> result;
    QMap<QString, Appender> appenders;
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        if (!it.key().startsWith(kAppenderPrefix)) {
            result.insert(it.key(), it.value());
            continue;
        }
        const QString rest = it.key().mid(kAppenderPrefix.size());
        // The first dot ends the appender name: "A1.layout.ConversionPattern" is option
        // "layout.ConversionPattern" of A1. An appender name therefore cannot contain a dot.
        const int dot = rest.indexOf(QLatin1Char('.'));
        if (dot < 0)
            appenders[rest].className = log4jClassName(it.value());
        else
            appenders[rest.left(dot)].options.insert(rest.mid(dot + 1), it.value());
    }

    for (auto it = appenders.begin(); it != appenders.end(); ++it) {
        Appender &appender = it.value();
        // Has to come before the class and options are written, since it replaces both.
        if (appender.className == kDailyFileAppender)
            translateDailyFile(appender);
        const QString prefix = kAppenderPrefix + it.key();
        if (!appender.className.isEmpty())
            result.insert(prefix, appender.className);
        for (auto option = appender.options.constBegin(); option != appender.options.constEnd();
             ++option) {
            // Option names are matched without regard to case; those that are not renamed below
            // keep the spelling they came with.
            const QString lower = option.key().toLower();
            QString key = option.key();
            QString value = option.value();
            if (lower == QLatin1String("target")) {
                value = consoleTarget(value);
            } else if (lower == QLatin1String("filename")) {
                key = QStringLiteral("File");
            } else if (lower == QLatin1String("appendfile")) {
                key = QStringLiteral("Append");
            } else if (lower == QLatin1String("layout")) {
                value = log4jClassName(value);
            } else if (lower == QLatin1String("layout.conversionpattern")) {
                value = conversionPattern(value);
            } else if (lower == QLatin1String("layout.dateformat")) {
                value = translateDateFormat(value);
            }
            result.insert(prefix + QLatin1Char('.') + key, value);
        }
        // An Encoding in any spelling of the name suppresses the default, so a configured charset
        // is never overridden.
        if (kWriterAppenders.contains(appender.className) &&
            !hasOption(appender, QStringLiteral("encoding")))
            result.insert(prefix + QStringLiteral(".Encoding"), kUtf8);
    }
    return result;
}

// Works in two passes, because an AM/PM marker usually follows the hours whose meaning it changes.
// "hh:mm:ss.zzz" becomes "HH:mm:ss.SSS", while "hh:mm AP" becomes "hh:mm a".
QString ConfigTranslator::javaDatePattern(const QString &qtFormat)
{
    // Qt reads h as 12-hour only when the format shows AM/PM.
    bool twelveHour = false;
    // Keeps an A inside literal text from counting as an AM/PM marker. A doubled quote toggles
    // twice and so changes nothing.
    bool quoted = false;
    for (const QChar c : qtFormat) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && (c == QLatin1Char('A') || c == QLatin1Char('a')))
            twelveHour = true;
    }

    QString out;
    int i = 0;
    const int size = qtFormat.size();
    while (i < size) {
        const QChar c = qtFormat.at(i);
        if (c == QLatin1Char('\'')) {
            // Quoted text and '' mean the same in both syntaxes.
            int end = i + 1;
            while (end < size) {
                if (qtFormat.at(end) == QLatin1Char('\'')) {
                    // A doubled quote inside a quoted section is a literal quote and does not end
                    // it, so "'o''clock'" is copied as one piece.
                    if (end + 1 < size && qtFormat.at(end + 1) == QLatin1Char('\'')) {
                        end += 2;
                        continue;
                    }
                    break;
                }
                ++end;
            }
            out += qtFormat.mid(i, end - i);
            out += QLatin1Char('\''); // closes an unterminated quote too
            i = end + 1;
            continue;
        }
        // The length of a run of equal letters selects the form, so a run is handled as one token.
        int run = 1;
        while (i + run < size && qtFormat.at(i + run) == c)
            ++run;
        // Characters outside Latin-1 give 0 here and reach the default branch, which works on c
        // itself.
        const char letter = c.toLatin1();
        switch (letter) {
        case 'd':
            // Qt writes weekday names as ddd and dddd, Java with E; d and dd are the day of the
            // month in both.
            out += run >= 4   ? QStringLiteral("EEEE")
                   : run == 3 ? QStringLiteral("EEE")
                              : QString(run, QLatin1Char('d'));
            break;
        case 'M':
        case 'y':
        case 'm':
        case 's':
        case 'H':
            out += QString(run, c);
            break;
        case 'h':
            // Java's h is always 12-hour. Without the change to H, "hh:mm" would print 15:04 as
            // 03:04.
            out += QString(run, twelveHour ? QLatin1Char('h') : QLatin1Char('H'));
            break;
        case 'z':
            // Three or more z become SSS; one or two become a single S.
            out += run >= 3 ? QStringLiteral("SSS") : QStringLiteral("S");
            break;
        case 'A':
        case 'a':
            out += QLatin1Char('a');
            // "AP" / "ap" is one token.
            if (i + 1 < size && (qtFormat.at(i + 1) == QLatin1Char('P') ||
                                 qtFormat.at(i + 1) == QLatin1Char('p'))) {
                // Steps over the P as well; otherwise it would reach the default branch and appear
                // as literal text.
                run = qMax(run, 2);
            }
            break;
        case 't':
            out += QLatin1Char('z');
            break;
        default:
            // Java reserves unquoted ASCII letters for pattern fields, so a bare T between date
            // and time has to become 'T'. Punctuation and digits need no quotes.
            if (c.isLetter())
                out += QLatin1Char('\'') + QString(run, c) + QLatin1Char('\'');
            else
                out += QString(run, c);
        }
        i += run;
    }
    return out;
}

// Only the text between the braces of "%d{...}" changes: "%-5p %d{hh:mm} %m%n" becomes "%-5p
// %d{HH:mm} %m%n".
QString ConfigTranslator::conversionPattern(const QString &log4qtPattern)
{
    QString out;
    const int size = log4qtPattern.size();
    int i = 0;
    while (i < size) {
        const QChar c = log4qtPattern.at(i);
        if (c != QLatin1Char('%')) {
            out += c;
            ++i;
            continue;
        }
        // '%', format modifiers, conversion character.
        int j = i + 1;
        // Skips width and precision, so that "%-20d{...}" is recognised as a date too.
        while (j < size &&
               (log4qtPattern.at(j) == QLatin1Char('-') ||
                log4qtPattern.at(j) == QLatin1Char('.') || log4qtPattern.at(j).isDigit()))
            ++j;
        if (j < size && log4qtPattern.at(j) == QLatin1Char('d') && j + 1 < size &&
            log4qtPattern.at(j + 1) == QLatin1Char('{')) {
            const int close = log4qtPattern.indexOf(QLatin1Char('}'), j + 2);
            // Without a closing brace, "%d" is copied by the general case below and the rest
            // follows as plain text.
            if (close > 0) {
                out += log4qtPattern.mid(i, j + 2 - i);
                out += translateDateFormat(log4qtPattern.mid(j + 2, close - j - 2));
                out += QLatin1Char('}');
                i = close + 1;
                continue;
            }
        }
        // Anything else, "%%" included, is copied through its conversion character.
        const int end = qMin(j + 1, size);
        out += log4qtPattern.mid(i, end - i);
        i = end;
    }
    return out;
}

} // namespace Log4Qt
