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

constexpr int ExitOk = 0;
constexpr int ExitFailed = -1;
constexpr int ExitCouldNotStart = -4;

} // namespace ServiceCodes
