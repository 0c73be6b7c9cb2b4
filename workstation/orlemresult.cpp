/*
 * Builds call outcomes; a success made by the factory has an empty error text.
 */
#include "orlemresult.h"

OrlemResult::OrlemResult(bool success, const QString &errorText)
    : m_success(success), m_errorText(errorText)
{
}

OrlemResult OrlemResult::Success()
{
    return OrlemResult(true, QString());
}

OrlemResult OrlemResult::Failure(const QString &errorText)
{
    return OrlemResult(false, errorText);
}
