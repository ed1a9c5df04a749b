// Register accounts: a further register paired by its account's code, a shared workstation adding another
// account, the installation's list and statuses, a revoked device, refused pushes and a restored shop.
#include "simulator_fixture.h"

#include "tlr_contracts/canonical_json.h"

namespace tlr::test {
namespace {

// Each test starts its own simulator process and talks to it as a client would, checking status
// codes, error codes and JSON answers. State lives in that process, so the steps of a test build
// on one another: an account is created through a /_control/ route, its code pairs a device, the
// device token and then the session token go into the client, and only then do the register's own
// calls follow. The control routes answer only when the process was started with --test-controls.
class SimulatorAccountsTest : public SimulatorTest {
protected:
    // A refused control call is recorded as a failure and gives back an empty object. A caller
    // that then reads a field with at() throws there, so a bad setup does not run on unnoticed.
    nlohmann::json control(SimulatorProcess& sim, const std::string& path, const nlohmann::json& body) {
        SimulatorApi api(sim.port());
        const ApiReply reply = api.post("/_control/" + path, body);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.status == 200 ? reply.data() : nlohmann::json::object();
    }

    // A further register paired with its account's code and signed in as that account.
    TestRegister pairAccount(SimulatorProcess& sim, const nlohmann::json& account) {
        TestRegister reg;
        // The keys come before the pairing call because the public half is sent in it.
        reg.keys = DeviceKeys::generate();
        reg.api = std::make_unique<SimulatorApi>(sim.port());
        const ApiReply paired = reg.api->post(
            "/devices/pair/confirm",
            {{"pairing_code", account.at("pairing_code")}, {"name", "Poste 2"}, {"public_key", reg.keys->publicKey()}});
        // EXPECT rather than ASSERT, since ASSERT macros need a function returning void and this
        // one returns the register.
        EXPECT_EQ(paired.status, 200) << paired.raw;
        reg.pairing = paired.data();
        reg.deviceId = reg.pairing.at("device_id").get<std::string>();
        // The token has to be set before the login below: a register account signs in only on its
        // own device, and the token is what names that device.
        reg.api->deviceToken = reg.pairing.at("device_token").get<std::string>();
        const ApiReply signedIn =
            reg.api->post("/auth/login", {{"username", account.at("username")}, {"password", account.at("password")}});
        EXPECT_EQ(signedIn.status, 200) << signedIn.raw;
        reg.api->sessionToken = signedIn.data().at("session_token").get<std::string>();
        reg.lease = signedIn.data().at("offline_lease");
        // The whole object is compared, so a missing or additional field fails as well as a wrong
        // value.
        EXPECT_EQ(
            signedIn.data().at("register"),
            nlohmann::json({{"id", account.at("id")}, {"username", account.at("username")}, {"is_primary", false}}));
        return reg;
    }

