#pragma once

#include "orlemsingleton.h"

#include <QObject>
#include <QUrlQuery>

class BackendCaller;
class IInterfacePerformanceMonitorDelegate;

// The HTTP request library: carries the general logic's calls to the back end.
class OrlemRequestPool : public QObject, public OrlemSingleton<OrlemRequestPool>
{
    Q_OBJECT
    friend class OrlemSingleton<OrlemRequestPool>;

public:
    // nullptr detaches; calls finishing while detached are not reported.
    void SetPerformanceMonitorDelegate(IInterfacePerformanceMonitorDelegate *delegate);

    void Get(const QString &name, const QString &path, const QUrlQuery &query = QUrlQuery());
    // Calls sent and not yet reported.
    int CallsInFlight() const;

private:
    OrlemRequestPool();
    ~OrlemRequestPool() override;

    IInterfacePerformanceMonitorDelegate *m_delegate = nullptr;
    BackendCaller *m_caller;
};
