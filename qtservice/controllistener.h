#pragma once

#include "scopedfd.h"

#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalSocket;
class QSocketNotifier;

// A listening local socket whose file stays in place for as long as the object lives. It accepts
// on its descriptor itself: no accept error (out of descriptors, out of memory) closes the socket
// or removes its file, as QLocalServer would. While the process is out of descriptors, one kept in
// reserve takes the next connection, and accepting pauses briefly once that is spent.
class ControlListener : public QObject
{
    Q_OBJECT

public:
    // Connections open at once; more are closed at once.
    static constexpr int MaxConnections = 32;
    // Out of descriptors or memory with the reserve spent: accepting rests this long.
    static constexpr int AcceptRetryIntervalMs = 100;

    explicit ControlListener(QObject *parent = nullptr);
    // Closes the socket and removes its file, if that is still ours.
    ~ControlListener() override;

    // Replaces whatever is at path by a socket with that mode. False, with a warning, otherwise.
    bool listen(const QString &path, mode_t mode);

    int connectionCount() const { return connections_; }

signals:
    // A new connection, a child of the listener; it is deleted by whoever ends it.
    void connected(QLocalSocket *socket);

private:
    void acceptConnections();
    void pauseAccepting();
    void takeConnection(int fd);
    void restoreReserve();

    QString path_;
    ScopedFd fd_;
    ScopedFd reserve_;
    QSocketNotifier *notifier_ = nullptr;
    int connections_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
