// The owner's management of register accounts: the list, an account created and edited, the pairing codes
// (standard and shared) and an unpairing, each code and unpairing behind the owner's password.
#include "simulator_fixture.h"

namespace tlr::test {
namespace {

class SimulatorRegistersTest : public SimulatorTest {};

TEST_F(SimulatorRegistersTest, TheOwnerCreatesAnAccountPairsItAndUnpairsItsWorkstation) {
    auto sim = start({"--reset"});
    TestRegister owner = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const std::string password = sim->password("awa");

    EXPECT_EQ(owner.api
                  ->post("/registers", {{"name", "Comptoir"},
                                        {"username", "comptoir"},
                                        {"password", "court"},
                                        {"permissions", {"sales.record"}}})
                  .errorCode(),
              "weak_password");
    const ApiReply created =
        owner.api->post("/registers", {{"name", "Comptoir"},
                                       {"username", "comptoir"},
                                       {"password", "  abcdefghijkl  "},
                                       {"permissions", {"sales.record", "devices.pair", "x.custom"}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string id = created.data().at("id");
    EXPECT_EQ(created.data().at("permissions"), nlohmann::json({"sales.record", "x.custom"}))
        << "pairing stays the owner's";

    const ApiReply listed = owner.api->get("/registers");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.data().at("device_management"), true);
    ASSERT_EQ(listed.data().at("registers").size(), 1u);
    EXPECT_EQ(listed.data().at("registers")[0].at("paired"), false);

    // A wrong owner password gets nothing; the right one a code the new workstation pairs with.
    EXPECT_EQ(owner.api->post("/devices/pair/start", {{"register_id", id}, {"password", "wrong"}}).errorCode(),
              "owner_password_invalid");
    const ApiReply code = owner.api->post("/devices/pair/start", {{"register_id", id}, {"password", password}});
    ASSERT_EQ(code.status, 200) << code.raw;
    TestRegister counter;
    counter.keys = DeviceKeys::generate();
    counter.api = std::make_unique<SimulatorApi>(sim->port());
    const ApiReply paired =
        counter.api->post("/devices/pair/confirm", {{"pairing_code", code.data().at("pairing_code")},
                                                    {"name", "Poste 2"},
                                                    {"public_key", counter.keys->publicKey()}});
    ASSERT_EQ(paired.status, 200) << paired.raw;
    counter.api->deviceToken = paired.data().at("device_token");
    const ApiReply signedIn =
        counter.api->post("/auth/login", {{"username", "comptoir"}, {"password", "  abcdefghijkl  "}});
    EXPECT_EQ(signedIn.status, 200) << "the password as typed, spaces included: " << signedIn.raw;

    const nlohmann::json registerObject = owner.api->get("/registers").data().at("registers")[0];
    EXPECT_EQ(registerObject.at("paired"), true);
    EXPECT_EQ(registerObject.at("standard_paired"), true);
    const std::string deviceId = registerObject.at("device").at("id");
    const ApiReply shared =
        owner.api->post("/devices/pair/start-account", {{"register_id", id}, {"password", password}});
    EXPECT_EQ(shared.status, 200) << shared.raw;
    EXPECT_TRUE(shared.data().at("pairing_code").is_string());

    // An edit without a password keeps the old one.
    ASSERT_EQ(owner.api
                  ->post("/registers", {{"register_id", id},
                                        {"name", "Comptoir 1"},
                                        {"username", "comptoir"},
                                        {"permissions", {"sales.record"}}})
                  .status,
              200);
    EXPECT_EQ(owner.api->get("/registers").data().at("registers")[0].at("name"), "Comptoir 1");

    EXPECT_EQ(owner.api->post("/registers/unpair", {{"register_id", id}, {"device_id", deviceId}, {"password", "x"}})
                  .errorCode(),
              "owner_password_invalid");
    const ApiReply unpaired =
        owner.api->post("/registers/unpair", {{"register_id", id}, {"device_id", deviceId}, {"password", password}});
    EXPECT_EQ(unpaired.status, 200) << unpaired.raw;
    EXPECT_EQ(owner.api->get("/registers").data().at("registers")[0].at("paired"), false);
}

TEST_F(SimulatorRegistersTest, ServerFlagsSwitchOffAndOnlyTheOwnerManages) {
    auto sim = start({"--reset", "--capability", "register_device_management=off", "--capability",
                      "multi_register_installation=off"});
    TestRegister owner = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const ApiReply listed = owner.api->get("/registers");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.data().at("device_management"), false);
    EXPECT_EQ(listed.data().at("multi_register_installation"), false);
    EXPECT_EQ(owner.api->post("/devices/pair/start-account", {{"register_id", "r"}, {"password", sim->password("awa")}})
                  .errorCode(),
              "device_management_unavailable");
}

} // namespace
} // namespace tlr::test
