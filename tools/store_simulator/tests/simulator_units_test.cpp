// The demo's product tracked by unit: the identifiers it offers, what a scanned code designates, and sales
// that take named units out of stock.

#include "simulator_fixture.h"

#include "demo_shop.h"

#include <httplib.h>

using nlohmann::json;

namespace tlr::test {
namespace {

// begin() must run first: it fills the warehouse and the tracked product that the other helpers
// use by default. Tests that stop the process must start it again and give the register a new
// connection before they use those helpers.
class SimulatorUnitsTest : public SimulatorTest {
protected:
    // Starts the shop, signs the register in and finds the tracked product in the catalogue by its
    // SKU. A JSON value is null until assigned, so the final check catches a catalogue without
    // that product.
    void begin() {
        sim = start();
        reg = pairAndLogin(*sim, sim->pairingCode());
        const json boot = bootstrap(reg);
        warehouse = boot.at("warehouses").at(0).at("id").get<std::string>();
        for (const json& item : catalog(reg)) {
            if (item.at("sku") == demoTracked().product.sku) {
                tracked = item;
            }
        }
        ASSERT_FALSE(tracked.is_null());
    }

    static const sim::DemoTrackedProduct& demoTracked() { return sim::demoTrackedProduct(); }

    // Read from the tracked product on each call, so it follows a test that loads the product
    // again; while that is null, at() throws.
    std::string variant() const { return tracked.at("variant_id").get<std::string>(); }

    static std::string encoded(const std::string& value) { return httplib::detail::encode_query_param(value); }

    // An empty id stands for the default one, so this helper cannot send an empty variant or
    // warehouse. The variant goes into the path unencoded, while the warehouse and the search are
    // encoded as query values.
    ApiReply units(const std::string& search, std::string variantId = {}, std::string warehouseId = {}) {
        if (variantId.empty()) {
            variantId = variant();
        }
        if (warehouseId.empty()) {
            warehouseId = warehouse;
        }
        return reg.api->get("/catalog/products/" + variantId +
                            "/unit-identifiers?warehouse_id=" + encoded(warehouseId) + "&search=" + encoded(search));
    }

    // For searches that must succeed: it expects 200 and returns only the items, or null after a
    // failure. Tests of refusals call units() and look at the reply itself.
    json inStock(const std::string& search = {}) {
        const ApiReply r = units(search);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.status == 200 ? r.data().at("items") : json();
    }

    // The code is encoded, so a scanner's line feed or a blank reaches the server as part of the
    // value.
    ApiReply lookup(const std::string& code, std::string warehouseId = {}) {
        if (warehouseId.empty()) {
            warehouseId = warehouse;
        }
        return reg.api->get("/scan/lookup?code=" + encoded(code) + "&warehouse_id=" + encoded(warehouseId));
    }

    // Quantities are in thousandths, so two units are 2000. The helper does not compare that with
    // the number of identifiers, which lets a test send a line where they disagree.
    json trackedLine(const json& identifiers, std::int64_t quantityMilli) {
        json l = line(tracked, quantityMilli);
        l["unit_identifiers"] = identifiers;
        l["unit_tracking"] = true;
        return l;
    }

    // Sends a single sale in an envelope built with the register's keys and returns its one
    // acknowledgement. A refused sale also arrives with HTTP 200; its refusal stands in the
    // acknowledgement's status.
    json pushSale(const json& lines, const std::string& mode = "online") {
        const ApiReply r = push(reg, envelope(saleBody(reg, lines, mode, "cash", 1'000'000), *reg.keys));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.status == 200 ? r.data().at("acknowledgements").at(0) : json::object();
    }

