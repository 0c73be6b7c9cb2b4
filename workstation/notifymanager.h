#pragma once

#include "notifyparam.h"
#include "orlemsingleton.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>

class ObserverBase;

// Delivers messages to the observers subscribed to their id, on the manager's (GUI) thread.
class NotifyManager : public QObject, public OrlemSingleton<NotifyManager>
{
    Q_OBJECT
    friend class OrlemSingleton<NotifyManager>;

public:
    void AddObserver(ObserverBase *observer, const QList<int> &messageIds);
    void RemoveAllMessage(ObserverBase *observer);

    // Callable from any thread; delivery is always queued to the manager's thread, so an
    // observer never runs inside the sender's call stack.
    void Notify(int messageId, QSharedPointer<NotifyParam> first,
                QSharedPointer<NotifyParam> second);

private:
    NotifyManager() = default;
    ~NotifyManager() override = default;

    void Deliver(int messageId, const QSharedPointer<NotifyParam> &first,
                 const QSharedPointer<NotifyParam> &second);
    bool IsSubscribed(ObserverBase *observer, int messageId) const;

    // Subscription order is kept: observers are called in the order they subscribed.
    QList<ObserverBase *> m_observers;
    QHash<ObserverBase *, QList<int>> m_messageIds;
};
