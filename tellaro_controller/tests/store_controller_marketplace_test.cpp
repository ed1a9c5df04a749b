// The controller's marketplace services against the fake store server: one thumbnail cache of each kind per
// binding, employee, client and sign-in; the sealed tier's owner and scope and its purge; and the stock
// publication request kept in the journal until the marketplace answers for good.

#include "controller_fixture.h"

#include "tlr_pos_offline/messaging_cache.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// Runs a controller with an injected session against a server whose publish and resume routes
// share one answer that the test sets. The thumbnail tests watch which cache object the controller
// holds, whether it is closed, and which sealed entries survive a change of binding. The
// publication tests compare the journal entry under kRequestKey with the posts the server
// recorded. A derived fixture adds a route for one image, with a binding the test can change.
// Failures are caught as exception pointers first, and then compared by code, message and, where
// given, the retryable flag.
const std::string kBindingA(64, 'a');
const std::string kBindingB(64, 'b');
// The tests read and write the journal entry under this key directly, so it must be the key the
// controller uses; with another one, stored() would find nothing.
constexpr const char* kRequestKey = "qvo.stock_publish.request";
constexpr const char* kPublishPath = "/integrations/solbury/stock/publish";
constexpr const char* kResumePath = "/integrations/solbury/stock/resume";

// The smallest page from which a cache can be made. It has no items, so it serves the tests that
// never call accept; `protocol` is there to ask for a version that is refused.
nlohmann::json mediaPage(const std::string& binding, std::int64_t protocol = 1) {
    return {{"cache_binding", binding}, {"vendor_id", 7}, {"media_thumbnail_protocol", protocol}};
}

nlohmann::json productPage(const std::string& binding) {
    return {{"cache_binding", binding}, {"vendor_id", 7}, {"thumbnail_protocol", 1}};
}

// Gives the same content on each call, because the tests compare the stored and the sent request
// with a fresh copy. The inner list of two plain strings becomes a JSON array, while the outer
// list of pairs becomes an object.
nlohmann::json publication() {
    return {{"operation_id", "0f6a7c1e-3b2d-4a59-8e1f-2c3d4e5f6a7b"},
            {"preview_id", "preview-1"},
            {"variant_ids", {"a", "b"}},
            {"confirmation", "replace_site_stock_from_desktop"}};
}

// Returns null when `run` ends normally. It catches any type, so a caller can also look at
// failures that are no DomainError, such as a parse error.
template <typename F> std::exception_ptr failureOf(F&& run) {
    try {
        run();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The null check must come first and must leave the function, since rethrowing a null pointer is
// undefined. An exception of another type is not caught here and fails the test in the framework.
// Without `retryable`, that flag is not compared.
void expectDomainError(const std::exception_ptr& failure, const std::string& code, const std::string& message,
                       std::optional<bool> retryable = std::nullopt) {
    ASSERT_TRUE(failure) << "no failure, expected " << code;
    try {
        std::rethrow_exception(failure);
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.message(), message);
        if (retryable) {
            EXPECT_EQ(error.retryable(), *retryable);
        }
    }
}

class ControllerMarketplaceTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // The later checks assume a reachable server, so a lost one stops the test here.
        ASSERT_TRUE(controller->serverOk());
        signIn("employee-1");
        // Both routes give the same answer; a test tells them apart by the recorded path.
        server->route("POST", kPublishPath, [this](const RecordedRequest&) { return nextAnswer(); });
        server->route("POST", kResumePath, [this](const RecordedRequest&) { return nextAnswer(); });
    }

    // Puts the session in place without a sign-in request, so the server records none. The token
    // is the same on every call: what separates two sign-ins in these tests is the logout between
    // them, not a new token.
    void signIn(const std::string& employee) {
        StoreControllerTestAccess::setSession(*controller,
                                              {{"session_token", "session-1"},
                                               {"employee_id", employee},
                                               {"permissions", {"devices.pair", "catalog.manage", "stock.manage"}}});
    }

    // Returns a copy, and the answer stays in place: it is repeated for each post until answerWith
    // replaces it.
    Reply nextAnswer() {
        std::lock_guard lock(mutex);
        return answer;
    }
    void answerWith(Reply reply) {
        std::lock_guard lock(mutex);
        answer = std::move(reply);
    }

    // Keeps the order in which the requests were recorded, so posts()[2] is the third one sent, on
    // either path.
    std::vector<RecordedRequest> posts() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == kPublishPath || request.path == kResumePath) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Two kinds of nothing can come back: no value if the key was never written, and an empty
    // string once a request has been cleared.
    std::optional<std::string> stored() { return awaitTask(controller->localStore()->meta(kRequestKey)); }

    std::exception_ptr publish(nlohmann::json request) {
        return failureOf([&] { awaitTask(controller->publishPlatformStock(std::move(request))); });
    }

    // Rebuilds the owner key under which the controller seals its entries. It must hash the same
    // fields with the same values, or the purge test would work on entries the controller never
    // looks at. The binding is not part of it, so an employee keeps one owner while the scope
    // changes with the binding.
    std::string ownerOf(const char* kind, const nlohmann::json& employee) const {
        return contentHash(nlohmann::json{{"kind", kind},
                                          {"server", "server-1"},
                                          {"epoch", "epoch-1"},
                                          {"device", test::kDeviceId},
                                          {"employee", employee}});
    }

    std::mutex mutex;
    Reply answer = Reply::ok({{"status", "applied"}, {"count", 2}});
};