    // The caller supplies the device token instead of receiving one, so equal arguments give an
    // equal request that can be sent again after a lost answer.
    nlohmann::json addAccountBody(const std::string& code, const std::string& token, const DeviceKeys& keys) {
        return {{"pairing_code", code}, {"name", "Poste 2"}, {"public_key", keys.publicKey()}, {"device_token", token}};
    }
};

TEST_F(SimulatorAccountsTest, ASharedWorkstationHoldsSeveralAccountsOfOneInstallation) {
    auto sim = start({"--reset", "--test-controls"});
    // Created as "Caisse-A" on purpose: the list further down expects "caisse-a", which shows that
    // usernames come back in lower case.
    const nlohmann::json accountA =
        control(*sim, "register-accounts", {{"username", "Caisse-A"}, {"name", "Caisse A"}});
    const nlohmann::json accountB =
        control(*sim, "register-accounts", {{"username", "caisse-b"}, {"name", "Caisse B"}});
    TestRegister a = pairAccount(*sim, accountA);
    EXPECT_EQ(a.pairing.at("register").at("is_primary"), false);
    EXPECT_EQ(bootstrap(a).at("capabilities").at("multi_register_installation"), true);

    // B joins A's workstation with a shared-workstation code and the token A made for it.
    const std::string code = control(*sim, "shared-workstation-codes", {{"username", "caisse-b"}}).at("pairing_code");
    // Keys and token are kept in variables because the repeated request must carry exactly the
    // same values as the first.
    const DeviceKeys keys = DeviceKeys::generate();
    const std::string token = randomToken();
    const ApiReply added = a.api->post("/devices/pair/add-account", addAccountBody(code, token, keys));
    ASSERT_EQ(added.status, 200) << added.raw;
    const nlohmann::json answer = added.data();
    EXPECT_EQ(answer.at("device_token"), token);
    EXPECT_EQ(answer.at("register").at("id"), accountB.at("id"));
    EXPECT_EQ(answer.at("register").at("username"), "caisse-b");
    EXPECT_EQ(answer.at("register").at("is_primary"), false);
    // Both devices belong to the same shop state, so joining the workstation must not change the
    // epoch.
    EXPECT_EQ(answer.at("epoch"), a.pairing.at("epoch"));
    // The same request again (a lost answer) gets the same device; another token with that code does not.
    const ApiReply again = a.api->post("/devices/pair/add-account", addAccountBody(code, token, keys));
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.data().at("device_id"), answer.at("device_id"));
    // Only the token differs from the accepted request, so the refusal shows that the code is now
    // tied to the first token.
    EXPECT_EQ(a.api->post("/devices/pair/add-account", addAccountBody(code, randomToken(), keys)).errorCode(),
              "invalid_pairing_code");

    // Both tokens name their own register and list the installation's two accounts.
    const ApiReply listed = a.api->get("/devices/register-account");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.data().at("register").at("username"), "caisse-a");
    // Arrays compare in order, so A must come before B, and each entry holds exactly these three
    // fields.
    EXPECT_EQ(listed.data().at("installation_profiles"),
              nlohmann::json::array(
                  {{{"id", accountA.at("id")}, {"device_id", a.deviceId}, {"username", "caisse-a"}},
                   {{"id", accountB.at("id")}, {"device_id", answer.at("device_id")}, {"username", "caisse-b"}}}));
    SimulatorApi b(sim->port());
    b.deviceToken = token;
    EXPECT_EQ(b.get("/devices/register-account").data().at("register").at("id"), accountB.at("id"));
    // B's account signs in only on B's device.
    EXPECT_EQ(a.api->post("/auth/login", {{"username", "caisse-b"}, {"password", accountB.at("password")}}).errorCode(),
              "register_account_required");
    EXPECT_EQ(b.post("/auth/login", {{"username", "caisse-b"}, {"password", accountB.at("password")}}).status, 200);

    // Statuses of the installation's devices only.
    const ApiReply reported =
        a.api->post("/devices/register-profiles/status",
                    {{"profiles", {{answer.at("device_id").get<std::string>(), "missing"}, {newId(), "present"}}}});
    ASSERT_EQ(reported.status, 200) << reported.raw;
    // Two statuses were sent, but the id from newId() belongs to no device here. It is skipped
    // without failing the request, which leaves 1 updated.
    EXPECT_EQ(reported.data().at("updated"), 1);
    EXPECT_EQ(a.api->post("/devices/register-profiles/status", {{"profiles", {{a.deviceId, "lost"}}}}).errorCode(),
              "invalid_profiles");
    SimulatorApi controls(sim->port());
    // The exact comparison also proves that neither the unknown id nor the rejected "lost" status
    // was stored.
    EXPECT_EQ(controls.get("/_control/register-profiles").data().at("profiles"),
              nlohmann::json({{answer.at("device_id").get<std::string>(), "missing"}}));

    // A revoked device is refused everywhere and leaves the list.
    control(*sim, "revoke-device", {{"device_id", answer.at("device_id")}, {"on", true}});
    EXPECT_EQ(b.get("/devices/register-account").errorCode(), "device_unauthorized");
    // The list held two entries before the revocation; A's remains and A's own token still works.
    EXPECT_EQ(a.api->get("/devices/register-account").data().at("installation_profiles").size(), 1u);
}

