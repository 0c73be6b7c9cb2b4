#pragma once

// Bringing the workstation libraries up before the window exists and down after the event loop,
// in the order they rely on. Shared by the program and its tests.
namespace WorkstationLibraries {

// Creates the five library singletons and installs the browser library's call monitor.
void bringUp();
// Detaches the call monitor and releases the five singletons (the browser library stays).
void tearDown();

} // namespace WorkstationLibraries
