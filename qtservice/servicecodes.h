#pragma once

// The numbers of the service host that several places share: the range of user-defined command
// codes and the exit codes. Plain C++, so that the Win32 code can use them too.
namespace ServiceCodes {

// User-defined command codes ("-c N", QtServiceController::sendCommand).
constexpr int MinCommandCode = 0;
constexpr int MaxCommandCode = 127;

constexpr bool isCommandCode(int code)
{
    return code >= MinCommandCode && code <= MaxCommandCode;
}

// What a controlling process, the service manager or a signal asks of a running service: one
// set for the control socket, the service manager's controls and the host's own queue.
enum class ServiceControl
{
    Ping,     // is the service running; nothing for the service to do
    Stop,     // refused when the service cannot be stopped
    Pause,    // refused unless the service can be suspended
    Resume,   // likewise
    Command,  // a user-defined command code for processCommand
    Terminate // the system shuts down or a termination signal came: stop whatever the flags
};

constexpr int ExitOk = 0;
constexpr int ExitFailed = -1;
constexpr int ExitCouldNotStart = -4;

} // namespace ServiceCodes
