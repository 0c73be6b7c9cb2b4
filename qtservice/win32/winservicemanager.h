#pragma once

// The Service Control Manager side of the service host on Windows: registration, status, start,
// and the sender of controls. Plain Win32, no Qt.

#include "../servicecodes.h"

#include <string>
#include <vector>

namespace WinServiceManager {

enum class StartType
{
    Automatic,
    Manual
};

struct InstallOptions
{
    std::wstring name; // also the display name
    std::wstring description;
    std::wstring program; // full path of the service program
    StartType startType = StartType::Manual;
    std::wstring account; // empty: LocalSystem, allowed to interact with the desktop
    std::wstring password;
};

// User-defined command codes (ServiceCodes) are sent as the service control 128 + code.
constexpr unsigned long FirstUserControl = 128;

// What the Service Control Manager does when the service fails: like systemd's
// Restart=on-failure, the service is started again RestartDelayMs after each of its first
// RestartAttempts failures; the count starts again after a day without failure.
constexpr unsigned long RestartDelayMs = 5000;
constexpr int RestartAttempts = 3;
constexpr unsigned long FailureCountResetSeconds = 24 * 60 * 60;

struct FailureAction
{
    bool restart = false; // otherwise: no action
    unsigned long delayMs = 0;
};

struct FailureActions
{
    unsigned long resetSeconds = 0;
    std::vector<FailureAction> actions;
};

// Installs the service with its description and failure actions; the service is installed even
// where Windows refuses those two.
bool install(const InstallOptions &options);
// Marks the service for deletion; Windows removes it once it has stopped.
bool uninstall(const std::wstring &name);
bool isInstalled(const std::wstring &name);
// Any state but stopped.
bool isRunning(const std::wstring &name);
std::wstring description(const std::wstring &name);
// What install() asks the Service Control Manager for.
FailureActions plannedFailureActions();
// As read back from the Service Control Manager; false, with GetLastError's code in *error, when
// it cannot tell (some systems accept the setting but cannot report it).
bool failureActions(const std::wstring &name, FailureActions *actions, unsigned long *error);
bool start(const std::wstring &name);
// Stop, Pause, Resume, or Command with a code 0..127 (the user-defined control 128 + code).
// Returns after the service's control handler has returned; false for the other controls.
bool sendControl(const std::wstring &name, ServiceCodes::ServiceControl control, int code);

// Full path of the running program.
std::wstring programPath();

} // namespace WinServiceManager
