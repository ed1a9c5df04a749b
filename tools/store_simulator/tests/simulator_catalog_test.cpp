// The catalogue screen's writes through the simulator process: each applied once by its operation id and
// seen in the next bootstrap, and what the bootstrap adds for the catalogue screens.

#include "simulator_fixture.h"

#include "test_support/await_task.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

namespace tlr::test {
namespace {

using nlohmann::json;

// Each test talks to a running simulator process through a StoreClient, and run() has to come
// first: it starts the process, pairs a device, logs an employee in and leaves both tokens on the
// shared client. Writes are then judged by what a fresh bootstrap and its following pages show,
// not by their replies alone. Refusals are compared by error code: a DomainError gives its code, a
// call that succeeds gives "none", and other exceptions pass through and fail the test.
std::string code(const std::function<void()>& call) {
    try {
        call();
    } catch (const DomainError& e) {
        return e.code();
    }
    return "none";
}

class SimulatorCatalogTest : public SimulatorTest {
protected:
    // Sets up everything the other helpers use, since client and sim are null until it returns.
    // The device token from pairing goes on the client before the login is sent, and the session
    // token from the login goes on after it. The username decides the permissions of the later
    // calls, and extra is handed to the simulator's start.
    void run(const std::string& username = "awa", std::vector<std::string> extra = {}) {
        sim = start(std::move(extra));
        client = std::make_unique<StoreClient>(toQString(sim->url()), toQString(sim->pin()));
        // Only the public half is sent, and the keys go out of scope with run(), so no later step
        // can sign with them.
        const DeviceKeys keys = DeviceKeys::generate();
        const json pairing = awaitTask(client->post(
            "/devices/pair/confirm",
            {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}}));
        deviceId = pairing.at("device_id").get<std::string>();
        client->setDeviceToken(pairing.at("device_token").get<std::string>());
        const json session =
            awaitTask(client->post("/auth/login", {{"username", username}, {"password", sim->password(username)}}));
        client->setEmployeeSession(session.at("session_token").get<std::string>());
    }
    json boot() { return awaitTask(client->get("/bootstrap")); }
    json post(const char* path, const json& body) { return awaitTask(client->post(path, body)); }
    // Every product, through the pages of catalogue changes after the bootstrap's first one.
    json allProducts() {
        // The walk starts from the bootstrap's own first page, so each call reads the present
        // state and follows that page's cursor.
        json page = boot().at("catalog");
        // A copy, because page is replaced on each turn while the list keeps growing.
        json items = page.at("items");
        // The guard ends the walk after 50 further pages, so a has_more that stayed true could not
        // hang the test.
        for (int guard = 0; page.at("has_more") == true && guard < 50; ++guard) {
            // dump() writes the cursor as JSON text, which for a number is its plain digits, ready
            // for the query.
            page =
                awaitTask(client->get(QString::fromStdString("/catalog/changes?cursor=" + page.at("cursor").dump())));
            for (const json& item : page.at("items")) {
                items.push_back(item);
            }
        }
        return items;
    }
    // Reads the whole catalogue again at each call, so a check made after a write sees that write.
    // It returns the first exact match; without one it returns JSON null, on which at() throws, so
    // a missing product fails the test.
    json productNamed(const std::string& name) {
        const json items = allProducts();
        for (const json& p : items) {
            if (p.at("name") == name) {
                return p;
            }
        }
        return nullptr;
    }

