#include "pinstore.h"

#include "consolesession.h"
#include "jsonescape.h"

#include <QHash>
#include <QStringList>

uint qHash(const PinEntry &entry, uint seed)
{
    return qHash(QStringLiteral("%1_%2").arg(entry.pin, entry.uuid), seed);
}

PinStore &PinStore::instance()
{
    // Function-local static: created exactly once, also when several threads ask at once.
    static PinStore store;
    return store;
}

PinStore::PinStore() : sessionProvider_(&DesktopEnv::activeConsoleSessionId) {}

void PinStore::setSessionProvider(SessionProvider provider)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessionProvider_ =
        provider ? std::move(provider) : SessionProvider(&DesktopEnv::activeConsoleSessionId);
}

QString PinStore::currentSessionKey() const
{
    SessionProvider provider;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        provider = sessionProvider_;
    }
    // Read outside the lock: on Linux this is a small file read.
    return QString::number(provider(), 10);
}

bool PinStore::addPin(const QString &pin, const QString &uuid)
{
    const QString key = currentSessionKey();
    const PinEntry entry{pin.trimmed(), uuid.trimmed()};
    if (entry.pin.isEmpty() || entry.uuid.isEmpty())
        return false;

    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key].insert(entry);
    return true;
}

bool PinStore::removePin(const QString &sessionId, const QString &pin)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto session = entries_.find(sessionId);
    if (session == entries_.end())
        return false;
    if (pin.trimmed().isEmpty())
        return false;

    QSet<PinEntry> &set = session.value();
    for (auto it = set.begin(); it != set.end(); ++it) {
        if (it->pin == pin) {
            set.erase(it);
            return true; // the key stays, also when its set is now empty
        }
    }
    return false;
}

QString PinStore::pins()
{
    const QString key = currentSessionKey();

    std::lock_guard<std::mutex> lock(mutex_);
    const auto session = entries_.constFind(key);
    if (session == entries_.constEnd())
        return {};
    QStringList written;
    written.reserve(session->size());
    for (const PinEntry &entry : *session)
        written << jsonStringContent(entry.pin);
    return written.join(QLatin1String("\",\""));
}
