// Sale recording through the controller: availability figures, the readiness checks in their order, the
// stock check over summed lines, ticket versions and the secure-storage refusal after a recorded sale.

#include "sale_fixture.h"
#include "test_support/job_gate.h"

#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace tlr {
namespace {

using test::awaitTask;
using test::failureOf;
using test::kVariantA;
using test::kVariantB;
using test::kWarehouse;
using test::line;
using test::product;

// ---- Availability figures (pure) ----

struct AvailabilityRow {
    // Doubles as the suffix of the generated test's name, so it must be unique in the table and
    // hold just letters, digits and underscores.
    const char* name;
    nlohmann::json product;
    bool quotaMode;
    // Handed over as the pending quantity of kVariantA. It lowers the stock figure but not the
    // quota one: the quota_active_rows_only row has 3000 pending and still expects 1500.
    std::int64_t pendingOnline;
    std::int64_t expected; // -1: refused as malformed
};

class SaleAvailabilityTest : public ::testing::TestWithParam<AvailabilityRow> {};

// In quota mode kVariantA comes to 1500: 2000 - 500 from the first row plus 1000 - 1000 from the
// second. The proposed row and the row of kVariantB are decoys, so a sum that ignored the status
// would give 10500 and one that ignored the variant would give 8500.
std::vector<nlohmann::json> twoQuotas() {
    return {{{"variant_id", kVariantA}, {"status", "active"}, {"granted_milli", 2000}, {"consumed_milli", 500}},
            {{"variant_id", kVariantA}, {"status", "active"}, {"granted_milli", 1000}, {"consumed_milli", 1000}},
            {{"variant_id", kVariantA}, {"status", "proposed"}, {"granted_milli", 9000}, {"consumed_milli", 0}},
            {{"variant_id", kVariantB}, {"status", "active"}, {"granted_milli", 7000}, {"consumed_milli", 0}}};
}

// The figure of the product's JSON and of the catalogue's compact row of it are the same, refusal included.
TEST_P(SaleAvailabilityTest, Figure) {
    const auto& row = GetParam();
    const std::map<std::string, std::int64_t> pending{{kVariantA, row.pendingOnline}};
    // Built outside failureOf, so the compact row has to accept malformed stock fields and leave
    // the refusal to saleAvailabilityOf. A constructor that threw would fail the refused rows here
    // instead of matching their code.
    const CatalogProduct compact(row.product);
    // A real figure never goes below zero, which leaves -1 free to mark a refusal.
    if (row.expected < 0) {
        EXPECT_EQ(failureOf([&] { (void)StoreController::saleAvailabilityOf(row.product, row.quotaMode, twoQuotas(),
                                                                           pending); }),
                  "invalid_json");
        EXPECT_EQ(failureOf([&] {
                      (void)StoreController::saleAvailabilityOf(compact, row.quotaMode, twoQuotas(), pending);
                  }),
                  "invalid_json");
        // Without this return the calls below would throw for a refused row.
        return;
    }
    EXPECT_EQ(StoreController::saleAvailabilityOf(row.product, row.quotaMode, twoQuotas(), pending), row.expected);
    EXPECT_EQ(StoreController::saleAvailabilityOf(compact, row.quotaMode, twoQuotas(), pending), row.expected);
}

// Quantities are in thousandths, as the field names say. The defaults describe a product that is
// on sale and visible on the desktop, so a row spells out just what departs from that.
nlohmann::json stock(std::int64_t physical, std::int64_t reserved, bool active = true, bool hidden = false) {
    return {{"variant_id", kVariantA},
            {"active", active},
            {"desktop_hidden", hidden},
            {"physical_milli", physical},
            {"reserved_milli", reserved}};
}

// Stock mode takes physical less reserved less pending, floored at zero: 5000 - 1000 - 3000 gives
// 1000, while 5000 - 1000 - 6000 gives 0 and not -2000. An absent or null stock field counts as
// zero, but text or a fraction is refused. An active flag that is not a boolean, or a product that
// is not an object, yields 0 without a refusal. Quota mode leaves the stock fields unread, so the
// same text stock that is refused in stock mode passes there.
INSTANTIATE_TEST_SUITE_P(
    Rows, SaleAvailabilityTest,
    ::testing::Values(AvailabilityRow{"pending_online_deducted", stock(5000, 1000), false, 3000, 1000},
                      AvailabilityRow{"never_negative", stock(5000, 1000), false, 6000, 0},
                      AvailabilityRow{"hidden_on_desktop", stock(5000, 0, true, true), false, 0, 0},
                      AvailabilityRow{"inactive", stock(5000, 0, false), false, 0, 0},
                      AvailabilityRow{"active_text_is_not_true",
                                      {{"variant_id", kVariantA}, {"active", "true"}, {"physical_milli", 5000}},
                                      false,
                                      0,
                                      0},
                      AvailabilityRow{
                          "absent_stock_fields", {{"variant_id", kVariantA}, {"active", true}}, false, 0, 0},
                      AvailabilityRow{"quota_active_rows_only", stock(0, 0), true, 3000, 1500},
                      AvailabilityRow{"quota_hidden", stock(0, 0, true, true), true, 0, 0},
                      AvailabilityRow{"null_reserved",
                                      {{"variant_id", kVariantA}, {"active", true}, {"physical_milli", 4000},
                                       {"reserved_milli", nullptr}},
                                      false,
                                      1000,
                                      3000},
                      AvailabilityRow{"stock_as_text_refused",
                                      {{"variant_id", kVariantA}, {"active", true}, {"physical_milli", "5000"}},
                                      false,
                                      0,
                                      -1},
                      AvailabilityRow{"reserved_as_fraction_refused",
                                      {{"variant_id", kVariantA}, {"active", true}, {"physical_milli", 5000},
                                       {"reserved_milli", 1.5}},
                                      false,
                                      0,
                                      -1},
                      AvailabilityRow{"quota_mode_reads_no_stock",
                                      {{"variant_id", kVariantA}, {"active", true}, {"physical_milli", "5000"}},
                                      true,
                                      0,
                                      1500},
                      AvailabilityRow{"not_an_object", nlohmann::json::array({1}), false, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Recording against the fake server ----

class SaleRecordingTest : public test::SaleControllerTest {
protected:
    // A cash sale made while a round is held: it comes back with the server's refusal, pushed by itself.
    void expectASalePushedAlone(StoreController& c) {
        // Read just before the sale, because the held round may already have pushed by then.
        const int pushesBefore = rejecting->pushes;
        // The time limit carries the proof: the caller keeps its round held throughout, so a sale
        // that waited for that round could not come back within five seconds.
        const nlohmann::json document = awaitTask(
            c.recordSale({line(kVariantA, 1000)}, QStringLiteral("cash"), 5000, QStringLiteral("Awa"), {}, false),
            std::chrono::seconds(5));
        // The returned document already bears the server's refusal, so it was read after the push
        // was answered and not straight after the local write.
        EXPECT_EQ(document.value("status", ""), "rejected");
        // Exactly one more push: the sale's own, with none from the round that is still held.
        EXPECT_EQ(rejecting->pushes, pushesBefore + 1);
    }
};

// Follows one sale through every place it leaves a trace: the document, the journal's sequence,
// the mark in secure storage, the mark in memory and the push. The total is 1600 because 2000
// thousandths are two units at 800.
TEST_F(SaleRecordingTest, RecordsASaleStoresTheMarkAndPushesAtOnce) {
    auto& c = start(allCapabilities());
    const int pushesBefore = synchronizer->pushes;
    const nlohmann::json document = awaitTask(
        c.recordSale({line(kVariantA, 2000)}, QStringLiteral("cash"), 5000, QStringLiteral("Awa"), {}, false));
    EXPECT_EQ(document.value("document_version", 0), 3);
    EXPECT_EQ(document.value("receipt_mode", ""), "standard");
    EXPECT_EQ(document.value("total_xof", 0), 1600);
    EXPECT_EQ(sequence(), "1");
    // The mark must move in the stored record and in the live connection alike. If one lagged
    // behind, a later comparison with the journal's sequence would start from an outdated value.
    EXPECT_EQ(storedRecord().value("high_water", 0), 1);
    EXPECT_EQ(c.connection()->value("high_water", 0), 1);
    // Asks for at least one more push and not exactly one, since the round that follows a sale may
    // add its own.
    EXPECT_GT(synchronizer->pushes, pushesBefore);
    EXPECT_FALSE(c.locked());
}

// A round that has pushed and then pulls for long (a large catalogue) does not hold up the next sale: the sale is
// pushed by itself at once and comes back with the server's answer before that pull ends; a round follows it, as
// after any sale, and pulls what its push changed.
TEST_F(SaleRecordingTest, ASaleDuringTheLongPullOfARoundIsPushedWithoutWaitingForIt) {
    // Set before start, which is expected to leave the rejecting synchronizer in place; the
    // assertion below stops the test before a null one is used.
    rejectPushes = true;
    auto& c = start(allCapabilities());
    ASSERT_TRUE(rejecting);
    // Installed before the round begins, so that the round's pull finds it and stays pending until
    // complete is called.
    const auto pull = std::make_shared<RefreshCompleter>();
    rejecting->heldPull = pull;
    QCoro::Task<> round = c.refresh(true);
    // The sale has to be made while the pull is under way. Recording it earlier would test a round
    // that has not pushed yet, which is the next test's case.
    ASSERT_TRUE(test::waitUntil([&] { return rejecting->pulls == 1; }, std::chrono::seconds(10)));
    expectASalePushedAlone(c);
    // Checked before the release below; afterwards it would no longer show that the sale came back
    // first.
    EXPECT_FALSE(pull->completed());

    pull->complete();
    awaitTask(std::move(round));
    awaitTask(c.documentsSettled());
    // One pull belongs to the held round and one to the round that follows the sale.
    EXPECT_EQ(rejecting->pulls, 2);
    // A refused sale has been answered, so it no longer counts as pending.
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 0);
}

// A round that has not pushed yet (still checking the server) does not hold up a sale either: the sale is pushed
// by itself and comes back with the server's answer while that check is still held; the round then pushes and
// pulls, and the round after the sale follows it.
TEST_F(SaleRecordingTest, ASaleWhileARoundStillChecksTheServerIsPushedWithoutWaitingForIt) {
    rejectPushes = true;
    auto& c = start(allCapabilities());
    ASSERT_TRUE(rejecting);
    // The first check from here on (the round's) is held on the server's thread; the sale's own is answered.
    const auto holding = std::make_shared<std::atomic<bool>>(true);
    // Both atomics are shared pointers held by the handler, which runs on the server's thread and
    // may be called after this function's locals are gone.
    const auto checks = std::make_shared<std::atomic<int>>(0);
    // The capture copies the previous handler before the assignment replaces it. Calling health
    // itself from inside would recurse without end.
    health = [holding, checks, answer = health] {
        // fetch_add returns the value before the increment, so the first check sees 0 and waits,
        // while later ones go straight to the answer.
        if (checks->fetch_add(1) == 0) {
            // The wait is bounded so that a failed test cannot hang the server's thread. Its 2000
            // steps of at least 5 ms last ten seconds or more, twice the sale's five-second limit,
            // so the hold cannot run out while the sale is being awaited.
            for (int i = 0; i < 2000 && holding->load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return answer();
    };
    QCoro::Task<> round = c.refresh(true);
    // The round's check must have arrived before the sale is made; otherwise the sale's own check
    // could come first and be the one held.
    ASSERT_TRUE(test::waitUntil([&] { return checks->load() == 1; }, std::chrono::seconds(10)));
    expectASalePushedAlone(c);
    // Still no pull, which shows that the round had not got past its check when the sale came
    // back.
    EXPECT_EQ(rejecting->pulls, 0);

    *holding = false;
    // The round can finish now that the flag is cleared. The settling wait comes second, so that
    // the round after the sale is counted in the pulls below.
    awaitTask(std::move(round));
    awaitTask(c.documentsSettled());
    EXPECT_EQ(rejecting->pulls, 2);
    EXPECT_EQ(awaitTask(c.localStore()->pendingCount()), 0);
}

// The receipt comes before the lists: with the journal's reader held by a long reading (a round's comparison of
// a large catalogue), a sale still gets its receipt, read on a connection of its own; the lists are read once
// the reader is free again, and then show the sale.
TEST_F(SaleRecordingTest, ASaleGetsItsReceiptWhileTheListsReaderIsHeld) {
    auto& c = start(allCapabilities());
    const auto store = c.localStore();
    test::JobGate gate;
    // The reading is started but not awaited: it occupies the store's reader until the gate opens.
    // The assertion below makes sure that it is really running before the sale is made.
    auto held = store->read([hold = gate.holder()](SQLite::Database&) { hold(); });
    ASSERT_TRUE(gate.reached());
    // Taken once the reader is held, so any change seen before the gate opens would come from
    // lists read in spite of it.
    const std::int64_t listsBefore = c.documentRevision();

    const nlohmann::json document =
        awaitTask(c.recordSale({line(kVariantA, 1000)}, QStringLiteral("cash"), 5000, QStringLiteral("Awa"), {}, false),
                  std::chrono::seconds(5));
    // The empty default turns a missing identifier into a failed check on the next line, and keeps
    // the searches below from matching on nothing.
    const std::string saleId = document.value("sale_id", "");
    EXPECT_FALSE(saleId.empty());
    EXPECT_EQ(document.value("total_xof", 0), 800);
    // An unchanged revision and a sale absent from the recent ones show together that the receipt
    // did not come from the lists.
    EXPECT_EQ(c.documentRevision(), listsBefore);
    EXPECT_TRUE(std::none_of(c.recentSales().begin(), c.recentSales().end(),
                             [&](const nlohmann::json& sale) { return sale.value("sale_id", "") == saleId; }));

    // Order matters: open the gate, let the held reading end, then wait for the lists. Awaiting
    // the reading before opening would block, since it ends only when the gate does.
    gate.open();
    awaitTask(std::move(held));
    awaitTask(c.documentsSettled());
    EXPECT_TRUE(std::any_of(c.recentSales().begin(), c.recentSales().end(),
                            [&](const nlohmann::json& sale) { return sale.value("sale_id", "") == saleId; }));
}

// The recorded basket never comes back, on its own page only; the screen that sold it still keeps its next one.
TEST_F(SaleRecordingTest, ARecordedSaleDropsItsPagesDraftAndTheNextBasketIsKept) {
    auto& c = start(allCapabilities());
    const nlohmann::json permissions = {"sales.record"};
    StoreControllerTestAccess::setSession(c, {{"session_token", "session-1"},
                                              {"employee_id", "employee-1"},
                                              {"permissions", permissions},
                                              {"offline_lease", lease(permissions)}});
    // Two plain objects stand for two screens, each claiming the draft of its own page before
    // keeping anything in it.
    QObject standard;
    QObject grocery;
    c.claimSaleDraft(&standard, QStringLiteral("standard"));
    c.claimSaleDraft(&grocery, QStringLiteral("grocery"));
    SaleDraft sold;
    sold.cart = {{kVariantA, 1000}};
    SaleDraft waiting;
    waiting.cart = {{kVariantB, 3000}};
    c.keepSaleDraft(&standard, QStringLiteral("standard"), sold);
    c.keepSaleDraft(&grocery, QStringLiteral("grocery"), waiting);
    // Makes sure the draft was really kept, otherwise its absence after the sale would prove
    // nothing.
    ASSERT_EQ(c.keptSaleDraft(QStringLiteral("standard")), sold);

    // Recorded as a standard sale, so the draft of the standard page goes and the grocery one must
    // stay equal to what was kept.
    awaitTask(c.recordSale({line(kVariantA, 1000)}, QStringLiteral("cash"), 5000, QStringLiteral("Awa"), {}, false));
    EXPECT_FALSE(c.keptSaleDraft(QStringLiteral("standard")).has_value());
    EXPECT_EQ(c.keptSaleDraft(QStringLiteral("grocery")), waiting);

    SaleDraft next;
    next.cart = {{kVariantB, 2000}};
    next.customerName = QStringLiteral("Awa Traoré");
    // Kept without a new claim: recording the sale drops the draft but not the screen's hold on
    // its page.
    c.keepSaleDraft(&standard, QStringLiteral("standard"), next);
    EXPECT_EQ(c.keptSaleDraft(QStringLiteral("standard")), next);
}

TEST_F(SaleRecordingTest, TwoLinesOfOneProductAreSummedAgainstItsStock) {
    start(allCapabilities());
    // 2 500 available: each line fits alone, the two together do not.
    EXPECT_EQ(recordFails({line(kVariantA, 1000), line(kVariantA, 2000)}), "stock_insufficient");
    // The second identifier is well formed but unknown, so it passes the format check and fails as
    // having no stock. The malformed one further down gets invalid_variant_id instead.
    EXPECT_EQ(recordFails({line(kVariantB, 1000), line("7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908", 1000)}),
              "stock_insufficient"); // not in the catalogue
    // Zero, a quantity above nine thousand million and a number given as text share one code. None
    // of them is converted or clamped.
    EXPECT_EQ(recordFails({line(kVariantA, 0)}), "invalid_quantity_milli");
    EXPECT_EQ(recordFails({line(kVariantA, 9'000'000'001)}), "invalid_quantity_milli");
    EXPECT_EQ(recordFails({{{"variant_id", kVariantA}, {"quantity_milli", "1000"}}}), "invalid_quantity_milli");
    EXPECT_EQ(recordFails({line("not-a-uuid", 1000)}), "invalid_variant_id");
    // None of the refused baskets used up a sequence number.
    EXPECT_EQ(sequence(), "0");
}

// Each row describes a register by what it lacks, together with the code that the first failing
// check must give.
struct ReadinessRow {
    const char* name;
    bool bootstrap;
    bool permission;
    bool directory;
    // Written to the journal after the start. A value below highWater stands for a journal put
    // back from an older copy.
    std::string sequence;
    std::int64_t highWater;
    const char* code;
};

// Takes just the parameter interface, because SaleRecordingTest already brings the test base class
// and TestWithParam would add a second one.
class ReadinessTest : public SaleRecordingTest, public ::testing::WithParamInterface<ReadinessRow> {};

TEST_P(ReadinessTest, FailsInOrderBeforeAnythingIsWritten) {
    const auto& row = GetParam();
    auto capabilities = allCapabilities();
    capabilities["customer_directory"] = row.directory;
    // The register starts at its mark; the journal is then replaced by an older copy.
    auto& c = start(capabilities, std::to_string(row.highWater), row.highWater,
                    row.permission ? nlohmann::json{"sales.record"} : nlohmann::json{"sales.read"});
    // Has to come after start, which is given a sequence equal to the mark and so begins from a
    // consistent register.
    awaitTask(c.localStore()->setMeta("sequence", row.sequence));
    if (!row.bootstrap) {
        StoreControllerTestAccess::setBootstrap(c, nullptr);
    }
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}), row.code);
    // The sequence stays as the row set it, so the refusal came before a number was taken.
    EXPECT_EQ(sequence(), row.sequence);
}

// All rows but the last fail several checks at once, so the code returned reveals which check runs
// first. The second row lacks the permission and the directory capability and has a journal at 42
// against a mark of 43, yet must answer forbidden. The last row passes the earlier checks and is
// left with the journal alone, 41 against 42.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadinessTest,
    ::testing::Values(ReadinessRow{"no_session_or_bootstrap_first", false, false, false, "42", 43, "not_ready"},
                      ReadinessRow{"permission_before_capability", true, false, false, "42", 43, "forbidden"},
                      ReadinessRow{"capability_before_journal", true, true, false, "41", 42, "server_update_required"},
                      ReadinessRow{"older_journal", true, true, true, "41", 42, "database_restored"}),
    [](const auto& row) { return std::string(row.param.name); });

// The first attempt finds 41 below the mark of 42 and locks the register. The second is stopped by
// that lock, hence the different code for the same basket.
TEST_F(SaleRecordingTest, AnOlderJournalLocksTheRegisterAndTheMarkLetsAnEqualOneThrough) {
    auto& c = start(allCapabilities(), "42", 42);
    awaitTask(c.localStore()->setMeta("sequence", "41"));
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}), "database_restored");
    EXPECT_TRUE(c.locked());
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}), "server_required");
    EXPECT_EQ(sequence(), "41");
}

