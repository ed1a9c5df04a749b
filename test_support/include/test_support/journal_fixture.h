/*
 * Gives each test a fresh journal file bound to one fixed register, and builds the leases, sales
 * and invoices that go into it. Two key pairs run through everything: the server pair signs the
 * lease, the device pair goes into the inputs and signs events. SetUp must run first, since it
 * creates the clock and the store that the other helpers use. Tests then record through the
 * store's own calls, or place a signed event directly in the journal, and read the result back
 * with SQL. Store work is asynchronous, and the helpers wait for it before they return.
 */
#pragma once

#include "test_support/await_task.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "test_support/test_device.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/sale_recording.h"
#include "tlr_local_database/sql.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tlr::test {

// The binding, the lease claims and the inputs all take these same identities, so they agree
// unless a test changes one on purpose.
inline constexpr const char* kEpoch = "epoch-7";
inline constexpr const char* kShopId = "shop-1";
inline constexpr const char* kWarehouseId = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
// 2026-05-28T20:26:40Z
inline constexpr std::int64_t kNowMicros = 1'780'000'000'000'000;

// An employee lease for the test register, signed by `serverKeys`, valid from `issuedMicros` to `expiresMicros`.
inline SignedLease employeeLease(const DeviceKeys& serverKeys, std::int64_t issuedMicros, std::int64_t expiresMicros,
                                 nlohmann::json permissions = nlohmann::json::array({"sales.record"})) {
    // The lease is not checked here, so a test may pass an expired or future period and let the
    // code under test refuse it.
    const nlohmann::json claims = {{"device_id", kDeviceId},
                                   {"shop_id", kShopId},
                                   {"epoch", kEpoch},
                                   {"issued_at", isoUtcText(issuedMicros)},
                                   {"expires_at", isoUtcText(expiresMicros)},
                                   {"permissions", std::move(permissions)},
                                   {"employee_name", "Awa Traoré"}};
    // The signature covers exactly this claims object; changing a claim after this point would
    // make the lease fail verification.
    return SignedLease::fromJson({{"claims", claims}, {"signature", serverKeys.sign(claims)}});
}

// A manual invoice of the test register (two hours of installation, 5 000 FCFA, paid cash); tests change what
// they need.
inline ManualInvoiceInput manualInvoiceInput(const DeviceKeys& deviceKeys, const SignedLease& lease,
                                             const std::string& serverPublicKey) {
    // Designated initializers must follow the declaration order of the struct. The quantity is in
    // thousandths: 2000 is 2 hours, and 2 × 2500 gives the 5000 tendered below, with no change
    // due.
    return ManualInvoiceInput{
        .customerName = "Société Kaboré",
        .customerPhone = "+226 70 11 22 33",
        .deviceId = kDeviceId,
        .epoch = kEpoch,
        .keys = deviceKeys,
        .lease = lease,
        .lines = nlohmann::json::array({{{"item_source", "free_text"},
                                         {"name", "Installation"},
                                         {"quantity_milli", 2000},
                                         {"unit_price_xof", 2500}}}),
        .paymentMethod = "cash",
        .eventUtcMicros = std::nullopt,
        .platformShop = nullptr,
        .businessDetails = {{"legal_name", "Boutique Kaboré"}},
        .businessProfileId = std::nullopt,
        .serverPublicKey = serverPublicKey,
        .shopId = kShopId,
        .shopName = "Boutique Kaboré",
        .tenderedXof = 5000,
        .warehouseId = kWarehouseId,
    };
}

// A journal bound to a register, with the keys and an employee lease signed by a server key, as the store
// controller holds them when it records.
class JournalTest : public TempDirTest {
protected:
    // A derived fixture that overrides this must call it before using the store, which is null
    // until then.
    void SetUp() override {
        _clock = std::make_shared<TestClock>(kNowMicros);
        _store = LocalStore::file(path("journal.sqlite"), _clock);
        // Binding comes before any recording, with the same device and epoch that the leases and
        // inputs carry.
        awaitTask(_store->bindDevice(kDeviceId, kEpoch));
    }

    LocalStore& store() { return *_store; }
    TestClock& clock() { return *_clock; }

public:
    // An employee lease for this register, signed by the server key.
    SignedLease lease(nlohmann::json permissions = nlohmann::json::array({"sales.record"}),
                      std::int64_t issuedMicros = kNowMicros - 3'600'000'000LL,
                      std::int64_t expiresMicros = kNowMicros + 3'600'000'000LL) const {
        // By default the period runs one hour either side of kNowMicros (3 600 000 000 µs), so the
        // lease is valid from 19:26:40 to 21:26:40. A test that moves the clock more than an hour
        // needs its own limits.
        return employeeLease(_serverKeys, issuedMicros, expiresMicros, std::move(permissions));
    }

protected:
    ManualInvoiceInput invoiceInput() const {
        return manualInvoiceInput(_deviceKeys, lease(), _serverKeys.publicKey());
    }

