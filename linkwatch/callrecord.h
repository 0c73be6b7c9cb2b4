#pragma once

#include <QtGlobal>

// One reported interface call.
struct CallRecord
{
    int elapsedMs = 0;
    bool success = false;
};
// Stored inline in QList: no allocation per record.
Q_DECLARE_TYPEINFO(CallRecord, Q_PRIMITIVE_TYPE);
