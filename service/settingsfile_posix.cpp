/*
 * Reads a settings file through one descriptor, so that type, size and content all belong to the
 * same file even if the path changes meanwhile. The output parameters are written only with their
 * status: the reason on refusal, the content once the whole file is in.
 */
#include "settingsfile.h"

#include "scopedfd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

SettingsFile::Status SettingsFile::read(const QString &path, QByteArray *content, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat entry;
    // lstat looks at a link itself, so a dangling link is not absent; it goes on to open() and is
    // refused there. Other lstat errors also go on, and open() supplies the reason.
    if (::lstat(name.constData(), &entry) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return Status::Absent;

    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    ScopedFd fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        *reason = QStringLiteral("cannot be opened (%1)").arg(errnoText(errno));
        return Status::Refused;
    }
    struct stat file;
    if (::fstat(fd.get(), &file) != 0) {
        *reason = QStringLiteral("cannot be examined (%1)").arg(errnoText(errno));
        return Status::Refused;
    }
    if (!S_ISREG(file.st_mode)) {
        *reason = QStringLiteral("is not a regular file");
        return Status::Refused;
    }
    const QString tooLarge = QStringLiteral("is larger than %1 bytes").arg(MaxBytes);
    if (file.st_size > MaxBytes) {
        *reason = tooLarge;
        return Status::Refused;
    }
    // One byte more than allowed tells a file that grew since fstat.
    QByteArray bytes(int(MaxBytes + 1), Qt::Uninitialized);
    qint64 total = 0;
    // read() may deliver less than asked for, so it is repeated until the end of the file or until
    // the buffer is full.
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + total, size_t(bytes.size() - total));
        // A signal interrupted the call before any data came; nothing is lost by asking again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *reason = QStringLiteral("cannot be read (%1)").arg(errnoText(errno));
            return Status::Refused;
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total > MaxBytes) {
        *reason = tooLarge;
        return Status::Refused;
    }
    bytes.truncate(int(total));
    *content = bytes;
    return Status::Read;
}
