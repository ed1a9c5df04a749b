// The demo vendor's delivery settings through the simulator process: every read accepted by the register's
// validators, the pages of cities, commands refused on a stale revision and applied once per operation id,
// undecided commands settled through "resume", and stale answers as a start option.

#include "simulator_fixture.h"

#include "test_support/await_task.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_delivery_data.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

namespace tlr::test {
namespace {

using nlohmann::json;

// The tests drive the delivery workspace of a simulator process, with its paths all under this
// prefix. run() comes first: it starts the process, pairs a device and logs "awa" in, after which
// get() reads and command() sends an action with its request. A save carries the revision last
// read and an operation id, so the usual path is read, send, then read again to see the effect.
// The replies also go through the register's own validators, which throw on a shape they refuse.
const QString kWorkspace = QStringLiteral("/integrations/solbury/workspace/");

class SimulatorDeliveryTest : public SimulatorTest {
protected:
    // Start options pass through to the simulator. The device token is set before the login is
    // sent and the session token after it; both stay on the client for the calls that follow.
    void run(std::vector<std::string> extra = {}) {
        sim = start(std::move(extra));
        client = std::make_unique<StoreClient>(toQString(sim->url()), toQString(sim->pin()));
        const DeviceKeys keys = DeviceKeys::generate();
        const json pairing = awaitTask(client->post(
            "/devices/pair/confirm",
            {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}}));
        client->setDeviceToken(pairing.at("device_token").get<std::string>());
        const json session =
            awaitTask(client->post("/auth/login", {{"username", "awa"}, {"password", sim->password("awa")}}));
        client->setEmployeeSession(session.at("session_token").get<std::string>());
    }
    // The path is appended as it stands, query included, so callers encode their own values.
    json get(const QString& path) { return awaitTask(client->get(kWorkspace + path)); }
    // Takes the request by value: the caller's copy stays whole and can be sent again under the
    // same operation id.
    json command(const std::string& action, json request) {
        return awaitTask(client->post(kWorkspace + QStringLiteral("command"),
                                      {{"action", action}, {"request", std::move(request)}}));
    }
    // Each call makes a new operation id with a fixed creation time. To test a resend, keep the
    // object; calling this again makes a new operation.
    static json identity() { return {{"operation_id", newId()}, {"created_at", "2026-12-18T10:00:00.000Z"}}; }