// ---- Thumbnail caches ----

TEST_F(ControllerMarketplaceTest, APageOfTheSameBindingReusesTheCacheUntilANewSignIn) {
    auto first = awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA)));
    auto again = awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA)));
    EXPECT_EQ(first, again);
    auto products = awaitTask(controller->thumbnailsFor(productPage(kBindingA)));
    EXPECT_EQ(awaitTask(controller->thumbnailsFor(productPage(kBindingA))), products);

    controller->logout();
    // The test still holds both pointers, so closing is something the logout does to the caches
    // and not a result of their destruction.
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(products->closed());
    EXPECT_EQ(controller->mediaThumbnails(), nullptr);
    // Same employee, token and binding as before, so only the new sign-in can be the reason for a
    // new cache.
    signIn("employee-1");
    auto renewed = awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA)));
    EXPECT_NE(renewed, first);
    EXPECT_FALSE(renewed->closed());
}

TEST_F(ControllerMarketplaceTest, ABadPageFailsWithTheKindsErrorAndLeavesTheOpenCache) {
    auto open = awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA)));
    // Everything but the protocol number is valid. The refusal must come before the open cache is
    // touched, as the next two checks show.
    expectDomainError(failureOf([&] { awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA, 2))); }),
                      "invalid_media_thumbnail", "Miniature de média invalide.", false);
    EXPECT_EQ(controller->mediaThumbnails(), open);
    EXPECT_FALSE(open->closed());

    // One upper-case letter followed by 63 lower-case ones: right length, same letter, still
    // refused.
    std::string upper = kBindingB;
    upper[0] = 'B';
    expectDomainError(failureOf([&] { awaitTask(controller->thumbnailsFor(productPage(upper))); }),
                      "invalid_product_image", "Image produit invalide.", false);
    auto noVendor = productPage(kBindingB);
    // Zero is no vendor, even with a valid binding and protocol.
    noVendor["vendor_id"] = 0;
    expectDomainError(failureOf([&] { awaitTask(controller->thumbnailsFor(noVendor)); }), "invalid_product_image",
                      "Image produit invalide.");
}

TEST_F(ControllerMarketplaceTest, TwoCallsAtOnceForTwoBindingsLeaveExactlyOneOpenCache) {
    // Neither task is awaited until both are started, so the two calls overlap. The first still
    // returns a cache, but one that is already closed, and the controller keeps the one for the
    // later call.
    auto first = controller->mediaThumbnailsFor(mediaPage(kBindingA));
    auto second = controller->mediaThumbnailsFor(mediaPage(kBindingB));
    auto a = awaitTask(std::move(first));
    auto b = awaitTask(std::move(second));
    ASSERT_NE(a, b);
    EXPECT_TRUE(a->closed());
    EXPECT_FALSE(b->closed());
    EXPECT_EQ(controller->mediaThumbnails(), b);
}