// The comparison is strict: a sequence of 42 against a mark of 42 is accepted, and the sale takes
// both to 43.
TEST_F(SaleRecordingTest, AJournalAtTheMarkRecords) {
    start(allCapabilities(), "42", 42);
    // An empty code means that the sale was recorded.
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}), "");
    EXPECT_EQ(sequence(), "43");
    EXPECT_EQ(storedRecord().value("high_water", 0), 43);
}

TEST_F(SaleRecordingTest, TicketVersionsAndTheirCapabilities) {
    auto capabilities = allCapabilities();
    capabilities["ticket_customers"] = false;
    auto& c = start(capabilities);
    // A name alone or a phone number alone is enough to need the ticket_customers capability.
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}, true, QStringLiteral("Awa"), {}), "ticket_customer_server");
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}, true, QString(), QStringLiteral("70 11 22 33")),
              "ticket_customer_server");
    // Names and numbers made of spaces count as absent, so this ticket passes without the
    // capability and keeps version 4.
    const auto anonymous = awaitTask(c.recordGrocerySale({line(kVariantA, 1000)}, QStringLiteral("cash"), 100000,
                                                         QStringLiteral("  "), QStringLiteral(" "), false));
    EXPECT_EQ(anonymous.value("document_version", 0), 4);
    EXPECT_EQ(anonymous.value("receipt_mode", ""), "grocery");
    // The round after the sale brings the server's own configuration: the test's comes after it.
    awaitTask(c.documentsSettled());

    capabilities["ticket_customers"] = true;
    // The controller works from its own bootstrap, so changing the local capabilities has no
    // effect until they are set again.
    StoreControllerTestAccess::setBootstrap(c, bootstrap(capabilities));
    // With the capability on, the customer's details raise the ticket to version 5.
    const auto named = awaitTask(c.recordGrocerySale({line(kVariantA, 1000)}, QStringLiteral("card"), 0,
                                                     QStringLiteral("Awa"), QStringLiteral("70 11 22 33"), false));
    EXPECT_EQ(named.value("document_version", 0), 5);

    capabilities["grocery_receipts"] = false;
    StoreControllerTestAccess::setBootstrap(c, bootstrap(capabilities));
    // There is no customer here, so the refusal can come only from grocery_receipts. The quantity
    // is small enough to fit even in the 500 that two sales of 1000 leave out of 2500, which keeps
    // the stock check out of the way.
    EXPECT_EQ(recordFails({line(kVariantA, 100)}, true, QString()), "grocery_server");
    // Two tickets were recorded; the three refusals took no number.
    EXPECT_EQ(sequence(), "2");
}

