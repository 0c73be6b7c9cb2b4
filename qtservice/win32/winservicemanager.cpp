/*
 * Registers, removes, queries, starts and controls Windows services through the Service Control
 * Manager. The functions that take a service name go through openService and ask for just the
 * access right their one call needs; install connects by itself with the right to create. Handles
 * live in ScHandle, which closes them on every return path, and nothing is kept between calls.
 * Failures come back as false or an empty string; failureActions also hands out the Windows error
 * code.
 */
#include "winservicemanager.h"

#include "../servicecodes.h"

#include <windows.h>

#include <vector>

namespace WinServiceManager {

namespace {

// Owns one handle and closes it once. Copying is deleted because two owners would close the same
// handle twice; the functions below can still return it by value because they return temporaries,
// which C++17 builds in place.
class ScHandle
{
public:
    explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ScHandle()
    {
        if (handle_)
            CloseServiceHandle(handle_);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

ScHandle openManager(DWORD access)
{
    // Null machine and database names select the local computer and its active services database.
    return ScHandle(OpenSCManagerW(nullptr, nullptr, access));
}

// The service with the given rights, or a null handle.
ScHandle openService(const std::wstring &name, DWORD access)
{
    const ScHandle manager = openManager(SC_MANAGER_CONNECT);
    if (!manager)
        return ScHandle(nullptr);
    // The manager handle is closed on return; the service handle stays valid without it.
    return ScHandle(OpenServiceW(manager.get(), name.c_str(), access));
}

// Windows wants "DOMAIN\user" or ".\user" for a local account.
std::wstring qualifiedAccount(const std::wstring &account)
{
    if (account.find(L'\\') != std::wstring::npos || account.find(L'@') != std::wstring::npos)
        return account;
    return L".\\" + account;
}

} // namespace

bool install(const InstallOptions &options)
{
    const ScHandle manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return false;
    // The quotes keep a path with blanks, such as one under "Program Files", together as one
    // program name.
    const std::wstring binaryPath = L"\"" + options.program + L"\"";
    const bool systemAccount = options.account.empty();
    const std::wstring account = systemAccount ? std::wstring() : qualifiedAccount(options.account);
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    // Windows accepts the interactive flag only for a service that runs as LocalSystem, so a named
    // account must not get it.
    if (systemAccount)
        type |= SERVICE_INTERACTIVE_PROCESS;
    const DWORD startType =
        options.startType == StartType::Automatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;

    // Fails when the name is already registered, so an existing service is left as it was. A null
    // account name selects LocalSystem, which takes no password.
    const ScHandle service(
        CreateServiceW(manager.get(), options.name.c_str(), options.name.c_str(),
                       // SERVICE_START: failure actions that restart need it.
                       SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START, type,
                       startType, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr,
                       nullptr, systemAccount ? nullptr : account.c_str(),
                       systemAccount ? nullptr : options.password.c_str()));
    if (!service)
        return false;

    // The structure wants a writable pointer, hence a copy of the const option.
    std::wstring text = options.description;
    SERVICE_DESCRIPTIONW description = {};
    description.lpDescription = text.data();
    // The service is installed even where the description cannot be set.
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);

