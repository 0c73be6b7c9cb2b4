#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a signal on the main thread (self-pipe), so that the service
// ends through its normal stop path instead of dying inside whatever it was doing.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested();

private:
    void readPipe();

    QSocketNotifier *notifier_ = nullptr;
};