TEST_F(ControllerMarketplaceTest, ANewBindingPurgesThatEmployeesOlderScopeAndKeepsOthers) {
    // Asking for the sealed tier is what creates the installation key in storage; a second call
    // gives the same object back.
    auto sealed = awaitTask(controller->messagingCache());
    ASSERT_NE(sealed, nullptr);
    EXPECT_EQ(awaitTask(controller->messagingCache()), sealed);
    EXPECT_TRUE(storage->values.contains(StoreController::messagingCacheKey));

    const std::string owner = ownerOf("media-thumbnails", "employee-1");
    const std::string otherOwner = ownerOf("media-thumbnails", "employee-2");
    // The scope the controller will work out for the page below, from the owner, the binding and
    // vendor 7 of mediaPage. If this hash differed from the controller's, the second entry would
    // count as an older scope and be purged.
    const std::string scope = contentHash(nlohmann::json{{"owner", owner}, {"binding", kBindingB}, {"vendor", 7}});
    const QByteArray bytes("thumbnail");
    // Three entries with the same kind and key: an older scope of this employee, the scope about
    // to be opened, and a scope of another employee. Opening the new binding must remove the first
    // alone.
    awaitTask(sealed->saveBytes(owner, "old-scope", "media-thumbnails", "k", bytes));
    awaitTask(sealed->saveBytes(owner, scope, "media-thumbnails", "k", bytes));
    awaitTask(sealed->saveBytes(otherOwner, "other-scope", "media-thumbnails", "k", bytes));

    awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingB)));
    EXPECT_FALSE(awaitTask(sealed->bytes("old-scope", "media-thumbnails", "k")).has_value());
    EXPECT_EQ(awaitTask(sealed->bytes(scope, "media-thumbnails", "k")), bytes);
    EXPECT_EQ(awaitTask(sealed->bytes("other-scope", "media-thumbnails", "k")), bytes);
}

TEST_F(ControllerMarketplaceTest, WithoutAnEmployeeIdTextNothingIsSealedOrPurged) {
    StoreControllerTestAccess::setSession(
        *controller, {{"session_token", "session-1"}, {"permissions", {"devices.pair", "catalog.manage"}}});
    auto cache = awaitTask(controller->mediaThumbnailsFor(mediaPage(kBindingA)));
    // A cache is still made, so the missing id costs the sealed copies and not the thumbnails.
    ASSERT_NE(cache, nullptr);
    // The sealed tier was never asked for, so no installation key was made.
    EXPECT_FALSE(storage->values.contains(StoreController::messagingCacheKey));
}

TEST_F(ControllerMarketplaceTest, ASignOutWhileTheSealedTierIsObtainedFailsSessionExpired) {
    // The journal's worker is held, so the call is surely waiting on the sealed tier when the sign-in ends.
    std::atomic<bool> release{false};
    // The lambda holds `release` by reference, so this task has to be awaited before the test
    // ends.
    auto held = controller->localStore()->run([&release](SQLite::Database&) {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto making = controller->mediaThumbnailsFor(mediaPage(kBindingA));
    // The sign-out comes before the release. The other way round, the call could obtain the sealed
    // tier and finish while the session is still there.
    controller->logout();
    release = true;
    awaitTask(std::move(held));
    expectDomainError(failureOf([&] { awaitTask(std::move(making)); }), "session_expired", "Session expirée.", false);
    EXPECT_EQ(controller->mediaThumbnails(), nullptr);
}

// The media thumbnail route of the local store server: the image of the asked version, repeating the
// reference, the vendor and the binding (`answeredBinding`).
class ControllerThumbnailDownloadTest : public ControllerMarketplaceTest {
protected:
    void SetUp() override {
        ControllerMarketplaceTest::SetUp();
        // Answers with the current `reference` and `answeredBinding`, whatever the query asks for;
        // the query itself is checked from the recorded request.
        server->route("GET", "/integrations/solbury/workspace/media-thumbnail", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            nlohmann::json reply = image.toJson();
            // Lays the reference's fields over the image's, so a key found in both takes the
            // reference's value.
            reply.update(reference.toJson());
            reply["vendor_id"] = 7;
            reply["cache_binding"] = answeredBinding;
            return Reply::ok(reply);
        });
    }

    // Adds what accept needs to mediaPage: one available item with its reference, and empty lists
    // of checked and deleted ids.
    nlohmann::json pageOf(const std::string& binding) const {
        nlohmann::json page = mediaPage(binding);
        page["items"] = nlohmann::json::array(
            {{{"id", reference.mediaId()}, {"available", true}, {"preview", true}, {"thumbnail", reference.toJson()}}});
        page["checked_ids"] = nlohmann::json::array();
        page["deleted_ids"] = nlohmann::json::array();
        return page;
    }

    std::vector<RecordedRequest> downloads() const {
        std::vector<RecordedRequest> found;
        for (const auto& request : server->requests()) {
            if (request.path == "/integrations/solbury/workspace/media-thumbnail") {
                found.push_back(request);
            }
        }
        return found;
    }

    // The eight bytes are the PNG signature, given with their length; the text behind them makes
    // the content distinct. This is enough here for the image to pass as image/png.
    ProductImageData image =
        ProductImageData::fromBytes(QByteArray("\x89PNG\r\n\x1a\n", 8) + "media five", "image/png");
    // Takes its version from `image`, which must therefore stay declared above it, as members are
    // initialised in order of declaration.
    MediaThumbnailRef reference{5, image.hash(), "image/png"};
    std::string answeredBinding = kBindingA;
};

TEST_F(ControllerThumbnailDownloadTest, AThumbnailIsDownloadedVerifiedAndThenServedSealedAfterANewSignIn) {
    auto cache = awaitTask(controller->mediaThumbnailsFor(pageOf(kBindingA)));
    awaitTask(cache->accept(pageOf(kBindingA)));
    EXPECT_EQ(awaitTask(cache->load(reference)), image.bytes());
    const auto sent = downloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "media_id=5&version=" + image.hash());

    controller->logout();
    signIn("employee-1");
    auto renewed = awaitTask(controller->mediaThumbnailsFor(pageOf(kBindingA)));
    ASSERT_NE(renewed, cache);
    awaitTask(renewed->accept(pageOf(kBindingA)));
    EXPECT_EQ(awaitTask(renewed->load(reference)), image.bytes());
    // Still one download after two loads: the second image came from the sealed tier, since the
    // renewed cache is a new object.
    EXPECT_EQ(downloads().size(), 1u);
}