TEST_F(SimulatorAccountsTest, APrimaryRegisterAddsNoAccountAndCodesAreOfTheirKind) {
    auto sim = start({"--reset", "--test-controls"});
    // The account must exist so that the code below is made for a real one, leaving the primary
    // register as the reason for the refusal.
    control(*sim, "register-accounts", {{"username", "caisse-b"}, {"name", "Caisse B"}});
    TestRegister primary = pairAndLogin(*sim, sim->pairingCode(), "awa");
    EXPECT_EQ(primary.pairing.at("register").at("is_primary"), true);
    const std::string code = control(*sim, "shared-workstation-codes", {{"username", "caisse-b"}}).at("pairing_code");
    EXPECT_EQ(
        primary.api->post("/devices/pair/add-account", addAccountBody(code, randomToken(), DeviceKeys::generate()))
            .errorCode(),
        "register_account_required");
    // A shared-workstation code does not pair a register by itself.
    SimulatorApi stranger(sim->port());
    EXPECT_EQ(
        stranger
            .post("/devices/pair/confirm",
                  {{"pairing_code", code}, {"name", "Poste 3"}, {"public_key", DeviceKeys::generate().publicKey()}})
            .errorCode(),
        "invalid_pairing_code");
    // Account caisse-b exists but has no paired device, and the primary register does not list
    // itself, so the array is empty.
    EXPECT_EQ(primary.api->get("/devices/register-account").data().at("installation_profiles"),
              nlohmann::json::array());
}

TEST_F(SimulatorAccountsTest, ControlsAreServedOnlyWhenAskedFor) {
    auto sim = start({"--reset"});
    SimulatorApi api(sim->port());
    // Posted directly because control() expects a 200.
    EXPECT_EQ(api.post("/_control/register-accounts", {{"username", "x"}, {"name", "X"}}).errorCode(), "not_found");
}

TEST_F(SimulatorAccountsTest, RefusedPushesStoreNothingUntilAllowedAgain) {
    auto sim = start({"--reset", "--test-controls"});
    TestRegister a =
        pairAccount(*sim, control(*sim, "register-accounts", {{"username", "caisse-a"}, {"name", "Caisse A"}}));
    control(*sim, "refuse-pushes", {{"device_id", a.deviceId}, {"on", true}});
    // The single null entry stands in for an event; the refusal is expected whatever the content.
    const ApiReply refused = a.api->post("/devices/" + a.deviceId + "/events:push", {{"events", {nullptr}}});
    EXPECT_EQ(refused.errorCode(), "push_unavailable");
    EXPECT_EQ(refused.body.at("retryable"), true);
    control(*sim, "refuse-pushes", {{"device_id", a.deviceId}, {"on", false}});
    // The null entry may still be rejected for another reason, so the check is only that this
    // particular error has gone.
    EXPECT_NE(a.api->post("/devices/" + a.deviceId + "/events:push", {{"events", {nullptr}}}).errorCode(),
              "push_unavailable");
}

TEST_F(SimulatorAccountsTest, ARestoreKeepsTheShopUnderANewEpoch) {
    auto sim = start({"--reset"});
    SimulatorApi api(sim->port());
    const nlohmann::json before = api.get("/health").data();
    // Read before the process is stopped and its object released, so that the restored one can be
    // started on the same port.
    const int port = sim->port();
    sim->stop();
    sim.reset();
    // Started without --reset, because the comparison relies on the identity kept from the first
    // run.
    auto restored = start({"--restore"}, port);
    const nlohmann::json after = SimulatorApi(restored->port()).get("/health").data();
    EXPECT_EQ(after.at("server_id"), before.at("server_id"));
    EXPECT_EQ(after.at("signing_public_key"), before.at("signing_public_key"));
    // Same server id and signing key with a different epoch: that is how a restored shop can be
    // told from an uninterrupted one.
    EXPECT_NE(after.at("epoch"), before.at("epoch"));
    EXPECT_FALSE(restored->pairingCode().empty());
}

} // namespace
} // namespace tlr::test
