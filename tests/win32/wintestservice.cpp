// A small Windows service on the Windows side of the service host, for the Wine test. It keeps
// the bridge's stop guard: the four codes of the stop sequence in order make it stop itself;
// every code and the position it leads to go to service.log next to the program.
//
//   wintestservice -i | -u | -v | -c N | -session | -regcmd   management and desktop lookups
//   wintestservice                                           run as the service, or start it

#include "stopsequence.h"
#include "winclientregistration.h"
#include "winconsolesession.h"
#include "winservicedispatcher.h"
#include "winservicemanager.h"

#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

const wchar_t ServiceName[] = L"OrlemWineTest";
const wchar_t Description[] = L"Orlem 服务测试";
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitCouldNotStart = 4;

std::string utf8(const std::wstring &text)
{
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

// A restart after 5000 ms, then no action after 0 ms, with a reset period of 60 s reads
// "restart/5000 none/0 reset 60 s".
std::string describe(const WinServiceManager::FailureActions &failure)
{
    std::string text;
    for (const WinServiceManager::FailureAction &action : failure.actions)
        text += std::string(action.restart ? "restart/" : "none/") +
                std::to_string(action.delayMs) + ' ';
    return text + "reset " + std::to_string(failure.resetSeconds) + " s";
}

void record(const std::string &line)
{
    std::wstring path = WinServiceManager::programPath();
    // Cuts the file name off and keeps the last backslash. Without one, npos + 1 wraps to 0 and
    // the log lands in the current directory.
    path.resize(path.find_last_of(L'\\') + 1);
    // Opened and closed for each line, so a line has left the stream's buffer when record()
    // returns.
    std::ofstream log((path + L"service.log").c_str(), std::ios::app);
    log << line << '\n';
}

// Hands controls from the dispatcher thread to the main thread and waits until each is handled.
class MainThreadQueue
{
public:
    // Dispatcher thread.
    bool handOver(int code)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        // Tickets count from 1 and are taken under the same lock as the push, so ticket order is
        // queue order and handled_ can be compared with a ticket directly.
        const unsigned long ticket = ++submitted_;
        codes_.push_back(code);
        changed_.notify_all();
        changed_.wait(lock, [&] { return handled_ >= ticket || closed_; });
        // The code that ends serve() is still counted, so its caller gets true. With two codes
        // queued and the first one ending it, handled_ stays at 1: ticket 1 gets true, ticket 2
        // gets false.
        return handled_ >= ticket;
    }

    // Main thread: handles codes until `handle` returns false.
    void serve(const std::function<bool(int)> &handle)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !codes_.empty(); });
            const int code = codes_.front();
            codes_.pop_front();
            // The lock is released while the code is handled, so handOver() can queue further
            // codes in the meantime.
            lock.unlock();
            const bool goOn = handle(code);
            lock.lock();
            ++handled_;
            // Set under the same lock as the count and before the waiters wake, so that nobody
            // keeps waiting for a code that will not be taken.
            if (!goOn)
                closed_ = true;
            changed_.notify_all();
            if (!goOn)
                return;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> codes_;
    unsigned long submitted_ = 0;
    unsigned long handled_ = 0;
    bool closed_ = false;
};

int runService(WinServiceDispatcher::Session &session)
{
    const DWORD mainThread = GetCurrentThreadId();
    record("started " + std::to_string(GetCurrentProcessId()));
    MainThreadQueue queue;
    // Anything but a Command is refused without reaching the queue. For a Command the callback
    // blocks until the main thread has handled the code or the queue has closed.
    session.running([&queue](ServiceCodes::ServiceControl control, int code) {
        return control == ServiceCodes::ServiceControl::Command && queue.handOver(code);
    });
    int position = 0;
    queue.serve([&](int code) {
        position = StopSequence::advance(position, code);
        const bool complete = position == StopSequence::Length;
        // The completing code is logged with position 0, like one that led back to the start; the
        // "stopped" line after it tells them apart.
        if (complete)
            position = 0;
        record("code " + std::to_string(code) + " position " + std::to_string(position) +
               (GetCurrentThreadId() == mainThread ? "" : " off-main-thread"));
        return !complete;
    });
    // A control that arrives between the end of serve() and close() finds the queue closed and is
    // refused at once.
    record("stopped");
    session.close();
    return 0;
}

// An empty command line serves two cases: the dispatcher is tried first, and only its answer that
// the process is not under the service manager leads to asking for a start.
int startOrRun()
{
    int exitCode = ExitOk;
    const auto result = WinServiceDispatcher::run(
        ServiceName, WinServiceDispatcher::AcceptNothing,
        [](const std::vector<std::wstring> &, WinServiceDispatcher::Session &session) {
            return runService(session);
        },
        &exitCode);
    if (result == WinServiceDispatcher::Result::Ran)
        return exitCode;
    if (result == WinServiceDispatcher::Result::NotUnderServiceManager &&
        WinServiceManager::start(ServiceName)) {
        std::printf("started\n");
        return ExitOk;
    }
    std::printf("could not start\n");
    return ExitCouldNotStart;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring option = argc > 1 ? argv[1] : L"";
    if (option.empty())
        return startOrRun();
    if (option == L"-i") {
        WinServiceManager::InstallOptions options;
        options.name = ServiceName;
        options.description = Description;
        options.program = WinServiceManager::programPath();
        options.startType = WinServiceManager::StartType::Automatic;
        const bool ok = WinServiceManager::install(options);
        std::printf(ok ? "installed\n" : "could not install\n");
        if (ok) {
            std::printf("description %s\n",
                        utf8(WinServiceManager::description(ServiceName)).c_str());
            WinServiceManager::FailureActions failure;
            unsigned long error = 0;
            // The recovery setting is read back rather than assumed. If that fails, the planned
            // one is printed with the error, and the exit code still follows the installation
            // alone.
            if (WinServiceManager::failureActions(ServiceName, &failure, &error)) {
                std::printf("on failure %s\n", describe(failure).c_str());
            } else {
                std::printf("on failure not reported (error %lu), asked for %s\n", error,
                            describe(WinServiceManager::plannedFailureActions()).c_str());
            }
        }
        return ok ? ExitOk : ExitFailed;
    }
    if (option == L"-u") {
        const bool ok = WinServiceManager::uninstall(ServiceName);
        std::printf(ok ? "uninstalled\n" : "could not uninstall\n");
        return ok ? ExitOk : ExitFailed;
    }
    if (option == L"-v") {
        // The state is in the text only; the exit code is ExitOk for every answer.
        std::printf("%s %s\n",
                    WinServiceManager::isInstalled(ServiceName) ? "installed" : "not-installed",
                    WinServiceManager::isRunning(ServiceName) ? "running" : "not-running");
        return ExitOk;
    }
    // Without a number, -c falls through to the unknown option.
    if (option == L"-c" && argc > 2) {
        // Text that does not start with a number becomes 0 and is sent as code 0.
        const int code = _wtoi(argv[2]);
        const bool ok = WinServiceManager::sendControl(
            ServiceName, ServiceCodes::ServiceControl::Command, code);
        std::printf(ok ? "sent %d\n" : "not sent %d\n", code);
        return ok ? ExitOk : ExitFailed;
    }
    if (option == L"-session") {
        std::printf("session %lu\n", WinDesktop::activeConsoleSessionId());
        return ExitOk;
    }
    if (option == L"-regcmd") {
        std::printf("command [%s]\n", utf8(WinDesktop::clientOpenCommand()).c_str());
        return ExitOk;
    }
    std::printf("unknown option\n");
    return ExitFailed;
}
