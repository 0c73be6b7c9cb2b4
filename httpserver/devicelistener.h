#pragma once

#include <QtGlobal>

namespace ZemHttpServer {

// Told of a connection device's events by direct calls, where the device offers it, in place of
// its readyRead(), bytesWritten() and readChannelFinished() signals: one connection per
// accepted socket then costs no signal connections to make, activate and take down.
class DeviceListener
{
public:
    virtual void deviceReadable() = 0;
    virtual void deviceBytesWritten(qint64 bytes) = 0;
    virtual void deviceReadFinished() = 0;

protected:
    ~DeviceListener() = default;
};

} // namespace ZemHttpServer