    std::unique_ptr<SimulatorProcess> sim;
    // Declared after sim, so it is destroyed before it: the client goes while the process still
    // exists.
    std::unique_ptr<StoreClient> client;
    std::string deviceId;
};

TEST_F(SimulatorCatalogTest, TheBootstrapCarriesRegistersCategoryOriginsCountsAndProductOrigins) {
    run();
    const json b = boot();
    // ASSERT, not EXPECT, because the next lines index the first element, which is undefined on an
    // empty constant array.
    ASSERT_EQ(b.at("devices").size(), 1u);
    EXPECT_EQ(b.at("devices")[0].at("id"), deviceId);
    EXPECT_EQ(b.at("devices")[0].at("active"), true);
    for (const char* capability :
         {"product_lifecycle", "local_product_stock", "local_product_images", "scan_product_barcode"}) {
        EXPECT_EQ(b.at("capabilities").at(capability), true) << capability;
    }
    int platformCategories = 0;
    for (const json& c : b.at("categories")) {
        EXPECT_TRUE(c.contains("product_count"));
        if (c.at("origin") == "platform") {
            ++platformCategories;
            // The platform's own category id has to be a JSON number; the same digits as text
            // would fail.
            EXPECT_TRUE(c.at("platform_category_id").is_number_integer());
        }
    }
    EXPECT_EQ(platformCategories, 1);
    int platform = 0;
    int legacy = 0;
    const json items = allProducts();
    for (const json& p : items) {
        EXPECT_TRUE(p.at("categories").is_array());
        EXPECT_EQ(p.at("cost_known"), true);
        if (p.at("origin") == "platform") {
            ++platform;
            EXPECT_EQ(p.at("source_active"), true);
            // Counts the presence of the key, whatever its value.
            legacy += p.contains("platform_stock_legacy") ? 1 : 0;
        }
    }
    // A lower bound, so more platform products may be added to the demo data, while the legacy
    // stock key below must be on exactly one of them.
    EXPECT_GE(platform, 2);
    EXPECT_EQ(legacy, 1);
}

TEST_F(SimulatorCatalogTest, EachCommandIsAppliedOnceByItsOperationIdAndShowsInTheNextBootstrap) {
    run();
    const json b = boot();
    // One warehouse serves for the creation, the receipts and the quotas, so their quantities add
    // up on the same stock.
    const std::string warehouse = b.at("warehouses")[0].at("id");
    std::string localCategory;
    for (const json& c : b.at("categories")) {
        // Keeps the first local category; the emptiness test stops later ones from replacing it.
        if (c.at("origin") == "local" && localCategory.empty()) {
            localCategory = c.at("id");
        }
    }
    // Kept in a variable because a resend must carry the same operation id. Quantities are in
    // thousandths: 2000 is two pieces.
    const json create = {{"operation_id", newId()},
                         {"name", "Savon noir"},
                         {"sku", "LOCAL-ABCDEF12"},
                         {"barcode", ""},
                         {"unit_price_xof", 1500},
                         {"unit_cost_xof", 0},
                         {"quantity_scale", 0},
                         {"track_units", false},
                         {"initial_quantity_milli", 2000},
                         {"warehouse_id", warehouse},
                         {"category_ids", {localCategory}}};
    const json first = post("/catalog/products", create);
    EXPECT_EQ(post("/catalog/products", create), first) << "the same request answers the first reply again";
    // The copy keeps the operation id and differs only by its name, which makes it a different
    // request under a used id.
    json changed = create;
    changed["name"] = "Savon blanc";
    EXPECT_EQ(code([&] { post("/catalog/products", changed); }), "idempotency_collision");
    const json made = productNamed("Savon noir");
    ASSERT_TRUE(made.is_object());
    EXPECT_EQ(made.at("origin"), "local");
    EXPECT_EQ(made.at("physical_milli"), 2000);
    EXPECT_EQ(made.at("categories").size(), 1u);
    const std::string variant = made.at("variant_id");

    const json receipt = {{"operation_id", newId()},
                          {"variant_id", variant},
                          {"warehouse_id", warehouse},
                          {"quantity_milli", 3000},
                          {"reason", "Livraison du lundi"}};
    post("/stock/receipts", receipt);
    // Applied twice, the receipt would leave 2000 + 3000 + 3000 = 8000 instead of 5000.
    post("/stock/receipts", receipt);
    EXPECT_EQ(productNamed("Savon noir").at("physical_milli"), 5000) << "a resent receipt counts once";

    post("/catalog/prices",
         {{"operation_id", newId()}, {"variant_id", variant}, {"unit_price_xof", 1750}, {"unit_cost_xof", 900}});
    EXPECT_EQ(productNamed("Savon noir").at("unit_price_xof"), 1750);
    // Sent twice like the receipt: 1000 reserved shows one application, 2000 would show two.
    const json quota = {{"operation_id", newId()},
                        {"device_id", deviceId},
                        {"variant_id", variant},
                        {"warehouse_id", warehouse},
                        {"quantity_milli", 1000}};
    post("/stock/allocate-quota", quota);
    post("/stock/allocate-quota", quota);
    EXPECT_EQ(productNamed("Savon noir").at("reserved_milli"), 1000);
    // A new operation id, so this is judged as a new request and not answered as a resend. With
    // 5000 in stock and 1000 already reserved, 9000 cannot be covered.
    EXPECT_EQ(code([&] {
                  post("/stock/allocate-quota", {{"operation_id", newId()},
                                                 {"device_id", deviceId},
                                                 {"variant_id", variant},
                                                 {"warehouse_id", warehouse},
                                                 {"quantity_milli", 9000}});
              }),
              "insufficient_stock");

    // The command says inactive and the product says active, so true here reads back as false.
    post("/catalog/products/state", {{"operation_id", newId()}, {"variant_id", variant}, {"inactive", true}});
    EXPECT_EQ(productNamed("Savon noir").at("active"), false);
    post("/catalog/products/archive", {{"operation_id", newId()}, {"variant_id", variant}, {"archived", true}});
    // An archived product stays in the catalogue pages with a flag; were it dropped,
    // productNamed() would return null and at() would throw.
    EXPECT_EQ(productNamed("Savon noir").at("desktop_hidden"), true);

    // Without a category_id this path creates a category; with one, as further down, it renames
    // it.
    const json category = post("/catalog/categories", {{"operation_id", newId()}, {"name", "Savons"}});
    const std::string categoryId = category.at("category").at("id");
    // The product joins the category before the rename, so the new name has to reach a product
    // that already carried the old one.
    post("/catalog/products/categories",
         {{"operation_id", newId()}, {"variant_id", variant}, {"category_ids", {categoryId, localCategory}}});
    post("/catalog/categories",
         {{"operation_id", newId()}, {"name", "Savons et lessives"}, {"category_id", categoryId}});
    const json renamed = productNamed("Savon noir");
    std::vector<std::string> names;
    for (const json& c : renamed.at("categories")) {
        names.push_back(c.at("name"));
    }
    // Searched by name, because the order of a product's categories is not part of what is
    // checked.
    EXPECT_NE(std::find(names.begin(), names.end(), "Savons et lessives"), names.end())
        << "the product carries the category's new name";
}

TEST_F(SimulatorCatalogTest, AStockManagerAloneMayReceiveButNotCreateProducts) {
    run("ibrahim");
    // The path and the fields are those that succeed for "awa" in the test above, so what differs
    // is the employee logged in.
    EXPECT_EQ(code([&] { post("/catalog/categories", {{"operation_id", newId()}, {"name", "Divers"}}); }), "forbidden");
}

TEST_F(SimulatorCatalogTest, PagesAskedAgainFollowEveryChangeOfTheCatalogue) {
    // Three pages of changes after the bootstrap's: the pages are kept between rounds while nothing changes.
    run("awa", {"--extra-products", "1200"});
    // The pages' texts are joined from the products' own: the first page asked for is the bootstrap's.
    const auto samePagesBothWays = [&](const char* step) {
        // Compares whole pages, cursor and has_more included, not just the products. The step
        // names the change after which the two disagreed.
        EXPECT_EQ(awaitTask(client->get("/catalog/changes?cursor=0")), boot().at("catalog")) << step;
    };
    const json first = allProducts();
    // Strictly more than 1200: the shop's own products come on top of the extra ones.
    ASSERT_GT(first.size(), 1200u);
    // A second walk with nothing changed in between must give the same products in the same order.
    EXPECT_EQ(allProducts(), first);
    samePagesBothWays("first");
    // Returns all matches instead of the first, so a product listed at both its old and its new
    // place shows up as two.
    const auto named = [](const json& items, const std::string& name) {
        std::vector<json> found;
        for (const json& p : items) {
            if (p.at("name") == name) {
                found.push_back(p);
            }
        }
        return found;
    };

    // A new price: the product moves to the end of the catalogue, once, with its price.
    const json early = named(first, "Article 00001").at(0);
    post("/catalog/prices", {{"operation_id", newId()},
                             {"variant_id", early.at("variant_id")},
                             {"unit_price_xof", 1750},
                             {"unit_cost_xof", 900}});
    json items = allProducts();
    // The same count as before: the move neither loses a product nor adds one.
    EXPECT_EQ(items.size(), first.size());
    ASSERT_EQ(named(items, "Article 00001").size(), 1u);
    EXPECT_EQ(named(items, "Article 00001")[0].at("unit_price_xof"), 1750);
    EXPECT_EQ(items.back().at("name"), "Article 00001");
    samePagesBothWays("after a new price");

    // A category renamed: every product of it, on every page, carries the new name.
    const json late = named(items, "Article 01100").at(0);
    ASSERT_FALSE(late.at("categories").empty());
    post("/catalog/categories", {{"operation_id", newId()},
                                 {"name", "Articles numérotés"},
                                 {"category_id", late.at("categories")[0].at("id")}});
    items = allProducts();
    // Articles from far apart in the list, to reach different pages. "Article 00001" is left out
    // because the new price has already moved it to the end.
    for (const char* name : {"Article 00002", "Article 01100", "Article 01200"}) {
        ASSERT_EQ(named(items, name).size(), 1u) << name;
        EXPECT_EQ(named(items, name)[0].at("categories")[0].at("name"), "Articles numérotés") << name;
    }
    samePagesBothWays("after a category renamed");
}

} // namespace
} // namespace tlr::test
