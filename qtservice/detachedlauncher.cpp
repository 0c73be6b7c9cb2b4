#include "detachedlauncher.h"

#include <QList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace DetachedLauncher {

namespace {

// Everything the child needs is prepared before fork(): after it only async-signal-safe calls.
struct ChildSetup
{
    QByteArray program;
    QList<QByteArray> environment;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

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
    if (::chdir("/") == 0)
        ::execve(setup.program.constData(), setup.argv.data(), setup.envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

} // namespace

pid_t launch(const QString &program, const QByteArray &variable, const QByteArray &value)
{
    ChildSetup setup;
    setup.program = program.toLocal8Bit();
    const QByteArray prefix = variable + '=';
    for (char **entry = environ; *entry; ++entry) {
        if (!QByteArray(*entry).startsWith(prefix))
            setup.environment.append(QByteArray(*entry));
    }
    setup.environment.append(prefix + value);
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
