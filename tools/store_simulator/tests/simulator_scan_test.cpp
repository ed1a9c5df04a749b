// The simulator's relay of the scanning companion: a register's receiver and the demo phone.

#include "simulator_fixture.h"

#include "tlr_contracts/canonical_json.h"

using nlohmann::json;

namespace tlr::test {
namespace {

json receiverBody(const std::string& receiver, const std::string& context, const json& results = json::array(),
                  const std::string& mode = "sale") {
    return {{"receiver_id", receiver}, {"context_id", context}, {"mode", mode}, {"ready", true}, {"results", results}};
}

TEST_F(SimulatorTest, ThePhoneScanReachesTheReceiverOnceAndItsAnswerReachesThePhone) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    SimulatorApi phone(sim->port());
    phone.deviceToken = sim->info().at("scan_phone").at("token").get<std::string>();
    const std::string receiver = newId();
    const std::string context = newId();
    const std::string scan = newId();
    const json scanBody = {{"device_id", reg.deviceId}, {"id", scan}, {"code", " 3017620422003\n"}};

    // No receiver has polled yet: the phone hears that the register does not listen.
    ApiReply r = phone.post("/scan/phone/scans", scanBody);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.errorCode(), "scan_register_offline");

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
    ASSERT_EQ(r.data().at("events"), json::array({{{"id", scan}, {"code", "3017620422003"}, {"context_id", context}}}));
    const json answer = {{"id", scan}, {"accepted", true}, {"message", "Savon × 1"}};
    r = reg.api->post("/scan/receiver", receiverBody(receiver, context, json::array({answer})));
    EXPECT_EQ(r.data().at("events"), json::array());
    r = phone.get("/scan/phone/scans/" + scan);
    EXPECT_EQ(r.data().at("status"), "answered");
    EXPECT_EQ(r.data().at("answer"), answer);
    // A second answer changes nothing for the phone.
    json other = answer;
    other["message"] = "autre";
    reg.api->post("/scan/receiver", receiverBody(receiver, context, json::array({other})));
    EXPECT_EQ(phone.get("/scan/phone/scans/" + scan).data().at("answer"), answer);

    // Closed, the receiver takes no more scans.
    EXPECT_EQ(reg.api->post("/scan/close", {{"receiver_id", receiver}}).data().at("closed"), true);
    r = phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}});
    EXPECT_EQ(r.errorCode(), "scan_register_offline");
}

TEST_F(SimulatorTest, TheScanRoutesCheckTheirCallers) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const std::string receiver = newId();

    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody(receiver, newId(), json::array(), "scan")).errorCode(),
              "invalid_scan");
    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody("r1", newId())).errorCode(), "invalid_scan_receiver");
    const std::string session = reg.api->sessionToken;
    reg.api->sessionToken.clear();
    EXPECT_EQ(reg.api->post("/scan/receiver", receiverBody(receiver, newId())).errorCode(), "session_expired");
    reg.api->sessionToken = session;
    // An answer that names no scan is left out; the rest of the request stands.
    const ApiReply r =
        reg.api->post("/scan/receiver", receiverBody(receiver, newId(), json::array({{{"id", "x"}}, 5})));
    EXPECT_EQ(r.status, 200) << r.raw;

    SimulatorApi stranger(sim->port());
    stranger.deviceToken = reg.api->deviceToken; // a register's token is no phone's
    EXPECT_EQ(
        stranger.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "1"}}).errorCode(),
        "scan_phone_unauthorized");
    SimulatorApi phone(sim->port());
    phone.deviceToken = sim->info().at("scan_phone").at("token").get<std::string>();
    EXPECT_EQ(
        phone.post("/scan/phone/scans", {{"device_id", reg.deviceId}, {"id", newId()}, {"code", "a\tb"}}).errorCode(),
        "invalid_scan");
    EXPECT_EQ(phone.get("/scan/phone/scans/" + newId()).errorCode(), "scan_unknown");
}

} // namespace
} // namespace tlr::test
