#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMetaObject>

#include <memory>

// A stand-in for a session's socket that the test drives by hand: deliver() makes one chunk
// readable and announces it with one readyRead, which the session handles before deliver()
// returns. So a request split into chunks arrives exactly as split, however busy the machine is.
// What the session writes is kept in a buffer that outlives the device (the session deletes it).
class ChunkDevice : public QIODevice
{
public:
    ChunkDevice() : written_(std::make_shared<QByteArray>())
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    void deliver(const QByteArray &chunk)
    {
        pending_ += chunk;
        emit readyRead();
    }
    // The peer resets the connection: the device closes and its read channel finishes.
    void resetByPeer()
    {
        close();
        emit readChannelFinished();
    }
    // Bytes delivered but not read yet.
    qint64 unread() const { return pending_.size(); }
    std::shared_ptr<const QByteArray> written() const { return written_; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending_.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(pending_.size()));
        memcpy(data, pending_.constData(), size_t(n));
        pending_.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        written_->append(data, int(size));
        // Reported from the event loop, as a socket does once the bytes have left.
        QMetaObject::invokeMethod(
            this, [this, size] { emit bytesWritten(size); }, Qt::QueuedConnection);
        return size;
    }

private:
    QByteArray pending_;
    std::shared_ptr<QByteArray> written_;
};
