// The simulator's relay of the scanning companion: a register's receiver and the demo phone.

#include "simulator_fixture.h"

#include "tlr_contracts/canonical_json.h"

#include <QDateTime>

using nlohmann::json;

namespace tlr::test {
namespace {

// One route serves both directions: the register polls for scans and hands back its answers in
// results. With the defaults this is a plain poll in sale mode with nothing to report.
json receiverBody(const std::string& receiver, const std::string& context, const json& results = json::array(),
                  const std::string& mode = "sale") {
    return {{"receiver_id", receiver}, {"context_id", context}, {"mode", mode}, {"ready", true}, {"results", results}};
}

// Follows one scan id through its whole life: refused, queued, delivered, answered, and read back
// by the phone. The order matters, because a register counts as listening after its first poll.
TEST_F(SimulatorTest, ThePhoneScanReachesTheReceiverOnceAndItsAnswerReachesThePhone) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    SimulatorApi phone(sim->port());
    phone.deviceToken = sim->info().at("scan_phone").at("token").get<std::string>();
    const std::string receiver = newId();
    const std::string context = newId();
    const std::string scan = newId();
    // The space and the newline around the code are deliberate; the register must receive it
    // trimmed.
    const json scanBody = {{"device_id", reg.deviceId}, {"id", scan}, {"code", " 3017620422003\n"}};

    // No receiver has polled yet: the phone hears that the register does not listen.
    ApiReply r = phone.post("/scan/phone/scans", scanBody);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.errorCode(), "scan_register_offline");

    // This poll makes the register reachable. Its event list is empty, so the scan refused just
    // before was not kept for later, and the phone has to send it again.
    r = reg.api->post("/scan/receiver", receiverBody(receiver, context));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.data().at("events"), json::array());
    EXPECT_EQ(r.data().at("register"), "Caisse test");
    EXPECT_EQ(r.data().at("phones").at(0).at("id"), sim->info().at("scan_phone").at("id"));

    r = phone.post("/scan/phone/scans", scanBody);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.data().at("status"), "queued");
    EXPECT_EQ(phone.post("/scan/phone/scans", scanBody).data().at("status"), "queued"); // resent: the same scan

    r = reg.api->post("/scan/receiver", receiverBody(receiver, context));
    // One event for two sends, since the id identifies the scan. It carries the context_id from
    // the receiver's poll, which the phone never sent.
    ASSERT_EQ(r.data().at("events"), json::array({{{"id", scan}, {"code", "3017620422003"}, {"context_id", context}}}));
    const json answer = {{"id", scan}, {"accepted", true}, {"message", "Savon × 1"}};
    // The poll that brings the answer must not hand out the scan again, or the register would add
    // the product twice.
    r = reg.api->post("/scan/receiver", receiverBody(receiver, context, json::array({answer})));
    EXPECT_EQ(r.data().at("events"), json::array());
    r = phone.get("/scan/phone/scans/" + scan);
    EXPECT_EQ(r.data().at("status"), "answered");
    EXPECT_EQ(r.data().at("answer"), answer);
    // A second answer changes nothing for the phone.
    json other = answer;
    other["message"] = "autre";
    // Same scan id, different message: the first answer stands, so the phone never sees a result
    // change after reading it.
    reg.api->post("/scan/receiver", receiverBody(receiver, context, json::array({other})));
    EXPECT_EQ(phone.get("/scan/phone/scans/" + scan).data().at("answer"), answer);

    // Closed, the receiver takes no more scans.
    EXPECT_EQ(reg.api->post("/scan/close", {{"receiver_id", receiver}}).data().at("closed"), true);
    // A new id rules out a duplicate as the reason. A closed receiver gives the same error as one
    // that has never polled.
    r = phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}});
    EXPECT_EQ(r.errorCode(), "scan_register_offline");
}

