// The manage out of file descriptors: accepting fails, the server thread waits without spinning,
// and serving goes on once descriptors are free again.
#include "rawhttp.h"
#include "session.h"
#include "tcpservermanage.h"
#include "testserver.h"

#include <QDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

using ZemHttpServer::TcpServerManage;

namespace {

constexpr int HandlerThreadCount = 1;
// Long against the accept retry delay: several failed accepts happen in it.
constexpr int StarvedWatchMs = 1000;
// A thread that retries without pause burns about the whole watch; one that waits, next to none.
constexpr double MaxCpuShareWhileStarved = 0.25;

double processCpuSeconds()
{
    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                   .size());
}

// Lowers the soft descriptor limit to the lowest free descriptor, so that no new descriptor can
// be opened in this process; puts the old limit back when it goes.
class DescriptorStarvation
{
public:
    DescriptorStarvation()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(STDERR_FILENO);
        ::close(lowestFree);
        rlimit starved = saved_;
        starved.rlim_cur = rlim_t(lowestFree);
        active_ = lowestFree >= 0 && ::setrlimit(RLIMIT_NOFILE, &starved) == 0;
    }
    ~DescriptorStarvation() { restore(); }
    bool isActive() const { return active_; }
    void restore()
    {
        if (active_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        active_ = false;
    }

private:
    rlimit saved_ = {};
    bool active_ = false;
};

} // namespace

class tst_AcceptLimit : public QObject
{
    Q_OBJECT

private slots:
    void keepsServingAfterDescriptorsRunOut();
};

void tst_AcceptLimit::keepsServingAfterDescriptorsRunOut()
{
    TestServer server;
    QVERIFY(server.start(HandlerThreadCount));
    const int descriptorsBefore = openDescriptorCount();
    {
        // Every thread of the manage exists before descriptors run out.
        RawHttp::Connection warmUp(server.port);
        warmUp.send("GET / HTTP/1.1\r\n\r\n");
        QCOMPARE(warmUp.readUntilClosed(), textResponse("ok"));
    }
    // The peer sees the end of the reply before the server thread closes its side.
    QTRY_COMPARE(openDescriptorCount(), descriptorsBefore);

    RawHttp::Connection client; // its descriptor is taken before the starvation
    DescriptorStarvation starvation;
    QVERIFY(starvation.isActive());
    QVERIFY(client.connectTo(server.port)); // completes in the listen backlog
    QVERIFY(client.send("GET /?reply=later HTTP/1.1\r\n\r\n"));

    // The connection cannot be accepted: nothing comes back, and the server thread waits
    // between attempts instead of retrying flat out.
    const double cpuBefore = processCpuSeconds();
    QCOMPARE(client.read(StarvedWatchMs), QByteArray());
    const double cpuSpent = processCpuSeconds() - cpuBefore;
    QVERIFY(!client.closed());
    QVERIFY2(cpuSpent < MaxCpuShareWhileStarved * StarvedWatchMs / 1000.0,
             qPrintable(QString::number(cpuSpent)));

    starvation.restore();
    QCOMPARE(client.readUntilClosed(), textResponse("later"));
    QVERIFY(client.closed());

    RawHttp::Connection next(server.port);
    next.send("GET /?reply=next HTTP/1.1\r\n\r\n");
    QCOMPARE(next.readUntilClosed(), textResponse("next"));
}

QTEST_GUILESS_MAIN(tst_AcceptLimit)
#include "tst_acceptlimit.moc"
