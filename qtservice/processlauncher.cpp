/*
 * Forks and execs a program and tells the caller whether the exec worked. start builds the
 * argument and environment arrays, forks, and blocks on a pipe; runChild sets up the child and
 * writes errno into that pipe only if it gets no further. After a successful start the caller owns
 * the child and must reap it, for instance with waitForSuccess.
 */
#include "processlauncher.h"
#include "scopedfd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ProcessLauncher {

namespace {

// The result borrows the entries' buffers, so the list must stay alive and unchanged until exec.
// The null at the end is what exec takes as the end of the array.
std::vector<char *> pointers(QList<QByteArray> &entries)
{
    std::vector<char *> result;
    for (QByteArray &entry : entries)
        result.push_back(entry.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void runChild(const Spec &spec, char *const argv[], char *const envp[], int errorPipe)
{
    // Handlers and the mask are this process's business, not the program's.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    // SIGKILL and SIGSTOP cannot be changed; those calls fail harmlessly.
    for (int signo = 1; signo < NSIG; ++signo)
        ::sigaction(signo, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.newSession)
        ::setsid();

    // Indexed by descriptor number: 0 input, 1 output, 2 errors.
    const Stream streams[] = {spec.input, spec.output, spec.errors};
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (streams[fd] == Stream::Null && null >= 0)
            ::dup2(null, fd);
    }
    // Nothing else of this process stays open in the program (a caller waiting for the end of
    // its output would wait for the program). The error pipe closes itself on exec.
    if (errorPipe > STDERR_FILENO + 1)
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
    ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);

    // prepare comes before chdir, so the folder is entered with whatever user or groups prepare
    // has set.
    if ((!spec.prepare || spec.prepare()) &&
        (spec.workingDirectory.isEmpty() || ::chdir(spec.workingDirectory.constData()) == 0)) {
        if (spec.searchPath)
            ::execvpe(argv[0], argv, envp);
        else
            ::execve(spec.program.constData(), argv, envp);
    }
    // Read before another call can overwrite it. _exit then ends the child without flushing stdio
    // buffers copied from the parent.
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

} // namespace

pid_t start(const Spec &spec)
{
    QList<QByteArray> arguments{spec.program};
    arguments += spec.arguments;
    const std::vector<char *> argv = pointers(arguments);
    QList<QByteArray> environment;
    if (spec.environment) {
        environment = *spec.environment;
    } else {
        for (char **entry = environ; *entry; ++entry)
            environment.append(QByteArray(*entry));
    }
    const std::vector<char *> envp = pointers(environment);

    // Closed by a successful exec: end of file means the program runs.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    ScopedFd readEnd(fds[0]);
    ScopedFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid == 0)
        runChild(spec, argv.data(), envp.data(), writeEnd.get());
    // Kept because closing the pipe end may change errno.
    const int forkError = errno;
    writeEnd.reset();
    if (pid < 0) {
        errno = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    // Bytes in the pipe mean the exec was not reached or failed. The child is reaped first and
    // errno set last, since waitpid may change it.
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = childError;
        return -1;
    }
    return pid;
}

bool waitForSuccess(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A child killed by a signal has no exit code and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace ProcessLauncher
