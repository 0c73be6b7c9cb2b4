#pragma once

#include "notifyparam.h"

#include <QSharedPointer>

// Receiver of notify-manager messages; OnNotify runs on the GUI thread.
class ObserverBase
{
public:
    virtual ~ObserverBase() = default;
    virtual void OnNotify(int messageId, QSharedPointer<NotifyParam> first,
                          QSharedPointer<NotifyParam> second) = 0;
};
