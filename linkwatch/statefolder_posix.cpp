/*
 * Chooses the per-user state folder on POSIX systems and restricts access to it. The umask covers
 * files created later, while Prepare and MakePrivate narrow what already exists. Prepare and
 * KindOf look with lstat, so a link is judged as a link.
 */
#include "statefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t kPrivateUmask = 077;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
} // namespace

// The XDG state folder; a relative XDG_STATE_HOME is ignored, as the XDG rules say.
QString StateFolder::PlatformPath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QFileInfo(base).isRelative())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::fromNativeSeparators(base) + QStringLiteral("/Orlem/");
}

void StateFolder::UsePrivateFiles()
{
    ::umask(kPrivateUmask);
}

bool StateFolder::Prepare(const QString &folder)
{
    // cleanPath drops the trailing slash, with which lstat would report the folder behind a link
    // instead of the link.
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    if (!QDir().mkpath(folder))
        return false;
    struct stat info = {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Only a folder of ours is narrowed; a shared one named by ORLEM_STATE_DIR stays as it is.
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::chmod(path.constData(), kFolderMode);
    return true;
}

void StateFolder::MakePrivate(const QString &file)
{
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO without a writer from
    // blocking it. Checking and changing through one descriptor ensures that both concern the same
    // file.
    const int fd =
        ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
        ::fchmod(fd, kFileMode);
    ::close(fd);
}

StateFolder::Kind StateFolder::KindOf(const QString &path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Kind::Absent;
    return S_ISREG(info.st_mode) ? Kind::Regular : Kind::Other;
}
