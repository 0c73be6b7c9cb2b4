/*
 * Starts a program in a session of its own, with null streams and / as its working directory,
 * under another account if one is given. lookUpAccount() gathers the ids, groups, home and shell
 * of that account, and cannotRun() tells from mode bits whether it can reach and execute the
 * program. launch() calls neither of them: it takes an account that is already filled in, builds
 * the environment and leaves the switch of user to the child. isAlive() then asks about the
 * started process.
 */
#include "detachedlauncher.h"

#include "processlauncher.h"

#include <QList>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace DetachedLauncher {

namespace {

constexpr size_t MaxAccountBufferBytes = 1 << 20;
constexpr int MaxGroups = 65536;

// The groups first, then the group, then the user: once the user is set, the rest cannot be.
// Async-signal-safe: it runs in the child.
bool becomeAccount(const Account &account)
{
    // Real, effective and saved ids are all set, so no old id is left to switch back to. The
    // effective ones are read back before the switch counts as done.
    return ::setgroups(account.groups.size(), account.groups.data()) == 0 &&
           ::setresgid(account.gid, account.gid, account.gid) == 0 &&
           ::setresuid(account.uid, account.uid, account.uid) == 0 && ::geteuid() == account.uid &&
           ::getegid() == account.gid;
}

// Whether the mode bits give the account the search or execute right on that file or folder.
bool mayExecute(const struct stat &info, const Account &account)
{
    // Root may enter any folder, but a file needs at least one execute bit even for root.
    if (account.uid == 0)
        return S_ISDIR(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // The first class that fits decides alone: with mode 0077 the owner may not execute the file
    // although everybody else may.
    if (info.st_uid == account.uid)
        return (info.st_mode & S_IXUSR) != 0;
    if (std::find(account.groups.cbegin(), account.groups.cend(), info.st_gid) !=
        account.groups.cend())
        return (info.st_mode & S_IXGRP) != 0;
    return (info.st_mode & S_IXOTH) != 0;
}

} // namespace

// Each folder on the way needs the search right. For /opt/demo/run the loop checks /, /opt and
// /opt/demo, and the file itself is checked after it. A path that cannot be examined counts as one
// the account may not use; an empty result means that no obstacle was found.
QString cannotRun(const Account &account, const QString &program)
{
    const QString user = QString::fromLocal8Bit(account.name);
    const QStringList parts = program.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString folder = QStringLiteral("/");
    struct stat info = {};
    for (int i = 0; i < parts.size(); ++i) {
        if (::stat(folder.toLocal8Bit().constData(), &info) != 0 || !mayExecute(info, account))
            return QStringLiteral("The account %1 cannot run %2: it may not enter the folder %3")
                .arg(user, program, folder);
        if (i + 1 < parts.size())
            folder = (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) +
                     parts.at(i);
    }
    if (::stat(program.toLocal8Bit().constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !mayExecute(info, account))
        return QStringLiteral("The account %1 cannot run %2: it may not execute the file")
            .arg(user, program);
    return {};
}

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
    // ERANGE means that the buffer is too small. It doubles until the entry fits or it has reached
    // 1 MiB, which from 16384 bytes takes six rounds.
    while ((error = ::getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < MaxAccountBufferBytes)
        buffer.resize(buffer.size() * 2);
    // An unknown user is not an error to getpwnam_r(): it returns 0 and leaves found null.
    if (error != 0 || !found)
        return std::nullopt;

    // The strings in entry point into buffer, so they are copied before it goes.
    Account account;
    account.name = name;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.home = entry.pw_dir ? QByteArray(entry.pw_dir) : QByteArray("/");
    account.shell = entry.pw_shell ? QByteArray(entry.pw_shell) : QByteArray("/bin/sh");
    int count = 16;
    account.groups.resize(static_cast<size_t>(count));
    // When the list is too short, count comes back as the size needed: 40 groups fail with 16
    // places and fit in the next round. A count that has not grown would repeat forever, so the
    // lookup gives up. The primary group is passed in and becomes part of the list, which is why
    // mayExecute() looks only there.
    while (::getgrouplist(name.constData(), entry.pw_gid, account.groups.data(), &count) < 0) {
        if (count <= static_cast<int>(account.groups.size()) || count > MaxGroups)
            return std::nullopt;
        account.groups.resize(static_cast<size_t>(count));
    }
    // Three groups cut the list from 16 to 3. becomeAccount() sets the whole vector, so leftover
    // zeros would add group 0.
    account.groups.resize(static_cast<size_t>(count));
    return account;
}

pid_t launch(const QString &program, const QByteArray &variable, const QByteArray &value,
             const Account *account)
{
    // Another user's service needs root to start it.
    if (account && account->uid != ::geteuid() && ::geteuid() != 0)
        return -1;
    ProcessLauncher::Spec spec;
    spec.program = program.toUtf8();
    spec.newSession = true;
    spec.workingDirectory = "/";
    spec.input = spec.output = spec.errors = ProcessLauncher::Stream::Null;
    // Only the pointer is captured: the account must stay in place until the child has used it.
    if (account)
        spec.prepare = [account] { return becomeAccount(*account); };
    // The '=' belongs to the prefix: HOME= replaces HOME but leaves a variable such as HOMEPAGE
    // alone.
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
    QList<QByteArray> environment;
    // Inherited entries that get a new value are left out, since with two entries of one name it
    // is up to the reader which one counts.
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        const bool isReplaced =
            std::any_of(replaced.cbegin(), replaced.cend(),
                        [&text](const QByteArray &prefix) { return text.startsWith(prefix); });
        if (!isReplaced)
            environment.append(text);
    }
    environment.append(added);
    spec.environment = environment;
    return ProcessLauncher::start(spec);
}

bool isAlive(pid_t pid)
{
    // 0 means that the child still runs. Once it has ended, this call collects it and its exit
    // status is gone; later calls fail and give false too, as for a process that is not a child of
    // this one.
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

} // namespace DetachedLauncher
