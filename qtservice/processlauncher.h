#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <sys/types.h>

// Starts child processes the one careful way: everything prepared before fork(), then in the
// child only async-signal-safe calls: default signal handling and an empty signal mask, none of
// this process's descriptors but the standard ones, and an exec failure reported back through a
// pipe, so that the caller knows whether the program runs.
namespace ProcessLauncher {

enum class Stream
{
    Inherit, // this process's
    Null     // /dev/null
};

struct Spec
{
    QByteArray program;          // a path; with searchPath, a name looked up in PATH
    QList<QByteArray> arguments; // after argv[0], which is the program
    // "NAME=value" entries; nullopt: this process's environment.
    std::optional<QList<QByteArray>> environment;
    bool searchPath = false;
    bool newSession = false;     // a session of its own, without a terminal
    QByteArray workingDirectory; // empty: this process's
    Stream input = Stream::Inherit;
    Stream output = Stream::Inherit;
    Stream errors = Stream::Inherit;
    // Runs in the child last before exec, with async-signal-safe calls only; false: no exec.
    std::function<bool()> prepare;
};

// The child's pid once it runs the program; -1 otherwise, with errno saying why (a child that
// could not exec has been reaped).
pid_t start(const Spec &spec);

// Waits for the end of a child: true when it exited with code 0.
bool waitForSuccess(pid_t pid);

} // namespace ProcessLauncher
