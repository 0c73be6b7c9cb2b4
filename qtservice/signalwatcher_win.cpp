#include "signalwatcher.h"

// The Service Control Manager's shutdown control stops the service (WinServiceDispatcher); a
// console run ends with its console.
struct SignalWatcher::Watch
{
};

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher() = default;
