#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT end Linkwatch as its close button does: the handler only writes a byte to a
// pipe, and the event loop reads it and quits, so that pending history is written on the way out.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers for the application's lifetime; a no-op where there are no signals.
    static void Install();

private:
    explicit QuitSignals(QObject *parent);
    QSocketNotifier *notifier_ = nullptr;
};
