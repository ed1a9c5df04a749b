/*
 * Starts simulator processes on a temporary directory and acts as a register over plain HTTP,
 * without the register's own client or journal. A test calls start() and pairAndLogin(), builds a
 * body with saleBody() or invoiceBody(), signs it with envelope() and sends it with push().
 * TestRegister carries the state between these steps: the tokens, the lease and the event
 * sequence. The bodies need a signed-in register, because they hold its lease and ask the server
 * for a warehouse. countRows() looks into the simulator's database to confirm the result.
 */
#pragma once

#include "test_support/simulator_process.h"

#include "test_support/temp_dir.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/sale_event.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tlr::test {

// One paired register as the route tests drive it: its keys, token, session and event sequence.
struct TestRegister {
    // Empty until pairAndLogin() generates the keys, so a register must be paired before these are
    // used to sign.
    std::optional<DeviceKeys> keys;
    std::string deviceId;
    nlohmann::json pairing;
    // The offline lease from the latest sign-in. It goes into each new body as its authorization,
    // and signing in again replaces it.
    nlohmann::json lease;
    // Holds the device and session tokens as well as the connection. Being a unique_ptr, it makes
    // the register movable but not copyable.
    std::unique_ptr<SimulatorApi> api;
    // The last number used, not the next one: it is raised before use, so the first event has
    // sequence 1.
    std::int64_t sequence = 0;
};

// The signed envelope of a body, as SaleEvent writes it into the outbox.
inline nlohmann::json signedEnvelope(const nlohmann::json& body, const DeviceKeys& keys) {
    return SaleEvent::create(body, keys).toJson();
}

class SimulatorTest : public TempDirTest {
protected:
    // The path is the same throughout one test, so a process started later finds what an earlier
    // one stored.
    std::string dataDir() { return stdPath("data"); }

    // With port 0 the test learns the actual port from the process afterwards. A fixed port lets a
    // restarted process be reached at the old address.
    std::unique_ptr<SimulatorProcess> start(std::vector<std::string> extra = {}, int port = 0) {
        return std::make_unique<SimulatorProcess>(dataDir(), std::move(extra), port);
    }

    // Pairs a new register with the given code and signs `username` in on it.
    TestRegister pairAndLogin(SimulatorProcess& sim, const std::string& code, const std::string& username = "moussa") {
        TestRegister reg;
        // The keys must exist before pairing, since the public key is part of the pairing request.
        reg.keys = DeviceKeys::generate();
        reg.api = std::make_unique<SimulatorApi>(sim.port());
        const ApiReply paired =
            reg.api->post("/devices/pair/confirm",
                          {{"pairing_code", code}, {"name", "Caisse test"}, {"public_key", reg.keys->publicKey()}});
        EXPECT_EQ(paired.status, 200) << paired.raw;
        reg.pairing = paired.data();
        reg.deviceId = reg.pairing.at("device_id").get<std::string>();
        // Set before login(), so that the sign-in is made as the paired device.
        reg.api->deviceToken = reg.pairing.at("device_token").get<std::string>();
        login(sim, reg, username);
        return reg;
    }

    void login(SimulatorProcess& sim, TestRegister& reg, const std::string& username) {
        const ApiReply signedIn =
            reg.api->post("/auth/login", {{"username", username}, {"password", sim.password(username)}});
        // ASSERT leaves login() but not its caller. After a failed sign-in, pairAndLogin() still
        // returns a register, with an empty session token and no lease.
        ASSERT_EQ(signedIn.status, 200) << signedIn.raw;
        reg.api->sessionToken = signedIn.data().at("session_token").get<std::string>();
        reg.lease = signedIn.data().at("offline_lease");
    }

    nlohmann::json bootstrap(TestRegister& reg) {
        const ApiReply r = reg.api->get("/bootstrap");
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.status == 200 ? r.data() : nlohmann::json::object();
    }

    // Every product of the catalogue, following the pages.
    nlohmann::json catalog(TestRegister& reg) {
        nlohmann::json page = bootstrap(reg).at("catalog");
        nlohmann::json items = page.at("items");
        // Follows at most 20 pages after the first, so a server that always reports more cannot
        // hang the test. Items are appended as they come, and one product may be in the list
        // several times.
        for (int guard = 0; page.at("has_more") == true && guard < 20; ++guard) {
            const ApiReply next = reg.api->get("/catalog/changes?cursor=" + page.at("cursor").dump());
            EXPECT_EQ(next.status, 200) << next.raw;
            page = next.data();
            for (const auto& item : page.at("items")) {
                items.push_back(item);
            }
        }
        return items;
    }

