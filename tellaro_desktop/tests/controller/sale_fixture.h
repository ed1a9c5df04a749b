/*
 * Puts a controller straight into a signed-in state without a login request. start() brings up the
 * server, the journal and the stored record, initialises the controller, then writes the session
 * and the bootstrap into it through StoreControllerTestAccess. A test sets rejectPushes first if
 * pushes are to be refused, calls start(), then records sales, with recordFails() turning a
 * refusal into its error code. One pair of server keys ties the parts together: the public half
 * goes into the identity and the stored record, and the private half signs the lease.
 */
#pragma once

// A signed-in register that can record sales: device keys, an employee lease signed by the test server key,
// a shop configuration with its capabilities and warehouse, and two products in the journal's catalogue.

#include "controller_fixture.h"

#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"

#include <QDateTime>

#include <algorithm>
#include <functional>
#include <string>

namespace tlr::test {

// A synchroniser whose server refuses every pushed event with a reason, and answers `bootstrap` on refresh.
class RejectingSynchronizer final : public StoreSynchronizer {
public:
    RejectingSynchronizer(std::shared_ptr<LocalStore> store, nlohmann::json bootstrap)
        : _store(std::move(store)), _bootstrap(std::move(bootstrap)) {}

    QCoro::Task<> pushPending() override {
        // The coroutine holds its own share of the store, so the store stays alive across each
        // co_await even if this synchroniser is destroyed meanwhile.
        const auto store = _store;
        // The list is read once, so an event added while the loop runs waits for the next push.
        const std::vector<nlohmann::json> events = co_await store->pendingEvents();
        for (const auto& event : events) {
            // The id, hash and sequence are echoed from the event, so the acknowledgement refers
            // to exactly that one. at() throws when a field is absent, which leaves the later
            // events unanswered.
            nlohmann::json ack = {{"event_id", event.at("event_id")},
                                  {"payload_hash", event.at("payload_hash")},
                                  {"sequence", event.at("sequence")},
                                  {"status", "rejected_with_reason"},
                                  {"message", "Stock insuffisant au serveur."}};
            co_await store->applyAcknowledgement(std::move(ack));
        }
    }
    QCoro::Task<nlohmann::json> refresh() override { co_return _bootstrap; }

private:
    std::shared_ptr<LocalStore> _store;
    nlohmann::json _bootstrap;
};

// product() builds its texts from the first four characters, so the two variants must differ
// there: this one gives "Produit 0a1b" and "rev-0a1b", the next "Produit 1b2c" and "rev-1b2c".
inline constexpr const char* kVariantA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kVariantB = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
inline constexpr const char* kWarehouse = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

inline nlohmann::json product(const std::string& variant, std::int64_t physical, std::int64_t price = 800) {
    return {{"variant_id", variant},
            {"sequence", 1},
            {"name", "Produit " + variant.substr(0, 4)},
            {"active", true},
            {"quantity_scale", 0},
            {"track_units", false},
            {"unit_price_xof", price},
            {"price_revision_id", "rev-" + variant.substr(0, 4)},
            {"physical_milli", physical},
            {"reserved_milli", 0}};
}

inline nlohmann::json line(const std::string& variant, std::int64_t quantity) {
    return {{"variant_id", variant}, {"quantity_milli", quantity}};
}

inline std::string failureOf(const std::function<void()>& call) {
    // Only a DomainError becomes a code. Anything else, such as the TaskTimedOut of awaitTask,
    // passes through to the caller.
    try {
        call();
    } catch (const DomainError& e) {
        return e.code();
    }
    return "";
}

class SaleControllerTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        identity["signing_public_key"] = serverKeys.publicKey();
    }

    nlohmann::json saleRecord(std::int64_t highWater = 0) const {
        // The base record is overwritten with this fixture's keys. Both pairs are members, so
        // repeated calls in one test give the same keys.
        auto value = record();
        value["server_public_key"] = serverKeys.publicKey();
        value["private_key"] = deviceKeys.privateKey();
        value["public_key"] = deviceKeys.publicKey();
        value["shop_id"] = "shop-1";
        value["high_water"] = highWater;
        return value;
    }

    nlohmann::json lease(nlohmann::json permissions = {"sales.record"}) const {
        // Valid both at the test clock and at the fake server's own time.
        const std::int64_t real = QDateTime::currentMSecsSinceEpoch() * 1000;
        // Taking the earlier clock for the start and the later one for the end covers both. With
        // the test clock ten days behind real time, the lease runs from an hour (3'600'000'000
        // microseconds) before test time to 24 hours after real time: 11 days and one hour in all.
        const std::int64_t now = std::min(real, clock->nowUtcMicros());
        const std::int64_t later = std::max(real, clock->nowUtcMicros());
        const nlohmann::json claims = {{"device_id", test::kDeviceId},
                                       {"shop_id", "shop-1"},
                                       {"epoch", "epoch-1"},
                                       {"issued_at", isoUtcText(now - 3'600'000'000LL)},
                                       {"expires_at", isoUtcText(later + 86'400'000'000LL)},
                                       {"permissions", std::move(permissions)},
                                       {"employee_name", "Awa Traoré"}};
        // The signature covers the claims as they stand here, so a test that alters a claim must
        // sign again.
        return {{"claims", claims}, {"signature", serverKeys.sign(claims)}};
    }

    nlohmann::json bootstrap(nlohmann::json capabilities) const {
        // The extra braces around the warehouse make an array of one object; with one pair fewer,
        // nlohmann::json would build a plain object.
        return {{"shop", {{"name", "Boutique Awa"}}},
                {"capabilities", std::move(capabilities)},
                {"warehouses", {{{"id", kWarehouse}}}},
                {"business_profile", {{"id", "profile-1"}, {"data", {{"legal_name", "Boutique Awa SARL"}}}}}};
    }

    nlohmann::json allCapabilities() const {
        return {{"customer_directory", true},
                {"grocery_receipts", true},
                {"ticket_customers", true},
                {"unit_identifiers", true}};
    }

    // A signed-in register whose journal holds the two products, at this sequence, under this mark.
    StoreController& start(nlohmann::json capabilities, std::string sequence = "0", std::int64_t highWater = 0,
                           nlohmann::json permissions = {"sales.record"}) {
        startServer();
        makeJournal(QStringLiteral("cash_register.sqlite"), sequence);
        storeRecord(saleRecord(highWater));
        // rejectPushes is read here, when the controller is made, so setting it after start()
        // changes nothing. The capabilities are copied here because they are moved from further
        // down.
        auto& c = rejectPushes ? makeRejecting(bootstrap(capabilities)) : make();
        awaitTask(c.initialize());
        // The same permissions go into the session and the signed lease, so the two agree.
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", permissions}, {"offline_lease", lease(permissions)}});
        StoreControllerTestAccess::setBootstrap(c, bootstrap(std::move(capabilities)));
        c.client()->setEmployeeSession("session-1");
        // The products go directly into the journal, so the controller's reloadLocal() has to come
        // after.
        awaitTask(c.localStore()->cacheCatalog({product(kVariantA, 2500), product(kVariantB, 10000, 1250)}));
        awaitTask(c.reloadLocal());
        return c;
    }

    std::string sequence() { return awaitTask(controller->localStore()->meta("sequence")).value_or("0"); }

    nlohmann::json storedRecord() const {
        // at() throws if no record has been stored yet.
        return nlohmann::json::parse(storage->values.at(StoreController::connectionKey));
    }

    std::string recordFails(nlohmann::json lines, bool grocery = false, QString name = QStringLiteral("Awa"),
                            QString phone = {}) {
        auto& c = *controller;
        return failureOf([&] {
            if (grocery) {
                awaitTask(c.recordGrocerySale(lines, QStringLiteral("cash"), 100000, name, phone, false));
            } else {
                awaitTask(c.recordSale(lines, QStringLiteral("cash"), 100000, name, phone, false));
            }
        });
    }

    // The controller of make(), whose server refuses every pushed sale.
    StoreController& makeRejecting(nlohmann::json shop) {
        StoreControllerServices services;
        services.secureStorage = storage;
        services.clock = clock;
        services.random = random;
        services.supportDirectory = [dir = supportPath()] {
            return dir;
        };
        services.startTimers = false;
        services.clientFactory = [](const QString& address, const QString& pin) {
            return std::make_unique<StoreClient>(address, pin);
        };
        // The factory outlives this call, so it keeps its own copy of the bootstrap. The client is
        // ignored: neither a push nor a refresh sends a request.
        services.synchronizerFactory = [shop](std::shared_ptr<LocalStore> store, StoreClient*, std::string) {
            return std::make_shared<RejectingSynchronizer>(std::move(store), shop);
        };
        controller = std::make_unique<StoreController>(std::move(services));
        return *controller;
    }

    bool rejectPushes = false;
    DeviceKeys serverKeys = DeviceKeys::generate();
    DeviceKeys deviceKeys = DeviceKeys::generate();
};

} // namespace tlr::test
