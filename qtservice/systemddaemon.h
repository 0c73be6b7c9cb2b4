#pragma once

#include <QtGlobal>

// The few parts of systemd's service protocol that the service uses, spoken directly: a
// datagram to the notification socket, the descriptors passed at start and the watchdog's
// interval, each announced in the environment. libsystemd would bring its own dependencies
// (compression and crypto libraries, about 0.9 MiB resident) for these few lines.
class SystemdDaemon
{
public:
    // The first descriptor that the service manager passes; the others follow it.
    static constexpr int ListenFdsStart = 3;

    // Sends a state ("READY=1", "WATCHDOG=1") to the service manager. False when there is none
    // to tell (no NOTIFY_SOCKET) or the datagram could not be sent.
    static bool notify(const char *state);

    // How many descriptors the service manager passed to this process (LISTEN_FDS, for the
    // process LISTEN_PID names), from ListenFdsStart on, now close-on-exec; 0 when none or the
    // variables are not valid. The variables are removed: programs started later get nothing.
    static int takeListenFds();

    // Whether `fd` is a listening TCP socket, over IPv4 or IPv6.
    static bool isListeningTcpSocket(int fd);

    // The watchdog interval that the service manager asks of this process (WATCHDOG_USEC, for
    // the process WATCHDOG_PID names when set), in microseconds; 0 when none.
    static quint64 watchdogIntervalUs();
};
