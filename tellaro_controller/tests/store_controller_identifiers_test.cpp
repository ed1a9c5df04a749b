// The search of a tracked product's unit identifiers on the server: what is asked, what is offered back,
// and when the register does not ask at all.

#include "sale_fixture.h"

#include "tellaro_controller/friendly_error.h"

#include <QUrlQuery>

namespace tlr::test {
namespace {

// Kept in lower case because the first test passes it upper-cased and expects this spelling back
// in the request path.
constexpr const char* kTracked = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
// Compared whole with the thrown message, so a change of wording in the controller has to be made
// here too.
constexpr const char* kNotReadyText = "Reconnectez le serveur local pour rechercher les ID disponibles.";

// startTracked() must run first: it fills `controller` and `server`, which the helpers below use.
// A test then sets the server's answer with offer(), searches through suggestions() or failure(),
// and reads from identifierRequests() what really went out.
class IdentifierSuggestionsTest : public SaleControllerTest {
protected:
    // A signed-in register whose catalogue also holds a product tracked by unit, and whose refresh keeps the
    // shop configuration (so recording a sale leaves the capability on).
    StoreController& startTracked(nlohmann::json capabilities = nullptr) {
        // Null, the default, is replaced by allCapabilities(); a value given by the caller is
        // passed on unchanged, to the start and to the bootstrap route alike.
        if (capabilities.is_null()) {
            capabilities = allCapabilities();
        }
        auto& c = start(capabilities);
        server->route("GET", "/test/bootstrap", Reply::ok(bootstrap(capabilities)));
        auto tracked = product(kTracked, 5000, 150000);
        tracked["track_units"] = true;
        // The products are written straight into the journal, so the controller has to reload
        // before its catalogue holds the tracked one.
        awaitTask(c.localStore()->cacheCatalog({product(kVariantA, 2500), tracked}));
        awaitTask(c.reloadLocal());
        return c;
    }

    // The pattern takes any single path segment as the product, so the answer does not depend on
    // the variant asked for. Tests call this again to change the answer and rely on the latest one
    // being served.
    void offer(nlohmann::json items, bool hasMore = false) {
        server->route("GET", "/catalog/products/[^/]+/unit-identifiers",
                      Reply::ok({{"items", std::move(items)}, {"has_more", hasMore}}));
    }

    // Starting up and selling also reach the server, so requests are picked out by path before a
    // test counts them.
    std::vector<RecordedRequest> identifierRequests() const {
        std::vector<RecordedRequest> found;
        for (auto& request : server->requests()) {
            if (request.path.find("/unit-identifiers") != std::string::npos) {
                found.push_back(request);
            }
        }
        return found;
    }

    nlohmann::json suggestions(const QString& search, const QString& variant = QString::fromLatin1(kTracked)) {
        return awaitTask(controller->identifierSuggestions(variant, search));
    }

