#include "systemdunit.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace SystemdUnit {

const char RunAsServiceVariable[] = "ORLEM_SERVICE_RUN_AS";

namespace {

const char UnitDirVariable[] = "ORLEM_SERVICE_UNIT_DIR";
const char DefaultUnitDirectory[] = "/etc/systemd/system";
const char SystemdRunningMarker[] = "/run/systemd/system";
// Where packages put units, in systemd's order of precedence after the administrator's folder.
const char *const PackageUnitDirectories[] = {"/usr/local/lib/systemd/system",
                                              "/usr/lib/systemd/system", "/lib/systemd/system"};
const char UnitSuffix[] = ".service";
const char SocketUnitSuffix[] = ".socket";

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

// The program only listens on the loopback address and reads a few world-readable places: it
// gets no privilege, no writable file system, and no way out but the loopback network.
const char SandboxSettings[] =
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "PrivateMounts=yes\n"
    "PrivateUsers=yes\n"
    "ProtectClock=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "IPAddressDeny=any\n"
    "IPAddressAllow=localhost\n"
    // The regular-expression JIT would need writable code.
    "Environment=QT_ENABLE_REGEXP_JIT=0\n";

// A program kept in a home folder stays reachable (read-only) for the service.
bool underHome(const QString &program)
{
    for (const char *base : {"/home/", "/root/", "/run/user/"}) {
        if (program.startsWith(QLatin1String(base)))
            return true;
    }
    return false;
}

} // namespace

bool isValidServiceName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    return pattern.match(name).hasMatch();
}

bool isValidUserName(const QString &user)
{
    constexpr int MaxUserNameLength = 32;
    static const QRegularExpression pattern(QStringLiteral("^[a-z_][a-z0-9_-]*[$]?$"));
    return user.size() <= MaxUserNameLength && pattern.match(user).hasMatch();
}

QByteArray text(const Settings &settings)
{
    if (!isValidServiceName(settings.serviceName) || settings.program.isEmpty() ||
        hasControlCharacters(settings.program) ||
        (!settings.user.isEmpty() && !isValidUserName(settings.user)) ||
        (!settings.listenStream.isEmpty() && !isValidListenStream(settings.listenStream)))
        return {};
    QString description = settings.description.simplified();
    QString unit;
    unit += QLatin1String("[Unit]\n");
    unit += QLatin1String("Description=") + escapeSpecifiers(description) + QLatin1Char('\n');
    // The service manager's counterpart of a service that accepts no stop control.
    if (settings.refuseManualStop)
        unit += QLatin1String("RefuseManualStop=yes\n");
    unit += QLatin1String("\n[Service]\n");
    // The program reports itself ready once it serves, and stopping when it ends.
    unit += QLatin1String("Type=notify\n");
    unit += QLatin1String("ExecStart=") + quoteCommand(settings.program) + QLatin1Char('\n');
    unit += QLatin1String("Environment=") + QLatin1String(RunAsServiceVariable) + QLatin1Char('=') +
            settings.serviceName + QLatin1Char('\n');
    // A crash or a kill is restarted; the clean exit of the stop sequence is not.
    unit += QLatin1String("Restart=on-failure\n"
                          "RestartSec=1\n");
    // A hung service stops feeding the watchdog and is ended (SIGABRT) and restarted.
    if (settings.watchdogSec > 0)
        unit += QLatin1String("WatchdogSec=") + QString::number(settings.watchdogSec) +
                QLatin1Char('\n');
    // Where the control sockets live, made for the service's user. Others may enter it to ask
    // for the status; the command socket inside stays the service user's alone.
    // The listening port comes from the socket unit, which systemd keeps open across restarts
    // and upgrades of the service; starting the service starts the socket too.
    if (!settings.listenStream.isEmpty())
        unit +=
            QLatin1String("Sockets=") + socketUnitName(settings.serviceName) + QLatin1Char('\n');
    unit += QLatin1String("RuntimeDirectory=") + settings.serviceName + QLatin1Char('\n');
    unit += QLatin1String("RuntimeDirectoryMode=0755\n");
    unit += QLatin1String("LimitNOFILE=") + QString::number(DescriptorLimit) + QLatin1Char('\n');
    if (settings.user.isEmpty())
        unit += QLatin1String("DynamicUser=yes\n");
    else
        unit += QLatin1String("User=") + settings.user + QLatin1Char('\n');
    unit += QLatin1String(SandboxSettings);
    unit += QLatin1String(underHome(settings.program) ? "ProtectHome=read-only\n"
                                                      : "ProtectHome=yes\n");
    unit += QLatin1String("\n[Install]\nWantedBy=multi-user.target\n");
    return unit.toUtf8();
}

bool isValidListenStream(const QString &listenStream)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{1,3}(\\.[0-9]{1,3}){3}|\\[[0-9a-fA-F:.]+\\]):([0-9]{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(listenStream);
    if (!match.hasMatch())
        return false;
    const int port = match.captured(3).toInt();
    return port > 0 && port <= 65535;
}

QByteArray socketText(const Settings &settings)
{
    if (!isValidServiceName(settings.serviceName) || !isValidListenStream(settings.listenStream))
        return {};
    QString unit;
    unit += QLatin1String("[Unit]\n");
    unit += QLatin1String("Description=Listening socket of ") + settings.serviceName +
            QLatin1Char('\n');
    unit += QLatin1String("\n[Socket]\n");
    // Bound by systemd at boot, before any user session, and held while the service restarts or
    // is replaced: no other account can take the port in between.
    unit += QLatin1String("ListenStream=") + settings.listenStream + QLatin1Char('\n');
    // An IPv6 address is that address alone, never the IPv4 side as well.
    if (settings.listenStream.startsWith(QLatin1Char('[')))
        unit += QLatin1String("BindIPv6Only=ipv6-only\n");
    // One service process takes every connection on the descriptor it is given.
    unit += QLatin1String("Accept=no\n");
    unit += QLatin1String("Service=") + unitName(settings.serviceName) + QLatin1Char('\n');
    // Packets from and to loopback addresses only, whatever reaches the port.
    unit += QLatin1String("IPAddressDeny=any\n"
                          "IPAddressAllow=localhost\n");
    unit += QLatin1String("\n[Install]\nWantedBy=sockets.target\n");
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

QString user(const QByteArray &unitText)
{
    const QString name = value(unitText, "User");
    return isValidUserName(name) ? name : QString();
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

QString socketUnitName(const QString &serviceName)
{
    return serviceName + QLatin1String(SocketUnitSuffix);
}

QString socketUnitFilePath(const QString &serviceName)
{
    return unitDirectory() + QLatin1Char('/') + socketUnitName(serviceName);
}

QString unitFilePath(const QString &serviceName)
{
    return unitDirectory() + QLatin1Char('/') + unitName(serviceName);
}

QString installedUnitPath(const QString &serviceName)
{
    const QString own = unitFilePath(serviceName);
    if (QFileInfo::exists(own))
        return own;
    if (qEnvironmentVariableIsSet(UnitDirVariable))
        return {};
    for (const char *directory : PackageUnitDirectories) {
        const QString path = QLatin1String(directory) + QLatin1Char('/') + unitName(serviceName);
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}

bool systemdManagesUnits()
{
    return !qEnvironmentVariableIsSet(UnitDirVariable) &&
           QFileInfo(QLatin1String(SystemdRunningMarker)).isDir();
}

} // namespace SystemdUnit
