#pragma once

#include <QObject>

#include <memory>

// Turns SIGTERM, SIGINT and SIGHUP into a signal on the main thread (self-pipe), so that the
// service ends through its normal stop path instead of dying inside whatever it was doing. On
// Windows the Service Control Manager's shutdown control plays that part (it reaches the service
// through the dispatcher), and this watcher watches nothing.
class SignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested();

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};
