// A small service on the host, for the host's tests. It records what happens to it, one line per
// event, in the file that QTSERVICE_TEST_LOG names. Settings come from the environment because a
// detached service inherits it:
//   QTSERVICE_TEST_FLAGS   service flags (a number), default none
//   QTSERVICE_TEST_NO_APP  createApplication creates no application
//   QTSERVICE_TEST_DETAIL  the status detail line it gives once started
//   QTSERVICE_TEST_SOCKET  the address of its activation socket
// Command codes: SlowCode spins an event loop of its own for a while (another request must not
// get in), StopCode makes the service stop itself.

#include "qtservice.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {

const char ServiceName[] = "QtServiceTest";
const char Description[] = "Test service 100% of the time";
constexpr int SlowCode = 100;
constexpr int StopCode = 127;
constexpr int SlowCommandMs = 200;

bool started = false;

void record(const QByteArray &line)
{
    QFile log(qEnvironmentVariable("QTSERVICE_TEST_LOG"));
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(line + '\n');
}

class TestService : public QtService<QCoreApplication>
{
public:
    TestService(int argc, char **argv) : QtService<QCoreApplication>(argc, argv, ServiceName)
    {
        setServiceDescription(QString::fromLatin1(Description));
        setStartupType(AutoStartup);
        setServiceFlags(ServiceFlags(qEnvironmentVariableIntValue("QTSERVICE_TEST_FLAGS")));
        setActivationSocket(qEnvironmentVariable("QTSERVICE_TEST_SOCKET"));
    }

protected:
    void createApplication(int &argc, char **argv) override
    {
        if (!qEnvironmentVariableIsSet("QTSERVICE_TEST_NO_APP"))
            QtService<QCoreApplication>::createApplication(argc, argv);
    }

    void start() override
    {
        started = true;
        if (qEnvironmentVariableIsSet("QTSERVICE_TEST_DETAIL"))
            setStatusDetail(qEnvironmentVariable("QTSERVICE_TEST_DETAIL"));
        record("start " + QByteArray::number(::getpid()));
    }

    void stop() override
    {
        record("stop");
        QCoreApplication::quit();
    }

    void pause() override { record("pause"); }
    void resume() override { record("resume"); }

    void processCommand(int code) override
    {
        const bool onMainThread = QThread::currentThread() == application()->thread();
        const QByteArray number = QByteArray::number(code);
        record("begin " + number + (onMainThread ? "" : " off-main-thread"));
        if (code == SlowCode) {
            QEventLoop loop;
            QTimer::singleShot(SlowCommandMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        record("end " + number);
        if (code == StopCode)
            stop();
    }
};

} // namespace

int main(int argc, char **argv)
{
    int result = 0;
    {
        TestService service(argc, argv);
        result = service.exec();
    }
    if (started)
        record("exit " + QByteArray::number(result));
    return result;
}
