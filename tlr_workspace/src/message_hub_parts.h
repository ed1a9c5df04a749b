#pragma once

// What the parts of the message hub share: its logging category, its texts and the readers of its answers.

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <array>

namespace tlr::message_hub_parts {

Q_DECLARE_LOGGING_CATEGORY(lcHub)

using nlohmann::json;

constexpr std::array<const char*, 2> kChatAreas{"client", "delivery"};
constexpr std::array<const char*, 9> kTransient{"local_cache", "cached",      "cached_at", "stale",    "notice",
                                                "checked_ids", "deleted_ids", "read_ids",  "unchanged"};

const char* const kSessionChanged = TLR_TR("La session de messagerie a changé.");
const char* const kCacheUnavailable =
    TLR_TR("Le cache local est indisponible. La messagerie reste accessible en ligne.");
const char* const kAreaRefused = TLR_TR("Autorisez cette messagerie dans votre compte vendeur.");
const char* const kMediaUnreadable = TLR_TR("Le fichier reçu est illisible. Actualisez pour le recharger.");
const char* const kAvatarUnreadable = TLR_TR("La photo reçue est illisible. Actualisez pour la recharger.");
const char* const kNoServer = TLR_TR("Reconnectez le serveur local pour accéder à la caisse.");

inline DomainError sessionChanged() {
    return DomainError("qvo_chat_scope", kSessionChanged);
}

// A level of a marketplace answer read as an object; a malformed level reads as empty rather than throw into
// a getter the screens call while painting.
inline const json& level(const json& value) {
    static const json empty = json::object();
    try {
        return qvoOptionalObject(value);
    } catch (...) {
        return empty;
    }
}

inline bool isTrue(const json& value) {
    return value.is_boolean() && value.get<bool>();
}

} // namespace tlr::message_hub_parts
