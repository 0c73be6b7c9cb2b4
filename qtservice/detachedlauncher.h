#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Starts a program as a background process of its own (new session, no terminal, working folder
// "/"), with one extra environment variable. Used where no service manager runs.
namespace DetachedLauncher {

// The new process's id once it runs the program; -1 when it could not be started.
pid_t launch(const QString &program, const QByteArray &variable, const QByteArray &value);

// False once the launched process has ended (and reaps it).
bool isAlive(pid_t pid);

} // namespace DetachedLauncher
