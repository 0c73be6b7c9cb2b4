/*
 * Offers call reports as a signal on one shared object, so receivers need not know who raises it.
 */
#pragma once

#include "orlemsingleton.h"

#include <QObject>
#include <QString>

// Broadcasts the call reports of the browser library's monitor.
class OrlemMonitorNotify : public QObject, public OrlemSingleton<OrlemMonitorNotify>
{
    Q_OBJECT
    friend class OrlemSingleton<OrlemMonitorNotify>;

signals:
    // Signals are public in Qt 5 and later, which lets BrowserMonitorSystem emit this from
    // outside.
    void InterfacePerformance(const QString &name, bool success, int elapsedMs,
                              const QString &description);

private:
    OrlemMonitorNotify() = default;
    ~OrlemMonitorNotify() override = default;
};
