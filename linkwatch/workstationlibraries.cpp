/*
 * Creates five library singletons in a fixed order, then gives the protocol manager and the
 * request pool the browser monitor as their performance delegate. tearDown releases the five in
 * the order of their creation, not in reverse, and leaves BrowserMonitorSystem alone.
 */
#include "workstationlibraries.h"

#include <browsermonitorsystem.h>
#include <orlemgenerallogicmanager.h>
#include <orlemhttplogicmanager.h>
#include <orlemprotocolmanager.h>
#include <orlemrequestpool.h>
#include <orlemtcplogicmanager.h>

namespace WorkstationLibraries {

void bringUp()
{
    OrlemProtocolManager::Instance();
    OrlemRequestPool::Instance();
    OrlemGeneralLogicManager::Instance();
    OrlemHttpLogicManager::Instance();
    OrlemTcpLogicManager::Instance();

    IInterfacePerformanceMonitorDelegate *delegate = BrowserMonitorSystem::Instance();
    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(delegate);
    delegate = BrowserMonitorSystem::Instance();
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(delegate);
}

void tearDown()
{
    // Both delegates are cleared before the first release, so that neither object still refers to
    // the monitor while it goes away.
    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(nullptr);
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(nullptr);

    OrlemProtocolManager::ReleaseInstance();
    OrlemRequestPool::ReleaseInstance();
    OrlemGeneralLogicManager::ReleaseInstance();
    OrlemHttpLogicManager::ReleaseInstance();
    OrlemTcpLogicManager::ReleaseInstance();
}

} // namespace WorkstationLibraries
