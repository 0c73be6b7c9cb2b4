// Reads back what Windows itself reports, independently of the programs under test:
//   winprobe session         the console session number
//   winprobe config NAME     the service's start type and description
//   winprobe failure NAME    the service's recovery setting (failure actions)
// Text goes to standard output as UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void print(const std::wstring &text)
{
    // The length is passed explicitly, so neither the size nor the output includes a terminating
    // zero. This first call only measures, because UTF-8 can need more bytes than there are UTF-16
    // units: one Chinese character can take one unit but three bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
}

class Service
{
public:
    explicit Service(const wchar_t *name)
    {
        // Only the rights to connect and to read the configuration are asked for. A failure at
        // either step leaves service_ null, which get() passes on to the caller.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager_)
            service_ = OpenServiceW(manager_, name, SERVICE_QUERY_CONFIG);
    }
    ~Service()
    {
        if (service_)
            CloseServiceHandle(service_);
        if (manager_)
            CloseServiceHandle(manager_);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    SC_HANDLE get() const { return service_; }

    // The raw QueryServiceConfig2W block for `level`; empty when it cannot be read.
    std::vector<BYTE> config2(DWORD level) const
    {
        // The first call has no buffer and is expected to fail, but it stores the size in
        // `needed`. A size still at zero means it failed for another reason, and the second call
        // is skipped.
        DWORD needed = 0;
        QueryServiceConfig2W(service_, level, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        if (needed == 0 || !QueryServiceConfig2W(service_, level, buffer.data(), needed, &needed))
            buffer.clear();
        // Pointers in the returned structure lead into this same block, so the vector has to
        // outlive every use of them.
        return buffer;
    }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

const wchar_t *startTypeName(DWORD type)
{
    switch (type) {
    case SERVICE_AUTO_START:
        return L"auto";
    case SERVICE_DEMAND_START:
        return L"demand";
    case SERVICE_DISABLED:
        return L"disabled";
    default:
        return L"other";
    }
}

const wchar_t *actionName(SC_ACTION_TYPE type)
{
    switch (type) {
    case SC_ACTION_NONE:
        return L"none";
    case SC_ACTION_RESTART:
        return L"restart";
    case SC_ACTION_REBOOT:
        return L"reboot";
    case SC_ACTION_RUN_COMMAND:
        return L"run-command";
    default:
        return L"other";
    }
}

int config(const Service &service)
{
    // Same two steps as config2(): the size first, then the block, which also holds the strings
    // the structure points to.
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (needed == 0 || !QueryServiceConfigW(
                           service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data()),
                           needed, &needed))
        return 1;
    const auto *configuration = reinterpret_cast<const QUERY_SERVICE_CONFIGW *>(buffer.data());
    print(std::wstring(L"start ") + startTypeName(configuration->dwStartType));
    const std::vector<BYTE> description = service.config2(SERVICE_CONFIG_DESCRIPTION);
    const auto *text = description.empty()
                           ? nullptr
                           : reinterpret_cast<const SERVICE_DESCRIPTIONW *>(description.data());
    // A service without a description still gets its line, with nothing after the label; an
    // unreadable description prints the same.
    print(std::wstring(L"description ") +
          (text && text->lpDescription ? text->lpDescription : L""));
    return 0;
}

int failure(const Service &service)
{
    const std::vector<BYTE> buffer = service.config2(SERVICE_CONFIG_FAILURE_ACTIONS);
    if (buffer.empty()) {
        // The error is that of the sizing query when it gave no size, otherwise that of the second
        // one.
        print(L"error " + std::to_wstring(GetLastError()));
        return 1;
    }
    const auto *actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW *>(buffer.data());
    print(L"reset " + std::to_wstring(actions->dwResetPeriod));
    // One line per action, in the order of the failures, with the delay in milliseconds, such as
    // "action restart 5000".
    for (DWORD i = 0; i < actions->cActions; ++i)
        print(std::wstring(L"action ") + actionName(actions->lpsaActions[i].Type) + L" " +
              std::to_wstring(actions->lpsaActions[i].Delay));
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"session") {
        // With no session attached to the console Windows returns 0xFFFFFFFF, printed as
        // 4294967295.
        print(std::to_wstring(WTSGetActiveConsoleSessionId()));
        return 0;
    }
    if (argc < 3)
        return 2;
    const Service service(argv[2]);
    // The service is opened before the command is checked, so an unknown command gives 1 for a
    // service that cannot be opened and 2 for one that can.
    if (!service.get())
        return 1;
    if (command == L"config")
        return config(service);
    if (command == L"failure")
        return failure(service);
    return 2;
}