TEST_F(SimulatorTest, TheScanRoutesCheckTheirCallers) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const std::string receiver = newId();

    // Everything but the mode is valid here, so "scan" as a mode is what gets refused.
    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody(receiver, newId(), json::array(), "scan")).errorCode(),
              "invalid_scan");
    // "r1" does not have the form of an id from newId(), and it gets an error code of its own.
    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody("r1", newId())).errorCode(), "invalid_scan_receiver");
    // The session is set aside and put back, because the later calls on this register need it
    // again.
    const std::string session = reg.api->sessionToken;
    reg.api->sessionToken.clear();
    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody(receiver, newId())).errorCode(), "session_expired");
    reg.api->sessionToken = session;
    // An answer that names no scan is left out; the rest of the request stands.
    const ApiReply r =
        reg.api->post("/scan/receiver", receiverBody(receiver, newId(), json::array({{{"id", "x"}}, 5})));
    // The list held an object without an accepted field and a bare number; neither may spoil the
    // poll that carries them.
    EXPECT_EQ(r.status, 200) << r.raw;

    SimulatorApi stranger(sim->port());
    stranger.deviceToken = reg.api->deviceToken; // a register's token is no phone's
    EXPECT_EQ(
        stranger.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}}).errorCode(),
        "scan_phone_unauthorized");
    SimulatorApi phone(sim->port());
    phone.deviceToken = sim->info().at("scan_phone").at("token").get<std::string>();
    // Trimming takes care of the ends alone. A tab inside the code remains and makes the scan
    // invalid, unlike the trailing newline in the test above.
    EXPECT_EQ(
        phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "a\tb"}}).errorCode(),
        "invalid_scan");
    // The id is well formed but was never sent, so it is unknown rather than invalid.
    EXPECT_EQ(phone.get("/scan/phone/scans/" + newId()).errorCode(), "scan_unknown");
}

// The register asks for a code, the phone trades it for a token of its own, and the register can
// later withdraw that phone. The demo phone stays in the list throughout.
TEST_F(SimulatorTest, APairingCodePairsOneNamedPhoneOnceAndARevokedPhoneLeavesTheList) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const std::string receiver = newId();
    ApiReply r = reg.api->post("/scan/pairings", {{"receiver_id", receiver}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string code = r.data().at("pairing_code").get<std::string>();
    // The bounds and the alphabet keep the code usable inside a link without escaping: letters,
    // digits, dash and underscore.
    EXPECT_GE(code.size(), 32u);
    EXPECT_LE(code.size(), 100u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
              std::string::npos);
    // fromString reports a bad date through an invalid QDateTime and does not throw, so isValid()
    // is the check that counts.
    EXPECT_TRUE(
        QDateTime::fromString(QString::fromStdString(r.data().at("expires_at").get<std::string>()), Qt::ISODateWithMs)
            .isValid());

    // This client starts without a token; the pairing code alone entitles it to ask for one.
    SimulatorApi phone(sim->port());
    r = phone.post("/scan/phone/pair", {{"pairing_code", code}, {"name", "Téléphone A"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string phoneId = r.data().at("phone_id").get<std::string>();
    EXPECT_EQ(r.data().at("device_id"), reg.deviceId);
    phone.deviceToken = r.data().at("token").get<std::string>();
    // One use only.
    EXPECT_EQ(SimulatorApi(sim->port()).post("/scan/phone/pair", {{"pairing_code", code}, {"name", "B"}}).errorCode(),
              "scan_pairing_expired");

    r = reg.api->post("/scan/receiver", receiverBody(receiver, newId()));
    const json phones = r.data().at("phones");
    // The demo phone and the new one. The lookup below relies on the new phone being listed
    // second.
    ASSERT_EQ(phones.size(), 2u);
    // Compares the whole object, so a further field, such as the phone's token, would fail the
    // test.
    EXPECT_EQ(phones.at(1), json({{"id", phoneId}, {"name", "Téléphone A"}}));
    // The scan works while the phone is paired. Without this step the refusal after the revocation
    // could have some other cause.
    EXPECT_EQ(phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}}).status,
              200);

    r = reg.api->post("/scan/phones/revoke", {{"receiver_id", receiver}, {"phone_id", phoneId}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.data().at("revoked"), true);
    // Polling again keeps the register listening, so the refusal that follows comes from the
    // revoked token and not from an absent receiver.
    r = reg.api->post("/scan/receiver", receiverBody(receiver, newId()));
    EXPECT_EQ(r.data().at("phones").size(), 1u);
    EXPECT_EQ(
        phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}}).errorCode(),
        "scan_phone_unauthorized");
    // Without a session the register gets no code.
    SimulatorApi anonymous(sim->port());
    anonymous.deviceToken = reg.api->deviceToken;
    EXPECT_EQ(anonymous.post("/scan/pairings", {{"receiver_id", receiver}}).errorCode(), "session_expired");
}