    std::unique_ptr<SimulatorProcess> sim;
    TestRegister reg;
    std::string warehouse;
    json tracked;
};

TEST_F(SimulatorUnitsTest, TheTrackedProductOffersItsUnitsInStockFilteredByKey) {
    begin();
    const json capabilities = bootstrap(reg).at("capabilities");
    EXPECT_EQ(capabilities.at("unit_identifiers"), true);
    // Phone scans may feed the identifier editor.
    EXPECT_EQ(capabilities.at("scan_unit_entry"), true);
    EXPECT_EQ(tracked.at("variant_id"), demoTracked().variantId);
    EXPECT_EQ(tracked.at("track_units"), true);
    EXPECT_EQ(tracked.at("quantity_scale"), 0);
    EXPECT_EQ(tracked.at("barcode"), demoTracked().product.barcode);
    // One unit counts as 1000, so the physical stock must equal the number of identifiers times
    // 1000.
    EXPECT_EQ(tracked.at("physical_milli"), static_cast<std::int64_t>(demoTracked().identifiers.size()) * 1000);

    const ApiReply all = units("");
    ASSERT_EQ(all.status, 200) << all.raw;
    // Arrays compare element by element, so the order of the identifiers is checked too.
    EXPECT_EQ(all.data().at("items"), json(demoTracked().identifiers));
    EXPECT_EQ(all.data().at("has_more"), false);
    // The search is a part of the identifier's key, trimmed; blanks alone match everything.
    EXPECT_EQ(inStock(" 0000031 "), json({"353209110000031"}));
    EXPECT_EQ(inStock("   ").size(), demoTracked().identifiers.size());
    // Characters that mean something in a query are only searched for.
    EXPECT_EQ(inStock("1&warehouse_id=x"), json::array());

    // Each row holds a reply already received: the requests are sent while the table is being
    // built, and the loop only compares them.
    struct Row {
        const char* name;
        ApiReply reply;
        int status;
        const char* code;
    };
    const std::vector<Row> rows = {
        {"another warehouse", units("", {}, "6f1c0b4e-2a9d-4c3e-8f7a-5b6d7e8f9a0b"), 404, "unknown_warehouse"},
        {"a variant id that is not one", units("", "not-a-uuid"), 400, "invalid_variant_id"},
        {"an unknown variant", units("", "6f1c0b4e-2a9d-4c3e-8f7a-5b6d7e8f9a0b"), 404, "unknown_product"},
        {"a search above 128 characters", units(std::string(129, '3')), 422, "invalid_search"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reply.status, row.status) << row.name << ": " << row.reply.raw;
        EXPECT_EQ(row.reply.errorCode(), row.code) << row.name;
    }
    // Comes last because the register has no session from here on. Only the client's copy of the
    // token is dropped.
    reg.api->sessionToken.clear();
    EXPECT_EQ(units("").errorCode(), "session_expired");
}

TEST_F(SimulatorUnitsTest, AnAnswerHoldsAtMostOnePageAndTellsThatMoreExist) {
    begin();
    const std::string variantId = variant();
    // The process is stopped before its database is edited. The block that follows closes the
    // connection again before the next start.
    sim.reset();
    {
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READWRITE);
        // Sixty units more than the product had, enough to exceed a page of 50.
        for (int i = 0; i < 60; ++i) {
            SQLite::Statement q(db,
                                "INSERT INTO units(variant_id,identifier,unit_key,status) VALUES(?,?,?,'in_stock')");
            // The identifier is stored in lower case and its key in upper case, as the search
            // works on the key while the answer shows the identifier.
            const std::string id = "sn-" + std::to_string(1000 + i);
            q.bind(1, variantId);
            q.bind(2, id);
            q.bind(3, "SN-" + std::to_string(1000 + i));
            q.exec();
        }
    }
    sim = start();
    // The restarted process has its own port, so the connection is rebuilt. The device token from
    // the first pairing is still valid because the shop's data was kept, but the new connection
    // has no session and needs a login.
    reg.api = std::make_unique<SimulatorApi>(sim->port());
    reg.api->deviceToken = reg.pairing.at("device_token").get<std::string>();
    login(*sim, reg, "moussa");

