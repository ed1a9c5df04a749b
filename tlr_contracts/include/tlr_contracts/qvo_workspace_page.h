#pragma once

#include <nlohmann/json.hpp>

namespace tlr {

// Checks one page of the marketplace workspace (media library when `media`, products otherwise) and returns
// a cleaned copy: items listed in "deleted_ids" are left out (under thumbnail protocol 1), a media page's
// "stats" and each product item's "delete_request" become objects. Other fields pass through unchanged.
//
// Failures (DomainError, none retryable): "invalid_json" for a page, item or thumbnail that is not an object
// (or a "stats"/"delete_request" of another kind); "qvo_workspace_response" with the list message for a
// page-level rule, with the line message for an item's own fields; the thumbnail error of the kind
// ("invalid_media_thumbnail", "invalid_product_image") for a thumbnail that breaks its rules.
nlohmann::json qvoWorkspacePage(const nlohmann::json& page, bool media);

// Whether a text is a page cursor or a stored index key: decimal digits without a leading zero, 1 to 13.
bool qvoIsDecimalId(const std::string& text);

} // namespace tlr