// Each write names the barcode the sender believes is current and an operation_id. The first stops
// one change from overwriting another unseen, the second lets a lost reply be asked for again.
TEST_F(SimulatorTest, ABarcodeAssignmentIsIdempotentRefusesAStaleExpectationAndReachesTheCatalogue) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const json items = catalog(reg);
    // The last part needs a second product to claim the same code.
    ASSERT_GE(items.size(), 2u);
    const json first = items.at(0);
    const std::string variant = first.at("variant_id").get<std::string>();
    // A missing, non-string or empty barcode becomes null, the way to say that none is expected.
    // The order of the tests matters: at() throws on a missing key and get on a wrong type.
    const json current =
        first.contains("barcode") && first.at("barcode").is_string() && !first.at("barcode").get<std::string>().empty()
            ? first.at("barcode")
            : json();
    const json request = {{"operation_id", newId()},
                          {"variant_id", variant},
                          {"barcode", "TLR-SCAN-0001"},
                          {"expected_barcode", current}};
    ApiReply r = reg.api->post("/scan/catalog/barcode", request);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(product(reg, variant).at("barcode"), "TLR-SCAN-0001");
    // The same request again is the same answer; the same id with another content is refused.
    EXPECT_EQ(reg.api->post("/scan/catalog/barcode", request).data(), r.data());
    // The copy keeps the operation_id and changes the barcode, so the server must compare contents
    // and not just ids; answering with the first result would hide that the new code was not
    // stored.
    json changed = request;
    changed["barcode"] = "TLR-SCAN-0002";
    EXPECT_EQ(reg.api->post("/scan/catalog/barcode", changed).errorCode(), "idempotency_collision");
    // A new request that still expects the old barcode is stale.
    changed["operation_id"] = newId();
    // The id is new now, but the expectation is still the value from before the first write, while
    // the product already holds TLR-SCAN-0001.
    EXPECT_EQ(reg.api->post("/scan/catalog/barcode", changed).errorCode(), "scan_barcode_changed");
    // Neither refused request may have touched the stored barcode.
    EXPECT_EQ(product(reg, variant).at("barcode"), "TLR-SCAN-0001");
    // Another product cannot take the same code.
    const json other = {{"operation_id", newId()},
                        {"variant_id", items.at(1).at("variant_id")},
                        {"barcode", "TLR-SCAN-0001"},
                        {"expected_barcode", items.at(1).contains("barcode") ? items.at(1).at("barcode") : json()}};
    // The expectation matches the second product's own barcode, so the clash with the first
    // product is the one reason left to refuse.
    EXPECT_EQ(reg.api->post("/scan/catalog/barcode", other).errorCode(), "barcode_in_use");

    // A cashier without "catalog.manage" may not.
    login(*sim, reg, "moussa");
    // This exact request was answered from the earlier result for the previous employee. The
    // permission is checked before that, so a known operation_id does not get round it.
    EXPECT_EQ(reg.api->post("/scan/catalog/barcode", request).errorCode(), "forbidden");
}

} // namespace
} // namespace tlr::test
