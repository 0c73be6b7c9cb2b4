// A loopback back end to try Linkwatch with: LinkwatchDemoBackend [port] [failure percent]
#include "fakebackend.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {
constexpr quint16 kDefaultPort = 18080;
constexpr int kDefaultFailurePercent = 5;
constexpr int kMinDelayMs = 5;
constexpr int kMaxDelayMs = 120;
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const quint16 port =
        arguments.size() > 1 ? static_cast<quint16>(arguments.at(1).toUInt()) : kDefaultPort;
    const int failurePercent =
        arguments.size() > 2 ? arguments.at(2).toInt() : kDefaultFailurePercent;

    FakeBackend backend;
    backend.SetFailurePercent(failurePercent);
    backend.SetDelayRangeMs(kMinDelayMs, kMaxDelayMs);
    QTextStream out(stdout);
    if (!backend.Listen(port)) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    out << "Linkwatch demo back end on " << backend.Url().toString() << Qt::endl;
    return application.exec();
}
