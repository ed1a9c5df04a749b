/*
 * Starts the store simulator and drives it over its own routes, from start-up and pairing to
 * sign-in, catalogue pages, pictures, quotas and refusals. A pairing code yields a device token, a
 * sign-in on that device yields a session token, and SimulatorApi holds both for the calls that
 * follow, so pairing has to come before login and login before the session routes. The tests read
 * replies as JSON, and a few look past the routes at file modes or at rows in the store. The
 * refusal table runs one test body over many bad pushes and checks that none leaves an event
 * behind.
 */
#include "simulator_fixture.h"

#include "sim_crypto.h"

#include "tlr_contracts/crypto.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/std_regex.h"

#include <sys/stat.h>

#include <set>

using nlohmann::json;

namespace tlr::test {
namespace {

// Masks st_mode down to the nine permission bits, because stat also reports the file type there: a
// directory with mode 040700 comes back as 0700 and can be compared directly.
mode_t permissions(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Three starts share one data directory. Each block drops its handle before the next start, so the
// second run reads what the first one stored and the third wipes it.
TEST_F(SimulatorTest, StartsWithItsPinAndKeepsItsIdentityUntilReset) {
    // Declared outside the blocks because the first run's values are the yardstick for the others:
    // equal after a plain restart, different after a reset.
    json firstHealth;
    std::string firstPassword;
    {
        auto sim = start();
        EXPECT_TRUE(sim->info().at("created").get<bool>());
        // A SHA-256 digest has 32 bytes, written as two lowercase hex digits each, hence 64
        // characters. regex_match must cover the whole string, so a trailing newline would fail
        // too.
        EXPECT_TRUE(std::regex_match(sim->pin(), std::regex("^[0-9a-f]{64}$")));
        // The printed pin is the SHA-256 of the certificate the server presents.
        EXPECT_EQ(sim->pin(), sim::certificateFingerprint(dataDir() + "/tls/certificate.pem"));
        EXPECT_EQ(sim->url(), "https://127.0.0.1:" + std::to_string(sim->port()));
        ASSERT_EQ(sim->info().at("employees").size(), 5U);
        firstPassword = sim->password("awa");
        EXPECT_GE(firstPassword.size(), 12U);

        SimulatorApi api(sim->port());
        const ApiReply health = api.get("/health");
        // Stops the test on a bad status, since the lines below read keys with at(), which throws
        // when a key is missing.
        ASSERT_EQ(health.status, 200) << health.raw;
        EXPECT_EQ(health.body.at("status"), "ok");
        EXPECT_TRUE(health.body.at("server_time").is_string());
        // server_time is read from the envelope, while the identity is taken from data(). This
        // part is compared as a whole after the restart, so a value that changes from run to run
        // must not go in it.
        firstHealth = health.data();
        for (const char* key : {"server_id", "epoch", "signing_public_key"}) {
            ASSERT_TRUE(firstHealth.at(key).is_string()) << key;
            EXPECT_FALSE(firstHealth.at(key).get<std::string>().empty()) << key;
        }
        // Secrets stay with their owner.
        EXPECT_EQ(permissions(dataDir()), 0700U);
        // The comparison is exact: 0640 fails because the group could read the file, but a
        // narrower mode such as 0400 fails as well.
        for (const char* file :
             {"/store.sqlite", "/signing-key.json", "/demo-credentials.json", "/tls/private-key.pem"}) {
            EXPECT_EQ(permissions(dataDir() + file), 0600U) << file;
        }
    }
    std::string secondCode;
    {
        auto sim = start();
        // With a store already in the directory, created turns false; it is true on the first
        // start and again after --reset.
        EXPECT_FALSE(sim->info().at("created").get<bool>());
        EXPECT_EQ(sim->password("awa"), firstPassword);
        SimulatorApi api(sim->port());
        EXPECT_EQ(api.get("/health").data(), firstHealth);
        secondCode = sim->pairingCode();
    }
    {
        // The reset must replace the password, the server id and the signing key together. A kept
        // key under a new server_id would let leases from the old shop still pass the signature
        // check.
        auto sim = start({"--reset"});
        EXPECT_TRUE(sim->info().at("created").get<bool>());
        EXPECT_NE(sim->password("awa"), firstPassword);
        SimulatorApi api(sim->port());
        const json health = api.get("/health").data();
        EXPECT_NE(health.at("server_id"), firstHealth.at("server_id"));
        EXPECT_NE(health.at("signing_public_key"), firstHealth.at("signing_public_key"));
    }
}

// The refused attempts run first and the successful one after them, which also shows that a
// refusal leaves the code usable. Two codes are requested so that a second device can pair at the
// end.
TEST_F(SimulatorTest, PairingTakesEachCodeOnceAndAnswersTheShopIdentity) {
    auto sim = start({"--pairing-codes", "2"});
    const DeviceKeys keys = DeviceKeys::generate();
    SimulatorApi api(sim->port());

    const ApiReply wrong =
        api.post("/devices/pair/confirm",
                 {{"pairing_code", "ZZZZ-ZZZZ"}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.errorCode(), "invalid_pairing_code");

    // This request carries the real first code with a bad key. The same code pairs successfully
    // below, so the key check must not use the code up.
    const ApiReply badKey = api.post(
        "/devices/pair/confirm", {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", "abc"}});
    EXPECT_EQ(badKey.errorCode(), "invalid_public_key");

    // The register trims the code it sends; letter case does not matter either.
    std::string code = sim->pairingCode();
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : code) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const ApiReply paired = api.post("/devices/pair/confirm",
                                     {{"pairing_code", code}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}});
    ASSERT_EQ(paired.status, 200) << paired.raw;
    const json& answer = paired.data();
    for (const char* key : {"device_id", "device_token", "epoch", "shop_id", "server_id", "server_public_key"}) {
        ASSERT_TRUE(answer.at(key).is_string()) << key;
    }
    EXPECT_TRUE(answer.at("register").at("is_primary").is_boolean());
    const json health = api.get("/health").data();
    // The identity given at pairing must match what /health reports, since the register later
    // checks leases against the values it kept from this answer.
    EXPECT_EQ(answer.at("server_id"), health.at("server_id"));
    EXPECT_EQ(answer.at("epoch"), health.at("epoch"));
    EXPECT_EQ(answer.at("server_public_key"), health.at("signing_public_key"));

    // The code was used in lowercase and is now sent as printed. Both spellings must count as one
    // code, otherwise the second spelling would pair another device.
    const ApiReply again =
        api.post("/devices/pair/confirm",
                 {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 02"}, {"public_key", keys.publicKey()}});
    EXPECT_EQ(again.errorCode(), "invalid_pairing_code");
    // The same public key is accepted again with a fresh code and gets a new device_id, so a
    // device is told apart by its pairing and not by its key.
    const ApiReply second =
        api.post("/devices/pair/confirm",
                 {{"pairing_code", sim->pairingCode(1)}, {"name", "Caisse 02"}, {"public_key", keys.publicKey()}});
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.data().at("device_id"), answer.at("device_id"));
}

TEST_F(SimulatorTest, SignInGivesASessionAndALeaseSignedByTheServerKey) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    // A wrong password and an unknown user name must give the same code and the same message, so
    // the answer does not reveal which names exist.
    const ApiReply wrong = reg.api->post("/auth/login", {{"username", "awa"}, {"password", "nope"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.errorCode(), "invalid_credentials");
    const ApiReply unknown = reg.api->post("/auth/login", {{"username", "nobody"}, {"password", "nope"}});
    EXPECT_EQ(unknown.errorCode(), "invalid_credentials");
    EXPECT_EQ(wrong.body.at("message"), unknown.body.at("message"));

    // pairAndLogin has already signed in; this second login is made to inspect the raw answer,
    // including the lease.
    const ApiReply signedIn = reg.api->post("/auth/login", {{"username", "awa"}, {"password", sim->password("awa")}});
    ASSERT_EQ(signedIn.status, 200);
    const json& answer = signedIn.data();
    EXPECT_TRUE(answer.at("session_token").is_string());
    EXPECT_EQ(answer.at("display_name"), "Awa Ouédraogo");
    EXPECT_TRUE(answer.at("employee_id").is_string());
    EXPECT_TRUE(answer.at("register").is_object());
    EXPECT_NE(std::find(answer.at("permissions").begin(), answer.at("permissions").end(), "devices.pair"),
              answer.at("permissions").end());

    // The register's own check of the lease passes with the pairing answer's identity.
    const SignedLease lease = SignedLease::fromJson(answer.at("offline_lease"));
    // One clock reading serves both checks. The untouched lease passes at this instant, so the
    // altered one cannot fail merely because time ran out in between.
    const std::int64_t now = SystemClock::shared()->nowUtcMicros();
    // The check binds the lease to the server key, the time, the device, the epoch and the shop,
    // all but the time taken from the pairing answer, as a register would do it.
    EXPECT_NO_THROW(lease.verify(reg.pairing.at("server_public_key").get<std::string>(), now,
                                 reg.pairing.at("device_id"), reg.pairing.at("epoch"), reg.pairing.at("shop_id"),
                                 *SystemClock::shared()));
    EXPECT_EQ(lease.employeeName(), "Awa Ouédraogo");
    // A claim changed after signing no longer verifies.
    json forged = answer.at("offline_lease");
    // Adds a permission but leaves the signature as it was. Parsing sits inside EXPECT_THROW too,
    // so a DomainError from fromJson would satisfy the check as well as one from verify.
    forged["claims"]["permissions"].push_back("reports.all_registers");
    EXPECT_THROW(SignedLease::fromJson(forged).verify(reg.pairing.at("server_public_key").get<std::string>(), now,
                                                      reg.pairing.at("device_id"), reg.pairing.at("epoch"),
                                                      reg.pairing.at("shop_id"), *SystemClock::shared()),
                 DomainError);
}

// Follows the cursor by hand through three pages, then compares with the full list from catalog().
// The total is 31 + 1000 = 1031, which splits into 500, 500 and 31.
TEST_F(SimulatorTest, BootstrapCarriesTheShopAndPagesTheWholeCatalogue) {
    // The 31 demo products and 1 000 numbered ones: pages of 500, then the rest.
    auto sim = start({"--extra-products", "1000"});
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json boot = bootstrap(reg);
    EXPECT_EQ(boot.at("epoch"), reg.pairing.at("epoch"));
    // No sale has been pushed from this newly paired register, so its event sequence still stands
    // at 0.
    EXPECT_EQ(boot.at("last_sequence"), 0);
    EXPECT_EQ(boot.at("capabilities").at("document_accounts"), true);
    EXPECT_EQ(boot.at("capabilities").at("customer_directory"), true);
    EXPECT_EQ(boot.at("capabilities").at("manual_invoices"), true);
    EXPECT_NE(std::find(boot.at("permissions").begin(), boot.at("permissions").end(), "sales.record"),
              boot.at("permissions").end());
    EXPECT_TRUE(boot.at("shop").at("name").is_string());
    EXPECT_TRUE(boot.at("warehouses").at(0).at("id").is_string());
    EXPECT_FALSE(boot.at("categories").empty());
    EXPECT_EQ(boot.at("business_profile").at("data").size(), 9U);

    // The first page travels inside the bootstrap answer; the later ones come from
    // /catalog/changes, starting at the cursor given here.
    const json& first = boot.at("catalog");
    EXPECT_TRUE(first.at("generation").is_number_integer());
    EXPECT_EQ(first.at("items").size(), 500U);
    EXPECT_EQ(first.at("has_more"), true);
    // dump() writes an integer cursor as bare digits, fit for a query string. A string cursor
    // would come out with quotes around it.
    const ApiReply second = reg.api->get("/catalog/changes?cursor=" + first.at("cursor").dump());
    ASSERT_EQ(second.status, 200) << second.raw;
    // The generation must stay the same from page to page, since that is what ties them to one
    // catalogue; the cursor must grow, or a client would loop over the same page.
    EXPECT_EQ(second.data().at("generation"), first.at("generation"));
    EXPECT_EQ(second.data().at("items").size(), 500U);
    EXPECT_EQ(second.data().at("has_more"), true);
    EXPECT_GT(second.data().at("cursor").get<std::int64_t>(), first.at("cursor").get<std::int64_t>());
    const ApiReply third = reg.api->get("/catalog/changes?cursor=" + second.data().at("cursor").dump());
    ASSERT_EQ(third.status, 200) << third.raw;
    // After 1000 products 31 are left, and has_more turns false on this short page, so no extra
    // empty request is needed to find the end.
    EXPECT_EQ(third.data().at("items").size(), 31U);
    EXPECT_EQ(third.data().at("has_more"), false);

    const json items = catalog(reg);
    ASSERT_EQ(items.size(), 1031U);
    // The set folds duplicates together. Size 1031 for both list and set means that no variant
    // came twice across a page boundary.
    std::set<std::string> ids;
    for (const json& item : items) {
        ids.insert(item.at("variant_id").get<std::string>());
        for (const char* key : {"variant_id", "name", "price_revision_id"}) {
            EXPECT_TRUE(item.at(key).is_string()) << key;
        }
        // is_number_integer rejects 1.0 as well as 1.5: prices and quantities stay whole numbers,
        // with no rounding on the register.
        for (const char* key : {"sequence", "quantity_scale", "unit_price_xof", "physical_milli", "reserved_milli"}) {
            EXPECT_TRUE(item.at(key).is_number_integer()) << key;
        }
        for (const char* key : {"active", "desktop_hidden", "track_units"}) {
            EXPECT_TRUE(item.at(key).is_boolean()) << key;
        }
        // rfind with position 0 can match at the very start alone, so a result other than 0 means
        // the name lacks the prefix and a picture is expected.
        if (item.at("name").get<std::string>().rfind("Article ", 0) != 0) { // the numbered ones have no picture
            EXPECT_TRUE(
                std::regex_match(item.at("images").at(0).at("hash").get<std::string>(), std::regex("^[0-9a-f]{64}$")));
        }
    }
    EXPECT_EQ(ids.size(), 1031U);

    // Not a number, negative, fractional and empty: each is refused rather than read as 0, which
    // would quietly restart the catalogue from the beginning.
    for (const std::string cursor : {"abc", "-1", "1.5", ""}) {
        EXPECT_EQ(reg.api->get("/catalog/changes?cursor=" + cursor).errorCode(), "invalid_cursor") << cursor;
    }
}

// The picture's name is the hash of its bytes, so a register can check what it received without
// another source. The second half sets out who may ask and which names are accepted.
TEST_F(SimulatorTest, ImagesAreServedByTheirContentHash) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const std::string hash = catalog(reg).at(0).at("images").at(0).at("hash").get<std::string>();
    const ApiReply image = reg.api->get("/catalog/images/" + hash);
    ASSERT_EQ(image.status, 200) << image.raw;
    EXPECT_EQ(image.data().at("hash"), hash);
    EXPECT_EQ(image.data().at("mime_type"), "image/png");
    // Decodes the picture and hashes it again. The first eight bytes must be the PNG signature, in
    // agreement with the announced mime type.
    crypto::Bytes bytes;
    ASSERT_TRUE(crypto::base64Decode(image.data().at("bytes_base64").get<std::string>(), bytes));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(crypto::toHex(crypto::sha256(text)), hash);

    SimulatorApi anonymous(sim->port());
    EXPECT_EQ(anonymous.get("/catalog/images/" + hash).errorCode(), "device_unauthorized");
    // A paired register may load pictures before anyone signs in.
    reg.api->sessionToken.clear();
    // The session is gone but the device token remains, and that is enough here; without the
    // device token the request above was refused.
    EXPECT_EQ(reg.api->get("/catalog/images/" + hash).status, 200);

    // Sixty-four zeros are well formed but name no picture, hence 404. The next two cases are
    // malformed and get invalid_image_hash instead.
    EXPECT_EQ(reg.api->get("/catalog/images/" + std::string(64, '0')).status, 404);
    // Uppercase is valid hex, yet it is refused: one picture has one spelling.
    EXPECT_EQ(reg.api->get("/catalog/images/" + std::string(64, 'A')).errorCode(), "invalid_image_hash");
    // Right length, but the last character is not a hex digit, so a check on length alone would
    // let it through.
    EXPECT_EQ(reg.api->get("/catalog/images/" + std::string(63, 'a') + "g").errorCode(), "invalid_image_hash");
    // %2F decodes to a slash, which makes this a path to the database one level up. It must end as
    // not found.
    EXPECT_EQ(reg.api->get("/catalog/images/..%2Fstore.sqlite").status, 404);
}

TEST_F(SimulatorTest, QuotasCarryTheirPriceDataAndAProposedOneIsAcknowledged) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json quotas = bootstrap(reg).at("quotas");
    ASSERT_EQ(quotas.size(), 2U);
    json active;
    json proposed;
    // Whatever is not active lands in proposed. With exactly two quotas, both variables are filled
    // just when there is one of each; two active ones would leave proposed null and stop the test
    // below.
    for (const json& q : quotas) {
        (q.at("status") == "active" ? active : proposed) = q;
    }
    ASSERT_FALSE(active.is_null());
    ASSERT_FALSE(proposed.is_null());
    for (const char* key : {"id", "variant_id", "warehouse_id", "name", "price_revision_id"}) {
        EXPECT_TRUE(active.at(key).is_string()) << key;
    }
    for (const char* key :
         {"generation", "quantity_granted_milli", "quantity_consumed_milli", "quantity_scale", "unit_price_xof"}) {
        EXPECT_TRUE(active.at(key).is_number_integer()) << key;
    }
    EXPECT_EQ(active.at("track_units"), false);
    // The quantity granted is set aside from what online sales may take.
    const json p = product(reg, active.at("variant_id").get<std::string>());
    // Equality, not a minimum: the quota is the sole reservation on this product in the demo data.
    EXPECT_EQ(p.at("reserved_milli"), active.at("quantity_granted_milli"));

    // The generation names the version of the quota the register has seen. A number that does not
    // match gets 409, and the quota must stay proposed so that the correct call below can still
    // succeed.
    const ApiReply stale =
        reg.api->post("/stock/acknowledge-quota", {{"quota_grant_id", proposed.at("id")}, {"generation", 7}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.errorCode(), "quota_generation_changed");
    const ApiReply ack = reg.api->post(
        "/stock/acknowledge-quota", {{"quota_grant_id", proposed.at("id")}, {"generation", proposed.at("generation")}});
    ASSERT_EQ(ack.status, 200) << ack.raw;
    EXPECT_EQ(ack.data().at("status"), "active");
    // Reads the quotas again, because the reply to the acknowledgement alone would not show that
    // the change was kept.
    const json after = bootstrap(reg);
    for (const json& q : after.at("quotas")) {
        EXPECT_EQ(q.at("status"), "active");
    }
}

// Every refusal comes in the error envelope with a clear code.
struct RefusalRow {
    // Becomes the last part of the test name, so it must be unique and made of letters and digits,
    // without spaces or dashes.
    const char* name;
    const char* token; // "own", "other", "none", "garbage"
    // Raw text is needed because a JSON library would sort keys and drop spaces on output, hiding
    // the very defects the rows want to send.
    const char* body;  // raw bytes, or nullptr for a valid push body
    int status;
    const char* code;
};

// WithParamInterface only adds GetParam(). TestWithParam would bring in a second ::testing::Test
// base beside the one in SimulatorTest.
class SimulatorRefusalTest : public SimulatorTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(SimulatorRefusalTest, PushIsRefusedWithTheErrorEnvelope) {
    const RefusalRow& row = GetParam();
    auto sim = start({"--pairing-codes", "2"});
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(0));
    TestRegister other = pairAndLogin(*sim, sim->pairingCode(1));
    // The event is a real sale sealed with the register's own keys, so the rows that send it can
    // be refused for their token alone.
    const json env = envelope(saleBody(reg, json::array({line(catalog(reg).at(0), 1000)})), *reg.keys);

    SimulatorApi api(sim->port());
    const std::string token = row.token;
    // The "x" in front makes a token that differs from the real one. A word not listed here falls
    // through to the empty token, the same as "none".
    api.deviceToken = token == "own"       ? reg.api->deviceToken
                      : token == "other"   ? other.api->deviceToken
                      : token == "garbage" ? std::string("x") + reg.api->deviceToken
                                           : std::string();
    // The path always names the first register. The "other" token is therefore valid but belongs
    // to a different device, which gives 403 where an unknown token gives 401.
    const std::string path = "/devices/" + reg.deviceId + "/events:push";
    // No row combines "own" with nullptr: that would be a valid push, not a refusal.
    const ApiReply r =
        row.body == nullptr ? api.post(path, {{"events", json::array({env})}}) : api.postRaw(path, row.body);
    EXPECT_EQ(r.status, row.status) << r.raw;
    ASSERT_TRUE(r.body.is_object()) << r.raw;
    EXPECT_EQ(r.errorCode(), row.code);
    // Sending the same request again cannot help in these cases, so the register must be told not
    // to retry.
    EXPECT_EQ(r.body.at("retryable"), false);
    EXPECT_TRUE(r.body.at("message").is_string());
    // Pairing and login write no events, so a single row here would mean that the refused push was
    // stored.
    EXPECT_EQ(countRows("SELECT count(*) FROM events"), 0);
}

// The form is checked before the content: {"b":1,"a":2} has no events at all, yet it is reported
// as non_canonical_json. "[]" parses as JSON but still counts as invalid_json, since the body must
// be an object.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorRefusalTest,
    ::testing::Values(RefusalRow{"NoToken", "none", nullptr, 401, "device_unauthorized"},
                      RefusalRow{"UnknownToken", "garbage", nullptr, 401, "device_unauthorized"},
                      RefusalRow{"AnotherDevicesToken", "other", nullptr, 403, "device_unauthorized"},
                      RefusalRow{"SpacedJson", "own", "{\"events\": []}", 400, "non_canonical_json"},
                      RefusalRow{"UnsortedKeys", "own", "{\"b\":1,\"a\":2}", 400, "non_canonical_json"},
                      RefusalRow{"FloatingPoint", "own", "{\"events\":1.5}", 400, "non_canonical_json"},
                      RefusalRow{"NotJson", "own", "events=1", 400, "invalid_json"},
                      RefusalRow{"NotAnObject", "own", "[]", 400, "invalid_json"},
                      RefusalRow{"NoEvents", "own", "{\"events\":[]}", 400, "invalid_events"},
                      RefusalRow{"EventWithoutIds", "own", "{\"events\":[{\"body\":{}}]}", 400, "invalid_event"}),
    [](const ::testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.name); });

// Tokens are taken away one at a time, so each answer shows which check comes first: the device,
// then the session, then the permission.
TEST_F(SimulatorTest, SessionRoutesRefuseAMissingOrForeignSession) {
    auto sim = start({"--pairing-codes", "2"});
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(0));
    TestRegister other = pairAndLogin(*sim, sim->pairingCode(1));
    SimulatorApi api(sim->port());
    api.deviceToken = other.api->deviceToken;
    api.sessionToken = reg.api->sessionToken; // a session opened on another register
    // Both tokens are valid on their own; the session is refused because it was opened on a
    // different register.
    EXPECT_EQ(api.get("/bootstrap").errorCode(), "session_expired");
    api.sessionToken.clear();
    EXPECT_EQ(api.get("/documents/changes?cursor=0").errorCode(), "session_expired");
    api.deviceToken.clear();
    // With neither token, the device error wins over the session error.
    EXPECT_EQ(api.get("/bootstrap").errorCode(), "device_unauthorized");
    // The password is correct, so the missing device token is the reason: sign-in is possible from
    // a paired device alone.
    EXPECT_EQ(api.post("/auth/login", {{"username", "awa"}, {"password", sim->password("awa")}}).errorCode(),
              "device_unauthorized");
    // An employee without the right to sell sees the shop but does not take payments.
    login(*sim, other, "ibrahim");
    EXPECT_EQ(other.api->get("/bootstrap").status, 200);
    // The session is good but lacks the permission, so the answer is forbidden and not
    // session_expired, which would send the employee back to sign in for nothing.
    EXPECT_EQ(other.api->get("/documents/changes?cursor=0").errorCode(), "forbidden");
    // This client has no tokens left, yet it gets 404: an unknown path is recognised before the
    // caller is checked.
    EXPECT_EQ(api.get("/no/such/route").status, 404);
}

} // namespace
} // namespace tlr::test
