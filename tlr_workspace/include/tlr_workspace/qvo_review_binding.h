#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// The pause before the next silent refresh: 1 minute after a success, then 2, 4 and 8 minutes after 1, 2 and
// 3 failures in a row, 15 minutes after more.
std::chrono::minutes qvoReviewRefreshDelay(int failures);

} // namespace tlr
