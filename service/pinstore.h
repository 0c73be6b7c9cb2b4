#pragma once

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <mutex>

// One pin a page registered, with the identifier that came with it.
struct PinEntry
{
    QString pin;
    QString uuid;

    bool operator==(const PinEntry &other) const { return pin == other.pin && uuid == other.uuid; }
};

uint qHash(const PinEntry &entry, uint seed = 0);

// In-memory pins, filed under the console session that was active when they were added.
// Safe to call from several threads at once: each operation holds the store's lock while it reads
// or changes the store, and no longer.
class PinStore
{
public:
    using SessionProvider = std::function<quint32()>;

    // Any web page can fill the store, so it is bounded: a longer pin or uuid (in characters,
    // after decoding and trimming), or an entry beyond the count under one session key, is
    // refused.
    static constexpr int MaxTextLength = 256;
    static constexpr int MaxEntriesPerSession = 1000;

    static PinStore &instance();

    bool addPin(const QString &pin, const QString &uuid);
    bool removePin(const QString &sessionId, const QString &pin);
    // The pins of the current console session, each written as JSON string content and joined
    // by "," with quotes, ready to stand between the quotes of the "getPin" body. The text is
    // kept until the session's pins change: a full session's is 1.5 MB, and a page may ask for
    // it in a loop.
    QString pins();

    // Test hook: where the console session number comes from (the platform's by default).
    void setSessionProvider(SessionProvider provider);

    PinStore(const PinStore &) = delete;
    PinStore &operator=(const PinStore &) = delete;

private:
    // The entries under one session key, indexed by pin: a removal finds its entry at once.
    struct SessionPins
    {
        QHash<QString, QSet<QString>> uuidsByPin;
        int entryCount = 0;
        // The written pins while valid; every change counts up the version.
        QString writtenPins;
        bool writtenValid = false;
        quint64 version = 0;
    };

    PinStore();
    QString currentSessionKey() const;
    // Under the lock: the session's written pins are stale.
    static void changed(SessionPins &pins);

    mutable std::mutex mutex_;
    SessionProvider sessionProvider_;
    QMap<QString, SessionPins> sessions_;
};
