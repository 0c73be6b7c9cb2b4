#pragma once

#include <QByteArray>
#include <QString>

// The systemd unit that registers a service, written and read back by the host.
namespace SystemdUnit {

struct Settings
{
    QString serviceName;
    QString description;
    QString program; // full path, the service's ExecStart
    QString user;    // empty: a dynamic user that systemd makes for the run
    bool refuseManualStop = false;
    // ListenStream= of a socket unit <name>.socket that holds the service's listening port
    // ("127.0.0.1:27352", "[::1]:27352"); empty: none.
    QString listenStream;
    // WatchdogSec=; 0: none.
    int watchdogSec = 0;
};

// Descriptors the service may hold (LimitNOFILE=). systemd's default soft limit of 1024 is what
// a page or a local user exhausts with loopback connections; 8192 leaves the bridge room for
// thousands of browser connections while its sessions' buffers stay within a few hundred MiB
// should all of them be held open at once.
constexpr int DescriptorLimit = 8192;

// The variable that the unit and the host's own launcher set so that the program knows it runs
// as the service; its value is the service name.
extern const char RunAsServiceVariable[];

// Names that are safe as a unit file name and inside the unit.
bool isValidServiceName(const QString &name);
bool isValidUserName(const QString &user);

// Empty when a setting cannot be written safely (see the checks above, control characters).
QByteArray text(const Settings &settings);
// The socket unit for settings.listenStream; empty when there is none or it is not a numeric
// address with a port.
QByteArray socketText(const Settings &settings);
bool isValidListenStream(const QString &listenStream);
// Read back from a unit that text() wrote; empty when absent.
QString program(const QByteArray &unitText);
QString description(const QByteArray &unitText);
// User=, empty when the unit names none.
QString user(const QByteArray &unitText);

// $ORLEM_SERVICE_UNIT_DIR, else /etc/systemd/system.
QString unitDirectory();
QString unitFilePath(const QString &serviceName);
// The unit systemd would load: the administrator's (unitFilePath()), else one that a package
// installed in the distribution's unit folders; only unitFilePath() when the folder is
// overridden. Empty when there is none.
QString installedUnitPath(const QString &serviceName);
QString unitName(const QString &serviceName);
QString socketUnitName(const QString &serviceName);
QString socketUnitFilePath(const QString &serviceName);

// systemd is asked to enable and start units only when it runs and the unit folder is its own;
// an overridden folder is one it does not load.
bool systemdManagesUnits();

} // namespace SystemdUnit
