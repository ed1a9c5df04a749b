// Employee sign-in: against the store simulator end to end, and against the fake store server for the lease,
// the clock confirmation, the record of a non-primary register and the connection changing meanwhile.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tlr_local_database/device_state.h"

#include <QTimer>

using namespace tlr;
using namespace tlr::test;

namespace {

// Signs employees in through StoreController::login and reads the result from the session, the
// client's employee session, the journal's meta entries and the requests the server recorded. The
// fixture switches for server time, lease and register object are set before startSignInReady,
// which starts the server and then a paired, unlocked controller that already reaches it. What has
// to happen during a sign-in is arranged after that call, by a replaced route or by a health check
// counted from then on.
class LoginTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        SetUpIdentity();
    }

    // The server starts first, because serverOk() can hold only if the start-up check finds it
    // answering. The checks are EXPECT, as ASSERT cannot be used in a function that returns a
    // value; a test therefore goes on after a failure here.
    StoreController& startSignInReady() {
        startServer();
        auto& c = startPaired(pairedRecord());
        EXPECT_TRUE(c.serverOk());
        EXPECT_FALSE(c.locked());
        return c;
    }

    std::optional<std::string> lastClock() {
        return awaitTask(controller->localStore()->meta(std::string(device_state::kLastClockMs)));
    }
};

TEST_F(LoginTest, SignsInOnTheSimulatorWithATrimmedLowerCaseIdentifier) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    ASSERT_TRUE(c.connection());

    const QString typed = QStringLiteral("  ") + simulator.username().toUpper() + QStringLiteral(" ");
    awaitTask(c.login(typed, simulator.password()));
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.session()->at("display_name"), simulator.displayName().toStdString());
    EXPECT_TRUE(c.session()->at("offline_lease").is_object());
    EXPECT_TRUE(c.serverOk());
    EXPECT_FALSE(c.error());
    EXPECT_EQ(c.client()->employeeSession(), c.session()->at("session_token").get<std::string>());
    // The server's time confirmed the journal's clock.
    EXPECT_TRUE(lastClock());
    // The forced refresh ran with the new session.
    EXPECT_TRUE(c.bootstrap());

    // A wrong password is the server's refusal, and opens nothing.
    c.logout();
    EXPECT_FALSE(c.session());
    // One added space must be enough for a refusal; were the password trimmed like the identifier,
    // this sign-in would pass.
    EXPECT_FALSE(failureCode(c.login(simulator.username(), simulator.password() + QStringLiteral(" "))).empty());
    EXPECT_FALSE(c.session());
}

TEST_F(LoginTest, SendsTheIdentifierNormalisedAndThePasswordAsTyped) {
    auto& c = startSignInReady();
    awaitTask(c.login(QStringLiteral("  Awa.OUEDRAOGO \t"), QStringLiteral("  mot de passe  ")));
    const auto logins = requestsTo("/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // The whole body is compared, so an extra field fails the test as well as a wrong value.
    EXPECT_EQ(logins[0].json(), (nlohmann::json{{"username", "awa.ouedraogo"}, {"password", "  mot de passe  "}}));
    EXPECT_EQ(logins[0].header("authorization"), "Bearer device-token-1");
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::optional<std::string>("session-1"));
}

TEST_F(LoginTest, WithoutAServerTimeTheLeaseIsVerifiedAtLocalTimeAndTheClockIsLeftAlone) {
    // Set before the server starts, so that the start-up check gives the client no time either;
    // the ASSERT below confirms this precondition.
    serverTime = false;
    auto& c = startSignInReady();
    ASSERT_FALSE(c.client()->trustedServerTime());
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    EXPECT_TRUE(c.session());
    EXPECT_FALSE(lastClock());
}

TEST_F(LoginTest, WithAServerTimeTheClockIsConfirmed) {
    auto& c = startSignInReady();
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    EXPECT_TRUE(c.session());
    EXPECT_TRUE(lastClock());
}

// One bad lease and the code it must fail with. A function builds the lease, since the valid lease
// and the server's keys belong to the fixture and do not exist yet when the parameters are listed.
// The name ends up in the test's name, so it must be unique and without spaces.
struct LeaseCase {
    const char* name;
    std::function<nlohmann::json(const nlohmann::json& lease, const DeviceKeys& serverKeys)> lease;
    const char* code;
};

// LoginTest already derives from ::testing::Test, so only the parameter is added here;
// TestWithParam would bring in that base a second time.
class LeaseTest : public LoginTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTest, ARefusedLeaseOpensNoSession) {
    for (const bool withTime : {true, false}) {
        SCOPED_TRACE(withTime ? "with a server time" : "without a server time");
        serverTime = withTime;
        leaseOverride = GetParam().lease(lease(), serverKeys);
        auto& c = startSignInReady();
        EXPECT_EQ(failureCode(c.login(QStringLiteral("awa"), QStringLiteral("secret"))), GetParam().code);
        EXPECT_FALSE(c.session());
        // The client must hold no token either, or requests could still go out for an employee
        // whose lease was refused.
        EXPECT_FALSE(c.client()->employeeSession());
        // The controller goes before the server it talks to, and both go before the next round,
        // which starts new ones with the other setting.
        closeController();
        server->stop();
        server.reset();
    }
}

