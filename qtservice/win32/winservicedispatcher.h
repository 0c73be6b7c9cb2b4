#pragma once

// Running as a service under the Service Control Manager. Plain Win32, no Qt.
//
// The control dispatcher runs on a thread of its own; the service itself runs on the thread
// that calls run() (the program's main thread). Each control reaches `deliver` on the dispatcher
// thread, one at a time; deliver hands it to the main thread and returns once it was handled, so
// a sender's ControlService returns after its control was handled.

#include "../servicecodes.h"

#include <functional>
#include <string>
#include <vector>

namespace WinServiceDispatcher {

// Stop, Pause, Resume and Terminate (the system's shutdown) only when accepted; Command (the
// user-defined control 128 + code) always.
using ServiceCodes::ServiceControl;

// Controls besides the user-defined ones; none means no stop, pause or shutdown request
// reaches the service (Windows refuses them).
enum Accepted : unsigned
{
    AcceptNothing = 0,
    AcceptStop = 0x1,
    AcceptPauseContinue = 0x2,
    AcceptShutdown = 0x4
};

// Called on the dispatcher thread; returns whether the main thread handled the control.
using Deliver = std::function<bool(ServiceControl control, int code)>;

// One run of the service, handed to the run function on the main thread.
class Session
{
public:
    virtual ~Session() = default;
    // Reports the service running with its accepted controls; from now on controls go to
    // deliver.
    virtual void running(Deliver deliver) = 0;
    // After this returns, deliver is neither running nor called again. Make a deliver that waits
    // for the main thread return first.
    virtual void close() = 0;
};

// Receives the service's start arguments (without the service name) and returns the exit code.
using RunFunction = std::function<int(const std::vector<std::wstring> &arguments, Session &)>;

enum class Result
{
    NotUnderServiceManager, // started by hand: nothing ran
    Ran,
    Failed
};

// Connects to the Service Control Manager. When the process was started as the service named
// `name`, calls run on this thread, reports the service stopped with its result and returns
// Ran; otherwise returns at once.
Result run(const std::wstring &name, unsigned accepted, const RunFunction &run, int *exitCode);

} // namespace WinServiceDispatcher
