#pragma once

// The service host: QtServiceBase, QtService<Application> and QtServiceController.

#include "qtservicebase.h"
#include "qtservicecontroller.h"

#include <QCoreApplication>
#include <QPointer>

// A service whose application object is of type Application (QCoreApplication or a subclass),
// created on the run's arguments and run with its exec().
template <typename Application> class QtService : public QtServiceBase
{
public:
    QtService(int argc, char **argv, const QString &name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override = default;

protected:
    // Null before the application is created and after the host has deleted it.
    Application *application() const { return app_; }

    void createApplication(int &argc, char **argv) override { app_ = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    QPointer<Application> app_;
};