TEST_F(SaleRecordingTest, UnitIdentifiersNeedTheServerCapabilityBeforeAnyStockCheck) {
    auto capabilities = allCapabilities();
    capabilities["unit_identifiers"] = false;
    start(capabilities);
    // Both baskets would fail the stock check, so a different code for this one shows that the
    // capability is checked earlier.
    nlohmann::json withIds = line(kVariantA, 99'000); // far above the stock
    withIds["unit_identifiers"] = {"SN-1"};
    EXPECT_EQ(recordFails({withIds}), "server_update_required");
    // An empty list asks nothing of the server, so the basket goes on to the stock check and fails
    // there.
    nlohmann::json emptyIds = line(kVariantA, 99'000);
    emptyIds["unit_identifiers"] = nlohmann::json::array();
    EXPECT_EQ(recordFails({emptyIds}), "stock_insufficient");
}

TEST_F(SaleRecordingTest, ASecureStorageRefusalKeepsTheSaleAndLocksTheRegister) {
    auto& c = start(allCapabilities());
    // Armed after start, so that the refusal meets the write made by the sale and not those of the
    // start.
    storage->refuseWrites(1, std::string(StoreController::connectionKey));
    const int pushesBefore = synchronizer->pushes;
    // Run through action, which gives the failure as the controller's error while still handing
    // back the document. The sale is already in the journal when the storage refuses, so it must
    // not look lost to the caller.
    auto document = awaitTask(c.action([&c] {
        return c.recordSale({line(kVariantA, 1000)}, QStringLiteral("cash"), 100000, QStringLiteral("Awa"), {}, false);
    }));
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(document->value("sale_id", "").empty());
    EXPECT_TRUE(c.locked());
    ASSERT_TRUE(c.error().has_value());
    EXPECT_EQ(*c.error(), QStringLiteral("Le document est enregistré. Échec d’écriture dans le coffre : caisse "
                                         "bloquée avant le prochain enregistrement."));
    EXPECT_EQ(synchronizer->pushes, pushesBefore); // no forced round once locked
    EXPECT_EQ(sequence(), "1");
    // The lock stops the next sale before it is written, so the sequence stays at 1.
    EXPECT_EQ(recordFails({line(kVariantA, 1000)}), "server_required");
    EXPECT_EQ(sequence(), "1");
}

TEST_F(SaleRecordingTest, QuotaFiguresAndPriceFromTheJournal) {
    auto& c = start(allCapabilities());
    auto quota = [](const char* id, std::int64_t granted, std::int64_t consumed, const char* status,
                    std::int64_t price) {
        // Starts from a catalogue product to get its common fields, then drops the two that the
        // quota rows leave out and adds the quota's own.
        nlohmann::json q = product(kVariantA, 0, price);
        q.erase("active");
        q.erase("sequence");
        q.update({{"id", id},
                  {"warehouse_id", kWarehouse},
                  {"generation", 3},
                  {"quantity_granted_milli", granted},
                  {"quantity_consumed_milli", consumed},
                  {"status", status}});
        return q;
    };
    // The usable quota comes last and is the dearest, so picking the first row would give 700 and
    // picking the cheapest 650. Only the right choice gives 900.
    awaitTask(c.localStore()->cacheQuotas({quota("q-exhausted", 1000, 1000, "active", 700),
                                           quota("q-proposed", 9000, 0, "proposed", 650),
                                           quota("q-usable", 2000, 500, "active", 900)}));
    // The getters below answer at once from memory, so the cached rows must be loaded first.
    awaitTask(c.reloadLocal());
    // The exhausted row adds 1000 - 1000 and the usable one 2000 - 500; the proposed 9000 is left
    // out.
    EXPECT_EQ(c.availableQuota(kVariantA), 1500);
    EXPECT_EQ(c.availableQuota(kVariantB), 0);
    const auto price = c.quotaPrice(kVariantA);
    ASSERT_TRUE(price.has_value());
    EXPECT_EQ(price->value("unit_price_xof", 0), 900);
    EXPECT_FALSE(c.quotaPrice(kVariantB).has_value());
    // The product has no stock at all, so 1500 can come only from the quotas.
    EXPECT_EQ(c.saleAvailability(product(kVariantA, 0), true), 1500);
}

TEST_F(SaleRecordingTest, BootstrapGetters) {
    auto& c = start(allCapabilities());
    EXPECT_EQ(c.warehouseId(), kWarehouse);
    EXPECT_EQ(c.businessProfileId(), std::optional<std::string>("profile-1"));
    EXPECT_EQ(c.businessDetails().value("legal_name", ""), "Boutique Awa SARL");
    EXPECT_TRUE(c.supportsGrocery());
    auto capabilities = allCapabilities();
    capabilities["grocery_receipts"] = "true"; // only the boolean true counts
    auto shop = bootstrap(capabilities);
    // With no warehouse listed, warehouseId must fail with not_ready and not return an empty
    // identifier that a caller could take for a real one.
    shop["warehouses"] = nlohmann::json::array();
    StoreControllerTestAccess::setBootstrap(c, shop);
    EXPECT_FALSE(c.supportsGrocery());
    EXPECT_EQ(failureOf([&] { (void)c.warehouseId(); }), "not_ready");
}

} // namespace
} // namespace tlr
