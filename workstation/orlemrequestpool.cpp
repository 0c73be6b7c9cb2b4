/*
 * Forwards named GET calls to a BackendCaller it owns and passes each finished call's outcome to
 * the attached delegate.
 */
#include "orlemrequestpool.h"

#include "backendcaller.h"
#include "iinterfaceperformancemonitordelegate.h"

OrlemRequestPool::OrlemRequestPool() : m_caller(new BackendCaller(this)) {}

OrlemRequestPool::~OrlemRequestPool()
{
    delete m_caller;
}

void OrlemRequestPool::SetPerformanceMonitorDelegate(IInterfacePerformanceMonitorDelegate *delegate)
{
    m_delegate = delegate;
}

void OrlemRequestPool::Get(const QString &name, const QString &path, const QUrlQuery &query)
{
    m_caller->Get(
        name, path, query,
        [this](const QString &callName, bool success, int elapsedMs, const QString &description) {
            // The delegate is looked up when the call finishes, so swapping or detaching it also
            // affects calls already under way.
            if (m_delegate)
                m_delegate->OnInterfacePerformance(callName, success, elapsedMs, description);
        });
}

int OrlemRequestPool::CallsInFlight() const
{
    return m_caller->CallsInFlight();
}
