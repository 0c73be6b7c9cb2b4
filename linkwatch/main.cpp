#include "linkwatch.h"
#include "linkwatchstartup.h"
#include "quitsignals.h"
#include "statefolder.h"
#include "workstationlibraries.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    auto application = std::make_unique<QApplication>(argc, argv);
    // The history, its lock and the log are the user's alone.
    StateFolder::UsePrivateFiles();
    // A stop by signal quits as the window's close does: pending history is written.
    QuitSignals::Install();
    WorkstationLibraries::bringUp();

    std::unique_ptr<Linkwatch> window = LinkwatchStartup::Start();
    window->show();

    const int exitCode = application->exec();

    WorkstationLibraries::tearDown();
    // The window goes after the libraries, then the application.
    window.reset();
    application.reset();
    return exitCode;
}
