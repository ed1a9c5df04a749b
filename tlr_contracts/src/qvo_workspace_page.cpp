/*
 * Checks one page of products or media and returns a copy with the deleted items taken out. The
 * media flag selects which field names and thumbnail rules apply. Page-level fields are checked
 * first, since the thumbnail protocol decides whether item thumbnails are allowed and which ids
 * count as deleted. Each item is then checked, normalised and either kept or dropped. One bad item
 * fails the whole page.
 */
#include "tlr_contracts/qvo_workspace_page.h"

#include "contract_support.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_contracts/thumbnail_refs.h"
#include "tlr_domain/domain_error.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace tlr {

namespace {

constexpr std::size_t kMaxItems = 25;
// Applies to the checked and the deleted list separately.
constexpr std::size_t kMaxCheckedIds = 128;

[[noreturn]] void failPage() {
    throw DomainError("qvo_workspace_response",
                      "La liste reçue de la plateforme est invalide. Actualisez pour réessayer.");
}

[[noreturn]] void failLine() {
    throw DomainError("qvo_workspace_response",
                      "Une ligne reçue de la plateforme est invalide. Actualisez pour réessayer.");
}

bool present(const nlohmann::json& value) {
    return !value.is_null();
}

// Gives the value only if it is a JSON integer from min to max; 5.0 and "5" give nothing. The
// unsigned branch compares before converting, so a value above INT64_MAX cannot wrap to a
// negative. That comparison needs max to be zero or more.
std::optional<std::int64_t> integerAtLeast(const nlohmann::json& value, std::int64_t min, std::int64_t max) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(max)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n) >= min ? std::optional<std::int64_t>(static_cast<std::int64_t>(n))
                                                   : std::nullopt;
    }
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    const auto n = value.get<std::int64_t>();
    return n >= min && n <= max ? std::optional<std::int64_t>(n) : std::nullopt;
}

// A duplicate id fails the page instead of being merged silently. The set also keeps the ids
// sorted, which the subset test in qvoWorkspacePage depends on.
std::set<std::int64_t> idList(const nlohmann::json& value) {
    if (!value.is_array() || value.size() > kMaxCheckedIds) {
        failPage();
    }
    std::set<std::int64_t> ids;
    for (const auto& element : value) {
        const auto id = integerAtLeast(element, 1, kMaxMarketplaceId);
        if (!id || !ids.insert(*id).second) {
            failPage();
        }
    }
    return ids;
}

// The thumbnail type supplies the error code and message, so product and media failures stay
// distinct.
template <typename Ref> [[noreturn]] void failThumbnail() {
    throw DomainError(Ref::errorCode, Ref::errorMessage);
}

// Thumbnail rules of an item; the item's own fields are checked afterwards.
void checkThumbnail(const nlohmann::json& item, bool media, bool protocol) {
    const auto& thumbnail = detail::member(item, "thumbnail");
    if (!present(thumbnail)) {
        return;
    }
    const auto& id = detail::member(item, "id");
    if (media) {
        // The comparison is with the JSON boolean true, so 1, "true" and an absent flag all refuse
        // the thumbnail.
        if (!protocol || detail::member(item, "available") != true || detail::member(item, "preview") != true) {
            failThumbnail<MediaThumbnailRef>();
        }
        const auto ref = MediaThumbnailRef::fromJson(thumbnail);
        // Ties the thumbnail to its own item. An id that is not an integer of at least 1 gives an
        // empty optional, which equals no id and therefore fails here too.
        if (integerAtLeast(id, 1, INT64_MAX) != ref.mediaId()) {
            failThumbnail<MediaThumbnailRef>();
        }
        return;
    }
    if (!protocol) {
        failThumbnail<ProductThumbnailRef>();
    }
    const auto ref = ProductThumbnailRef::fromJson(thumbnail);
    // A product thumbnail must match both the product and its current image, so a reference to an
    // earlier image of the same product is refused.
    if (integerAtLeast(id, 1, INT64_MAX) != ref.productId() ||
        integerAtLeast(detail::member(item, "image_id"), 1, INT64_MAX) != ref.imageId()) {
        failThumbnail<ProductThumbnailRef>();
    }
}

bool optionalInteger(const nlohmann::json& value) {
    return !present(value) || value.is_number_integer();
}

} // namespace

// Accepts 1 to 13 ASCII digits without a leading zero: "42" passes, while "0", "042" and "+42"
// fail.
bool qvoIsDecimalId(const std::string& text) {
    return !text.empty() && text.size() <= 13 && text[0] >= '1' && text[0] <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

nlohmann::json qvoWorkspacePage(const nlohmann::json& page, bool media) {
    if (!page.is_object()) {
        detail::failFormat();
    }
    const auto& items = detail::member(page, "items");
    const auto& nextBefore = detail::member(page, "next_before");
    const auto& protocolField = detail::member(page, media ? "media_thumbnail_protocol" : "thumbnail_protocol");

    // Without the protocol field the id lists are not read, nothing is dropped, and an item that
    // carries a thumbnail fails.
    const bool protocol = present(protocolField);
    std::set<std::int64_t> deleted;
    if (protocol) {
        if (!protocolField.is_number_integer() || protocolField.get<std::int64_t>() != 1 ||
            !integerAtLeast(detail::member(page, "vendor_id"), 1, INT64_MAX)) {
            failPage();
        }
        const auto checked = idList(detail::member(page, "checked_ids"));
        deleted = idList(detail::member(page, "deleted_ids"));
        // Only ids that were checked may be reported as deleted: with 3, 5 and 9 checked, deleting
        // 5 passes and deleting 4 fails. std::includes needs both ranges sorted, which std::set
        // provides.
        if (!std::includes(checked.begin(), checked.end(), deleted.begin(), deleted.end())) {
            failPage();
        }
    }
    if (!items.is_array() || items.size() > kMaxItems) {
        failPage();
    }
    if (present(nextBefore) && !(nextBefore.is_string() && qvoIsDecimalId(nextBefore.get<std::string>()))) {
        failPage();
    }

    nlohmann::json kept = nlohmann::json::array();
    std::set<std::int64_t> seen;
    for (const auto& item : items) {
        if (!item.is_object()) {
            detail::failFormat();
        }
        checkThumbnail(item, media, protocol);
        const auto id = integerAtLeast(detail::member(item, "id"), 1, INT64_MAX);
        // Uniqueness covers the items dropped below as well, because the id is recorded before the
        // deleted test.
        if (!id || !seen.insert(*id).second) {
            failLine();
        }
        // Only the type is checked here; null passes and no range is applied.
        if (!optionalInteger(detail::member(item, media ? "size" : "image_id"))) {
            failLine();
        }
        nlohmann::json copy = item;
        if (!media) {
            const auto& request = detail::member(item, "delete_request");
            // Tested here so that a bad value gives the line error; qvoOptionalObject would refuse
            // it with the general format error. An empty array is let through and becomes an empty
            // object.
            if (present(request) && !request.is_object() && !(request.is_array() && request.empty())) {
                failLine();
            }
            copy["delete_request"] = qvoOptionalObject(request);
        }
        // Comes after the checks on purpose of order: a deleted item that is malformed still fails
        // the page.
        if (!(protocol && deleted.contains(*id))) {
            kept.push_back(std::move(copy));
        }
    }

    // Starting from a copy of the page carries its other fields through unchanged, including the
    // cursor and the id lists.
    nlohmann::json result = page;
    result["items"] = std::move(kept);
    if (media) {
        result["stats"] = qvoOptionalObject(detail::member(page, "stats"));
    }
    return result;
}

} // namespace tlr