    // Runs a search that should fail and gives back its code and text. DomainError is caught first
    // so that its own code is kept; another exception is reported as "other".
    std::pair<std::string, QString> failure(const QString& search,
                                            const QString& variant = QString::fromLatin1(kTracked)) {
        try {
            suggestions(search, variant);
        } catch (const DomainError& e) {
            return {e.code(), QString::fromStdString(e.message())};
        } catch (const std::exception& e) {
            return {"other", friendlyError(e)};
        }
        // An empty code means the search succeeded, so a test that expects a failure checks that
        // the code is not empty.
        return {"", {}};
    }
};

TEST_F(IdentifierSuggestionsTest, AsksTheWarehouseWithAnEncodedSearchAndDropsUnitsOfPendingSales) {
    auto& c = startTracked();
    // A sale waiting in the journal holds one unit, typed in another case.
    nlohmann::json sold = line(kTracked, 1000);
    sold["unit_identifiers"] = {"imei-0002"};
    ASSERT_TRUE(awaitTask(c.action([&c, sold] {
                    return c.recordSale({sold}, QStringLiteral("cash"), 200000, QStringLiteral("Awa"), {}, false);
                })).has_value())
        << c.error().value_or(QString()).toStdString();
    // The units held by pending sales are read after the receipt, so the check below has to wait
    // for that.
    awaitTask(c.documentsSettled());
    // Sold as "imei-0002" but found under "IMEI-0002": held units are kept by an upper-case key.
    ASSERT_EQ(c.pendingUnitIdentifiers().count("IMEI-0002"), 1U);

    // " IMEI-0002 " matches the held unit once trimmed and is dropped. "Imei-0003" comes back as
    // the server wrote it, since the key serves for comparing and not for display.
    offer({"IMEI-0001", " IMEI-0002 ", "Imei-0003"}, true);
    // A text made to break out of its value: another key, another path, a fragment.
    const QString search = QStringLiteral("a&warehouse_id=x/../#?é b+");
    const nlohmann::json answer = suggestions(search, QString::fromLatin1(kTracked).toUpper());
    EXPECT_EQ(answer.at("items"), nlohmann::json({"IMEI-0001", "Imei-0003"}));
    EXPECT_EQ(answer.at("has_more"), true);

    const auto requests = identifierRequests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    // The variant id is written in its checked, lower-case form.
    EXPECT_EQ(requests[0].path, std::string("/catalog/products/") + kTracked + "/unit-identifiers");
    // The query is decoded before it is compared, so the test holds for whichever valid escaping
    // is used. Left raw, the "&" in the search would make a third pair and the "#" would cut off
    // the rest.
    const QUrlQuery query(QString::fromStdString(requests[0].query));
    const auto items = query.queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 2) << requests[0].query;
    EXPECT_EQ(items[0].first, QStringLiteral("warehouse_id"));
    EXPECT_EQ(items[0].second, QString::fromLatin1(kWarehouse));
    EXPECT_EQ(items[1].first, QStringLiteral("search"));
    EXPECT_EQ(items[1].second, search);
    // The server answered with nothing waiting to change the session.
    EXPECT_TRUE(c.session().has_value());
}

TEST_F(IdentifierSuggestionsTest, RefusesWithoutAskingWhenTheRegisterCannotSearch) {
    struct Row {
        const char* name;
        std::function<void(StoreController&)> spoil;
    };
    // Each row takes away one condition from a register that could otherwise search; all four must
    // end in the same code and text.
    const std::vector<Row> rows = {
        {"without the capability",
         [this](StoreController& c) {
             auto capabilities = allCapabilities();
             capabilities["unit_identifiers"] = false;
             StoreControllerTestAccess::setBootstrap(c, bootstrap(capabilities));
         }},
        {"server unreachable",
         [](StoreController& c) {
             StoreControllerTestAccess::setServerOk(c, false);
         }},
        {"no session",
         [](StoreController& c) {
             c.logout();
         }},
        {"locked",
         [](StoreController& c) {
             StoreControllerTestAccess::shellStatus(c, true, true, {}, 0, 0, false);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row begins again with a fresh start, so what the row before it spoiled is not
        // carried over.
        closeController();
        if (server) {
            server->stop();
        }
        auto& c = startTracked();
        row.spoil(c);
        // A good answer is ready on purpose: if the register did ask, the search would succeed and
        // both the code and the request count would show it.
        offer({"IMEI-0001"});
        const auto [code, message] = failure(QStringLiteral("IMEI"));
        EXPECT_EQ(code, "not_ready");
        EXPECT_EQ(message, QString::fromUtf8(kNotReadyText));
        EXPECT_TRUE(identifierRequests().empty());
    }
}

TEST_F(IdentifierSuggestionsTest, BadVariantsAndBadAnswersFail) {
    startTracked();
    offer({"IMEI-0001"});
    // A variant id that is not a UUID never reaches the path.
    EXPECT_EQ(failure({}, QStringLiteral("../../auth/login")).first, "invalid_variant_id");
    EXPECT_TRUE(identifierRequests().empty());

    struct Row {
        const char* name;
        nlohmann::json items;
        const char* code;
    };
    // "imei-1 " has the same key as "IMEI-1" once trimmed and upper-cased. One bad entry fails the
    // whole answer; the good identifier beside it is not offered alone.
    const std::vector<Row> rows = {
        {"same unit twice by key", {"IMEI-1", "imei-1 "}, "duplicate_unit_identifier"},
        {"blank identifier", {"IMEI-1", "  "}, "invalid_unit_identifier"},
        {"not a list", "IMEI-1", "invalid_unit_identifiers"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        offer(row.items);
        EXPECT_EQ(failure({}).first, row.code);
    }
    // No items at all is an empty offer.
    server->route("GET", "/catalog/products/[^/]+/unit-identifiers", Reply::ok({{"has_more", false}}));
    EXPECT_EQ(suggestions({}).at("items"), nlohmann::json::array());
}

TEST_F(IdentifierSuggestionsTest, ServerFailuresThatEndTheLinkAreHandledByTheController) {
    struct Row {
        const char* name;
        Reply reply;
        bool sessionKept;
    };
    // The 404 concerns this one search and leaves the employee signed in. The other rows mean that
    // the server, the session or the device can no longer be used, so the session is closed.
    const std::vector<Row> rows = {
        {"an ordinary refusal", Reply::error(404, "unknown_product"), true},
        {"database unavailable", Reply::error(503, "database_unavailable", "x", true), false},
        {"session expired", Reply::error(401, "session_expired"), false},
        {"device unauthorized", Reply::error(401, "device_unauthorized"), false},
        {"connection dropped", Reply::ok({{"items", nlohmann::json::array()}}).droppedAfter(3), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        closeController();
        if (server) {
            server->stop();
        }
        auto& c = startTracked();
        server->route("GET", "/catalog/products/[^/]+/unit-identifiers", row.reply);
        // The search itself must throw in every row, even where the controller also closes the
        // session.
        EXPECT_FALSE(failure({}).first.empty());
        EXPECT_EQ(c.session().has_value(), row.sessionKept);
        if (!row.sessionKept) {
            EXPECT_TRUE(c.error().has_value());
        }
    }
}

TEST_F(IdentifierSuggestionsTest, AServerGoneEndsTheSessionAndLaterSearchesAreRefused) {
    auto& c = startTracked();
    // The controller has not been told, so the first search still tries. Its failure clears the
    // session and serverOk(), and the second search then stops at the readiness check with
    // "not_ready".
    server->stop();
    const auto [code, message] = failure({});
    EXPECT_FALSE(code.empty());
    EXPECT_FALSE(c.session().has_value());
    EXPECT_FALSE(c.serverOk());
    // Asked again, the register no longer tries.
    EXPECT_EQ(failure({}).first, "not_ready");
}

} // namespace
} // namespace tlr::test