    // A "SaleRecorded" event written straight into the journal, as sale recording leaves it: its document,
    // its signed outbox row and the next sequence. Returns {"event_id", "sequence", "payload_hash", "sale_id"}.
    nlohmann::json recordSaleEvent(const std::string& stockMode, nlohmann::json lines) {
        // Keys and lease are prepared before the job starts and captured by copy, so the job does
        // not touch the fixture's members.
        const auto keys = _deviceKeys;
        const auto authorization = lease().toJson();
        return onJournal<nlohmann::json>([=](SQLite::Database& db) {
            return sql::withTransaction(db, [&](SQLite::Database& d) {
                // The last sequence used is stored as text. It is read in the transaction that
                // writes the event, so a stored 7 makes this event 8 with no other write in
                // between.
                const std::int64_t sequence =
                    std::stoll(sql::selectOne(d, "SELECT value FROM device_state WHERE key='sequence'").text("value")) +
                    1;
                // One id links the payload, the receipt and the journal's sale row.
                const std::string saleId = newId();
                const nlohmann::json body = {{"event_id", newId()},
                                             {"device_id", kDeviceId},
                                             {"sequence", sequence},
                                             {"schema_version", 1},
                                             {"type", "SaleRecorded"},
                                             {"occurred_at_device", isoUtcText(kNowMicros)},
                                             {"authorization", authorization},
                                             {"payload",
                                              {{"sale_id", saleId},
                                               {"stock_mode", stockMode},
                                               {"warehouse_id", kWarehouseId},
                                               {"lines", lines}}}};
                const SaleEvent event = SaleEvent::create(body, keys);
                // The total is a fixed 800 whatever the lines say, so tests should not expect it
                // to follow them.
                const nlohmann::json receipt = {
                    {"sale_id", saleId},
                    {"document_type", "stock_sale"},
                    {"stock_mode", stockMode},
                    {"total_xof", 800},
                    {"payment_status", stockMode == "online" ? "awaiting_server" : "confirmed"}};
                // An "online" sale waits for the server in both its status and its receipt; any
                // other stock mode counts as recorded locally and already paid.
                recording::writeRecordedEvent(d, saleId, stockMode == "online" ? "awaiting_server" : "recorded_local",
                                              receipt, event.toJson(), event.payloadHash(), sequence);
                return nlohmann::json{{"event_id", event.id()},
                                      {"sequence", sequence},
                                      {"payload_hash", event.payloadHash()},
                                      {"sale_id", saleId}};
            });
        });
    }

    // A one-line online sale of `variant`, paid cash; tests change what they need.
    SaleInput saleInput(const std::string& variant = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                        std::int64_t quantityMilli = 1000) const {
        // The quantity is in thousandths, so the default 1000 is one unit. The tendered sum stays
        // at 1 000 000 whatever the quantity.
        return SaleInput{
            .customerName = nullptr,
            .customerPhone = nullptr,
            .deviceId = kDeviceId,
            .documentVersion = 1,
            .epoch = kEpoch,
            .keys = _deviceKeys,
            .lease = lease(),
            .paymentMethod = "cash",
            .eventUtcMicros = std::nullopt,
            .platformShop = nullptr,
            .businessDetails = {{"legal_name", "Boutique Kaboré"}},
            .businessProfileId = std::nullopt,
            .receiptMode = "standard",
            .lines = nlohmann::json::array({{{"variant_id", variant}, {"quantity_milli", quantityMilli}}}),
            .serverPublicKey = _serverKeys.publicKey(),
            .shopId = kShopId,
            .shopName = "Boutique Kaboré",
            .tenderedXof = 1000000,
            .useQuota = false,
            .warehouseId = kWarehouseId,
        };
    }

    nlohmann::json recordSale(const SaleInput& input) { return awaitTask(_store->enqueueSale(input)); }

    nlohmann::json recordInvoice() { return awaitTask(_store->enqueueManualInvoice(invoiceInput())); }

    // Callers name R explicitly, because it cannot be deduced from a lambda.
    template <typename R> R onJournal(std::function<R(SQLite::Database&)> job) { return awaitTask(_store->run(job)); }

    std::int64_t count(const std::string& table) {
        return onJournal<std::int64_t>([table](SQLite::Database& db) {
            // A table name cannot be a bound parameter, so it is joined into the SQL; pass only
            // names written in the test.
            return sql::selectOne(db, "SELECT count(*) AS n FROM " + table).integer("n");
        });
    }

    std::optional<std::string> meta(const std::string& key) { return awaitTask(_store->meta(key)); }

    // Everything a failed operation must leave as it was: every row of the journal's tables, in order.
    std::string journalDump() {
        return onJournal<std::string>([](SQLite::Database& db) {
            std::string dump;
            // The list is kept by hand: a table added to the journal is compared only once it is
            // named here. Ordering by rowid makes two dumps of unchanged data equal, and needs
            // tables that have a rowid.
            for (const char* table : {"device_state", "local_sales", "device_event_outbox", "local_quotas",
                                      "provisional_stock", "catalog", "product_images"}) {
                dump += std::string(table) + ":";
                for (const auto& row : sql::selectAll(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                    // Each column becomes "name=value;", as in "key=sequence;value=7;". A blob
                    // shows only its size, and a null leaves the value empty.
                    for (const auto& [name, value] : row.columns()) {
                        dump += name + "=";
                        if (value.isText()) {
                            dump += value.text();
                        } else if (value.isInteger()) {
                            dump += std::to_string(value.integer());
                        } else if (value.isBlob()) {
                            dump += std::to_string(value.blob().size()) + " bytes";
                        }
                        dump += ";";
                    }
                }
                // A table without rows still gives its "name:" line, so emptied tables remain
                // visible in a comparison.
                dump += "\n";
            }
            return dump;
        });
    }

    // "code: message" of the failure of `call` (a DomainError), or "" when it succeeds.
    static std::string failureOf(const std::function<void()>& call) {
        // Only DomainError is turned into text; another exception passes through and fails the
        // test.
        try {
            call();
        } catch (const DomainError& e) {
            return e.what();
        }
        return {};
    }

    std::shared_ptr<TestClock> _clock;
    std::unique_ptr<LocalStore> _store;
    // Generated anew for each test, so signatures differ between runs and cannot be compared with
    // fixed text.
    DeviceKeys _deviceKeys = DeviceKeys::generate();
    DeviceKeys _serverKeys = DeviceKeys::generate();
};

} // namespace tlr::test
