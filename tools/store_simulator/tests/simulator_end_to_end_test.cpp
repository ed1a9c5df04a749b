// The register's own client and journal against the simulator process: pairing, sign-in, recording, push.

#include "simulator_fixture.h"

#include "test_support/await_task.h"
#include "test_support/register_driver.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/sale_recording.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_pos_offline/synchronizer.h"

using nlohmann::json;

namespace tlr::test {
namespace {

// Runs the register's real client and journal against a live simulator process and compares what
// each side has stored. A recorded sale or invoice becomes an event in the outbox of
// cash_register.sqlite, goes out in a POST, and comes back as an acknowledgement that is applied
// to the journal. The tests then count rows in the journal and in the simulator's own database, so
// a lost or doubled event shows up on one side or the other. Pairing and sign-in come first, then
// the shop is pulled, because sales are built from the catalogue held in the journal.
class SimulatorEndToEndTest : public SimulatorTest {
protected:
    // The test:: prefix is needed: inside the class the plain name finds this member, which hides
    // the free function. The journal file gets the same name that journalCount opens later.
    Register pairRegister(SimulatorProcess& sim) {
        return test::pairRegister(sim.url(), sim.pin(), sim.pairingCode(), path("cash_register.sqlite"));
    }

    void signIn(SimulatorProcess& sim, Register& reg, const std::string& username = "moussa") {
        test::signIn(reg, username, sim.password(username));
    }

    // One pending event pushed the way the synchroniser does: one event per POST, its one acknowledgement
    // applied to the journal. `tamper` may change the envelope in flight.
    static json pushOne(Register& reg, const json& row, void (*tamper)(json&) = nullptr) {
        // The row keeps the envelope as text. Tampering edits this parsed copy, so the journal's
        // own record stays as the register signed it.
        json envelope = parseJson(row.at("envelope").get<std::string>());
        if (tamper != nullptr) {
            tamper(envelope);
        }
        // If the connection fails, the exception leaves here before any acknowledgement is
        // applied, and the event stays pending for a later push.
        const json reply = awaitTask(reg.client->post(toQString("/devices/" + reg.deviceId() + "/events:push"),
                                                      {{"events", json::array({envelope})}}));
        // EXPECT is used because ASSERT macros cannot return from a function with a result. With
        // an empty array the at(0) below throws.
        EXPECT_EQ(reply.at("acknowledgements").size(), 1U);
        const json ack = reply.at("acknowledgements").at(0);
        awaitTask(reg.journal->applyAcknowledgement(ack));
        return ack;
    }

    // Pushes until the outbox holds no pending event; returns how many events were sent.
    static int pushPending(Register& reg) {
        int sent = 0;
        // The outbox is read again after each batch, and the loop ends when it comes back empty.
        // That relies on each applied acknowledgement, accepted or refused, taking its event out
        // of the pending set. The result counts events sent, not events accepted.
        for (;;) {
            const std::vector<json> pending = awaitTask(reg.journal->pendingEvents());
            if (pending.empty()) {
                return sent;
            }
            for (const json& row : pending) {
                pushOne(reg, row);
                ++sent;
            }
        }
    }