    std::unique_ptr<SimulatorProcess> sim;
    // Destroyed before sim, being declared after it.
    std::unique_ptr<StoreClient> client;
};

TEST_F(SimulatorDeliveryTest, EveryReadPassesTheRegistersChecks) {
    run();
    const json capabilities = get(QStringLiteral("capabilities?refresh=1"));
    for (const char* scope : {"delivery", "partners", "shipping"}) {
        EXPECT_EQ(capabilities.at("scopes").at(std::string(scope) + "_read"), true);
        EXPECT_EQ(capabilities.at("scopes").at(std::string(scope) + "_write"), true);
        EXPECT_EQ(capabilities.at(std::string(scope) + "_service"), true);
    }
    const json time = get(QStringLiteral("delivery-time"));
    EXPECT_NO_THROW(qvoDeliveryForm(time, "delivery-time"));
    const json first = get(QStringLiteral("partners"));
    EXPECT_NO_THROW(qvoDeliveryPage(first, "partners"));
    // Thirty partners in all: a full page of 25, then the 5 left.
    ASSERT_EQ(first.at("items").size(), 25u);
    // The cursor from the first page is handed back unchanged.
    const json second = get(QStringLiteral("partners?before=") + toQString(first.at("next_before").get<std::string>()));
    EXPECT_EQ(second.at("items").size(), 5u);
    // The last page leaves the key out altogether, so its absence is what ends the paging.
    EXPECT_FALSE(second.contains("next_before"));
    EXPECT_EQ(get(QStringLiteral("partners?q=BOUA")).at("items").size(), 2u);
    const json zones = get(QStringLiteral("shipping"));
    EXPECT_NO_THROW(qvoDeliveryPage(zones, "shipping"));
    EXPECT_EQ(zones.at("items").size(), 2u);
    // Taken from a listed partner, so the form and the companies below are asked for a city the
    // simulator knows.
    const std::string city = first.at("items")[0].at("city_code").get<std::string>();
    EXPECT_NO_THROW(
        qvoDeliveryForm(get(QStringLiteral("partner-form?city_code=") + toQString(city) + QStringLiteral("&refresh=1")),
                        "partner-form"));
    const json companies =
        get(QStringLiteral("partner-companies?city_code=") + toQString(city) + QStringLiteral("&q="));
    EXPECT_NO_THROW(qvoDeliveryPage(companies, "partner-companies"));
    // A price may have a fraction. 1500.5 is exact in binary, so plain equality holds.
    EXPECT_EQ(companies.at("items")[0].at("rates")[0].at("price"), 1500.5);
    EXPECT_NO_THROW(qvoDeliveryForm(get(QStringLiteral("shipping-form?zone_id=1&refresh=1")), "shipping-form"));
    EXPECT_EQ(get(QStringLiteral("shipping-states?country=CI")).at("items").size(), 3u);
    // A country without states answers an empty list, not an error.
    EXPECT_TRUE(get(QStringLiteral("shipping-states?country=FR")).at("items").empty());
}

TEST_F(SimulatorDeliveryTest, CommandsCheckTheRevisionAndApplyOncePerOperation) {
    run();
    const json time = get(QStringLiteral("delivery-time"));
    // Used twice below, so both sends carry one operation id.
    json request = identity();
    request["revision"] = time.at("revision");
    request["patch"] = {{"delivery_support", false}, {"preorder_date", 9}};
    const json receipt = command("delivery.save", request);
    EXPECT_EQ(receipt.at("state"), "applied");
    // By now the revision in this request is out of date, yet the first receipt comes back: a
    // known operation id is answered before the revision is compared.
    EXPECT_EQ(command("delivery.save", request), receipt);
    const json after = get(QStringLiteral("delivery-time"));
    EXPECT_EQ(after.at("settings").at("preorder_date"), 9);
    EXPECT_NE(after.at("revision"), time.at("revision"));
    // A new operation id with the old revision, so it cannot pass as a resend and meets the
    // revision check.
    json stale = identity();
    stale["revision"] = time.at("revision");
    stale["patch"] = {{"delivery_support", true}, {"preorder_date", 1}};
    // The conflict comes back as an ordinary reply with a code; command() does not throw for it.
    EXPECT_EQ(command("delivery.save", stale).at("code"), "qvo_conflict");

    // A method added, edited, switched off and deleted; destinations saved with a region.
    const auto zone = [&] {
        return get(QStringLiteral("shipping-form?zone_id=2&refresh=1"));
    };
    // Each change is its own operation and reads the revision just before sending, so the changes
    // can follow one another without a conflict. Revision and zone are set after the fields are
    // merged, so a caller's fields cannot replace them.
    const auto change = [&](json fields) {
        json body = identity();
        body.update(fields);
        body["revision"] = zone().at("revision");
        body["zone_id"] = 2;
        return command("shipping.save", body);
    };
    // Costs travel as text, and an empty one stands for a class without a cost entered.
    const json settings = {{"title", "Colissimo"}, {"description", ""},  {"cost", "3000"},       {"no_class_cost", "0"},
                           {"class_cost_1", ""},   {"class_cost_2", ""}, {"tax_status", "none"}, {"type", "class"}};
    EXPECT_EQ(change({{"change", "add"}, {"settings", settings}}).at("state"), "applied");
    // The id is given by the simulator, so it is read back. The first method is the new one: the
    // zone starts with none, as the empty list after the delete shows.
    const std::int64_t id = zone().at("methods")[0].at("instance_id").get<std::int64_t>();
    json edited = settings;
    edited["cost"] = "3500";
    EXPECT_EQ(change({{"change", "edit"}, {"instance_id", id}, {"settings", edited}}).at("state"), "applied");
    // The wanted state is sent, not a request to flip it.
    EXPECT_EQ(change({{"change", "toggle"}, {"instance_id", id}, {"enabled", false}}).at("state"), "applied");
    EXPECT_EQ(zone().at("methods")[0].at("enabled"), false);
    // Read after the switch, which shows that turning the method off kept the edited cost.
    EXPECT_EQ(zone().at("methods")[0].at("settings").at("cost"), "3500");
    EXPECT_EQ(change({{"change", "delete"}, {"instance_id", id}}).at("state"), "applied");
    EXPECT_TRUE(zone().at("methods").empty());
    EXPECT_EQ(change({{"change", "locations"},
                      {"locations",
                       json::array({{{"code", "CI:AB"}, {"type", "state"}}, {{"code", "75*"}, {"type", "postcode"}}})}})
                  .at("state"),
              "applied");
    // A state's code is answered with its name, while a postcode pattern, having none, is its own
    // label.
    EXPECT_EQ(zone().at("locations")[0].at("label"), "Abidjan");
    EXPECT_EQ(zone().at("locations")[1].at("label"), "75*");
}

TEST_F(SimulatorDeliveryTest, StartOptionsMarkTheAnswersStaleOrLeaveACommandUndecided) {
    // Both options at once: reads are marked stale but still answer in full, so a command can be
    // built from them.
    run({"--delivery-stale", "--workspace-receipt", "uncertain"});
    EXPECT_EQ(get(QStringLiteral("delivery-time")).at("stale"), true);
    EXPECT_EQ(get(QStringLiteral("partners")).at("stale"), true);
    const json first = get(QStringLiteral("partners")).at("items")[0];
    json request = identity();
    // A partner's revision sits inside the form's setting, not at the top level as for the
    // delivery time.
    request["revision"] =
        get(QStringLiteral("partner-form?city_code=") + toQString(first.at("city_code").get<std::string>()))
            .at("setting")
            .at("revision");
    request["city_code"] = first.at("city_code");
    request["company_id"] = 12;
    request["enabled"] = true;
    EXPECT_EQ(command("partner.save", request).at("state"), "uncertain");
    const json pending = get(QStringLiteral("operations")).at("items");
    // Guards the index below, and shows that the undecided command is listed once.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].at("action"), "partner.save");
    // Only the operation id is sent, so the simulator has to have kept the command itself to
    // settle it.
    const json settled =
        awaitTask(client->post(kWorkspace + QStringLiteral("resume"), {{"operation_id", request.at("operation_id")}}));
    EXPECT_EQ(settled.at("state"), "applied");
    // Once settled, the command leaves the list of pending operations.
    EXPECT_TRUE(get(QStringLiteral("operations")).at("items").empty());
}

} // namespace
} // namespace tlr::test
