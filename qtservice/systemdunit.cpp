#include "systemdunit.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace SystemdUnit {

const char RunAsServiceVariable[] = "ORLEM_SERVICE_RUN_AS";

namespace {

const char UnitDirVariable[] = "ORLEM_SERVICE_UNIT_DIR";
const char DefaultUnitDirectory[] = "/etc/systemd/system";
const char SystemdRunningMarker[] = "/run/systemd/system";
const char UnitSuffix[] = ".service";
constexpr int MaxUserNameLength = 32;

bool hasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// '%' starts a specifier in every unit setting.
QString escapeSpecifiers(QString value)
{
    return value.replace(QLatin1Char('%'), QLatin1String("%%"));
}

// ExecStart: one quoted word; '$' would expand a variable.
QString quoteCommand(const QString &path)
{
    QString quoted = escapeSpecifiers(path);
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
    quoted.replace(QLatin1Char('$'), QLatin1String("$$"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString unquoteCommand(const QString &value)
{
    if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) ||
        !value.endsWith(QLatin1Char('"')))
        return {};
    QString result;
    const QString inner = value.mid(1, value.size() - 2);
    for (int i = 0; i < inner.size(); ++i) {
        const QChar c = inner.at(i);
        const QChar next = i + 1 < inner.size() ? inner.at(i + 1) : QChar();
        if ((c == QLatin1Char('\\') && (next == QLatin1Char('\\') || next == QLatin1Char('"'))) ||
            (c == QLatin1Char('%') && next == QLatin1Char('%')) ||
            (c == QLatin1Char('$') && next == QLatin1Char('$'))) {
            result += next;
            ++i;
        } else {
            result += c;
        }
    }
    return result;
}

QString value(const QByteArray &unitText, const char *key)
{
    const QByteArray prefix = QByteArray(key) + '=';
    for (const QByteArray &line : unitText.split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size()));
    }
    return {};
}

} // namespace

bool isValidServiceName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    return pattern.match(name).hasMatch();
}

bool isValidUserName(const QString &user)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z_][a-z0-9_-]*[$]?$"));
    return user.size() <= MaxUserNameLength && pattern.match(user).hasMatch();
}

QByteArray text(const Settings &settings)
{
    if (!isValidServiceName(settings.serviceName) || settings.program.isEmpty() ||
        hasControlCharacters(settings.program) ||
        (!settings.user.isEmpty() && !isValidUserName(settings.user)))
        return {};
    QString description = settings.description.simplified();
    QString unit;
    unit += QLatin1String("[Unit]\n");
    unit += QLatin1String("Description=") + escapeSpecifiers(description) + QLatin1Char('\n');
    // The service manager's counterpart of a service that accepts no stop control.
    if (settings.refuseManualStop)
        unit += QLatin1String("RefuseManualStop=yes\n");
    unit += QLatin1String("\n[Service]\nType=simple\n");
    unit += QLatin1String("ExecStart=") + quoteCommand(settings.program) + QLatin1Char('\n');
    unit += QLatin1String("Environment=") + QLatin1String(RunAsServiceVariable) + QLatin1Char('=') +
            settings.serviceName + QLatin1Char('\n');
    // Where the control socket lives, made for the service's user.
    unit += QLatin1String("RuntimeDirectory=") + settings.serviceName + QLatin1Char('\n');
    unit += QLatin1String("RuntimeDirectoryMode=0700\n");
    if (!settings.user.isEmpty())
        unit += QLatin1String("User=") + settings.user + QLatin1Char('\n');
    unit += QLatin1String("\n[Install]\nWantedBy=multi-user.target\n");
    return unit.toUtf8();
}

QString program(const QByteArray &unitText)
{
    return unquoteCommand(value(unitText, "ExecStart"));
}

QString description(const QByteArray &unitText)
{
    return value(unitText, "Description").replace(QLatin1String("%%"), QLatin1String("%"));
}

QString unitDirectory()
{
    if (qEnvironmentVariableIsSet(UnitDirVariable))
        return qEnvironmentVariable(UnitDirVariable);
    return QLatin1String(DefaultUnitDirectory);
}

QString unitName(const QString &serviceName)
{
    return serviceName + QLatin1String(UnitSuffix);
}

QString unitFilePath(const QString &serviceName)
{
    return unitDirectory() + QLatin1Char('/') + unitName(serviceName);
}

bool systemdManagesUnits()
{
    return !qEnvironmentVariableIsSet(UnitDirVariable) &&
           QFileInfo(QLatin1String(SystemdRunningMarker)).isDir();
}

} // namespace SystemdUnit
