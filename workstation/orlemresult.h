#pragma once

#include <QString>

// Outcome of a workstation call: success, or failure with an error text.
class OrlemResult
{
public:
    OrlemResult() = default;
    OrlemResult(bool success, const QString &errorText);

    static OrlemResult Success();
    static OrlemResult Failure(const QString &errorText);

    bool IsSuccess() const { return m_success; }
    QString GetErrorText() const { return m_errorText; }

private:
    bool m_success = true;
    QString m_errorText;
};
