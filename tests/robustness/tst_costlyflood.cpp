// A flood of full-store getPin requests whose peers take their replies slowly: the replies the
// bridge holds stay within its budget, further getPins wait for room or are refused, and light
// requests are answered all the while.
#include "abstractmanage.h"
#include "acceptor.h"
#include "bridgeprocess.h"
#include "handlerqueue.h"
#include "pinstore.h"
#include "rawhttp.h"
#include "replybudget.h"
#include "session.h"

#include <QtTest>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <vector>

namespace {

const QByteArray TestReply = "{\"result\":true}";
const QByteArray GetPinRequest = "GET /?type=getPin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Enough slow readers to fill the reply budget (each holds most of a full reply), then every
// handler thread, then the costly lane, with some to spare that find it full.
constexpr int FullReplyBytes = 1500000;
constexpr int SlowReaders =
    int(ZemHttpServer::ReplyBudget::MaxReplyBytesInFlight / FullReplyBytes) +
    ZemHttpServer::HandlerQueue::MaxQueuedTasks + 64;
// Descriptors the test itself needs besides the readers.
constexpr int OwnSpareDescriptors = 64;
// Well inside the deadline after which the stuck peers' sessions end and would free the bridge
// anyway: a light request answered before it did not wait for them.
constexpr int LightAnswerTimeoutMs = ZemHttpServer::Session::IdleIntervalMs / 3;

bool fillPinStore(quint16 port)
{
    const QString pinText(PinStore::MaxTextLength, QChar(0x00e9));
    const QByteArray pin = QUrl::toPercentEncoding(pinText);
    for (int i = 0; i < PinStore::MaxEntriesPerSession; ++i) {
        const QByteArray target = "/?type=addPin&pin=" + pin + "&uuid=u" + QByteArray::number(i);
        if (RawHttp::get(port, target) != TestReply)
            return false;
    }
    return true;
}

// Closed by the bridge before any byte of a reply came.
bool endedWithoutReply(int fd)
{
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

class tst_CostlyFlood : public QObject
{
    Q_OBJECT

private slots:
    void lightRequestsAnsweredWhileCostlyLaneIsFull();
};

void tst_CostlyFlood::lightRequestsAnsweredWhileCostlyLaneIsFull()
{
    if (!RawHttp::raiseOwnFileLimit(SlowReaders + OwnSpareDescriptors))
        QSKIP("this process may not open enough descriptors for the readers");
    BridgeProcess bridge;
    QVERIFY(bridge.startConsole(ZemHttpServer::AbstractManage::MaxConnections +
                                ZemHttpServer::Acceptor::ReservedDescriptors +
                                OwnSpareDescriptors));
    QVERIFY(fillPinStore(bridge.port()));
    const QByteArray fullReply = RawHttp::get(bridge.port(), "/?type=getPin");
    QCOMPARE(fullReply.count("\\u00e9"), PinStore::MaxEntriesPerSession * PinStore::MaxTextLength);

    RawHttp::Peers readers;
    for (int i = 0; i < SlowReaders; ++i) {
        const int fd = RawHttp::connectSlowReader(bridge.port());
        QVERIFY(fd >= 0);
        readers.adopt(fd);
        QVERIFY(RawHttp::sendAll(fd, GetPinRequest));
    }
    // The costly lane is full once the bridge refuses a getPin.
    const auto refused = [&readers] {
        int count = 0;
        for (const int fd : readers.descriptors())
            count += endedWithoutReply(fd) ? 1 : 0;
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(refused() > 0, 60000);
    const int refusedCount = refused();

    for (const QByteArray &target : {QByteArray("/?type=test"), QByteArray("/?type=checkClient")}) {
        const QByteArray answer = RawHttp::get(bridge.port(), target, LightAnswerTimeoutMs);
        QVERIFY2(!answer.isEmpty(), target.constData());
    }

    // The getPins that waited for room are served in full once the readers take their replies,
    // within their sessions' deadline. Read one after the other, the last ones may find that
    // deadline passed on a slow or busy host: those end before their whole reply, never with
    // other bytes.
    int served = 0;
    int endedAtDeadline = 0;
    for (const int fd : readers.descriptors()) {
        if (endedWithoutReply(fd))
            continue;
        // Read at full speed now.
        const int bytes = FullReplyBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        const QByteArray reply = RawHttp::readReply(fd, 60000);
        const QByteArray body = RawHttp::bodyOf(reply);
        if (body.isNull()) {
            // What did come is the start of the right reply.
            const int headerEnd = reply.indexOf("\r\n\r\n");
            QVERIFY(reply.isEmpty() || reply.startsWith("HTTP/1.1 200 "));
            QVERIFY(headerEnd < 0 || fullReply.startsWith(reply.mid(headerEnd + 4)));
            ++endedAtDeadline;
            continue;
        }
        QCOMPARE(body, fullReply);
        ++served;
    }
    qInfo("%d of %d getPins served, %d refused, %d ended at their deadline", served, SlowReaders,
          refusedCount, endedAtDeadline);
    // How many: as many as were served before the reply deadline of the rest passed, which
    // depends on the build's speed.
    QVERIFY(served > 0);
    QVERIFY(!bridge.hasExited());
    QString how;
    QVERIFY2(bridge.terminate(&how), qPrintable(how));
}

QTEST_GUILESS_MAIN(tst_CostlyFlood)
#include "tst_costlyflood.moc"
