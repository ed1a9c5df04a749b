// Register profiles against the store simulator process: a further register adds another account by a
// shared-workstation code, keeps selling while its pushes are refused, switches to the other account at
// sign-in and back, and its unsent sales reach the server once; a restored server is re-associated without
// touching the old journal's outbox.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tlr_contracts/canonical_json.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

class ProfilesAgainstTheSimulatorTest : public SignInTest {
protected:
    nlohmann::json control(SimulatorRun& simulator, const std::string& path, const nlohmann::json& body) {
        SimulatorApi api(simulator.port());
        // Only register-profiles is read with GET, and the body is then ignored; every other
        // control is a POST.
        const ApiReply reply =
            path == "register-profiles" ? api.get("/_control/" + path) : api.post("/_control/" + path, body);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        // After a failure the test goes on with an empty object: at() on it throws, while value()
        // gives its default.
        return reply.status == 200 ? reply.data() : nlohmann::json::object();
    }

    static QString text(const nlohmann::json& value) { return QString::fromStdString(value.get<std::string>()); }

    // The statuses of a journal's outbox rows, by sequence.
    std::vector<std::string> outboxOf(const QString& file) {
        // Read-only and apart from the controller, so that looking at the rows cannot change the
        // journal under test.
        SQLite::Database journal(QDir(supportPath()).filePath(file).toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(journal, "SELECT status FROM device_event_outbox ORDER BY sequence");
        std::vector<std::string> statuses;
        while (q.executeStep()) {
            statuses.push_back(q.getColumn(0).getString());
        }
        return statuses;
    }

    // Takes the first product without unit tracking, with quantity_scale 0 and at least 10'000
    // milli in stock, and sells 1000 of them. A product without physical_milli counts as zero and
    // is passed over; if none fits, the test is marked failed and gets an empty line.
    nlohmann::json saleLine(StoreController& c) const {
        for (const auto& productRow : c.catalog()) {
            const nlohmann::json product = productRow.json();
            if (product.value("track_units", false) == false && product.value("quantity_scale", 0) == 0 &&
                product.value("physical_milli", 0) >= 10'000) {
                return {{"variant_id", product.at("variant_id")}, {"quantity_milli", 1000}};
            }
        }
        ADD_FAILURE() << "no product to sell";
        return nlohmann::json::object();
    }
};

TEST_F(ProfilesAgainstTheSimulatorTest, UnsentSalesOfOneAccountSurviveASwitchAndArePushedOnceBackOnIt) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--test-controls")});
    const nlohmann::json accountA =
        control(simulator, "register-accounts", {{"username", "caisse-a"}, {"name", "Caisse A"}});
    const nlohmann::json accountB =
        control(simulator, "register-accounts", {{"username", "caisse-b"}, {"name", "Caisse B"}});

    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(text(accountA.at("pairing_code")), QStringLiteral("Poste 2"), simulator.pin(), simulator.url()));
    awaitTask(c.login(QStringLiteral("caisse-a"), text(accountA.at("password"))));
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(c.canAddRegisterProfile());
    const std::string deviceA = c.deviceId().toStdString();

    // A adds B by a shared-workstation code and tells the server B is usable here.
    const nlohmann::json code = control(simulator, "shared-workstation-codes", {{"username", "caisse-b"}});
    awaitTask(c.addRegisterProfile(text(code.at("pairing_code"))));
    ASSERT_TRUE(c.hasOtherRegisterProfiles());
    // The later checks need B's device, which is read here from the profiles other than the active
    // one.
    const std::string deviceB = c._otherRegisterProfiles().front().at("device_id").get<std::string>();
    // An unreported device gives the empty default, which differs from present.
    EXPECT_EQ(control(simulator, "register-profiles", {}).at("profiles").value(deviceB, ""), "present");

    // Three sales while the server refuses A's pushes.
    control(simulator, "refuse-pushes", {{"device_id", deviceA}, {"on", true}});
    for (int i = 0; i < 3; ++i) {
        (void)awaitTask(c.recordSale(nlohmann::json::array({saleLine(c)}), QStringLiteral("cash"), 1'000'000,
                                     QStringLiteral("Awa Client"), {}, false));
    }
    // The refresh tries a push and is refused; the rows must stay pending and the count must stay
    // at 3, as a refusal may not lose a sale.
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.pendingCount(), 3);
    EXPECT_EQ(outboxOf(QStringLiteral("cash_register.sqlite")),
              std::vector<std::string>({"pending", "pending", "pending"}));

    // Signing in as B opens B's register and journal.
    c.logout();
    awaitTask(c.login(QStringLiteral("caisse-b"), text(accountB.at("password"))));
    EXPECT_EQ(c.deviceId().toStdString(), deviceB);
    ASSERT_TRUE(c.session());
    // The count and the recent sales are B's: A's three events are still pending in its own file,
    // but must not show here.
    EXPECT_EQ(c.pendingCount(), 0);
    EXPECT_TRUE(c.recentSales().empty());

    // Back on A, with its pushes accepted again: the three events go out, each once.
    control(simulator, "refuse-pushes", {{"device_id", deviceA}, {"on", false}});
    c.logout();
    awaitTask(c.login(QStringLiteral("caisse-a"), text(accountA.at("password"))));
    EXPECT_EQ(c.deviceId().toStdString(), deviceA);
    awaitTask(c.refresh(true));
    EXPECT_EQ(c.pendingCount(), 0);
    // The server's own count for A's device: 3 means none lost and none doubled. A device with no
    // events would give 0.
    EXPECT_EQ(control(simulator, "register-profiles", {}).at("events").value(deviceA, 0), 3);
    EXPECT_EQ(outboxOf(QStringLiteral("cash_register.sqlite")),
              std::vector<std::string>({"accepted", "accepted", "accepted"}));
    // One more refresh with nothing pending: the count would pass 3 if accepted rows were sent
    // again.
    awaitTask(c.refresh(true));
    EXPECT_EQ(control(simulator, "register-profiles", {}).at("events").value(deviceA, 0), 3);
}

