/*
 * Decides which cached reviews belong to the current account, device and employee, and how the
 * next sync is asked for. The local identity is hashed into a cache owner, and the owner together
 * with the context read from a server answer is hashed into a cache scope, so a change on either
 * side leads to another scope. Further functions build the sync query, check the capabilities,
 * pick the failures that erase, and space out the refreshes. They are free functions without
 * shared state: the caller passes in the time, the cached page and the open binding.
 */
#include "tlr_workspace/qvo_review_binding.h"

#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

#include <algorithm>

namespace tlr {

namespace {

constexpr const char* kScope =
    TLR_TR("Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.");

// Accepts exactly 64 characters of 0-9 and a-f; a digest with upper-case letters is refused.
bool hexDigest(const nlohmann::json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr const char* kService =
    TLR_TR("Mettez à jour le plugin de connexion et activez les codes fournis pour cette rubrique sur le site.");
constexpr const char* kInvalid = TLR_TR("Les données reçues sont dans un format incorrect.");

} // namespace

QvoReviewContext qvoReviewContext(const nlohmann::json& answer) {
    const auto& protocol = member(answer, "sync_protocol");
    const auto& vendor = member(answer, "vendor_id");
    // The order matters: each type test stands before the get() that relies on it, and the chain
    // stops at the first failure. A wrong protocol, a malformed binding and a vendor id below 1
    // all end in the same error as a missing authorisation.
    if (member(answer, "authorized") != true || !protocol.is_number_integer() || protocol.get<std::int64_t>() != 1 ||
        !hexDigest(member(answer, "cache_binding")) || !vendor.is_number_integer() || vendor.get<std::int64_t>() < 1) {
        throw DomainError("qvo_scope", kScope);
    }
    return {member(answer, "cache_binding").get<std::string>(), vendor.get<std::int64_t>()};
}

std::string qvoLocalReviewIdentity(const nlohmann::json& connection, const nlohmann::json& session) {
    return contentHash(nlohmann::json{{"server", member(connection, "server_id")},
                                      {"epoch", member(connection, "epoch")},
                                      {"device", member(connection, "device_id")},
                                      {"employee", member(session, "employee_id")}});
}

std::string qvoReviewCacheOwner(const std::string& identity) {
    return contentHash(nlohmann::json{{"kind", "reviews"}, {"identity", identity}});
}

std::string qvoReviewCacheScope(const std::string& owner, const QvoReviewContext& context) {
    return contentHash(nlohmann::json{{"owner", owner}, {"binding", context.binding}, {"vendor", context.vendorId}});
}

// A difference in any one of binding, identity or vendor is enough, as is having nothing open yet.
bool qvoReviewCacheNeeded(const std::optional<QvoReviewBinding>& open, const std::string& identity,
                          const QvoReviewContext& context) {
    return !open || open->binding != context.binding || open->identity != identity ||
           open->vendorId != context.vendorId;
}

// Merges the ids of the cached page with those already known, without duplicates. A page with 9
// and 4 and known ids 4 and 7 collects 9, 4, 7 and returns 4, 7, 9.
std::vector<std::int64_t> qvoReviewKnownIds(const nlohmann::json& cachedPage, const std::vector<std::int64_t>& known) {
    std::vector<std::int64_t> ids;
    const auto add = [&ids](std::int64_t id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    };
    const auto& items = member(cachedPage, "items");
    if (items.is_array()) {
        for (const auto& item : items) {
            const auto& id = member(item, "id");
            // One item without an integer id fails the whole page, while a page without an items
            // array just adds nothing.
            if (!id.is_number_integer()) {
                throw DomainError("invalid_json", kInvalid);
            }
            add(id.get<std::int64_t>());
        }
    }
    for (const std::int64_t id : known) {
        add(id);
    }
    // The cut comes before the sort, so ids of the page win over the known ones. Sorting first
    // would keep the 200 smallest ids instead.
    if (ids.size() > 200) {
        ids.resize(200);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A full check is due on an explicit refresh, when the stored time is missing or unreadable, or
// when it is more than 300 seconds old: at 300 seconds it is not yet due, at 301 it is.
bool qvoReviewFullCheckDue(const nlohmann::json& cachedPage, bool refresh, const QDateTime& nowUtc) {
    if (refresh) {
        return true;
    }
    const auto& checked = member(cachedPage, "full_checked_at");
    if (!checked.is_string()) {
        return true;
    }
    const QDateTime at = QDateTime::fromString(QString::fromStdString(checked.get<std::string>()), Qt::ISODateWithMs);
    return !at.isValid() || at.secsTo(nowUtc) > 300;
}

std::vector<std::pair<std::string, std::string>>
qvoReviewSyncQuery(const std::vector<std::pair<std::string, std::string>>& filters, const nlohmann::json& cachedPage,
                   const std::vector<std::int64_t>& knownIds, bool refresh, const QDateTime& nowUtc) {
    auto query = filters;
    // When a full check is due, if_none_match is left out, so the request carries no condition.
    // Otherwise it is sent even without a stored etag, then with an empty value.
    if (!qvoReviewFullCheckDue(cachedPage, refresh, nowUtc) && cachedPage.is_object()) {
        const auto& etag = member(cachedPage, "etag");
        query.emplace_back("if_none_match", etag.is_string() ? etag.get<std::string>() : std::string());
    }
    if (!knownIds.empty()) {
        std::string joined;
        for (const std::int64_t id : knownIds) {
            // The comma goes before each id but the first: 4 and 7 become "4,7".
            joined += (joined.empty() ? "" : ",") + std::to_string(id);
        }
        query.emplace_back("known_ids", joined);
    }
    if (refresh) {
        query.emplace_back("refresh", "1");
    }
    return query;
}

void qvoRequireCommunityScope(const nlohmann::json& capabilities, const std::string& feature) {
    const auto& scopes = member(capabilities, "scopes");
    // Feature "reviews" looks up "reviews_read" in the scopes. The conditional yields a temporary
    // object, so the result is compared within the same expression and not kept by reference.
    if (member(scopes.is_object() ? scopes : nlohmann::json::object(), (feature + "_read").c_str()) != true) {
        throw DomainError("qvo_scope", kScope);
    }
    // Checked after the scope, so when both are missing the user is told about the authorisation
    // first.
    if (member(capabilities, (feature + "_service").c_str()) != true) {
        throw DomainError("qvo_service", kService);
    }
}

bool qvoUsesReviewsCache(const std::string& feature, const std::string& kind,
                         const nlohmann::json& bootstrapCapabilities, const nlohmann::json& capabilities) {
    const auto& protocol = member(capabilities, "reviews_cache_protocol");
    return feature == "reviews" && kind == "reviews" &&
           member(bootstrapCapabilities, "platform_reviews_cache") == true && protocol.is_number_integer() &&
           protocol.get<std::int64_t>() == 1;
}

bool qvoLoadReadsPending(const std::string& feature, bool silent) {
    return feature != "badges" && !silent;
}

// The exception is rethrown here just to learn its type. For an ApiFailure a status of 401 or 403
// is enough whatever its code; otherwise the code decides, from the same list as for a
// DomainError. A null pointer or another exception type gives false.
bool qvoReviewFailureErases(std::exception_ptr failure) {
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const ApiFailure& api) {
        if (api.statusCode() == 401 || api.statusCode() == 403) {
            return true;
        }
        const std::string& code = api.code();
        return code == "workspace_scope" || code == "qvo_unauthorized" || code == "qvo_scope" ||
               code == "qvo_disconnected" || code == "invalid_link";
    } catch (const DomainError& error) {
        const std::string& code = error.code();
        return code == "workspace_scope" || code == "qvo_unauthorized" || code == "qvo_scope" ||
               code == "qvo_disconnected" || code == "invalid_link";
    } catch (...) {
    }
    return false;
}

// The delay doubles with each failure and then stays fixed: 0 failures give 1 minute, 1 gives 2, 2
// give 4, 3 give 8, and from 4 on it is 15.
std::chrono::minutes qvoReviewRefreshDelay(int failures) {
    if (failures <= 0) {
        return std::chrono::minutes(1);
    }
    if (failures <= 3) {
        return std::chrono::minutes(1 << failures);
    }
    return std::chrono::minutes(15);
}

} // namespace tlr
