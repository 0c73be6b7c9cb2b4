/*
 * Keeps a list of observers and, for each, the message ids it wants, and passes messages on
 * through the event loop. Observers are not owned: each must call RemoveAllMessage before it is
 * destroyed.
 */
#include "notifymanager.h"

#include "observerbase.h"

#include <QMetaObject>

void NotifyManager::AddObserver(ObserverBase *observer, const QList<int> &messageIds)
{
    if (!observer)
        return;
    // Checked before operator[] below, which inserts the key; a repeated subscription merges ids
    // and keeps the observer's place.
    if (!m_messageIds.contains(observer))
        m_observers.append(observer);
    QList<int> &ids = m_messageIds[observer];
    for (int id : messageIds) {
        if (!ids.contains(id))
            ids.append(id);
    }
}

void NotifyManager::RemoveAllMessage(ObserverBase *observer)
{
    m_observers.removeAll(observer);
    m_messageIds.remove(observer);
}

void NotifyManager::Notify(int messageId, QSharedPointer<NotifyParam> first,
                           QSharedPointer<NotifyParam> second)
{
    // The shared pointers are captured by value, which keeps the payloads alive until delivery.
    QMetaObject::invokeMethod(
        this, [this, messageId, first, second] { Deliver(messageId, first, second); },
        Qt::QueuedConnection);
}

void NotifyManager::Deliver(int messageId, const QSharedPointer<NotifyParam> &first,
                            const QSharedPointer<NotifyParam> &second)
{
    // Iterates over a copy, since OnNotify may add or remove observers.
    const QList<ObserverBase *> observers = m_observers;
    for (ObserverBase *observer : observers) {
        // An earlier observer may have unsubscribed this one while handling the message.
        if (IsSubscribed(observer, messageId))
            observer->OnNotify(messageId, first, second);
    }
}

bool NotifyManager::IsSubscribed(ObserverBase *observer, int messageId) const
{
    const auto it = m_messageIds.constFind(observer);
    return it != m_messageIds.constEnd() && it->contains(messageId);
}