    const FailureActions planned = plannedFailureActions();
    std::vector<SC_ACTION> actions;
    for (const FailureAction &action : planned.actions)
        actions.push_back({action.restart ? SC_ACTION_RESTART : SC_ACTION_NONE, action.delayMs});
    // The structure only points at the array, so actions has to outlive the call below.
    SERVICE_FAILURE_ACTIONSW failure = {};
    failure.dwResetPeriod = planned.resetSeconds;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    return true;
}

bool uninstall(const std::wstring &name)
{
    const ScHandle service = openService(name, DELETE);
    return service && DeleteService(service.get());
}

bool isInstalled(const std::wstring &name)
{
    // False covers every reason the open can fail, not just a missing service. The temporary
    // handle closes at the end of the statement.
    return static_cast<bool>(openService(name, SERVICE_QUERY_STATUS));
}

bool isRunning(const std::wstring &name)
{
    const ScHandle service = openService(name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    // Starting, stopping and paused services count as running; one that cannot be opened or
    // queried does not.
    return service && QueryServiceStatus(service.get(), &status) &&
           status.dwCurrentState != SERVICE_STOPPED;
}

std::wstring description(const std::wstring &name)
{
    const ScHandle service = openService(name, SERVICE_QUERY_CONFIG);
    if (!service)
        return {};
    DWORD needed = 0;
    // Asks for the size only: with no buffer the call fails and stores the bytes required in
    // needed.
    QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    if (needed == 0)
        return {};
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(), needed,
                              &needed))
        return {};
    // lpDescription points into buffer, so the text is copied out before the buffer goes. It is
    // null for a service without a description.
    const auto *config = reinterpret_cast<const SERVICE_DESCRIPTIONW *>(buffer.data());
    return config->lpDescription ? std::wstring(config->lpDescription) : std::wstring();
}

FailureActions plannedFailureActions()
{
    FailureActions planned;
    planned.resetSeconds = FailureCountResetSeconds;
    // Gives three equal entries, each a restart after 5000 ms, with a reset period of 86400
    // seconds.
    planned.actions.assign(RestartAttempts, FailureAction{true, RestartDelayMs});
    return planned;
}

bool failureActions(const std::wstring &name, FailureActions *actions, unsigned long *error)
{
    // Used as "return failed()", so the code is read before the local service handle is closed.
    const auto failed = [error] {
        *error = GetLastError();
        return false;
    };
    const ScHandle service = openService(name, SERVICE_QUERY_CONFIG);
    if (!service)
        return failed();
    DWORD needed = 0;
    // Being told that the buffer is too small is the expected answer here; any other error ends
    // the call.
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return failed();
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed,
                              &needed))
        return failed();
    const auto *config = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW *>(buffer.data());
    actions->resetSeconds = config->dwResetPeriod;
    actions->actions.clear();
    for (DWORD i = 0; config->lpsaActions && i < config->cActions; ++i) {
        // Every action type other than restart is read back as restart = false, with its delay
        // kept.
        const SC_ACTION &action = config->lpsaActions[i];
        actions->actions.push_back({action.Type == SC_ACTION_RESTART, action.Delay});
    }
    *error = 0;
    return true;
}

bool start(const std::wstring &name)
{
    const ScHandle service = openService(name, SERVICE_START);
    // Returns once Windows has accepted the start, without waiting for the service to report
    // running. A service that already runs gives false.
    return service && StartServiceW(service.get(), 0, nullptr);
}

bool sendControl(const std::wstring &name, ServiceCodes::ServiceControl control, int code)
{
    using ServiceCodes::ServiceControl;
    DWORD access = 0;
    DWORD windowsControl = 0;
    switch (control) {
    case ServiceControl::Stop:
        access = SERVICE_STOP;
        windowsControl = SERVICE_CONTROL_STOP;
        break;
    case ServiceControl::Pause:
        access = SERVICE_PAUSE_CONTINUE;
        windowsControl = SERVICE_CONTROL_PAUSE;
        break;
    case ServiceControl::Resume:
        access = SERVICE_PAUSE_CONTINUE;
        windowsControl = SERVICE_CONTROL_CONTINUE;
        break;
    case ServiceControl::Command:
        // Checked before the addition, since a negative code would wrap around as a DWORD. Code 5
        // is sent as control 133.
        if (!ServiceCodes::isCommandCode(code))
            return false;
        access = SERVICE_USER_DEFINED_CONTROL;
        windowsControl = FirstUserControl + static_cast<DWORD>(code);
        break;
    case ServiceControl::Ping:
    case ServiceControl::Terminate:
        return false;
    }
    const ScHandle service = openService(name, access);
    SERVICE_STATUS status = {};
    return service && ControlService(service.get(), windowsControl, &status);
}

std::wstring programPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // The length leaves out the ending NUL, so a complete path is shorter than the buffer. A
        // length equal to the size means the path was cut, and the loop retries with 520
        // characters, then 1040.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace WinServiceManager
