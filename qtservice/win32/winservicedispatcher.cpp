/*
 * Runs a function on the calling thread as a Windows service, while a second thread sits in the
 * Service Control Manager's dispatcher. The two sides meet in one shared State: serviceMain()
 * registers the control handler and publishes the arguments, run() then calls the function, and
 * its exit code travels back for the final stopped report. Controls reach the program through the
 * callback given to running(), and close() ends that path before the run is marked finished. When
 * no service manager started the process, the function is not called and the result says so.
 */
#include "winservicedispatcher.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace WinServiceDispatcher {

namespace {

// How long the Service Control Manager is told to wait for a pending state to change.
constexpr DWORD PendingWaitHintMs = 30000;

// One service per process: the Service Control Manager's callbacks carry no context.
struct State
{
    std::wstring name;
    DWORD accepted = 0;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;

    std::mutex mutex;
    // Three waits with different conditions share this variable (service entry, end of the run, no
    // delivery in progress), hence notify_all at each change.
    std::condition_variable changed;
    bool serviceMainEntered = false;
    bool registered = false;
    bool dispatcherEnded = false;
    DWORD dispatcherError = 0;
    std::vector<std::wstring> arguments;
    bool finished = false;
    int exitCode = 0;

    Deliver deliver;
    bool closed = false;
    int delivering = 0;
    // Atomic because reports come from several threads, some of them without the mutex.
    std::atomic<DWORD> checkPoint{0};
};

// Set before the dispatcher thread starts and deleted only after it has been joined, so the
// callbacks use it without a null check.
State *state = nullptr;

void report(DWORD currentState, int exitCode = 0)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = currentState;
    const bool pending =
        currentState == SERVICE_START_PENDING || currentState == SERVICE_STOP_PENDING ||
        currentState == SERVICE_PAUSE_PENDING || currentState == SERVICE_CONTINUE_PENDING;
    // In the pending states the accepted mask stays 0, so a stop or pause is offered only while
    // running or paused.
    if (currentState == SERVICE_RUNNING || currentState == SERVICE_PAUSED)
        status.dwControlsAccepted = state->accepted;
    if (pending) {
        status.dwCheckPoint = ++state->checkPoint;
        status.dwWaitHint = PendingWaitHintMs;
    }
    // An exit code of 3 is reported as a service-specific error with 3 as its detail; 0 leaves
    // both fields at success.
    if (exitCode != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    }
    SetServiceStatus(state->statusHandle, &status);
}

bool deliver(ServiceControl control, int code)
{
    Deliver target;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (state->closed || !state->deliver)
            return false;
        ++state->delivering;
        // The callback is copied and then called without the mutex, so a slow one does not block
        // the other threads; the counter tells close() that it is still in use.
        target = state->deliver;
    }
    const bool handled = target(control, code);
    const std::lock_guard<std::mutex> lock(state->mutex);
    --state->delivering;
    state->changed.notify_all();
    return handled;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID)
{
    const DWORD accepted = state->accepted;
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        const bool stop = control == SERVICE_CONTROL_STOP;
        if (!(accepted & (stop ? AcceptStop : AcceptShutdown)))
            return ERROR_CALL_NOT_IMPLEMENTED;
        // Reported before the delivery, which may take a while. The stopped state follows from
        // serviceMain() once the run has finished.
        report(SERVICE_STOP_PENDING);
        deliver(stop ? ServiceControl::Stop : ServiceControl::Terminate, 0);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: {
        if (!(accepted & AcceptPauseContinue))
            return ERROR_CALL_NOT_IMPLEMENTED;
        const bool pause = control == SERVICE_CONTROL_PAUSE;
        report(pause ? SERVICE_PAUSE_PENDING : SERVICE_CONTINUE_PENDING);
        const bool handled = deliver(pause ? ServiceControl::Pause : ServiceControl::Resume, 0);
        // An unhandled request falls back to the state before it: a refused pause (false, true)
        // gives running, a refused resume (false, false) gives paused.
        report(handled == pause ? SERVICE_PAUSED : SERVICE_RUNNING);
        return NO_ERROR;
    }
    default:
        break;
    }
    // The range for user-defined controls, passed on from zero: control 130 arrives as command 2.
    if (control >= 128 && control <= 255) {
        deliver(ServiceControl::Command, static_cast<int>(control - 128));
        return NO_ERROR;
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// Runs on a thread that the Service Control Manager creates; it hands the run to the main
// thread and reports the service stopped when the main thread is done.
void WINAPI serviceMain(DWORD argc, LPWSTR *argv)
{
    // Held until the wait below, so run() cannot see serviceMainEntered before the registration
    // result and the arguments are complete.
    std::unique_lock<std::mutex> lock(state->mutex);
    state->serviceMainEntered = true;
    state->statusHandle =
        RegisterServiceCtrlHandlerExW(state->name.c_str(), controlHandler, nullptr);
    if (!state->statusHandle) {
        state->changed.notify_all();
        return;
    }
    state->registered = true;
    report(SERVICE_START_PENDING);
    // The first argument is the service name and is left out.
    for (DWORD i = 1; i < argc; ++i)
        state->arguments.emplace_back(argv[i]);
    state->changed.notify_all();
    state->changed.wait(lock, [] { return state->finished; });
    report(SERVICE_STOPPED, state->exitCode);
}

class RunSession : public Session
{
public:
    void running(Deliver deliver) override
    {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            // Stored before the running state is reported, since controls may arrive from that
            // moment on.
            state->deliver = std::move(deliver);
        }
        report(SERVICE_RUNNING);
    }

    void close() override
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->closed = true;
        // Once this returns, no callback is running and none will start, so what it refers to may
        // be destroyed. Calling close() from inside the callback would wait forever for itself.
        state->changed.wait(lock, [] { return state->delivering == 0; });
        state->deliver = nullptr;
    }
};

} // namespace

Result run(const std::wstring &name, unsigned accepted, const RunFunction &runFunction,
           int *exitCode)
{
    state = new State;
    state->name = name;
    state->accepted = accepted;

    // The dispatcher returns only after the service has reported itself stopped, or at once
    // when this process was not started by the Service Control Manager.
    std::thread dispatcher([] {
        // The service table wants a writable string, so the name is copied.
        std::wstring serviceName = state->name;
        SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
        const BOOL ok = StartServiceCtrlDispatcherW(table);
        const DWORD error = ok ? 0 : GetLastError();
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->dispatcherEnded = true;
        state->dispatcherError = error;
        state->changed.notify_all();
    });

    bool entered = false;
    bool registered = false;
    DWORD dispatcherError = 0;
    std::vector<std::wstring> arguments;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock,
                            [] { return state->serviceMainEntered || state->dispatcherEnded; });
        entered = state->serviceMainEntered;
        registered = state->registered;
        dispatcherError = state->dispatcherError;
        arguments = state->arguments;
    }

    if (entered && !registered) {
        // Nothing can be reported without a status handle; the dispatcher may never return.
        dispatcher.detach();
        // The state is left allocated because the detached thread still uses it.
        return Result::Failed;
    }
    Result result = Result::NotUnderServiceManager;
    if (registered) {
        RunSession session;
        const int code = runFunction(arguments, session);
        session.close();
        *exitCode = code;
        {
            // Wakes serviceMain(), whose stopped report lets the dispatcher return and the join
            // below complete.
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->exitCode = code;
            state->changed.notify_all();
        }
        result = Result::Ran;
    } else if (dispatcherError != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        result = Result::Failed;
    }
    dispatcher.join();
    delete state;
    state = nullptr;
    return result;
}

} // namespace WinServiceDispatcher
