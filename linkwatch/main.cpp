#include "linkwatch.h"

#include <browsermonitorsystem.h>
#include <orlemgenerallogicmanager.h>
#include <orlemhttplogicmanager.h>
#include <orlemprotocolmanager.h>
#include <orlemrequestpool.h>
#include <orlemtcplogicmanager.h>

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    auto application = std::make_unique<QApplication>(argc, argv);

    OrlemProtocolManager::Instance();
    OrlemRequestPool::Instance();
    OrlemGeneralLogicManager::Instance();
    OrlemHttpLogicManager::Instance();
    OrlemTcpLogicManager::Instance();

    IInterfacePerformanceMonitorDelegate *delegate = BrowserMonitorSystem::Instance();
    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(delegate);
    delegate = BrowserMonitorSystem::Instance();
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(delegate);

    auto window = std::make_unique<Linkwatch>(nullptr);
    window->show();

    const int exitCode = application->exec();

    OrlemProtocolManager::Instance()->SetPerformanceMonitorDelegate(nullptr);
    OrlemRequestPool::Instance()->SetPerformanceMonitorDelegate(nullptr);

    OrlemProtocolManager::ReleaseInstance();
    OrlemRequestPool::ReleaseInstance();
    OrlemGeneralLogicManager::ReleaseInstance();
    OrlemHttpLogicManager::ReleaseInstance();
    OrlemTcpLogicManager::ReleaseInstance();

    // The window goes after the libraries, then the application.
    window.reset();
    application.reset();
    return exitCode;
}