    std::int64_t journalCount(const std::string& sql) {
        // A separate read-only connection per call sees what the journal has committed. The query
        // must give one row with a number in its first column, such as a count(*).
        SQLite::Database db(stdPath("cash_register.sqlite"), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    // The physical stock the simulator reports now for a variant.
    static std::int64_t serverStock(Register& reg, const std::string& variantId) {
        // The catalogue starts inside the bootstrap reply and goes on through the changes route. A
        // variant may appear more than once, so the entry with the highest sequence wins: with
        // sequences 4 and 9, the stock of 9 is returned. A variant found on no page gives -1. At
        // most ten pages are searched, so a cursor that never ends cannot hang the test.
        json page = awaitTask(reg.client->get("/bootstrap")).at("catalog");
        std::int64_t best = -1;
        std::int64_t stock = -1;
        for (int guard = 0; guard < 10; ++guard) {
            for (const json& item : page.at("items")) {
                if (item.at("variant_id") == variantId && item.at("sequence").get<std::int64_t>() > best) {
                    best = item.at("sequence").get<std::int64_t>();
                    stock = item.at("physical_milli").get<std::int64_t>();
                }
            }
            if (page.at("has_more") != true) {
                break;
            }
            // dump() writes a numeric cursor as bare digits, ready for the query string.
            page = awaitTask(reg.client->get(toQString("/catalog/changes?cursor=" + page.at("cursor").dump())));
        }
        return stock;
    }

    // Twenty-five online sales of one unit, over five products, as a cashier would ring them up.
    std::vector<std::string> recordTwentyFiveSales(Register& reg) {
        std::vector<std::string> saleIds;
        const std::vector<json> products = awaitTask(reg.journal->catalog());
        for (int i = 0; i < 25; ++i) {
            // i % 5 goes round the first five products, so each is sold five times. At 1000
            // thousandths per sale that takes 5 x 1000 = 5000 from each stock, the figure the
            // tests subtract. A catalogue with fewer than five products makes at() throw.
            const json& p = products.at(static_cast<std::size_t>(i % 5));
            const json sale =
                recordSale(reg, json::array({{{"variant_id", p.at("variant_id")}, {"quantity_milli", 1000}}}), false);
            EXPECT_EQ(sale.at("local_status"), "awaiting_server");
            saleIds.push_back(sale.at("sale_id").get<std::string>());
        }
        return saleIds;
    }
};

TEST_F(SimulatorEndToEndTest, TwentyFiveSalesReachTheServerExactlyOnce) {
    auto sim = start();
    Register reg = pairRegister(*sim);
    signIn(*sim, reg);
    pullShop(reg);
    const std::vector<json> products = awaitTask(reg.journal->catalog());
    const std::string firstVariant = products.at(0).at("variant_id").get<std::string>();
    // The starting stock is read from the server before anything is sold, so the later check does
    // not depend on the demo data's figures.
    const std::int64_t stockBefore = serverStock(reg, firstVariant);

    const std::vector<std::string> saleIds = recordTwentyFiveSales(reg);
    EXPECT_EQ(awaitTask(reg.journal->pendingCount()), 25);
    EXPECT_EQ(pushPending(reg), 25);

    EXPECT_EQ(awaitTask(reg.journal->pendingCount()), 0);
    // The sale and its outbox event have separate statuses, and applying the acknowledgement must
    // move both.
    EXPECT_EQ(journalCount("SELECT count(*) FROM local_sales WHERE status='consolidated'"), 25);
    EXPECT_EQ(journalCount("SELECT count(*) FROM device_event_outbox WHERE status='accepted'"), 25);
    // The server's receipt replaced the online sale's "awaiting_server".
    EXPECT_EQ(
        journalCount("SELECT count(*) FROM local_sales WHERE json_extract(receipt,'$.payment_status')='confirmed'"),
        25);
    EXPECT_EQ(countRows("SELECT count(*) FROM events WHERE status='accepted'"), 25);
    EXPECT_EQ(countRows("SELECT count(DISTINCT sale_id) FROM documents"), 25);
    // The distinct count above would still be 25 if one sale had two documents, so each sale id is
    // also checked on its own.
    for (const std::string& id : saleIds) {
        EXPECT_EQ(countRows("SELECT count(*) FROM documents WHERE sale_id='" + id + "'"), 1) << id;
    }
    // Five of the 25 sales were of this product, 1000 thousandths each.
    EXPECT_EQ(serverStock(reg, firstVariant), stockBefore - 5000);
    EXPECT_EQ(awaitTask(reg.client->get("/bootstrap")).at("last_sequence"), 25);

    // A second push has nothing to send; a replay of an event adds nothing either.
    EXPECT_EQ(pushPending(reg), 0);
    SQLite::Database journal(stdPath("cash_register.sqlite"), SQLite::OPEN_READONLY);
    SQLite::Statement fifth(journal, "SELECT * FROM device_event_outbox WHERE sequence=5");
    ASSERT_TRUE(fifth.executeStep());
    // pushOne reads nothing but the envelope, so a row with that one key is enough to send the
    // event again.
    const json row = {{"envelope", fifth.getColumn("envelope").getString()}};
    // The saved acknowledgement is read before the replay, because pushOne applies the new reply
    // to the same outbox row.
    const json storedAck = parseJson(fifth.getColumn("acknowledgement").getString());
    // The server must answer a known event with the same acknowledgement as the first time, in all
    // its fields.
    EXPECT_EQ(pushOne(reg, row), storedAck);
    EXPECT_EQ(countRows("SELECT count(*) FROM events"), 25);
    EXPECT_EQ(serverStock(reg, firstVariant), stockBefore - 5000);
}

using Statuses = std::pair<std::string, std::string>;

// Has the signature pushOne expects for its tamper argument. The sales in the test below are
// recorded with 1000, so 3000 is a real change.
void changeFirstQuantity(json& envelope) {
    // The body changes but the register's hash and signature stay: what a tampered copy looks like.
    envelope["body"]["payload"]["lines"][0]["quantity_milli"] = 3000;
}

TEST_F(SimulatorEndToEndTest, TamperedEventsAreRefusedAndTheJournalShowsWhy) {
    auto sim = start();
    Register reg = pairRegister(*sim);
    signIn(*sim, reg);
    pullShop(reg);
    // Quota sale (final on the register), online sale, manual invoice: each tampered on its way out.
    const std::vector<json> quotas = awaitTask(reg.journal->quotas());
    json quotaVariant;
    for (const json& q : quotas) {
        // The last active quota is kept. With none the value stays null, and the assertion below
        // ends the test before a sale is recorded without a variant.
        if (q.at("status") == "active") {
            quotaVariant = q.at("variant_id");
        }
    }
    ASSERT_FALSE(quotaVariant.is_null());
    const json quotaSale =
        recordSale(reg, json::array({{{"variant_id", quotaVariant}, {"quantity_milli", 1000}}}), true);
    EXPECT_EQ(quotaSale.at("local_status"), "recorded_local");
    const json product = awaitTask(reg.journal->catalog()).at(3);
    const json onlineSale =
        recordSale(reg, json::array({{{"variant_id", product.at("variant_id")}, {"quantity_milli", 1000}}}), false);
    const json invoice = recordInvoice(reg);

    const std::vector<json> pending = awaitTask(reg.journal->pendingEvents());
    ASSERT_EQ(pending.size(), 3U);
    for (const json& row : pending) {
        const json ack = pushOne(reg, row, changeFirstQuantity);
        EXPECT_EQ(ack.at("status"), "rejected_with_reason");
        // The refusal must name the event by the id, hash and sequence in the journal row, so that
        // the register can match it. The hash still agrees because only the body was changed.
        EXPECT_EQ(ack.at("event_id"), row.at("event_id"));
        EXPECT_EQ(ack.at("payload_hash"), row.at("payload_hash"));
        EXPECT_EQ(ack.at("sequence"), row.at("sequence"));
    }
    // Returns the sale's status first and its outbox event's status second, the order Statuses
    // uses. The invoice is looked up the same way, since it too has a row in local_sales. A
    // missing reconciliation error reads as an empty string and fails the check inside.
    const auto status = [&](const json& document) {
        SQLite::Database db(stdPath("cash_register.sqlite"), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT s.status, o.status, json_extract(s.receipt,'$.reconciliation_error') FROM "
                                "local_sales s JOIN device_event_outbox o ON o.event_id=s.event_id WHERE s.id=?");
        q.bind(1, document.at("sale_id").get<std::string>());
        EXPECT_TRUE(q.executeStep());
        EXPECT_FALSE(q.getColumn(2).getString().empty());
        return std::pair{q.getColumn(0).getString(), q.getColumn(1).getString()};
    };
    // A refused document ends up according to how final it was on the register. The quota sale was
    // already recorded_local, so it goes to conflict_review, as does the invoice. The online sale
    // was still awaiting the server and simply becomes rejected. That is why conflictCount gives 2
    // and not 3.
    EXPECT_EQ(status(quotaSale), (Statuses{"conflict_review", "rejected_with_reason"}));
    EXPECT_EQ(status(onlineSale), (Statuses{"rejected", "rejected_with_reason"}));
    EXPECT_EQ(status(invoice), (Statuses{"conflict_review", "rejected_with_reason"}));
    EXPECT_EQ(awaitTask(reg.journal->conflictCount()), 2);
    EXPECT_EQ(countRows("SELECT count(*) FROM documents"), 0);

    // The refused events keep their place: the next sale follows them and is accepted.
    recordSale(reg, json::array({{{"variant_id", product.at("variant_id")}, {"quantity_milli", 1000}}}), false);
    // One event is sent, not four: the three refused ones are no longer pending.
    EXPECT_EQ(pushPending(reg), 1);
    EXPECT_EQ(journalCount("SELECT count(*) FROM local_sales WHERE status='consolidated'"), 1);
}

TEST_F(SimulatorEndToEndTest, KillingTheServerMidPushLosesAndDoublesNothing) {
    // These outlive the block below. Its end destroys the first process object before a second one
    // starts on the same data directory, while the register and its journal carry on.
    int port = 0;
    Register reg;
    std::string variant;
    std::int64_t stockBefore = 0;
    {
        auto sim = start({"--exit-after-events", "10"});
        // The register's client was built with the first process's address, so the second process
        // must listen on the same port.
        port = sim->port();
        reg = pairRegister(*sim);
        signIn(*sim, reg);
        pullShop(reg);
        variant = awaitTask(reg.journal->catalog()).at(0).at("variant_id").get<std::string>();
        stockBefore = serverStock(reg, variant);
        recordTwentyFiveSales(reg);
        // The tenth event is stored, then the server dies before it answers.
        EXPECT_THROW(pushPending(reg), StoreConnectionFailure);
        EXPECT_EQ(sim->waitForExit(10000), 75);
    }
    // Nine acknowledgements were applied before the connection broke. The tenth event is stored on
    // the server but still pending here, so 25 - 9 = 16 remain.
    EXPECT_EQ(awaitTask(reg.journal->pendingCount()), 16);

    auto sim = start({}, port);
    // The tenth event goes out a second time. The server already holds 10, so the 16 sent add 15
    // and the total is 25.
    EXPECT_EQ(pushPending(reg), 16);
    EXPECT_EQ(awaitTask(reg.journal->pendingCount()), 0);
    EXPECT_EQ(journalCount("SELECT count(*) FROM local_sales WHERE status='consolidated'"), 25);
    EXPECT_EQ(countRows("SELECT count(*) FROM events WHERE status='accepted'"), 25);
    EXPECT_EQ(countRows("SELECT count(*) FROM documents"), 25);
    // The session survived the restart: the server keeps it in its database.
    EXPECT_EQ(serverStock(reg, variant), stockBefore - 5000);
}

TEST_F(SimulatorEndToEndTest, TheSynchronizerPullsTheShopAndPushesTheOutbox) {
    auto sim = start();
    Register reg = pairRegister(*sim);
    signIn(*sim, reg);
    // The synchroniser is handed a raw pointer to the client, which the register still owns.
    // Declared after the register, it is destroyed first.
    const auto sync = Synchronizer::create(reg.journal, reg.client.get(), reg.deviceId());

    const json boot = awaitTask(sync->refresh());
    EXPECT_EQ(boot.at("last_sequence"), 0);
    EXPECT_EQ(awaitTask(reg.journal->catalog()).size(), 31U);
    // The proposed quota was acknowledged and is now active on the register too.
    const std::vector<json> quotas = awaitTask(reg.journal->quotas());
    ASSERT_EQ(quotas.size(), 2U);
    for (const json& q : quotas) {
        EXPECT_EQ(q.at("status"), "active");
    }
    // At most 16 pictures per round; a second round fetches the rest.
    EXPECT_EQ(awaitTask(reg.journal->missingImages()).size(), 15U);
    awaitTask(sync->refresh());
    EXPECT_TRUE(awaitTask(reg.journal->missingImages()).empty());
    EXPECT_TRUE(sync->failedImages().empty());

    // pullShop is not called in this test, so the bootstrap reply is put into the register by hand
    // before anything is recorded.
    reg.bootstrap = boot;
    recordTwentyFiveSales(reg);
    const json invoice = recordInvoice(reg);
    // This is the synchroniser's own push, not the fixture's loop. It has the 25 sales and the
    // invoice to send, 26 events in all.
    awaitTask(sync->pushPending());
    EXPECT_EQ(awaitTask(reg.journal->pendingCount()), 0);
    EXPECT_EQ(journalCount("SELECT count(*) FROM local_sales WHERE status='consolidated'"), 26);
    EXPECT_EQ(countRows("SELECT count(*) FROM events WHERE status='accepted'"), 26);

    // The next round brings the server's accounts of the 26 documents, and the sequence agrees.
    EXPECT_EQ(awaitTask(sync->refresh()).at("last_sequence"), 26);
    EXPECT_EQ(journalCount("SELECT count(*) FROM document_accounts"), 26);
    // meta returns an optional, and comparing it with an optional makes a missing cursor a failed
    // check.
    EXPECT_EQ(awaitTask(reg.journal->meta("document_cursor")), std::optional<std::string>("26"));
    // An invoice's account is stored under the same id the register calls sale_id.
    EXPECT_EQ(journalCount("SELECT count(*) FROM document_accounts WHERE id='" +
                           invoice.at("sale_id").get<std::string>() + "'"),
              1);
}

} // namespace
} // namespace tlr::test
