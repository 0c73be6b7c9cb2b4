#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>
#include <vector>

// Starts a program as a background process of its own (new session, no terminal, working folder
// "/"), with one extra environment variable, optionally as another user. Used where no service
// manager runs.
namespace DetachedLauncher {

struct Account
{
    QByteArray name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, the primary one included
    QByteArray home;
    QByteArray shell;
};

// The local account of that name; nullopt when there is none.
std::optional<Account> lookUpAccount(const QString &user);

// Why the account cannot run the program at that full path (a folder on the way it may not
// enter, a file it may not execute), judged by the mode bits; empty when it can.
QString cannotRun(const Account &account, const QString &program);

// The new process's id once it runs the program; -1 when it could not be started. With an
// account, the program runs with its groups and user (and HOME, USER, LOGNAME, SHELL), as a
// service manager runs a service with User=; only root can start it for another user.
pid_t launch(const QString &program, const QByteArray &variable, const QByteArray &value,
             const Account *account = nullptr);

// False once the launched process has ended (and reaps it).
bool isAlive(pid_t pid);

} // namespace DetachedLauncher
