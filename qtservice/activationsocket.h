#pragma once

// The listening socket that the service manager opened for the service and handed to it
// (systemd's socket activation), so that the port is held by the system and not by whoever binds
// it first.
class ActivationSocket
{
public:
    // A new descriptor (close-on-exec, non-blocking) of the one listening TCP socket the service
    // manager handed over, for the caller to own; -1 when there is none (started by hand, in the
    // console, on Windows). The handed-over descriptor is taken once and kept, so every call
    // gives a descriptor of the same socket.
    static int duplicate();

private:
    static int take();
};
