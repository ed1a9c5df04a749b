#pragma once

#include <QDateTime>

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How the community screen binds its review cache to one vendor's reviews for one local identity.
namespace tlr {

// The fields of the reviews context the binding reads. A context that is not authorised, of another
// protocol, with a "cache_binding" that is not 64 lower-case hexadecimal digits or a "vendor_id" below 1 fails
// "qvo_scope".
struct QvoReviewContext {
    std::string binding;
    std::int64_t vendorId = 0;
};
QvoReviewContext qvoReviewContext(const nlohmann::json& answer);

// contentHash of {"server", "epoch", "device", "employee"} from the connection record and the session (null
// where a record, object or key is missing).
std::string qvoLocalReviewIdentity(const nlohmann::json& connection, const nlohmann::json& session);
// contentHash of {"kind": "reviews", "identity"}, and of {"owner", "binding", "vendor"}.
std::string qvoReviewCacheOwner(const std::string& identity);
std::string qvoReviewCacheScope(const std::string& owner, const QvoReviewContext& context);

// What the open cache was made for (none without an open cache).
struct QvoReviewBinding {
    std::string identity;
    std::string binding;
    std::int64_t vendorId = 0;
};
// Whether the load must close the open cache and make a new one: no cache, another "cache_binding", another
// local identity, or another vendor. The vendor counts too: a cache made for one vendor refuses the answers
// of another, so keeping it would make every later load fail.
bool qvoReviewCacheNeeded(const std::optional<QvoReviewBinding>& open, const std::string& identity,
                          const QvoReviewContext& context);

// The known ids a synchronisation sends: the ids of the cached page's items in their order (each must be an
// integer, else "invalid_json"), then the cache's known ids, without repeats; the first 200, sorted ascending.
std::vector<std::int64_t> qvoReviewKnownIds(const nlohmann::json& cachedPage, const std::vector<std::int64_t>& known);
// Whether the synchronisation must check the whole page again: asked with refresh, no readable
// "full_checked_at" in the cached page, or more than 300 s since it.
bool qvoReviewFullCheckDue(const nlohmann::json& cachedPage, bool refresh, const QDateTime& nowUtc);
// The reviews-sync query entries (in this order): the filters, then "if_none_match" (the cached page's
// "etag", empty when not a text) when no full check is due and a page is cached, "known_ids" joined with ","
// when there are any, and "refresh" "1" when asked.
std::vector<std::pair<std::string, std::string>>
qvoReviewSyncQuery(const std::vector<std::pair<std::string, std::string>>& filters, const nlohmann::json& cachedPage,
                   const std::vector<std::int64_t>& knownIds, bool refresh, const QDateTime& nowUtc);

// The gate of one community load: the workspace capabilities' "scopes" must hold true under feature + "_read"
// (else "qvo_scope") and the capabilities true under feature + "_service" (else "qvo_service").
void qvoRequireCommunityScope(const nlohmann::json& capabilities, const std::string& feature);
// Whether the reviews view loads through the review cache: the reviews feature's reviews view, the
// bootstrap's "platform_reviews_cache" and the capabilities' "reviews_cache_protocol" 1.
bool qvoUsesReviewsCache(const std::string& feature, const std::string& kind,
                         const nlohmann::json& bootstrapCapabilities, const nlohmann::json& capabilities);
// Whether a load reads the pending operations after its data: never for the badges, never when silent.
bool qvoLoadReadsPending(const std::string& feature, bool silent);
// Whether a failed review load also erases the stored pages: access refusals (HTTP 401 or 403, or the codes
// "workspace_scope", "qvo_unauthorized", "qvo_scope", "qvo_disconnected", "invalid_link"); a time-out or any
// other failure only clears the cache's memory.
bool qvoReviewFailureErases(std::exception_ptr failure);

// The pause before the next silent refresh: 1 minute after a success, then 2, 4 and 8 minutes after 1, 2 and
// 3 failures in a row, 15 minutes after more.
std::chrono::minutes qvoReviewRefreshDelay(int failures);

} // namespace tlr
