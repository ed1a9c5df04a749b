/*
 * Checks a decoded JSON answer against the shape required for one of ten kinds of community data
 * and hands the same object back. qvoCommunityData() refuses an unknown kind, tests the vendor id
 * and then passes the answer to one check function chosen by kind. Those functions read members
 * through at() and test them with small helpers that throw at the first value that does not fit. A
 * broken rule goes through need() and the shared rules() object, while a value that should be an
 * object but is not is reported separately as a malformed answer.
 */
#include "tlr_contracts/qvo_community_data.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace tlr {

namespace {

// Upper limit for ids and counts that have no limit of their own. An unsigned value above the
// signed 64-bit maximum, such as 9223372036854775808, is still refused.
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

// The kinds qvoCommunityData() accepts. A kind added here without its own branch there falls
// through to checkList() with the default limit of 25 items.
constexpr std::array<std::string_view, 10> kKinds{
    "verification",      "verification-document", "badges",  "followers",
    "follower-products", "followers-campaign",    "reviews", "reviews-sync",
    "reviews-history",   "reviews-notifications"};

// Built on the first call and then reused, so each refusal made through need() carries the same
// code and message.
const QvoRules& rules() {
    static const QvoRules community("qvo_community_response",
                                    "Les données de cette rubrique sont invalides. Actualisez pour réessayer.");
    return community;
}

void need(bool condition) {
    rules().require(condition);
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view key) {
    return qvoMember(object, key);
}

// An id: an integer of at least 1, without upper bound.
void id(const nlohmann::json& value) {
    need(qvoIntegerIn(value, 1, kNoBound));
}

// Differs from id() only in allowing zero.
void count(const nlohmann::json& value) {
    need(qvoIntegerIn(value, 0, kNoBound));
}

void flag(const nlohmann::json& value) {
    need(value.is_boolean());
}

// The limit counts UTF-16 units, not bytes. An empty string passes, null does not.
void text(const nlohmann::json& value, std::int64_t maxUnits) {
    need(qvoTextFits(value, maxUnits));
}

// An empty string passes, because qvoCommunityUrl() accepts it, but null is refused. The type test
// must come first, since get_ref() throws on any other JSON type.
void link(const nlohmann::json& value) {
    need(value.is_string() && qvoCommunityUrl(std::string_view(value.get_ref<const std::string&>())));
}

// A list of at most `max` objects; an element that is not an object is a malformed answer.
const nlohmann::json& rows(const nlohmann::json& value, std::size_t max) {
    // The size is tested before the walk, so an overlong list is refused without looking at its
    // elements.
    need(value.is_array() && value.size() <= max);
    for (const auto& element : value) {
        (void)objectMap(element);
    }
    return value;
}

// objectMap() is called only for a value that is not an object, for the failure it raises. A good
// object is returned by reference.
const nlohmann::json& object(const nlohmann::json& value) {
    if (!value.is_object()) {
        (void)objectMap(value);
    }
    return value;
}

// The review ids of a synchronisation list: integers below 10^13, none repeated.
std::set<std::int64_t> syncIds(const nlohmann::json& value) {
    need(value.is_array() && value.size() <= 200);
    std::set<std::int64_t> ids;
    for (const auto& element : value) {
        // The range test must precede get(), which would silently convert a fraction to an
        // integer.
        need(qvoIntegerIn(element, 1, kQvoMaxId));
        // insert() reports false for an id already in the set, so the list 7, 9, 7 is refused at
        // its third element.
        need(ids.insert(element.get<std::int64_t>()).second);
    }
    return ids;
}

void checkSyncMedia(const nlohmann::json& media) {
    static_cast<void>(rules().oneOf(at(media, "type"), {"image", "video", "audio", "file"}));
    // Both keys must be present, even though either may hold an empty string.
    need(media.contains("url") && media.contains("thumbnail"));
    link(at(media, "url"));
    link(at(media, "thumbnail"));
    text(at(media, "filename"), 500);
    text(at(media, "mime_type"), 120);
    need(qvoIsHex64(at(media, "cache_key")));
    count(at(media, "size"));
}

void checkVerification(const nlohmann::json& response) {
    need(qvoIsHex64(at(response, "revision")));
    const nlohmann::json& methods = qvoOptionalObject(at(response, "methods"));
    for (const auto& [key, section] : methods.items()) {
        const auto found = std::find_if(verificationFieldLimits.begin(), verificationFieldLimits.end(),
                                        [&](const VerificationSection& s) { return s.key == key; });
        // An unlisted key refuses the whole answer instead of being skipped. The entry found also
        // decides which extra fields are read at the end of this loop.
        need(found != verificationFieldLimits.end());
        object(section);
        flag(at(section, "enabled"));
        text(at(section, "label"), 250);
        text(at(section, "status"), 40);
        const auto& attachmentIds = at(section, "attachment_ids");
        // Null is accepted in place of a list, here and for the attachments below.
        if (!attachmentIds.is_null()) {
            if (!attachmentIds.is_array()) {
                // Not a refusal of the community rules: a list that is no list is a malformed answer.
                throw FormatError("attachment_ids is not a list");
            }
            need(attachmentIds.size() <= 20);
            for (const auto& element : attachmentIds) {
                id(element);
            }
        }
        const auto& attachments = at(section, "attachments");
        if (!attachments.is_null()) {
            for (const auto& attachment : rows(attachments, 20)) {
                id(at(attachment, "id"));
                text(at(attachment, "filename"), 500);
            }
        }
        for (const auto& field : found->fields) {
            const auto& value = at(section, field.name);
            need(value.is_null() || qvoTextFits(value, 4000));
        }
    }
    // The ceiling is 8 * 1024 * 1024 bytes, or 8 MiB, and zero is allowed.
    need(qvoIntegerIn(at(response, "max_upload_bytes"), 0, 8'388'608));
    flag(at(response, "protected_uploads"));
}

void checkDocument(const nlohmann::json& response) {
    const auto& document = object(at(response, "document"));
    id(at(document, "id"));
    text(at(document, "filename"), 500);
    flag(at(document, "is_image"));
    flag(at(document, "available"));
    link(at(document, "url"));
}

void checkCampaign(const nlohmann::json& response) {
    text(at(response, "campaign_id"), 40);
    text(at(response, "status"), 50);
    for (const char* key : {"total", "offset", "sent_count", "skipped_count", "failed_count"}) {
        count(at(response, key));
    }
}

void checkList(const nlohmann::json& response, std::string_view kind) {
    // Badges may hold 100 items, review history 50 and the other kinds 25, so a list of 26
    // followers is refused.
    const std::size_t max = kind == "badges" ? 100 : kind == "reviews-history" ? 50 : 25;
    const auto& items = rows(at(response, "items"), max);
    // Only these three kinds have row ids, tested for repeats, and a pagination object. Rows of
    // the remaining kinds other than badges are tested for being objects and nothing more.
    const bool withIds = kind == "followers" || kind == "follower-products" || kind == "reviews";
    std::vector<nlohmann::json> seen;
    for (const auto& item : items) {
        if (kind == "badges") {
            text(at(item, "name"), 500);
            text(at(item, "description"), 5000);
            link(at(item, "logo_url"));
            const auto& levels = at(item, "levels");
            if (!levels.is_null()) {
                rows(levels, 100);
            }
            continue;
        }
        if (!withIds) {
            continue;
        }
        const auto& itemId = at(item, "id");
        id(itemId);
        // A linear search is enough, as the kinds with ids hold at most 25 rows.
        need(std::find(seen.begin(), seen.end(), itemId) == seen.end());
        seen.push_back(itemId);
        if (kind == "followers") {
            text(at(item, "name"), 500);
            text(at(item, "email_masked"), 500);
            text(at(item, "avatar"), 4096);
        } else if (kind == "follower-products") {
            text(at(item, "title"), 500);
        } else {
            text(at(object(at(item, "content")), "full"), 65'536);
            text(at(object(at(item, "customer")), "name"), 500);
            // Only whole ratings from 0 to 5 pass. Both 4.5 and 4.0 are refused, because
            // qvoIntegerIn() rejects JSON floats.
            need(qvoIntegerIn(at(object(at(item, "rating")), "value"), 0, 5));
            flag(at(item, "is_new"));
            flag(at(item, "reported"));
            const auto& media = at(item, "media");
            if (!media.is_null()) {
                rows(media, 50);
            }
        }
    }
    if (withIds) {
        flag(at(object(at(response, "pagination")), "has_more"));
    }
}

// Accepts two shapes. If unchanged is true, checking ends after the header and the id lists;
// otherwise the reviews are tested against the deletions and their media first, and then as an
// ordinary review list.
void checkSync(const nlohmann::json& response) {
    // The type test keeps out 1.0, which the JSON library would compare as equal to 1.
    need(at(response, "sync_protocol").is_number_integer() || at(response, "sync_protocol").is_number_unsigned());
    need(at(response, "sync_protocol") == 1);
    flag(at(response, "unchanged"));
    need(qvoIsHex64(at(response, "etag")));
    const auto checked = syncIds(at(response, "checked_ids"));
    const auto deleted = syncIds(at(response, "deleted_ids"));
    // std::includes needs sorted ranges, which std::set provides. With checked ids 3, 5 and 9,
    // deleting 5 is accepted and deleting 4 is refused.
    need(std::includes(checked.begin(), checked.end(), deleted.begin(), deleted.end()));
    const auto& binding = at(response, "cache_binding");
    need(binding.is_null() || qvoIsHex64(binding));
    if (at(response, "unchanged").get<bool>()) {
        // An unchanged answer may not carry an items key at all, not even with an empty list.
        need(deleted.empty() && !response.contains("items"));
        return;
    }
    for (const auto& review : rows(at(response, "items"), 25)) {
        const auto& reviewId = at(review, "id");
        // A review cannot be delivered and deleted in the same answer. An id that is no integer
        // gets past this line and is refused by checkList() below.
        need(!(qvoIsInteger(reviewId) && deleted.contains(reviewId.get<std::int64_t>())));
        const auto& media = at(review, "media");
        if (!media.is_null()) {
            for (const auto& medium : rows(media, 50)) {
                checkSyncMedia(medium);
            }
        }
    }
    // Adds what the loop above does not test: valid and unique ids, the review's own fields and
    // the pagination object.
    checkList(response, "reviews");
}

} // namespace

bool qvoCommunityRead(std::string_view kind) noexcept {
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

// Empty text counts as valid, so a caller that needs a real address must test for that itself.
// Other text must be a strict https address with a host and no user name or password.
bool qvoCommunityUrl(const QString& text) noexcept {
    if (text.isEmpty()) {
        return true;
    }
    if (text.size() > 4096) {
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    // port(443) yields 443 when the text names no port, so a missing port and an explicit 443 both
    // pass, while 8443 fails.
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && url.port(443) == 443;
}

bool qvoCommunityUrl(std::string_view utf8) noexcept {
    return qvoCommunityUrl(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// Returns the argument itself, not a copy, so the result is valid only as long as the caller's
// response.
const nlohmann::json& qvoCommunityData(const nlohmann::json& response, std::string_view kind) {
    need(qvoCommunityRead(kind));
    object(response);
    id(at(response, "vendor_id"));
    if (kind == "reviews-sync") {
        checkSync(response);
    } else if (kind == "verification") {
        checkVerification(response);
    } else if (kind == "verification-document") {
        checkDocument(response);
    } else if (kind == "followers-campaign") {
        checkCampaign(response);
    } else {
        checkList(response, kind);
    }
    return response;
}

} // namespace tlr
