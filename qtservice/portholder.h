#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Who holds a local TCP port, as far as the system tells: a socket bound to the port on the
// IPv4 loopback or wildcard address (or the IPv6 wildcard, which covers IPv4 as well), as listed
// in /proc/net/tcp and /proc/net/tcp6, listening ones first. Linux only; elsewhere nobody is
// known.
class PortHolder
{
public:
    // The holder's uid; nullopt when none is listed or the lists cannot be read (a sandbox that
    // hides them). procNet: the folder that holds the lists.
    static std::optional<uint> uid(quint16 port,
                                   const QString &procNet = QStringLiteral("/proc/net"));
    // "uid 65534 (nobody)", "uid 1000", or empty when unknown.
    static QString describe(quint16 port, const QString &procNet = QStringLiteral("/proc/net"));
};
