/*
 * Swaps in a Qt message handler for the object's lifetime and stores each message under a mutex.
 * The handler is a plain function that finds its object through one static pointer, so captures
 * must not overlap.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

// Collects the messages written while it exists, from any thread (QtTest's own handler is set
// back afterwards).
class MessageCapture
{
public:
    MessageCapture()
    {
        // Set before the handler is installed, so that the first message already finds its object.
        current() = this;
        previous_ = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QStringList lines() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (MessageCapture *capture = current()) {
            const std::lock_guard<std::mutex> lock(capture->mutex_);
            capture->lines_.append(message);
        }
    }

    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QStringList lines_;
};
