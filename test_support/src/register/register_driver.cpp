/*
 * Plays a shop register against a server, one step per function, with the state kept in a
 * Register. pairRegister() makes a new one; state() and resumeRegister() let a later one go on
 * from it. signIn() needs the pairing, and recordSale() and recordInvoice() also need the
 * session's lease and the bootstrap data from pullShop(). Sales and invoices go into the local
 * journal, and pushPending() starts sending them. Asynchronous calls are waited for with
 * awaitTask(), so the steps run in order.
 */
#include "test_support/register_driver.h"

#include "test_support/await_task.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/sale_recording.h"
#include "tlr_pos_offline/synchronizer.h"

using nlohmann::json;

namespace tlr::test {

namespace {

// Prefers the server time the client has learned and falls back to this machine's clock when it
// has none.
std::int64_t trustedMicros(const Register& reg) {
    const auto t = reg.client->trustedServerTime();
    return t ? toUtcMicros(*t) : SystemClock::shared()->nowUtcMicros();
}

std::unique_ptr<StoreClient> clientFor(const std::string& url, const std::string& pin) {
    return std::make_unique<StoreClient>(toQString(url), toQString(pin));
}

} // namespace

// Counterpart of resumeRegister(), which reads the same names. The journal is not part of it, so
// its path is given again on resuming. The private key is included.
json Register::state() const {
    return {{"url", url},
            {"pin", pin},
            {"keys", {{"private_key", keys->privateKey()}, {"public_key", keys->publicKey()}}},
            {"pairing", pairing},
            {"session", session},
            {"bootstrap", bootstrap}};
}

Register pairRegister(const std::string& url, const std::string& pin, const std::string& pairingCode,
                      const QString& journalPath, const std::string& name) {
    Register reg;
    reg.url = url;
    reg.pin = pin;
    reg.client = clientFor(url, pin);
    // The keys come before the pairing request because it carries the public half; the private
    // half is not sent.
    reg.keys = DeviceKeys::generate();
    reg.pairing = awaitTask(reg.client->post(
        "/devices/pair/confirm",
        {{"pairing_code", pairingCode}, {"name", name}, {"public_key", reg.keys->publicKey()}}));
    reg.client->setDeviceToken(reg.pairing.at("device_token").get<std::string>());
    reg.journal = LocalStore::file(journalPath);
    awaitTask(reg.journal->bindDevice(reg.deviceId(), reg.pairing.at("epoch").get<std::string>()));
    return reg;
}

Register resumeRegister(const json& state, const QString& journalPath) {
    Register reg;
    reg.url = state.at("url").get<std::string>();
    reg.pin = state.at("pin").get<std::string>();
    reg.client = clientFor(reg.url, reg.pin);
    reg.keys = DeviceKeys::fromJson(state.at("keys"));
    reg.pairing = state.at("pairing");
    reg.session = state.at("session");
    reg.bootstrap = state.at("bootstrap");
    reg.client->setDeviceToken(reg.pairing.at("device_token").get<std::string>());
    // A state saved before signIn() may hold no session object, and then only the device token is
    // set.
    if (reg.session.is_object()) {
        reg.client->setEmployeeSession(reg.session.at("session_token").get<std::string>());
    }
    // Opened without bindDevice(), unlike in pairRegister(): the file is expected to be the one
    // bound at pairing.
    reg.journal = LocalStore::file(journalPath);
    return reg;
}

void signIn(Register& reg, const std::string& username, const std::string& password) {
    reg.session = awaitTask(reg.client->post("/auth/login", {{"username", username}, {"password", password}}));
    reg.client->setEmployeeSession(reg.session.at("session_token").get<std::string>());
    // The lease is checked against the key and the device, epoch and shop ids from pairing before
    // the journal is given it. The time is asked for after the login reply, so a server time
    // learned by then is used.
    const SignedLease lease = SignedLease::fromJson(reg.session.at("offline_lease"));
    lease.verify(reg.pairing.at("server_public_key").get<std::string>(), trustedMicros(reg),
                 reg.pairing.at("device_id"), reg.pairing.at("epoch"), reg.pairing.at("shop_id"), *SystemClock::shared(),
                 std::nullopt);
    awaitTask(reg.journal->confirmOnlineClock(reg.deviceId(), reg.pairing.at("epoch").get<std::string>(), lease,
                                              reg.pairing.at("server_public_key").get<std::string>(),
                                              reg.pairing.at("shop_id").get<std::string>(), trustedMicros(reg)));
}

void pullShop(Register& reg) {
    reg.bootstrap = awaitTask(reg.client->get("/bootstrap"));
    // The bootstrap reply holds the first catalog page. Further pages are asked for from the last
    // cursor: a cursor of 42 gives /catalog/changes?cursor=42. The guard ends the loop after 100
    // further pages, so a server that keeps answering has_more cannot hang the test.
    json page = reg.bootstrap.at("catalog");
    std::vector<json> items(page.at("items").begin(), page.at("items").end());
    for (int guard = 0; page.at("has_more") == true && guard < 100; ++guard) {
        page = awaitTask(reg.client->get(toQString("/catalog/changes?cursor=" + page.at("cursor").dump())));
        items.insert(items.end(), page.at("items").begin(), page.at("items").end());
    }
    awaitTask(reg.journal->replaceCatalog(items, page.at("generation").get<std::int64_t>()));
    const json& quotas = reg.bootstrap.at("quotas");
    awaitTask(reg.journal->cacheQuotas(std::vector<json>(quotas.begin(), quotas.end())));
}

// Reads the journal, not the server, so pullShop() must have cached the quotas first. The first
// active one wins; an empty string means there is none.
std::string quotaVariant(Register& reg) {
    for (const json& q : awaitTask(reg.journal->quotas())) {
        if (q.at("status") == "active") {
            return q.at("variant_id").get<std::string>();
        }
    }
    return {};
}

// Fills the sale from what pairing, signIn() and pullShop() left in the register. A missing value
// makes at() throw while the input is being built, before anything is queued.
json recordSale(Register& reg, const json& lines, bool useQuota, std::int64_t tenderedXof) {
    const json& profile = reg.bootstrap.at("business_profile");
    return awaitTask(reg.journal->enqueueSale(SaleInput{
        .customerName = "Salimata Ouattara",
        .customerPhone = nullptr,
        .deviceId = reg.deviceId(),
        .documentVersion = 3,
        .epoch = reg.pairing.at("epoch").get<std::string>(),
        .keys = *reg.keys,
        .lease = SignedLease::fromJson(reg.session.at("offline_lease")),
        .paymentMethod = "cash",
        .eventUtcMicros = trustedMicros(reg),
        .platformShop = nullptr,
        .businessDetails = profile.at("data"),
        .businessProfileId = profile.at("id").get<std::string>(),
        .receiptMode = "standard",
        .lines = lines,
        .serverPublicKey = reg.pairing.at("server_public_key").get<std::string>(),
        .shopId = reg.pairing.at("shop_id").get<std::string>(),
        .shopName = reg.bootstrap.at("shop").at("name").get<std::string>(),
        .tenderedXof = tenderedXof,
        .useQuota = useQuota,
        .warehouseId = reg.bootstrap.at("warehouses").at(0).at("id").get<std::string>(),
    }));
}

// json::array keeps the single line a list holding one object, the form the other overload takes.
// The tendered amount keeps its declared default.
json recordSale(Register& reg, const std::string& variantId, std::int64_t quantityMilli, bool useQuota) {
    return recordSale(reg, json::array({{{"variant_id", variantId}, {"quantity_milli", quantityMilli}}}), useQuota);
}

// Records one fixed line whose price the caller chooses; being unpaid, it goes with a tendered
// amount of 0.
json recordInvoice(Register& reg, std::int64_t unitPriceXof) {
    const json& profile = reg.bootstrap.at("business_profile");
    return awaitTask(reg.journal->enqueueManualInvoice(ManualInvoiceInput{
        .customerName = "Aminata Koné",
        .customerPhone = nullptr,
        .deviceId = reg.deviceId(),
        .epoch = reg.pairing.at("epoch").get<std::string>(),
        .keys = *reg.keys,
        .lease = SignedLease::fromJson(reg.session.at("offline_lease")),
        .lines = json::array({{{"name", "Livraison"}, {"quantity_milli", 1000}, {"unit_price_xof", unitPriceXof}}}),
        .paymentMethod = "unpaid",
        .eventUtcMicros = trustedMicros(reg),
        .platformShop = nullptr,
        .businessDetails = profile.at("data"),
        .businessProfileId = profile.at("id").get<std::string>(),
        .serverPublicKey = reg.pairing.at("server_public_key").get<std::string>(),
        .shopId = reg.pairing.at("shop_id").get<std::string>(),
        .shopName = reg.bootstrap.at("shop").at("name").get<std::string>(),
        .tenderedXof = 0,
        .warehouseId = reg.bootstrap.at("warehouses").at(0).at("id").get<std::string>(),
    }));
}

void pushPending(Register& reg, std::chrono::milliseconds deadline) {
    // The synchronizer gets a bare pointer to the client, so the register must outlive it; sync
    // itself stays in scope until the wait ends.
    const auto sync = Synchronizer::create(reg.journal, reg.client.get(), reg.deviceId());
    awaitTask(sync->pushPending(), deadline);
}

} // namespace tlr::test
