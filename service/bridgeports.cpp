#include "bridgeports.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include "controlprotocol.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char ServiceName[] = "OrlemCoreService";
// Set once in main, before any handler starts.
bool portFileEnabled = false;

} // namespace

const char BridgePorts::Variable[] = "ORLEM_BRIDGE_PORTS";

std::optional<std::vector<quint16>> BridgePorts::fromEnvironment()
{
    if (!qEnvironmentVariableIsSet(Variable))
        return std::vector<quint16>(DefaultPorts.begin(), DefaultPorts.end());
    const QByteArray text = qgetenv(Variable);
    const std::optional<std::vector<quint16>> ports = parse(text);
    if (!ports)
        qWarning().noquote() << "BridgePorts:" << Variable << "is not a list of ports:" << text;
    return ports;
}

std::optional<std::vector<quint16>> BridgePorts::parse(const QByteArray &text)
{
    std::vector<quint16> ports;
    for (const QByteArray &item : QByteArray(text).replace(',', ' ').simplified().split(' ')) {
        if (item.isEmpty())
            continue;
        bool ok = false;
        const uint port = item.toUInt(&ok, 10);
        if (!ok || port > 65535 || item.startsWith('+') || ports.size() >= MaxListedPorts)
            return std::nullopt;
        ports.push_back(static_cast<quint16>(port));
    }
    if (ports.empty())
        return std::nullopt;
    return ports;
}

QString BridgePorts::portFilePath()
{
#ifdef Q_OS_UNIX
    const QString name = QString::fromLatin1(ServiceName);
    return ControlProtocol::runtimeDirectory(name) + QLatin1Char('/') + name +
           QLatin1String(".port");
#else
    return QString();
#endif
}

void BridgePorts::setPortFileEnabled(bool enabled)
{
    portFileEnabled = enabled;
}

bool BridgePorts::announce(quint16 port)
{
    // Only a port from the setting is news; the default keeps the service's start silent.
    if (qEnvironmentVariableIsSet(Variable))
        qInfo().noquote() << QStringLiteral("The bridge listens on 127.0.0.1:%1").arg(port);
    if (!portFileEnabled)
        return false;
#ifdef Q_OS_UNIX
    // Only into a folder that is this user's alone (the service's runtime folder, or a test's):
    // a console run never writes into an installed service's folder.
    const QString path = portFilePath();
    struct stat folder = {};
    const QByteArray directory =
        ControlProtocol::runtimeDirectory(QString::fromLatin1(ServiceName)).toLocal8Bit();
    if (::lstat(directory.constData(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    QSaveFile file(path);
    // Readable by every local user: "-v" of another user names the port too.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ReadGroup | QFileDevice::ReadOther))
        return false;
    file.write(QByteArray::number(port) + '\n');
    return file.commit();
#else
    return false;
#endif
}

void BridgePorts::withdraw()
{
    const QString path = portFilePath();
    if (!path.isEmpty())
        QFile::remove(path);
}
