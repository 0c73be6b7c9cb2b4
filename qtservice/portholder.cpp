/*
 * Finds the user that owns a TCP port by scanning the kernel's socket tables as text, then turns
 * that uid into a short label. describe relies on uid, which goes through the IPv4 list and then
 * the IPv6 one and considers a row only when its port matches and its address passes
 * collidesWithLoopback.
 */
#include "portholder.h"

#include <QFile>
#include <QStringList>
#include <QtEndian>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

#include <vector>

namespace {

// A list has one line per socket; more than this many are not read.
constexpr int MaxListBytes = 8 * 1024 * 1024;
const char ListenState[] = "0A";

// Addresses as the lists print them: IPv4 as one 32-bit word in the machine's byte order, IPv6
// as four of them. A bind to 127.0.0.1 collides with these.
bool collidesWithLoopback(const QByteArray &address)
{
    // On a little-endian machine 0x7f000001 becomes 0x0100007f, which prints as 100007f; the
    // padding restores the leading zero.
    static const QByteArrayList v4 = {
        QByteArray::number(qFromBigEndian<quint32>(0x7f000001u), 16).rightJustified(8, '0'),
        QByteArrayLiteral("00000000")};
    if (address.size() == 8)
        return v4.contains(address.toLower());
    if (address.size() != 32)
        return false;
    // ::, ::ffff:0.0.0.0, ::ffff:127.0.0.1
    const QByteArray lower = address.toLower();
    // These are the first 24 of the 32 digits; the last 8 are compared as an IPv4 word.
    const QByteArray mappedPrefix =
        QByteArray(16, '0') +
        QByteArray::number(qFromBigEndian<quint32>(0x0000ffffu), 16).rightJustified(8, '0');
    return lower == QByteArray(32, '0') ||
           (lower.startsWith(mappedPrefix) && v4.contains(lower.mid(24)));
}

} // namespace

std::optional<uint> PortHolder::uid(quint16 port, const QString &procNet)
{
    std::optional<uint> bound;
    for (const char *list : {"tcp", "tcp6"}) {
        QFile file(procNet + QLatin1Char('/') + QLatin1String(list));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.read(MaxListBytes);
        const QList<QByteArray> lines = text.split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            // sl local remote state queues timer retransmits uid ...
            if (fields.size() < 8)
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            bool portOk = false;
            bool uidOk = false;
            // The port is hexadecimal, the uid decimal: 0100007F:1F90 means port 8080. Without a
            // port part the value is empty and the conversion fails.
            const uint localPort = local.value(1).toUInt(&portOk, 16);
            const uint owner = fields.at(7).toUInt(&uidOk);
            if (local.size() != 2 || !portOk || !uidOk || localPort != port ||
                !collidesWithLoopback(local.at(0)))
                continue;
            // A listener ends the search. Any other match is only remembered, so a listener
            // further down or in tcp6 still wins over it.
            if (fields.at(3) == ListenState)
                return owner;
            if (!bound)
                bound = owner;
        }
    }
    return bound;
}

QString PortHolder::describe(quint16 port, const QString &procNet)
{
    const std::optional<uint> owner = uid(port, procNet);
    if (!owner)
        return {};
    QString text = QStringLiteral("uid %1").arg(*owner);
#ifdef Q_OS_UNIX
    passwd entry = {};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    // A uid without an account gives 0 with found null, and the label keeps just the number.
    if (::getpwuid_r(*owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(found->pw_name));
#endif
    return text;
}
