#pragma once

// Message ids that the notify manager delivers.
namespace OrlemMessage {
// Result of OrlemProtocolManager::ResetConnect(); the second payload holds the OrlemResult.
constexpr int ReconnectResult = 108;
} // namespace OrlemMessage
