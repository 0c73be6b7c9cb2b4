// The service host's command line, the same on every platform. What "installed", "running" and
// a control mean on each system is in serviceplatform_unix.cpp (systemd units, a local control
// socket) and serviceplatform_win.cpp (the Service Control Manager).

#include "qtservicebase.h"

#include "qtservicecontroller.h"
#include "servicecodes.h"
#include "servicecommandline.h"
#include "servicedriver.h"
#include "serviceplatform.h"

#include <cstdio>

namespace {

// The object constructed last. QtServiceController::install reads the service's properties through
// it, so it must be set before exec handles an install.
QtServiceBase *currentInstance = nullptr;

using ServiceCodes::ExitCouldNotStart;
using ServiceCodes::ExitFailed;
using ServiceCodes::ExitOk;

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    std::fflush(stdout);
}

// Not a printf format: every "%s" is replaced by the same argument, and other percent signs are
// printed as they are.
void print(const char *format, const QString &argument)
{
    print(QByteArray(format).replace("%s", argument.toLocal8Bit()));
}

} // namespace

// Keeps two copies of the arguments: arguments_ is what exec parses, while the argv storage is
// what the application gets and may later be replaced. An absent argv[0] leaves program_ empty.
QtServiceBase::QtServiceBase(int argc, char **argv, const QString &name) : name_(name)
{
    if (argc > 0 && argv && argv[0])
        program_ = argv[0];
    QStringList arguments;
    for (int i = 1; i < argc && argv; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    arguments_ = arguments;
    setApplicationArguments(arguments);
    currentInstance = this;
}

QtServiceBase::~QtServiceBase()
{
    // An object constructed later may have taken over the registration; it must not be cleared
    // then.
    if (currentInstance == this)
        currentInstance = nullptr;
}

QtServiceBase *QtServiceBase::instance()
{
    return currentInstance;
}

QString QtServiceBase::serviceName() const
{
    return name_;
}

QString QtServiceBase::serviceDescription() const
{
    return description_;
}

void QtServiceBase::setServiceDescription(const QString &description)
{
    description_ = description;
}

QtServiceBase::StartupType QtServiceBase::startupType() const
{
    return startupType_;
}

void QtServiceBase::setStartupType(StartupType type)
{
    startupType_ = type;
}

QtServiceBase::ServiceFlags QtServiceBase::serviceFlags() const
{
    return flags_;
}

void QtServiceBase::setServiceFlags(ServiceFlags flags)
{
    flags_ = flags;
}

QString QtServiceBase::activationSocket() const
{
    return activationSocket_;
}

void QtServiceBase::setActivationSocket(const QString &listenStream)
{
    activationSocket_ = listenStream;
}

int QtServiceBase::watchdogSec() const
{
    return watchdogSec_;
}

void QtServiceBase::setWatchdogSec(int seconds)
{
    watchdogSec_ = seconds;
}

void QtServiceBase::setStatusDetail(const QString &detail)
{
    // Passed straight on; the object keeps no copy.
    ServicePlatform::publishStatusDetail(name_, detail);
}

// The optional handlers do nothing by default, so a subclass overrides just those it supports;
// start has no default.
void QtServiceBase::stop() {}

void QtServiceBase::pause() {}

void QtServiceBase::resume() {}

void QtServiceBase::processCommand(int /*code*/) {}

// Rebuilds the storage, then the pointers into it. Pointers handed out earlier dangle after
// another call, so it must not run while an application uses them. One argument "-e" gives argc_ 2
// and three entries in argv_, the null included.
void QtServiceBase::setApplicationArguments(const QStringList &arguments)
{
    argvStorage_.clear();
    argvStorage_.push_back(program_);
    for (const QString &argument : arguments)
        argvStorage_.push_back(argument.toLocal8Bit());
    argv_.clear();
    // data() on a non-const array detaches it, so the application may write to its argv without
    // altering program_.
    for (QByteArray &argument : argvStorage_)
        argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(argvStorage_.size());
}

// Management actions go through the controller and return directly. Only Exec and Start build a
// ServiceDriver, which runs the service inside this process.
int QtServiceBase::exec()
{
    using ServiceCommandLine::Action;
    const ServiceCommandLine::Request request = ServiceCommandLine::parse(arguments_);
    QtServiceController controller(name_);

    switch (request.action) {
    case Action::Install: {
        // Installing twice is a success that changes nothing, and so is uninstalling a service
        // that is not there.
        if (controller.isInstalled()) {
            print("The service %s is already installed\n", name_);
            return ExitOk;
        }
        const QString program = ServicePlatform::programPath();
        // install is static: it takes the name and settings from instance(), not from controller,
        // so setters must be called before exec.
        if (!QtServiceController::install(program, request.account, request.password)) {
            print("The service %s could not be installed\n", name_);
            return ExitFailed;
        }
        print(QByteArray("The service ") + name_.toLocal8Bit() +
              " has been installed under: " + program.toLocal8Bit() + '\n');
        return ExitOk;
    }
    case Action::Uninstall:
        if (!controller.isInstalled()) {
            print("The service %s is not installed\n", name_);
            return ExitOk;
        }
        if (!controller.uninstall()) {
            print("The service %s could not be uninstalled\n", name_);
            return ExitFailed;
        }
        print("The service %s has been uninstalled.\n", name_);
        return ExitOk;
    case Action::Exec: {
        // Neither the installed state nor a service manager is consulted here. The driver lives
        // until run() has returned its exit code.
        ServiceDriver driver(*this);
        if (!driver.createApplication()) {
            print("The service could not be executed.");
            return ExitFailed;
        }
        return driver.run();
    }
    case Action::Terminate:
        // A failed stop is reported in text only; the exit code stays ExitOk.
        if (!controller.stop())
            print("The service could not be stopped.");
        return ExitOk;
    case Action::Pause:
        controller.pause();
        return ExitOk;
    case Action::Resume:
        controller.resume();
        return ExitOk;
    case Action::Command:
        controller.sendCommand(request.code);
        return ExitOk;
    case Action::Version: {
        print(QByteArray("The service\n\t") + name_.toLocal8Bit() + "\n\t" + program_ + "\n\n");
        print(controller.isInstalled() ? "is installed" : "is not installed");
        // Asked once, so that the lines below describe the same moment. A service that does not
        // answer still counts as running here and gets an extra line.
        const QtServiceController::State state = controller.state();
        print(state == QtServiceController::State::NotRunning ? " and not running\n\n"
                                                              : " and running\n\n");
        if (state == QtServiceController::State::NotAnswering)
            print("The service %s does not answer: it may be hung.\n", name_);
        else if (const QString detail = controller.statusDetail();
                 state == QtServiceController::State::Running && !detail.isEmpty())
            print(detail.toLocal8Bit() + '\n');
        return ExitOk;
    }
    case Action::Help:
        print(ServiceCommandLine::helpText(program_));
        return ExitOk;
    case Action::Start:
        break;
    }

    {
        // When runAsService returns true, this process was the service and exitCode is its result.
        // Otherwise the driver is destroyed at the end of the block and the installed service is
        // asked to start instead.
        ServiceDriver driver(*this);
        int exitCode = ExitOk;
        if (ServicePlatform::runAsService(driver, &exitCode))
            return exitCode;
    }
    if (controller.start())
        return ExitOk;
    print("The service %s could not start\n", name_);
    // The value is -4, which a Unix shell sees as 252, as only the low 8 bits survive.
    return ExitCouldNotStart;
}
