/*
 * Keeps pins in memory by console session and hands them out as ready-made JSON text. Adding and
 * listing work on the session that is active at the call, while removal takes the session key from
 * its caller. Both kinds of change end in changed(), whose version count tells pins() whether the
 * text it wrote outside the lock is still current. The mutex is not recursive, so the current
 * session key is worked out before it is taken.
 */
#include "pinstore.h"

#include "consolesession.h"
#include "jsonescape.h"

#include <QStringList>
#include <QVector>

// Two different entries can join to the same text, such as ("a_b", "c") and ("a", "b_c"). They
// then share a hash and operator== tells them apart.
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
    // An empty provider falls back to the platform's: calling an empty std::function in
    // currentSessionKey() would throw.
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
    // Must come before the lock below, since currentSessionKey() takes the same mutex and would
    // deadlock under it.
    const QString key = currentSessionKey();
    const PinEntry entry{pin.trimmed(), uuid.trimmed()};
    if (entry.pin.isEmpty() || entry.uuid.isEmpty())
        return false;
    if (entry.pin.size() > MaxTextLength || entry.uuid.size() > MaxTextLength)
        return false;

    std::lock_guard<std::mutex> lock(mutex_);
    const auto session = sessions_.find(key);
    if (session != sessions_.end()) {
        const auto existing = session->uuidsByPin.constFind(entry.pin);
        if (existing != session->uuidsByPin.constEnd() && existing->contains(entry.uuid))
            return true; // already there: nothing is duplicated
        // Checked after the duplicate test, so adding a known entry again still succeeds in a full
        // session.
        if (session->entryCount >= MaxEntriesPerSession)
            return false;
    }
    // The key is created only here, so a refused pin leaves no empty session behind.
    SessionPins &pins = session != sessions_.end() ? *session : sessions_[key];
    pins.uuidsByPin[entry.pin].insert(entry.uuid);
    ++pins.entryCount;
    changed(pins);
    return true;
}

bool PinStore::removePin(const QString &sessionId, const QString &pin)
{
    if (pin.trimmed().isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is compared as text: "031" does not find session "31".
    const auto session = sessions_.find(sessionId);
    if (session == sessions_.end())
        return false;

    // Which of several entries with this pin goes is free; the key stays, also when its last
    // entry goes.
    const auto uuids = session->uuidsByPin.find(pin);
    if (uuids == session->uuidsByPin.end())
        return false;
    // begin() is valid because a pin's set is dropped as soon as it becomes empty.
    uuids->erase(uuids->begin());
    if (uuids->isEmpty())
        session->uuidsByPin.erase(uuids);
    --session->entryCount;
    changed(*session);
    return true;
}

QString PinStore::pins()
{
    const QString key = currentSessionKey();

    // Copied under the lock (shared strings, no text copied), written outside it.
    QVector<QString> copied;
    quint64 version = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto session = sessions_.constFind(key);
        if (session == sessions_.constEnd())
            return {};
        if (session->writtenValid)
            return session->writtenPins;
        version = session->version;
        copied.reserve(session->entryCount);
        // A pin is listed once for each of its uuids: "p" with u1 and u2 gives "p" twice.
        for (auto it = session->uuidsByPin.cbegin(); it != session->uuidsByPin.cend(); ++it) {
            for (int i = 0; i < it->size(); ++i)
                copied.append(it.key());
        }
    }
    QStringList written;
    written.reserve(copied.size());
    for (const QString &pin : qAsConst(copied))
        written << jsonStringContent(pin);
    // The outer quotes are left to the caller: a and b become a","b.
    const QString text = written.join(QLatin1String("\",\""));
    // Kept unless the pins changed while it was written.
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the lock was released in between. If the version moved on, the text
    // is still returned as the state at copying time, but not kept.
    const auto session = sessions_.find(key);
    if (session != sessions_.end() && session->version == version) {
        session->writtenPins = text;
        session->writtenValid = true;
    }
    return text;
}

void PinStore::changed(SessionPins &pins)
{
    ++pins.version;
    pins.writtenValid = false;
    pins.writtenPins.clear();
}