TEST_F(ControllerThumbnailDownloadTest, AReplyForAnotherBindingGivesNothing) {
    answeredBinding = kBindingB;
    auto cache = awaitTask(controller->mediaThumbnailsFor(pageOf(kBindingA)));
    awaitTask(cache->accept(pageOf(kBindingA)));
    EXPECT_FALSE(awaitTask(cache->load(reference)).has_value());
    // The download did take place, so the reply was dropped for its binding and not for want of a
    // request.
    EXPECT_EQ(downloads().size(), 1u);
}

TEST_F(ControllerThumbnailDownloadTest, OnceTheServerIsLostAcceptFailsAndLoadGivesNothing) {
    auto cache = awaitTask(controller->mediaThumbnailsFor(pageOf(kBindingA)));
    // Only the controller's flag changes; the server still runs. An empty list of downloads
    // therefore shows that load did not even ask.
    StoreControllerTestAccess::setServerOk(*controller, false);
    expectDomainError(failureOf([&] { awaitTask(cache->accept(pageOf(kBindingA))); }), "invalid_media_thumbnail",
                      "Miniature de média invalide.");
    EXPECT_FALSE(awaitTask(cache->load(reference)).has_value());
    EXPECT_TRUE(downloads().empty());
}

// ---- Stock publication ----

TEST_F(ControllerMarketplaceTest, AnAppliedPublicationIsStoredSentClearedAndRefreshed) {
    const int pulls = synchronizer->pulls;
    const auto answered = awaitTask(controller->publishPlatformStock(publication()));
    EXPECT_EQ(answered.value("count", 0), 2);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, kPublishPath);
    EXPECT_EQ(sent[0].json(), publication());
    // Cleared means an empty string, not a missing key, and pendingStockPublication below reads it
    // as nothing pending.
    EXPECT_EQ(stored(), std::string());
    EXPECT_GT(synchronizer->pulls, pulls);
    EXPECT_FALSE(awaitTask(controller->pendingStockPublication()).has_value());
}

TEST_F(ControllerMarketplaceTest, ThePendingRequestIsKeptAndOnlyItOrItsResumeFormGoesOn) {
    answerWith(Reply::ok({{"status", "pending"}}));
    expectDomainError(publish(publication()), "qvo_stock_pending", "Publication à vérifier. Reprenez la même demande.",
                      true);
    // The request stays in its canonical text, which is what later calls are measured against.
    EXPECT_EQ(stored(), canonicalJson(publication()));

    // Keys in another order are the same request.
    nlohmann::ordered_json reordered;
    reordered["variant_ids"] = {"a", "b"};
    reordered["confirmation"] = "replace_site_stock_from_desktop";
    reordered["preview_id"] = "preview-1";
    reordered["operation_id"] = publication()["operation_id"];
    answerWith(Reply::ok({{"status", "pending"}, {"message", "Toujours en cours."}}));
    expectDomainError(publish(nlohmann::json::parse(reordered.dump())), "qvo_stock_pending", "Toujours en cours.",
                      true);

    // Another request is refused before anything is sent.
    auto other = publication();
    other["operation_id"] = newId();
    expectDomainError(publish(other), "qvo_stock_pending", "Reprenez la publication en attente.", false);
    // Two posts from the two accepted calls above; the refused one added none.
    EXPECT_EQ(posts().size(), 2u);

    // The resume form of the stored request posts to the resume path and keeps the full request stored.
    const nlohmann::json resume{{"operation_id", publication()["operation_id"]}, {"resume_only", true}};
    expectDomainError(publish(resume), "qvo_stock_pending", "Toujours en cours.", true);
    ASSERT_EQ(posts().size(), 3u);
    EXPECT_EQ(posts()[2].path, kResumePath);
    EXPECT_EQ(posts()[2].json(), resume);
    // The short resume form must not replace the stored request, or its preview and variants would
    // be lost.
    EXPECT_EQ(stored(), canonicalJson(publication()));

    // A resume form naming another operation keeps the refusal.
    const nlohmann::json strayResume{{"operation_id", newId()}, {"resume_only", true}};
    expectDomainError(publish(strayResume), "qvo_stock_pending", "Reprenez la publication en attente.", false);

    answerWith(Reply::ok({{"status", "applied"}, {"count", 1}}));
    EXPECT_EQ(awaitTask(controller->publishPlatformStock(resume)).value("count", 0), 1);
    EXPECT_EQ(stored(), std::string());
}

