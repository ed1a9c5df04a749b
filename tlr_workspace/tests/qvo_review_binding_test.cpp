// The review cache's binding: the reviews context checked, owner and scope of the cache, when a new cache is
// needed (a new vendor included), and the pause before each silent refresh.

#include "tlr_domain/domain_error.h"
#include "tlr_workspace/qvo_review_binding.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

// This is the shape of a binding that passes: 64 lowercase characters. The refusals below use 64
// uppercase ones and a three-letter text, so both the case and the length count.
const std::string kBinding(64, 'b');

// Starts from a context that passes and lays the patch over its top-level keys. A refused case
// therefore differs from the good one by the patched key alone, and the refusal can be put down to
// that key.
json context(json patch = json::object()) {
    json value{{"authorized", true}, {"sync_protocol", 1}, {"cache_binding", kBinding}, {"vendor_id", 42}};
    for (const auto& [key, item] : patch.items()) {
        value[key] = item;
    }
    return value;
}

TEST(QvoReviewBinding, TheContextMustBeAuthorisedOfProtocolOneWithABindingAndAVendor) {
    const auto read = qvoReviewContext(context());
    EXPECT_EQ(read.binding, kBinding);
    EXPECT_EQ(read.vendorId, 42);
    // The two quoted numbers, "1" and "42", show that the JSON type is checked and not just the
    // value: text is not converted. A vendor id of 0 is refused as well.
    for (const json& patch : {json{{"authorized", false}}, json{{"sync_protocol", 2}}, json{{"sync_protocol", "1"}},
                              json{{"cache_binding", std::string(64, 'B')}}, json{{"cache_binding", "abc"}},
                              json{{"vendor_id", 0}}, json{{"vendor_id", "42"}}}) {
        try {
            (void)qvoReviewContext(context(patch));
            ADD_FAILURE() << patch.dump();
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "qvo_scope") << patch.dump();
        }
    }
}

TEST(QvoReviewBinding, ANewCacheForAnotherBindingIdentityOrVendor) {
    const json connection{{"server_id", "s1"}, {"epoch", 3}, {"device_id", "d1"}};
    // Both identities come from the same connection, so the employee alone makes them differ.
    // Without that, two employees at one device would share a review cache.
    const std::string awa = qvoLocalReviewIdentity(connection, {{"employee_id", "awa"}});
    const std::string issa = qvoLocalReviewIdentity(connection, {{"employee_id", "issa"}});
    EXPECT_NE(awa, issa);
    EXPECT_EQ(awa.size(), 64u);
    // Null JSON for both the connection and the employee still gives a full 64-character identity
    // instead of a type error.
    EXPECT_EQ(qvoLocalReviewIdentity(json(), json()).size(), 64u);

    const auto read = qvoReviewContext(context());
    const std::string owner = qvoReviewCacheOwner(awa);
    // Owner and binding are the same on both sides and the vendor goes from 42 to 7, so the vendor
    // must be part of the scope.
    EXPECT_NE(qvoReviewCacheScope(owner, read),
              qvoReviewCacheScope(owner, qvoReviewContext(context({{"vendor_id", 7}}))));

    // The open cache matches the default context in all three fields. The checks below change the
    // identity, the binding and the vendor one at a time, and a single difference is enough to
    // need a new cache.
    const QvoReviewBinding open{awa, kBinding, 42};
    EXPECT_TRUE(qvoReviewCacheNeeded(std::nullopt, awa, read));
    EXPECT_FALSE(qvoReviewCacheNeeded(open, awa, read));
    EXPECT_TRUE(qvoReviewCacheNeeded(open, issa, read));
    EXPECT_TRUE(qvoReviewCacheNeeded(open, awa, qvoReviewContext(context({{"cache_binding", std::string(64, 'c')}}))));
    // Another vendor on the same binding: the open cache would refuse its answers.
    EXPECT_TRUE(qvoReviewCacheNeeded(open, awa, qvoReviewContext(context({{"vendor_id", 43}}))));
}

