#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tlr {

// Validators of the marketplace messaging answers the local store server relays. Each one refuses the whole
// answer at its first broken rule with the DomainError "qvo_chat_response" (not retryable), so that nothing
// shows half a page and the sealed cache never keeps what cannot be read back; on success it returns the very
// object it was given.

// Message counts, and the chat context (the same shape).
const nlohmann::json& qvoMessageCounts(const nlohmann::json& answer);
// One page of contacts of the area ("client" or "delivery").
const nlohmann::json& qvoChatContacts(const nlohmann::json& answer, const std::string& area);
// One page of a conversation.
const nlohmann::json& qvoChatThread(const nlohmann::json& answer, const std::string& area, const std::string& kind,
                                    std::int64_t peerId);
const nlohmann::json& qvoChatMessage(const nlohmann::json& message);
// A conversation kept in the sealed cache: the page rules for its header and first 50 messages, up to 500
// messages in all, every one valid and their ids increasing throughout.
const nlohmann::json& qvoStoredChatThread(const nlohmann::json& stored, const std::string& area,
                                          const std::string& kind, std::int64_t peerId);

// Whether (area, kind, peer) names a conversation: a customer or a company (peer at least 1), or the platform
// (peer exactly 0) of the delivery area.
bool qvoChatTarget(const std::string& area, const std::string& kind, std::int64_t peerId) noexcept;

} // namespace tlr
