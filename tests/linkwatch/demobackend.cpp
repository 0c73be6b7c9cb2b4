// A loopback back end to try Linkwatch with:
//   LinkwatchDemoBackend [port] [failure percent] [outage period in s, 0 for none]
// Every outage period it drops the protocol connections and refuses new ones for a while, so
// that Linkwatch shows a real loss and its reconnect. Each outage is one loss for the client: it
// begins only while a client is connected, so a period too short for the client to come back
// skips an outage (and says so) rather than folding two into one.
#include "fakebackend.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

namespace {
constexpr quint16 kDefaultPort = 18080;
constexpr int kDefaultFailurePercent = 5;
constexpr int kMinDelayMs = 5;
constexpr int kMaxDelayMs = 120;
constexpr int kSlowMinDelayMs = 150; // one slower interface, as real back ends have
constexpr int kSlowMaxDelayMs = 450;
constexpr int kOutageMs = 10000;
constexpr int kMsPerSecond = 1000;
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const quint16 port =
        arguments.size() > 1 ? static_cast<quint16>(arguments.at(1).toUInt()) : kDefaultPort;
    const int failurePercent =
        arguments.size() > 2 ? arguments.at(2).toInt() : kDefaultFailurePercent;
    const int outagePeriodS = arguments.size() > 3 ? arguments.at(3).toInt() : 0;

    FakeBackend backend;
    backend.SetFailurePercent(failurePercent);
    backend.SetDelayRangeMs(kMinDelayMs, kMaxDelayMs);
    backend.SetPathDelayRangeMs(QStringLiteral("/api/shopinfo"), kSlowMinDelayMs, kSlowMaxDelayMs);
    QTextStream out(stdout);
    if (!backend.Listen(port)) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    out << "Linkwatch demo back end on " << backend.Url().toString() << Qt::endl;

    QTimer outages;
    int outageCount = 0;
    if (outagePeriodS > 0) {
        QObject::connect(&outages, &QTimer::timeout, &backend, [&backend, &out, &outageCount] {
            if (backend.ProtocolConnectionCount() == 0) {
                out << "no outage in this period: no client connected" << Qt::endl;
                return;
            }
            ++outageCount;
            out << "outage: protocol connections dropped for " << kOutageMs / kMsPerSecond
                << " s (outage " << outageCount << ")" << Qt::endl;
            backend.SetProtocolMode(FakeBackend::ProtocolMode::Refuse);
            backend.DropProtocolConnections();
            QTimer::singleShot(kOutageMs, &backend, [&backend] {
                backend.SetProtocolMode(FakeBackend::ProtocolMode::Welcome);
            });
        });
        outages.start(outagePeriodS * kMsPerSecond);
    }
    return application.exec();
}