TEST_F(ProfilesAgainstTheSimulatorTest, AReassociationWithARestoredServerLeavesTheOldOutboxAsItWas) {
    SimulatorRun simulator(path("simulator"), {QStringLiteral("--test-controls")});
    const nlohmann::json account =
        control(simulator, "register-accounts", {{"username", "caisse-a"}, {"name", "Caisse A"}});
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(text(account.at("pairing_code")), QStringLiteral("Poste 2"), simulator.pin(), simulator.url()));
    awaitTask(c.login(QStringLiteral("caisse-a"), text(account.at("password"))));
    const std::string deviceA = c.deviceId().toStdString();
    (void)awaitTask(c.recordSale(nlohmann::json::array({saleLine(c)}), QStringLiteral("cash"), 1'000'000,
                                 QStringLiteral("Awa Client"), {}, false));
    // Set between the two sales, so that the first is accepted and the second stays pending; the
    // outbox then holds both kinds of row when the server is restored.
    control(simulator, "refuse-pushes", {{"device_id", deviceA}, {"on", true}});
    (void)awaitTask(c.recordSale(nlohmann::json::array({saleLine(c)}), QStringLiteral("cash"), 1'000'000,
                                 QStringLiteral("Awa Client"), {}, false));
    // The statuses are read only after the documents have settled: they are the reference for the
    // later comparisons, and a late change would break those.
    awaitTask(c.documentsSettled());
    const std::vector<std::string> before = outboxOf(QStringLiteral("cash_register.sqlite"));
    ASSERT_EQ(before, std::vector<std::string>({"accepted", "pending"}));

    // The shop comes back from a backup: same server, new epoch, a fresh code printed.
    simulator.restart({QStringLiteral("--restore")});
    // The check meets the new epoch after the restart; the register must lock and also know that
    // the cause is a restored server.
    awaitTask(c.checkConnection());
    ASSERT_TRUE(c.locked());
    ASSERT_TRUE(c.restoredServer());

    // A refused code comes first: device and outbox must be as they were, so that the same call
    // with the right code can still follow.
    EXPECT_EQ(failureCode(c.reassociateServer(QStringLiteral("WRONG-CODE"), QStringLiteral("Poste 2"), simulator.pin(),
                                              simulator.url())),
              "invalid_pairing_code");
    EXPECT_EQ(outboxOf(QStringLiteral("cash_register.sqlite")), before);
    EXPECT_EQ(c.deviceId().toStdString(), deviceA);

    const QString archive = awaitTask(c.reassociateServer(simulator.pairingCode(), QStringLiteral("Poste 2"),
                                                          simulator.spacedPin(), simulator.url()));
    // A new device is associated while cash_register.sqlite keeps the old rows, one accepted and
    // one pending; the sales of the new device go to another journal.
    EXPECT_NE(c.deviceId().toStdString(), deviceA);
    EXPECT_FALSE(c.locked());
    EXPECT_EQ(outboxOf(QStringLiteral("cash_register.sqlite")), before);
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/journal.json")));
    // The new device signs in and sells on its own journal.
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    (void)awaitTask(c.recordSale(nlohmann::json::array({saleLine(c)}), QStringLiteral("cash"), 1'000'000,
                                 QStringLiteral("Awa Client"), {}, false));
    awaitTask(c.documentsSettled());
    // Zero concerns the new journal. The old file still has its pending row, which must be neither
    // sent nor counted.
    EXPECT_EQ(c.pendingCount(), 0);
    EXPECT_EQ(outboxOf(QStringLiteral("cash_register.sqlite")), before);
}

} // namespace
} // namespace tlr::test