    nlohmann::json product(TestRegister& reg, const std::string& variantId) {
        nlohmann::json found;
        for (const auto& item : catalog(reg)) {
            // A later page may carry a newer snapshot of the same product.
            if (item.at("variant_id") == variantId &&
                (found.is_null() ||
                 item.at("sequence").get<std::int64_t>() >= found.at("sequence").get<std::int64_t>())) {
                found = item;
            }
        }
        return found;
    }

    // The body of the next sale of the register, as the journal writes it.
    nlohmann::json saleBody(TestRegister& reg, const nlohmann::json& lines, const std::string& mode = "online",
                            const std::string& payment = "cash", std::int64_t tendered = 100000) {
        // Asks the server for its warehouses on each call and uses the first one in the list.
        const nlohmann::json boot = bootstrap(reg);
        return {{"event_id", newId()},
                {"device_id", reg.deviceId},
                {"sequence", ++reg.sequence},
                {"schema_version", 1},
                {"type", "SaleRecorded"},
                {"occurred_at_device", nowText()},
                {"authorization", reg.lease},
                {"payload",
                 {{"document_version", 3},
                  {"receipt_mode", "standard"},
                  {"customer_phone", ""},
                  {"sale_id", newId()},
                  {"customer_name", ""},
                  {"warehouse_id", boot.at("warehouses").at(0).at("id")},
                  {"stock_mode", mode},
                  {"lines", lines},
                  {"payment_method", payment},
                  {"cash_tendered_xof", tendered}}}};
    }

    // Builds an invoice with a single free-text line, which has no catalogue variant. The quantity
    // of 1000 thousandths is one unit, so the total equals the unit price: 2500 gives a total_xof
    // of 2500. Sales and invoices draw their numbers from the same sequence.
    nlohmann::json invoiceBody(TestRegister& reg, std::int64_t unitPrice, const std::string& payment,
                               std::int64_t tendered) {
        return {{"event_id", newId()},
                {"device_id", reg.deviceId},
                {"sequence", ++reg.sequence},
                {"schema_version", 1},
                {"type", "InvoiceIssued"},
                {"occurred_at_device", nowText()},
                {"authorization", reg.lease},
                {"payload",
                 {{"document_version", 3},
                  {"customer_phone", ""},
                  {"invoice_id", newId()},
                  {"warehouse_id", bootstrap(reg).at("warehouses").at(0).at("id")},
                  {"customer_name", "Aminata Koné"},
                  {"lines", nlohmann::json::array({{{"item_source", "free_text"},
                                                    {"catalog_variant_id", nullptr},
                                                    {"name", "Livraison à domicile"},
                                                    {"quantity_milli", 1000},
                                                    {"unit_price_xof", unitPrice},
                                                    {"total_xof", unitPrice}}})},
                  {"payment_method", payment},
                  {"cash_tendered_xof", tendered}}}};
    }

    // Takes the price revision from the product entry passed in, so an older entry gives a line
    // with the older revision. Quantities are in thousandths: 2000 is two units.
    static nlohmann::json line(const nlohmann::json& product, std::int64_t quantityMilli) {
        return {{"variant_id", product.at("variant_id")},
                {"price_revision_id", product.at("price_revision_id")},
                {"quantity_milli", quantityMilli}};
    }

    // Signs the body as it stands. A change that the signature should cover must be made before
    // this call; one made to the result afterwards is not covered.
    static nlohmann::json envelope(const nlohmann::json& body, const DeviceKeys& keys) {
        return signedEnvelope(body, keys);
    }

    // Sends one event and returns the reply unchecked, so a test can expect a refusal as well as
    // success.
    static ApiReply push(TestRegister& reg, const nlohmann::json& env) {
        return reg.api->post("/devices/" + reg.deviceId + "/events:push", {{"events", nlohmann::json::array({env})}});
    }

    static std::string nowText() {
        return isoUtcText(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    // The simulator's own database, read while it runs (WAL lets a reader in beside the writer).
    std::int64_t countRows(const std::string& sql) {
        // Opens a new connection for each query and so sees the latest committed state. The query
        // must return a row with a number in its first column.
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
};

} // namespace tlr::test
