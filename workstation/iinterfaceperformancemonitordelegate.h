#pragma once

#include <QString>

// Receives one report per finished interface call.
class IInterfacePerformanceMonitorDelegate
{
public:
    virtual ~IInterfacePerformanceMonitorDelegate() = default;
    virtual void OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                        const QString &description) = 0;
};