// The first two leases fail on their form. The other three have the right form and break one rule
// each: the signature, the device or the dates.
INSTANTIATE_TEST_SUITE_P(
    Leases, LeaseTest,
    ::testing::Values(
        LeaseCase{"Missing", [](const nlohmann::json&, const DeviceKeys&) { return nlohmann::json(); }, "invalid_json"},
        LeaseCase{"NotAnObject", [](const nlohmann::json&, const DeviceKeys&) { return nlohmann::json("lease"); },
                  "invalid_json"},
        LeaseCase{"TamperedClaim",
                  [](const nlohmann::json& l, const DeviceKeys&) {
                      nlohmann::json copy = l;
                      copy["claims"]["permissions"].push_back("devices.pair");
                      return copy;
                  },
                  "invalid_offline_authorization"},
        LeaseCase{"OtherDevice",
                  [](const nlohmann::json& l, const DeviceKeys& keys) {
                      // Signed again after the change, so the signature is good and only the
                      // device is wrong.
                      nlohmann::json claims = l.at("claims");
                      claims["device_id"] = "0b7e4a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c";
                      return nlohmann::json{{"claims", claims}, {"signature", keys.sign(claims)}};
                  },
                  "invalid_offline_authorization"},
        LeaseCase{"Expired",
                  [](const nlohmann::json& l, const DeviceKeys& keys) {
                      nlohmann::json claims = l.at("claims");
                      // Both dates move, which keeps a one-day span that lies wholly in the past.
                      // The signature is good again, so the expiry alone is refused, with its own
                      // code.
                      claims["issued_at"] = "2020-01-01T00:00:00Z";
                      claims["expires_at"] = "2020-01-02T00:00:00Z";
                      return nlohmann::json{{"claims", claims}, {"signature", keys.sign(claims)}};
                  },
                  "offline_authorization_expired"}),
    [](const ::testing::TestParamInfo<LeaseCase>& row) { return std::string(row.param.name); });

TEST_F(LoginTest, ALockedRegisterRefusesItsOwnRecord) {
    startServer();
    nlohmann::json record = pairedRecord();
    record["high_water"] = 7; // the journal is at 0: an older copy, locked at start-up
    auto& c = startPaired(record);
    ASSERT_TRUE(c.locked());
    std::string message;
    EXPECT_EQ(failureCode(c.login(QStringLiteral("awa"), QStringLiteral("secret")), &message), "device_locked");
    EXPECT_EQ(message, "Cette caisse doit être récupérée avant utilisation.");
    EXPECT_TRUE(requestsTo("/auth/login").empty());
}

TEST_F(LoginTest, ASessionEndedDuringTheRequestFailsTheSignIn) {
    auto& c = startSignInReady();
    // While the server answers, the session generation moves on (a sign-out elsewhere).
    StoreController* hub = &c;
    // With hub as context, the functor runs in the thread hub lives in, whichever thread the route
    // handler runs in.
    onLogin = [hub] {
        QMetaObject::invokeMethod(hub, [hub] { hub->logout(); });
    };
    // The handler asks for the sign-out and then holds its answer back for 300 ms, so that the
    // sign-out is done before the answer comes in. The answer itself is a good one; the sign-in
    // fails because the session generation it began under has ended.
    server->route("POST", "/auth/login", [this](const RecordedRequest&) {
        onLogin();
        return okReply(loginAnswer()).delayed(std::chrono::milliseconds(300));
    });
    std::string message;
    EXPECT_EQ(failureCode(c.login(QStringLiteral("awa"), QStringLiteral("secret")), &message), "server_required");
    EXPECT_EQ(message, "La connexion au serveur a été interrompue. Reconnectez-vous.");
    EXPECT_FALSE(c.session());
}

// With healthCalls at 1 after start-up, the failures start at call 4: calls 2 and 3 belong to the
// sign-in and pass, and call 4 belongs to the refresh. If login comes to check more or less often,
// the offset must follow.
TEST_F(LoginTest, TheServerLostDuringTheForcedRefreshFailsTheSignIn) {
    auto& c = startSignInReady();
    // Start-up checked once; the sign-in checks twice; the forced refresh's check fails.
    healthFailsFrom = healthCalls + 3;
    std::string message;
    EXPECT_EQ(failureCode(c.login(QStringLiteral("awa"), QStringLiteral("secret")), &message), "server_required");
    EXPECT_EQ(message, "Le serveur local doit rester accessible pour ouvrir la caisse.");
    EXPECT_FALSE(c.session());
    EXPECT_FALSE(c.serverOk());
}

TEST_F(LoginTest, ANonPrimaryRegisterWritesItsAccountOnceIntoTheRecord) {
    registerObject = nlohmann::json{{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                                    {"name", "Caisse 2"},
                                    {"is_primary", false},
                                    {"username", "caisse2"}};
    auto& c = startSignInReady();
    const int writesBefore = storage->writeCount;
    awaitTask(c.login(QStringLiteral(" Caisse2 "), QStringLiteral("secret")));
    ASSERT_TRUE(c.session());
    EXPECT_EQ(c.connection()->at("register"), *registerObject);
    EXPECT_EQ(c.connection()->at("account_username"), "caisse2");
    // The stored text must be the canonical form of the record in memory, or a restart would read
    // something else.
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), canonicalJson(*c.connection()));
    const int writesAfterFirst = storage->writeCount;
    EXPECT_GT(writesAfterFirst, writesBefore);

    c.logout();
    // The same account again, now typed in its normal form. The record already holds it, so
    // nothing at all is written to storage.
    awaitTask(c.login(QStringLiteral("caisse2"), QStringLiteral("secret")));
    EXPECT_EQ(storage->writeCount, writesAfterFirst);
}

TEST_F(LoginTest, APrimaryRegisterKeepsItsRecord) {
    registerObject =
        nlohmann::json{{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}, {"name", "Caisse 1"}, {"is_primary", true}};
    auto& c = startSignInReady();
    const nlohmann::json before = *c.connection();
    awaitTask(c.login(QStringLiteral("awa"), QStringLiteral("secret")));
    EXPECT_EQ(*c.connection(), before);
}

} // namespace
