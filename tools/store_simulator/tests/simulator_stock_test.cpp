// The demo site's stock through the simulator process: the comparison and its preview, publications applied
// once by operation id, an open publication reported and resumed, and the refusals the start options script.

#include "simulator_fixture.h"

#include "test_support/await_task.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace tlr::test {
namespace {

using nlohmann::json;

// Runs the call and reduces its outcome to one string: the code of a DomainError, or "none" when
// nothing was thrown. Only DomainError is caught, so another exception type escapes and fails the
// test instead of being taken for a refusal.
std::string code(const std::function<void()>& call) {
    try {
        call();
    } catch (const DomainError& e) {
        return e.code();
    }
    return "none";
}

class SimulatorStockTest : public SimulatorTest {
protected:
    // Each request builds on the one before: pairing yields the device token, which is set before
    // the login, and the login yields the employee session. A failure on the way throws out of
    // here. Only the public half of the keys is sent, and the pair is dropped on return since
    // nothing in these tests signs.
    void run(std::vector<std::string> extra = {}, const std::string& username = "awa") {
        sim = start(std::move(extra));
        client = std::make_unique<StoreClient>(toQString(sim->url()), toQString(sim->pin()));
        const DeviceKeys keys = DeviceKeys::generate();
        const json pairing = awaitTask(client->post(
            "/devices/pair/confirm",
            {{"pairing_code", sim->pairingCode()}, {"name", "Caisse 01"}, {"public_key", keys.publicKey()}}));
        client->setDeviceToken(pairing.at("device_token").get<std::string>());
        const json session =
            awaitTask(client->post("/auth/login", {{"username", username}, {"password", sim->password(username)}}));
        client->setEmployeeSession(session.at("session_token").get<std::string>());
    }