TEST_F(ControllerMarketplaceTest, FinalRefusalsClearTheRequestOtherFailuresKeepIt) {
    // `cleared` tells whether the journal entry must be empty after the failure; if not, the full
    // request must still be there for another try.
    struct Case {
        const char* name;
        Reply reply;
        const char* code;
        const char* message;
        bool cleared;
    };
    // A final refusal arrives in two ways: as a status in a successful reply, or as an error code.
    // The first row has no message and gets the default text, while the second keeps the server's
    // own. A status that is not known proves nothing about the stock, so the request is kept.
    const std::vector<Case> cases{
        {"cancelled", Reply::ok({{"status", "cancelled"}}), "qvo_stock_rejected",
         "Publication non appliquée. Actualisez la comparaison.", true},
        {"rejected with a message", Reply::ok({{"status", "rejected"}, {"message", "Stock modifié."}}),
         "qvo_stock_rejected", "Stock modifié.", true},
        {"unknown status", Reply::ok({{"status", "queued"}}), "qvo_stock_receipt_invalid",
         "Réponse de publication incohérente. Reprenez la demande.", false},
        {"preview expired", Reply::error(409, "qvo_stock_preview_expired", "Aperçu expiré."),
         "qvo_stock_preview_expired", "Aperçu expiré.", true},
        {"invalid request", Reply::error(400, "invalid_request", "Requête invalide."), "invalid_request",
         "Requête invalide.", true},
        {"server time-out", Reply::error(504, "server_timeout", "Délai dépassé.", true), "server_timeout",
         "Délai dépassé.", false},
        {"other refusal", Reply::error(409, "qvo_other", "Autre refus."), "qvo_other", "Autre refus.", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Rows that keep their request would otherwise hand it on to the next row; an empty string
        // starts each one with nothing pending.
        awaitTask(controller->localStore()->setMeta(kRequestKey, std::string()));
        const int pulls = synchronizer->pulls;
        answerWith(row.reply);
        expectDomainError(publish(publication()), row.code, row.message);
        EXPECT_EQ(stored(), row.cleared ? std::string() : canonicalJson(publication()));
        // A refresh is checked for the two rejected rows alone; the other rows say nothing about
        // it.
        if (std::string(row.code) == "qvo_stock_rejected") {
            EXPECT_GT(synchronizer->pulls, pulls);
        }
    }
}

TEST_F(ControllerMarketplaceTest, AStoredRequestThatIsNoObjectFailsInvalidJson) {
    // Valid JSON, but an array, so it parses and is then refused for its type.
    awaitTask(controller->localStore()->setMeta(kRequestKey, std::string("[1,2]")));
    expectDomainError(failureOf([&] { awaitTask(controller->pendingStockPublication()); }), "invalid_json",
                      "Les données reçues sont dans un format incorrect.");
    // Publishing reads the stored entry first, so a broken one stops even a good new request
    // before it is sent.
    expectDomainError(publish(publication()), "invalid_json", "Les données reçues sont dans un format incorrect.");
    EXPECT_TRUE(posts().empty());

    // Text that is no JSON at all is the parser's failure, not a DomainError.
    awaitTask(controller->localStore()->setMeta(kRequestKey, std::string("{oops")));
    const auto failure = failureOf([&] { awaitTask(controller->pendingStockPublication()); });
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), nlohmann::json::parse_error);
}

TEST_F(ControllerMarketplaceTest, WithoutASignInNothingIsStoredOrSent) {
    controller->logout();
    expectDomainError(publish(publication()), "server_required", "Connectez-vous pour publier le stock.", false);
    // The key may never have been written in this test, so a missing value counts the same as an
    // empty one.
    EXPECT_EQ(stored().value_or(""), "");
    EXPECT_TRUE(posts().empty());
}

} // namespace
} // namespace tlr
