/*
 * Stores a copy of the result, independent of the sender's.
 */
#include "notifyparam.h"

NotifyParam::NotifyParam(const OrlemResult &result) : m_result(result) {}

NotifyParam::~NotifyParam() = default;