    // The query is appended as it stands, so a caller must pass it already encoded.
    json comparison(const std::string& query = "page=1&search=") {
        return awaitTask(client->get(QString::fromStdString("/integrations/solbury/stock?" + query)));
    }
    // Each call draws a new operation id, so two requests built from the same page are two
    // operations. To repeat an operation, a test must send the same JSON again.
    json request(const json& page, std::vector<std::string> variants) const {
        return {{"operation_id", newId()},
                {"preview_id", page.at("preview_id")},
                {"variant_ids", variants},
                {"confirmation", "replace_site_stock_from_desktop"}};
    }
    json publish(const json& body, bool resume = false) {
        return awaitTask(
            client->post(resume ? "/integrations/solbury/stock/resume" : "/integrations/solbury/stock/publish", body));
    }
    // Collects, in page order, up to count variants that carry no blocked_reason. It may return
    // fewer, so a test that indexes the result checks its size first.
    static std::vector<std::string> available(const json& page, std::size_t count) {
        std::vector<std::string> ids;
        for (const auto& item : page.at("items")) {
            if (!item.contains("blocked_reason") && ids.size() < count) {
                ids.push_back(item.at("variant_id").get<std::string>());
            }
        }
        return ids;
    }
    // Reads the stored quantities straight from the simulator's database while it runs, hence
    // read-only. The text is compared as a whole and never parsed; a missing row gives an empty
    // string, which still differs from the first value written.
    std::string siteQuantities() {
        SQLite::Database db(dataDir() + "/store.sqlite", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT value FROM meta WHERE key='stock.site_quantities'");
        return q.executeStep() ? q.getColumn(0).getString() : std::string();
    }

    // Declared before the client, so the client is destroyed first, while the process it talks to
    // still exists.
    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<StoreClient> client;
};

TEST_F(SimulatorStockTest, APublicationIsAppliedOnceByItsOperationId) {
    run();
    const json page = comparison();
    ASSERT_EQ(page.at("items").size(), 10u);
    EXPECT_EQ(page.at("has_more"), true);
    EXPECT_EQ(page.at("vendor_id"), 501);
    EXPECT_FALSE(page.contains("pending_operation_id"));
    const auto ids = available(page, 2);
    ASSERT_EQ(ids.size(), 2u);
    const json body = request(page, ids);
    const std::string before = siteQuantities();
    const json receipt = publish(body);
    EXPECT_EQ(receipt.at("status"), "applied");
    EXPECT_EQ(receipt.at("count"), 2);
    const std::string after = siteQuantities();
    EXPECT_NE(after, before);
    // The same operation again: the same receipt, nothing applied twice.
    EXPECT_EQ(publish(body), receipt);
    EXPECT_EQ(siteQuantities(), after);
    // Same operation id, one variant instead of two: the server must neither return the earlier
    // receipt nor apply the shorter list.
    json changed = body;
    changed["variant_ids"] = json::array({ids[0]});
    EXPECT_EQ(code([&] { publish(changed); }), "idempotency_collision");

    // request() gives this a new operation id, so the refusal comes from the preview and not from
    // a reused id.
    json stale = request(page, ids);
    stale["preview_id"] = "another-preview";
    EXPECT_EQ(code([&] { publish(stale); }), "qvo_stock_preview_expired");
    // Built on a new comparison, so that the confirmation text is the only wrong field.
    json unconfirmed = request(comparison(), ids);
    unconfirmed["confirmation"] = "yes";
    EXPECT_EQ(code([&] { publish(unconfirmed); }), "qvo_stock_confirmation");
    EXPECT_EQ(code([&] {
                  publish({{"operation_id", newId()}, {"resume_only", true}}, true);
              }),
              "qvo_stock_operation_unknown");
    // A search narrows the page; a product sold by weight is shown but blocked.
    const json searched = comparison("page=1&search=riz");
    ASSERT_EQ(searched.at("items").size(), 2u);
    EXPECT_TRUE(searched.at("items")[1].contains("blocked_reason"));
}

TEST_F(SimulatorStockTest, AnOpenPublicationIsReportedAndSettledByItsResumption) {
    // The option makes the publication stay open instead of being applied at once.
    run({"--stock-outcome", "pending"});
    const json page = comparison();
    const json body = request(page, available(page, 1));
    const std::string before = siteQuantities();
    EXPECT_EQ(publish(body).at("status"), "pending");
    EXPECT_EQ(siteQuantities(), before);
    EXPECT_EQ(comparison().at("pending_operation_id"), body.at("operation_id"));
    // A second operation with its own id and a current preview is still refused while the first
    // one is open.
    EXPECT_EQ(code([&] { publish(request(comparison(), available(page, 1))); }), "qvo_stock_pending");

    // A resumption carries only the id and the flag; the variants are not repeated, so the
    // simulator has to remember them from the publication.
    const json resume{{"operation_id", body.at("operation_id")}, {"resume_only", true}};
    EXPECT_EQ(publish(resume, true).at("status"), "applied");
    const std::string after = siteQuantities();
    EXPECT_NE(after, before);
    // Resuming a settled operation answers "applied" again but must leave the quantities as they
    // were.
    EXPECT_EQ(publish(resume, true).at("status"), "applied");
    EXPECT_EQ(siteQuantities(), after);
    EXPECT_FALSE(comparison().contains("pending_operation_id"));
}

TEST_F(SimulatorStockTest, StartOptionsScriptTheFinalAnswers) {
    run({"--stock-outcome", "cancelled"});
    json page = comparison();
    const json cancelled = publish(request(page, available(page, 1)));
    EXPECT_EQ(cancelled.at("status"), "cancelled");
    EXPECT_TRUE(cancelled.at("message").is_string());
    // run() would start the new process before its assignment destroyed the old one, so the first
    // is ended here.
    sim.reset();
    client.reset();

    run({"--stock-refusal", "qvo_stock_identity"});
    page = comparison();
    EXPECT_EQ(code([&] { publish(request(page, available(page, 1))); }), "qvo_stock_identity");
}

TEST_F(SimulatorStockTest, AnEmployeeWithoutStockRightsIsRefused) {
    // run() throws if the login fails, so reaching the next line means that this employee can sign
    // in and that only the comparison is refused.
    run({}, "moussa");
    EXPECT_NE(code([&] { comparison(); }), "none");
}

} // namespace
} // namespace tlr::test
