#pragma once

#include "orlemresult.h"

// Payload of a notify-manager message; for message 108 it carries the reconnect result.
class NotifyParam
{
public:
    NotifyParam() = default;
    explicit NotifyParam(const OrlemResult &result);
    virtual ~NotifyParam();

    OrlemResult GetResult() const { return m_result; }

private:
    OrlemResult m_result;
};
