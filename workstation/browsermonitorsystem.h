/*
 * Puts a single shared instance behind the delegate interface, so that a source of reports needs
 * to know only the interface.
 */
#pragma once

#include "iinterfaceperformancemonitordelegate.h"
#include "orlemsingleton.h"

// The browser library's call monitor: forwards every report to OrlemMonitorNotify.
class BrowserMonitorSystem : public IInterfacePerformanceMonitorDelegate,
                             public OrlemSingleton<BrowserMonitorSystem>
{
    // Gives the singleton base access to the private constructor and destructor.
    friend class OrlemSingleton<BrowserMonitorSystem>;

public:
    void OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                const QString &description) override;

private:
    BrowserMonitorSystem() = default;
    ~BrowserMonitorSystem() override = default;
};
