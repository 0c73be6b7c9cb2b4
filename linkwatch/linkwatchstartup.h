#pragma once

#include <memory>

class Linkwatch;

// Brings Linkwatch up as the program does: reads the settings, writes the workstation's globals,
// registers the logic managers, builds the window, configures logging, starts the test login and
// opens the history. The window's destructor undoes the registration.
class LinkwatchStartup
{
public:
    static std::unique_ptr<Linkwatch> Start();
};