    const ApiReply page = units("");
    ASSERT_EQ(page.status, 200) << page.raw;
    // The page stops at 50 and has_more tells that units were left out.
    EXPECT_EQ(page.data().at("items").size(), 50U);
    EXPECT_EQ(page.data().at("has_more"), true);
    // Stored identifiers keep their case; the search does not care about it.
    const json narrowed = inStock("SN-105");
    EXPECT_EQ(narrowed, json({"sn-1050", "sn-1051", "sn-1052", "sn-1053", "sn-1054", "sn-1055", "sn-1056", "sn-1057",
                              "sn-1058", "sn-1059"}));
    // All sixty added units, sn-1000 to sn-1059, contain this text, which is more than a page; one
    // more digit leaves only the ten from sn-1050.
    EXPECT_EQ(units("sn-10").data().at("has_more"), true);
    EXPECT_EQ(units("sn-105").data().at("has_more"), false);
}

TEST_F(SimulatorUnitsTest, AScannedCodeNamesAProductOrOneUnitInStock) {
    begin();
    const json plain = catalog(reg).at(0);
    // An empty identifier means that the code names a product, and the reply must then have no
    // identifier field at all.
    struct Row {
        const char* name;
        std::string code;
        json variant;
        std::optional<std::string> identifier;
    };
    const std::vector<Row> rows = {
        {"a product barcode", plain.at("barcode").get<std::string>(), plain.at("variant_id"), std::nullopt},
        {"a product SKU", plain.at("sku").get<std::string>(), plain.at("variant_id"), std::nullopt},
        {"the tracked product's barcode", demoTracked().product.barcode, tracked.at("variant_id"), std::nullopt},
        {"a unit's identifier, with the scanner's line feed", demoTracked().identifiers.at(2) + "\n",
         tracked.at("variant_id"), demoTracked().identifiers.at(2)},
    };
    for (const auto& row : rows) {
        const ApiReply r = lookup(row.code);
        ASSERT_EQ(r.status, 200) << row.name << ": " << r.raw;
        EXPECT_EQ(r.data().at("variant_id"), row.variant) << row.name;
        EXPECT_TRUE(r.data().at("available_milli").is_number_integer()) << row.name;
        if (row.identifier) {
            EXPECT_EQ(r.data().at("identifier"), *row.identifier) << row.name;
        } else {
            EXPECT_FALSE(r.data().contains("identifier")) << row.name;
        }
    }
    // The available quantity is the physical stock less what is reserved, here compared with the
    // catalogue's own figures.
    EXPECT_EQ(lookup(plain.at("barcode").get<std::string>()).data().at("available_milli"),
              plain.at("physical_milli").get<std::int64_t>() - plain.at("reserved_milli").get<std::int64_t>());

    // Three different refusals: a code that matches nothing, a code that is empty once trimmed,
    // and a known SKU asked for in a warehouse that does not exist.
    EXPECT_EQ(lookup("0000000000000").errorCode(), "unknown_code");
    EXPECT_EQ(lookup("   ").errorCode(), "invalid_code");
    EXPECT_EQ(lookup(plain.at("sku").get<std::string>(), "6f1c0b4e-2a9d-4c3e-8f7a-5b6d7e8f9a0b").errorCode(),
              "unknown_warehouse");
}

TEST_F(SimulatorUnitsTest, ASaleTakesItsNamedUnitsOutOfStockOnce) {
    begin();
    const auto& ids = demoTracked().identifiers;
    // The register sends the identifiers as the cashier chose them; the server compares them by key.
    const json sold = json::array({ids.at(0), " " + ids.at(1)});
    // Two identifiers for a quantity of 2000. The second has a leading blank, which must not keep
    // it from matching its unit.
    const json ack = pushSale(json::array({trackedLine(sold, 2000)}));
    ASSERT_EQ(ack.at("status"), "accepted") << ack.dump();
    EXPECT_EQ(product(reg, variant()).at("physical_milli"), static_cast<std::int64_t>(ids.size() - 2) * 1000);
    const json left = inStock();
    EXPECT_EQ(left.size(), ids.size() - 2);
    EXPECT_EQ(std::count(left.begin(), left.end(), json(ids.at(0))), 0);
    // A sold unit is still recognised: its code answers unit_sold, not the unknown_code of a code
    // the shop never had.
    EXPECT_EQ(lookup(ids.at(1)).errorCode(), "unit_sold");

    struct Row {
        const char* name;
        json lines;
        std::string mode;
        const char* says;
    };
    // The rows use the third identifier, which is still in stock, so each sale has one reason to
    // be refused. In the duplicate case two identifiers match a quantity of 2000, which leaves the
    // repetition as the only fault. The first row mixes a free unit with a sold one, so the whole
    // sale must fail.
    const std::vector<Row> rows = {
        {"a unit already sold", json::array({trackedLine({ids.at(2), ids.at(0)}, 2000)}), "online", "déjà été vendu"},
        {"an identifier the shop never had", json::array({trackedLine({"IMEI-INCONNU"}, 1000)}), "online",
         "ne correspond à aucun exemplaire"},
        {"fewer identifiers than units", json::array({trackedLine({ids.at(2)}, 2000)}), "online",
         "un ID distinct par exemplaire"},
        {"no identifiers at all", json::array({line(tracked, 1000)}), "online", "un ID distinct par exemplaire"},
        {"the same unit twice", json::array({trackedLine({ids.at(2), ids.at(2)}, 2000)}), "online", "plusieurs fois"},
        {"a tracked product sold on a quota", json::array({trackedLine({ids.at(2)}, 1000)}), "quota", "suivi par ID"},
    };
    for (const auto& row : rows) {
        const json refused = pushSale(row.lines, row.mode);
        EXPECT_EQ(refused.at("status"), "rejected_with_reason") << row.name;
        EXPECT_EQ(refused.value("reason_code", ""), "refused") << row.name;
        // The reason code is "refused" for all these cases, so only a fragment of the message
        // tells which rule applied.
        EXPECT_NE(refused.value("message", "").find(row.says), std::string::npos)
            << row.name << ": " << refused.value("message", "");
    }
    // Nothing of a refused sale left the stock.
    EXPECT_EQ(inStock().size(), ids.size() - 2);
    // Checks the quantity as well as the list of units, since a refused sale must change neither.
    EXPECT_EQ(product(reg, variant()).at("physical_milli"), static_cast<std::int64_t>(ids.size() - 2) * 1000);
}

TEST_F(SimulatorUnitsTest, AShopMadeBeforeTheTrackedProductGetsItOnItsNextStart) {
    begin();
    // Kept to compare with the variant id that the product has after it is added again.
    const std::string old = variant();
    sim.reset();
    {
        // The shop as it was before: no tracked product, no units, no phone category.
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE units");
        SQLite::Statement drop(db, "DELETE FROM products WHERE variant_id=?");
        drop.bind(1, old);
        drop.exec();
        // The stored variant id goes too, so the next start finds no record that the product was
        // ever added.
        db.exec("DELETE FROM meta WHERE key='tracked_variant_id'");
        SQLite::Statement read(db, "SELECT value FROM meta WHERE key='categories'");
        ASSERT_TRUE(read.executeStep());
        json categories = json::array();
        for (const json& c : json::parse(read.getColumn(0).getString())) {
            if (c.at("name") != demoTracked().categoryName) {
                categories.push_back(c);
            }
        }
        // The SELECT still stands on its row; the reset ends that read before the same row is
        // updated.
        read.reset();
        SQLite::Statement write(db, "UPDATE meta SET value=? WHERE key='categories'");
        write.bind(1, canonicalJson(categories));
        write.exec();
    }
    sim = start();
    // The simulator must open the existing shop, not make a new one, or the checks below would
    // prove nothing about an older shop.
    EXPECT_FALSE(sim->info().at("created").get<bool>());
    reg.api = std::make_unique<SimulatorApi>(sim->port());
    reg.api->deviceToken = reg.pairing.at("device_token").get<std::string>();
    login(*sim, reg, "moussa");
    // Cleared so that the product found before the restart cannot pass for one found now.
    tracked = nullptr;
    for (const json& item : catalog(reg)) {
        if (item.at("sku") == demoTracked().product.sku) {
            tracked = item;
        }
    }
    ASSERT_FALSE(tracked.is_null());
    // The product returns under its former id although both its row and the stored id were
    // deleted, so a fresh id at each start would fail here.
    EXPECT_EQ(variant(), old);
    EXPECT_EQ(inStock(), json(demoTracked().identifiers));
    int phoneCategories = 0;
    const json boot = bootstrap(reg);
    for (const json& c : boot.at("categories")) {
        // Counts by name, because a category added twice would otherwise go unnoticed.
        phoneCategories += c.at("name") == demoTracked().categoryName ? 1 : 0;
    }
    EXPECT_EQ(phoneCategories, 1);
    // A further start adds nothing more.
    sim.reset();
    sim = start();
    // Counted in the database after one more start: duplicates of the units or of the product
    // would raise these totals.
    EXPECT_EQ(countRows("SELECT count(*) FROM units"), static_cast<std::int64_t>(demoTracked().identifiers.size()));
    EXPECT_EQ(countRows("SELECT count(*) FROM products"), 31);
}

} // namespace
} // namespace tlr::test
