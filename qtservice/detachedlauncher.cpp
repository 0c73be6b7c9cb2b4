#include "detachedlauncher.h"

#include <QList>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace DetachedLauncher {

namespace {

constexpr size_t MaxAccountBufferBytes = 1 << 20;
constexpr int MaxGroups = 65536;

// Everything the child needs is prepared before fork(): after it only async-signal-safe calls.
struct ChildSetup
{
    QByteArray program;
    QList<QByteArray> environment;
    std::vector<char *> argv;
    std::vector<char *> envp;
    const Account *account = nullptr;
};

// The groups first, then the group, then the user: once the user is set, the rest cannot be.
bool becomeAccount(const Account &account)
{
    return ::setgroups(account.groups.size(), account.groups.data()) == 0 &&
           ::setresgid(account.gid, account.gid, account.gid) == 0 &&
           ::setresuid(account.uid, account.uid, account.uid) == 0 && ::geteuid() == account.uid &&
           ::getegid() == account.gid;
}

[[noreturn]] void runChild(const ChildSetup &setup, int errorPipe)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    // Nothing of the launcher's stays open in the service (a caller waiting for the end of its
    // output would wait for the service).
    if (errorPipe > STDERR_FILENO + 1)
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
    ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
    if ((!setup.account || becomeAccount(*setup.account)) && ::chdir("/") == 0)
        ::execve(setup.program.constData(), setup.argv.data(), setup.envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

} // namespace

std::optional<Account> lookUpAccount(const QString &user)
{
    if (user.isEmpty())
        return std::nullopt;
    const QByteArray name = user.toLocal8Bit();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    int error;
    while ((error = ::getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(),
                                 &found)) == ERANGE &&
           buffer.size() < MaxAccountBufferBytes)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !found)
        return std::nullopt;

    Account account;
    account.name = name;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.home = entry.pw_dir ? QByteArray(entry.pw_dir) : QByteArray("/");
    account.shell = entry.pw_shell ? QByteArray(entry.pw_shell) : QByteArray("/bin/sh");
    int count = 16;
    account.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(name.constData(), entry.pw_gid, account.groups.data(), &count) < 0) {
        if (count <= static_cast<int>(account.groups.size()) || count > MaxGroups)
            return std::nullopt;
        account.groups.resize(static_cast<size_t>(count));
    }
    account.groups.resize(static_cast<size_t>(count));
    return account;
}

pid_t launch(const QString &program, const QByteArray &variable, const QByteArray &value,
             const Account *account)
{
    // Another user's service needs root to start it.
    if (account && account->uid != ::geteuid() && ::geteuid() != 0)
        return -1;
    ChildSetup setup;
    setup.program = program.toUtf8();
    setup.account = account;
    QList<QByteArray> replaced{variable + '='};
    QList<QByteArray> added{variable + '=' + value};
    if (account) {
        for (const auto &[key, text] :
             {std::make_pair("HOME=", account->home), std::make_pair("USER=", account->name),
              std::make_pair("LOGNAME=", account->name),
              std::make_pair("SHELL=", account->shell)}) {
            replaced.append(key);
            added.append(key + text);
        }
    }
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        const bool isReplaced = std::any_of(replaced.cbegin(), replaced.cend(),
                                            [&text](const QByteArray &prefix) {
                                                return text.startsWith(prefix);
                                            });
        if (!isReplaced)
            setup.environment.append(text);
    }
    setup.environment.append(added);
    setup.argv = {setup.program.data(), nullptr};
    for (QByteArray &entry : setup.environment)
        setup.envp.push_back(entry.data());
    setup.envp.push_back(nullptr);

    // Closed by a successful exec: end of file means the program runs.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errorPipe[0]);
        runChild(setup, errorPipe[1]);
    }
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool isAlive(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

} // namespace DetachedLauncher