TEST(QvoReviewBinding, TheSyncQuerySendsTheEtagOnlyBetweenFullChecksAndAtMost200KnownIds) {
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-05T10:00:00Z"), Qt::ISODate);
    const std::vector<std::pair<std::string, std::string>> filters{{"page", "1"}, {"rating", "0"}};
    using Query = std::vector<std::pair<std::string, std::string>>;

    // The first load: nothing cached, nothing known.
    EXPECT_EQ(qvoReviewSyncQuery(filters, json(), qvoReviewKnownIds(json(), {}), false, now), filters);

    // The last full check is 240 s before now, inside the 300 s window, so the first query built
    // from this page may still send its etag.
    const json page{{"etag", "e1"},
                    {"full_checked_at", "2026-03-05T09:56:00Z"},
                    {"items", json::array({{{"id", 9}}, {{"id", 3}}})}};
    // Id 3 is both on the page and among the known ids. It comes out once, and the merged list is
    // sorted by number, so 12 follows 9.
    const auto ids = qvoReviewKnownIds(page, {3, 1, 12});
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 9, 12}));
    Query expected = filters;
    expected.emplace_back("if_none_match", "e1");
    expected.emplace_back("known_ids", "1,3,9,12");
    EXPECT_EQ(qvoReviewSyncQuery(filters, page, ids, false, now), expected);

    // Past 300 s, and on a refresh, the page is checked whole: no etag.
    EXPECT_TRUE(qvoReviewFullCheckDue(page, false, now.addSecs(61)));
    // 240 s plus 60 s is exactly 300 s and is not yet due; one second more is. The limit itself
    // still belongs to the window.
    EXPECT_FALSE(qvoReviewFullCheckDue(page, false, now.addSecs(60)));
    // The page is as fresh as before, so it is the refresh flag that drops the etag. Vector
    // equality also fixes the order: the filters, then the known ids, then refresh.
    Query refreshed = filters;
    refreshed.emplace_back("known_ids", "1,3,9,12");
    refreshed.emplace_back("refresh", "1");
    EXPECT_EQ(qvoReviewSyncQuery(filters, page, ids, true, now), refreshed);
    // A time that can't be read counts as due, so a damaged page leads to a full check and not to
    // an error.
    EXPECT_TRUE(qvoReviewFullCheckDue(json{{"full_checked_at", "hier"}}, false, now));

    // The page's ids come first: 250 known ids keep the page's and the first others, sorted.
    std::vector<std::int64_t> many;
    // Ids 1000 to 1249 make 250. The page's id 5000 takes one of the 200 places, which leaves 199
    // for the known ids, 1000 to 1198.
    for (std::int64_t id = 1000; id < 1250; ++id) {
        many.push_back(id);
    }
    const auto capped = qvoReviewKnownIds(json{{"items", json::array({{{"id", 5000}}})}}, many);
    ASSERT_EQ(capped.size(), 200u);
    EXPECT_EQ(capped.front(), 1000);
    EXPECT_EQ(capped.back(), 5000);
    EXPECT_TRUE(std::is_sorted(capped.begin(), capped.end()));
    // A page id held as text raises an error; it is neither converted nor skipped.
    EXPECT_THROW((void)qvoReviewKnownIds(json{{"items", json::array({{{"id", "5"}}})}}, {}), DomainError);
}

TEST(QvoReviewBinding, TheLoadGateAndWhatAFailureErases) {
    const json capabilities{{"scopes", {{"reviews_read", true}, {"badges_read", true}}},
                            {"reviews_service", true},
                            {"reviews_cache_protocol", 1}};
    EXPECT_NO_THROW(qvoRequireCommunityScope(capabilities, "reviews"));
    // Gives the code of the refusal, or an empty text when the gate lets the feature through.
    const auto codeOf = [&](const json& caps, const std::string& feature) {
        try {
            qvoRequireCommunityScope(caps, feature);
        } catch (const DomainError& error) {
            return error.code();
        }
        return std::string();
    };
    // The scope and the service are separate conditions with separate codes. Followers have no
    // scope here, while badges have their scope but no service entry.
    EXPECT_EQ(codeOf(capabilities, "followers"), "qvo_scope");
    EXPECT_EQ(codeOf(capabilities, "badges"), "qvo_service");
    // Null scopes are read as no permission, even with the service on, and give the ordinary
    // refusal instead of a JSON type error.
    EXPECT_EQ(codeOf(json{{"scopes", nullptr}, {"reviews_service", true}}, "reviews"), "qvo_scope");

    // The cache is used when both names are "reviews", the setting is on and the protocol is 1.
    // Each line below breaks one of these conditions.
    EXPECT_TRUE(qvoUsesReviewsCache("reviews", "reviews", {{"platform_reviews_cache", true}}, capabilities));
    EXPECT_FALSE(qvoUsesReviewsCache("reviews", "reviews-history", {{"platform_reviews_cache", true}}, capabilities));
    EXPECT_FALSE(qvoUsesReviewsCache("reviews", "reviews", json::object(), capabilities));
    EXPECT_FALSE(qvoUsesReviewsCache("reviews", "reviews", {{"platform_reviews_cache", true}},
                                     json{{"reviews_cache_protocol", 2}}));

    EXPECT_FALSE(qvoLoadReadsPending("badges", false));
    EXPECT_FALSE(qvoLoadReadsPending("reviews", true));
    EXPECT_TRUE(qvoLoadReadsPending("followers", false));

    // Refusals of access erase: a 403, an invalid link, a wrong scope. A pending request, a server
    // error or an unknown exception says nothing about access, so what is cached stays.
    EXPECT_TRUE(qvoReviewFailureErases(std::make_exception_ptr(ApiFailure("forbidden", "Refusé.", false, 403))));
    EXPECT_TRUE(qvoReviewFailureErases(std::make_exception_ptr(ApiFailure("invalid_link", "x", false, 409))));
    EXPECT_TRUE(qvoReviewFailureErases(std::make_exception_ptr(DomainError("qvo_scope", "x"))));
    EXPECT_FALSE(qvoReviewFailureErases(std::make_exception_ptr(DomainError("qvo_request_pending", "x", true))));
    EXPECT_FALSE(qvoReviewFailureErases(std::make_exception_ptr(ApiFailure("server_error", "x", true, 500))));
    EXPECT_FALSE(qvoReviewFailureErases(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(QvoReviewBinding, SilentRefreshesBackOffAfterFailures) {
    using std::chrono::minutes;
    // The pause doubles from one minute: 1, 2, 4, 8. The next step would be 16 and is held at 15,
    // where nine failures also stay.
    const std::vector<std::pair<int, minutes>> delays{{0, minutes(1)}, {1, minutes(2)},  {2, minutes(4)},
                                                      {3, minutes(8)}, {4, minutes(15)}, {9, minutes(15)}};
    for (const auto& [failures, delay] : delays) {
        EXPECT_EQ(qvoReviewRefreshDelay(failures), delay) << failures;
    }
}

} // namespace
} // namespace tlr
