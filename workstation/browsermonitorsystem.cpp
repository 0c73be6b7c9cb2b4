/*
 * Re-emits each call report, its four values unchanged, as the InterfacePerformance signal of
 * OrlemMonitorNotify, within the reporting call itself.
 */
#include "browsermonitorsystem.h"

#include "orlemmonitornotify.h"

void BrowserMonitorSystem::OnInterfacePerformance(const QString &name, bool success, int elapsedMs,
                                                  const QString &description)
{
    emit OrlemMonitorNotify::Instance()->InterfacePerformance(name, success, elapsedMs,
                                                              description);
}
