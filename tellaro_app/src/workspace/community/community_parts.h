#pragma once

// What the parts of the community screen share: the sizes of its cards and the readers of its answers.

#include "tellaro_app/workspace/community/qvo_review_media.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tlr::community_parts {

using nlohmann::json;
using Filters = std::vector<std::pair<std::string, std::string>>;

constexpr int kCardHeight = 96;
// A review card makes room under its text for the media strip.
constexpr int kReviewCardHeight = kCardHeight + QvoReviewMedia::kPreview + 8;
constexpr int kPicture = 52;
constexpr int kButtonWidth = 150;

inline QString textOf(const json& object, const char* key) {
    const json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

inline json itemsOf(const std::optional<json>& data) {
    return data ? qvoMember(*data, "items") : json();
}

} // namespace tlr::community_parts
