/*
 * Records sales through the store of a temporary journal, then compares the answer with what the
 * journal holds: the receipt in local_sales, the signed event in device_event_outbox, the
 * consumption of local_quotas and the rows of provisional_stock. The fixture caches a small
 * catalogue before each test; a test adds grants when it sells from a quota, and a sale without
 * one waits for the server. Refusals are checked by their code and message, mostly with a dump of
 * the journal taken just before, which must be the same afterwards. Two table-driven suites cover
 * payments and cart lines, and the last test measures how much a sale writes to the write-ahead
 * log.
 */
#include "test_support/journal_fixture.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <set>

namespace tlr {
namespace {

using test::awaitTask;

// The first four characters matter: product() builds the name and the price revision from them, so
// this product is "Produit 0a1b" at revision "rev-0a1b". The ids must also have the form of a
// UUID, since a sale refuses a variant such as "abc".
constexpr const char* kVariantA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kVariantB = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr const char* kTracked = "2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f";
constexpr const char* kScaleTwo = "3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a";
constexpr const char* kInactive = "5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c";

// Comparing key sets fails on a key too many as well as on one missing, which looking up expected
// keys one by one would not.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// The price is for 1000 milli, one whole unit: 1500 milli at 1250 come to 1875.
nlohmann::json product(const std::string& variant, std::int64_t price, std::int64_t scale = 0, bool tracked = false,
                       bool active = true) {
    return {{"variant_id", variant},
            {"sequence", 1},
            {"name", "Produit " + variant.substr(0, 4)},
            {"active", active},
            {"quantity_scale", scale},
            {"track_units", tracked},
            {"unit_price_xof", price},
            {"price_revision_id", "rev-" + variant.substr(0, 4)}};
}

// A grant carries the product's name, price and scale beside its own fields, so it starts from
// product() and drops the two catalogue fields. The price is 800 whatever the variant, even where
// the catalogue says otherwise, as for kVariantB at 1250.
nlohmann::json quota(const std::string& id, const std::string& variant, std::int64_t granted, bool tracked = false,
                     std::int64_t scale = 0) {
    nlohmann::json q = product(variant, 800, scale, tracked);
    q.erase("active");
    q.erase("sequence");
    // The generation set here must come back as quota_generation on the event line of a sale that
    // uses the grant.
    q.update({{"id", id},
              {"warehouse_id", test::kWarehouseId},
              {"generation", 3},
              {"quantity_granted_milli", granted},
              {"quantity_consumed_milli", 0},
              {"status", "active"}});
    return q;
}

class SaleRecordingTest : public test::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        // Each product stands for one rule: whole units at scale 0, fractions at scale 3,
        // identifiers on a tracked product, a scale of 2 that sales refuse, and an inactive
        // product. Tests that need other variants cache their own.
        awaitTask(store().cacheCatalog({product(kVariantA, 800), product(kVariantB, 1250, 3),
                                        product(kTracked, 150000, 3, true), product(kScaleTwo, 100, 2),
                                        product(kInactive, 100, 0, false, false)}));
    }

    // Without this flag the sale relies on the server's stock, records no consumption and stays
    // "awaiting_server".
    SaleInput quotaSale(const std::string& variant, std::int64_t quantity) {
        SaleInput input = saleInput(variant, quantity);
        input.useQuota = true;
        return input;
    }

    // Reads the column the sale updates in the journal, not the quantity_consumed_milli of the
    // grant as it was cached.
    std::int64_t consumed(const std::string& quotaId) {
        return onJournal<std::int64_t>([quotaId](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT consumed_milli FROM local_quotas WHERE id=?", {quotaId})
                .integer("consumed_milli");
        });
    }

    // Parses the envelope as the outbox stores it, so a test checks what is kept for sending and
    // not what recordSale answered.
    SaleEvent eventOf(const std::string& eventId) {
        return SaleEvent::fromJson(parseJson(onJournal<std::string>([eventId](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT envelope FROM device_event_outbox WHERE event_id=?", {eventId})
                .text("envelope");
        })));
    }

    nlohmann::json storedReceipt(const std::string& saleId) {
        return parseJson(onJournal<std::string>([saleId](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT receipt FROM local_sales WHERE id=?", {saleId}).text("receipt");
        }));
    }
};

// The pages each commit adds to the write-ahead log; it takes the place of the automatic checkpoint, and makes
// the same one itself.
struct LogPages {
    // One for each call of the hook, which SQLite makes once per commit to the log.
    std::int64_t commits = 0;
    std::int64_t pages = 0;
    // The length of the log after the previous commit, from which the next one is measured.
    int lastFrames = 0;

    // SQLite passes the total length of the log, not what the commit added. From 40 frames to 65,
    // the commit wrote 25. If the length did not grow, the log restarted from its beginning after
    // a checkpoint and all its frames are new: from 1010 to 27, the commit wrote 27. An equal
    // length is also a restart, since a commit that reaches the hook adds frames.
    static int onCommit(void* self, sqlite3* db, const char* name, int frames) {
        auto* counted = static_cast<LogPages*>(self);
        counted->pages += frames > counted->lastFrames ? frames - counted->lastFrames : frames;
        ++counted->commits;
        counted->lastFrames = frames;
        // Setting a hook removes SQLite's automatic checkpoint, so without this step the log would
        // grow through the whole run. A passive checkpoint does not wait for readers or writers.
        if (frames >= 1000) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        // Any other code would be reported as an error by the statement that committed, although
        // its data is already written.
        return SQLITE_OK;
    }
};

// The keys of the receipt as it is stored. The answer of recordSale has two more, local_status and
// event_id.
const std::set<std::string> kReceiptKeys = {
    "sale_id",        "document_type",    "receipt_mode",   "cashier_name",  "cash_tendered_xof", "business_profile",
    "shop_name",      "document_version", "platform_shop",  "customer_name", "customer_phone",    "payment_method",
    "receipt_number", "total_xof",        "payment_status", "collected_xof", "change_xof",        "lines",
    "occurred_at",    "stock_mode"};
// The keys of an online sale's event. It carries no total and no collected amount, and
// business_profile_id joins them when the sale names a profile.
const std::set<std::string> kPayloadKeys = {"document_version", "receipt_mode",     "customer_phone", "sale_id",
                                            "customer_name",    "warehouse_id",     "stock_mode",     "lines",
                                            "payment_method",   "cash_tendered_xof"};

TEST_F(SaleRecordingTest, StandardOnlineSaleHasExactlyTheKeysOfTheReceiptAndTheEvent) {
    SaleInput input = saleInput(kVariantA, 2000);
    // The second product has scale 3, so one and a half units pass where kVariantA would be
    // refused.
    input.lines.push_back({{"variant_id", kVariantB}, {"quantity_milli", 1500}});
    const nlohmann::json result = recordSale(input);

    std::set<std::string> withStatus = kReceiptKeys;
    withStatus.insert({"local_status", "event_id"});
    EXPECT_EQ(keysOf(result), withStatus);
    EXPECT_EQ(result["local_status"], "awaiting_server");
    EXPECT_EQ(result["payment_status"], "awaiting_server");
    // The server has not confirmed the sale yet, so nothing counts as collected and no change is
    // due, whatever cash was handed over.
    EXPECT_EQ(result["collected_xof"], 0);
    EXPECT_EQ(result["change_xof"], 0);
    // 2000 milli at 800 give 1600, and 1500 milli at 1250 give 1875.
    EXPECT_EQ(result["total_xof"], 1600 + 1875);
    EXPECT_EQ(result["cashier_name"], "Awa Traoré");
    // The number ends with the journal's sequence padded to eight digits, the same 1 that the
    // event and the "sequence" entry hold below.
    EXPECT_EQ(result["receipt_number"], "TL-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000001");
    EXPECT_EQ(result["stock_mode"], "online");
    EXPECT_EQ(result["document_type"], "stock_sale");
    EXPECT_EQ(result["occurred_at"], "2026-05-28T20:26:40.000Z");
    ASSERT_EQ(result["lines"].size(), 2u);
    EXPECT_EQ(result["lines"][0],
              (nlohmann::json{
                  {"name", "Produit 0a1b"}, {"quantity_milli", 2000}, {"unit_price_xof", 800}, {"total_xof", 1600}}));

    // What is stored must equal the answer without its two local keys, values included, so a
    // reprint from the journal shows what the till showed.
    nlohmann::json stored = result;
    stored.erase("local_status");
    stored.erase("event_id");
    EXPECT_EQ(storedReceipt(result["sale_id"]), stored);

    const SaleEvent event = eventOf(result["event_id"]);
    // The signature is checked against the body read back from the outbox: a change made to the
    // body while storing it would fail here.
    EXPECT_TRUE(verifySignature(event.body(), event.signature(), _deviceKeys.publicKey()));
    EXPECT_EQ(event.body()["type"], "SaleRecorded");
    EXPECT_EQ(event.body()["sequence"], 1);
    const nlohmann::json& payload = event.sale();
    EXPECT_EQ(keysOf(payload), kPayloadKeys);
    EXPECT_EQ(payload["sale_id"], result["sale_id"]);
    EXPECT_EQ(payload["stock_mode"], "online");
    EXPECT_EQ(payload["lines"][0],
              (nlohmann::json{{"variant_id", kVariantA}, {"price_revision_id", "rev-0a1b"}, {"quantity_milli", 2000}}));

    // An online sale writes no provisional stock. Its quantities are found through
    // pendingOnlineQuantities instead, so the same sale is not deducted in both places.
    EXPECT_EQ(count("provisional_stock"), 0);
    EXPECT_EQ(meta("sequence"), "1");
    EXPECT_EQ(awaitTask(store().pendingOnlineQuantities()),
              (std::map<std::string, std::int64_t>{{kVariantA, 2000}, {kVariantB, 1500}}));
}

TEST_F(SaleRecordingTest, QuotaSaleCarriesItsGrantAndWritesConsumptionAndProvisionalStock) {
    awaitTask(store().cacheQuotas({quota("q-1", kVariantA, 5000)}));
    SaleInput input = quotaSale(kVariantA, 2000);
    // Naming a profile adds a key to the event but none to the receipt, which has business_profile
    // in either case.
    input.businessProfileId = "profile-1";
    input.tenderedXof = 2000;
    const nlohmann::json result = recordSale(input);

    std::set<std::string> withStatus = kReceiptKeys;
    withStatus.insert({"local_status", "event_id"});
    EXPECT_EQ(keysOf(result), withStatus);
    EXPECT_EQ(result["local_status"], "recorded_local");
    EXPECT_EQ(result["stock_mode"], "quota");
    EXPECT_EQ(result["payment_status"], "confirmed");
    EXPECT_EQ(result["collected_xof"], 1600);
    // 2000 handed over for a sale of 1600 leaves 400. Unlike an online sale, this one is settled
    // at once.
    EXPECT_EQ(result["change_xof"], 400);
    const SaleEvent event = eventOf(result["event_id"]);
    std::set<std::string> payloadKeys = kPayloadKeys;
    payloadKeys.insert("business_profile_id");
    EXPECT_EQ(keysOf(event.sale()), payloadKeys);
    EXPECT_EQ(event.sale()["lines"][0], (nlohmann::json{{"variant_id", kVariantA},
                                                        {"price_revision_id", "rev-0a1b"},
                                                        {"quantity_milli", 2000},
                                                        {"quota_grant_id", "q-1"},
                                                        {"quota_generation", 3}}));
    // The same 2000 is written twice with opposite signs: added to what the grant has consumed,
    // and taken from the stock by a delta of -2000.
    EXPECT_EQ(consumed("q-1"), 2000);
    const auto stock = onJournal<sql::Row>([](SQLite::Database& db) {
        return sql::selectOne(db, "SELECT sale_id,variant_id,delta_milli FROM provisional_stock");
    });
    EXPECT_EQ(stock.text("sale_id"), result["sale_id"]);
    EXPECT_EQ(stock.text("variant_id"), kVariantA);
    EXPECT_EQ(stock.integer("delta_milli"), -2000);
    // A quota sale is already counted in provisional stock, so it must stay out of the quantities
    // awaiting the server.
    EXPECT_TRUE(awaitTask(store().pendingOnlineQuantities()).empty());
}

TEST_F(SaleRecordingTest, SaleWithUnitIdentifiersCarriesThemOnBothLines) {
    SaleInput input = saleInput(kTracked, 2000);
    // Covers the total of 300800: two tracked units at 150000 and one unit at 800.
    input.tenderedXof = 400000;
    // The spaces are trimmed on the receipt and in the event, and the letters keep the case they
    // were typed in.
    input.lines[0]["unit_identifiers"] = {" imei-001 ", "IMEI-002"};
    input.lines.push_back({{"variant_id", kVariantA}, {"quantity_milli", 1000}, {"unit_identifiers", {"free-9"}}});
    const nlohmann::json result = recordSale(input);
    EXPECT_EQ(result["lines"][0], (nlohmann::json{{"name", "Produit 2c3d"},
                                                  {"quantity_milli", 2000},
                                                  {"unit_price_xof", 150000},
                                                  {"total_xof", 300000},
                                                  {"unit_identifiers", {"imei-001", "IMEI-002"}}}));
    const SaleEvent event = eventOf(result["event_id"]);
    EXPECT_EQ(event.sale()["lines"][0], (nlohmann::json{{"variant_id", kTracked},
                                                        {"price_revision_id", "rev-2c3d"},
                                                        {"quantity_milli", 2000},
                                                        {"unit_identifiers", {"imei-001", "IMEI-002"}},
                                                        {"unit_tracking", true}}));
    // A product that does not track units carries its identifiers without the tracking mark.
    EXPECT_EQ(event.sale()["lines"][1], (nlohmann::json{{"variant_id", kVariantA},
                                                        {"price_revision_id", "rev-0a1b"},
                                                        {"quantity_milli", 1000},
                                                        {"unit_identifiers", {"free-9"}}}));
    // Pending identifiers are held in capitals, so a later sale finds them however they are typed.
    // "free-9" is absent because its product does not track units.
    EXPECT_EQ(awaitTask(store().pendingTrackedUnitIdentifiers()), (std::set<std::string>{"IMEI-001", "IMEI-002"}));
}

TEST_F(SaleRecordingTest, QuotaLineUsesTheOldestGrantThatAloneHasRoom) {
    // The order of this list decides which grant is tried first. The first has 2000, too little
    // for a line of 3000, so the whole line goes to the second.
    awaitTask(store().cacheQuotas({quota("q-small", kVariantA, 2000), quota("q-large", kVariantA, 5000)}));
    const nlohmann::json sale = recordSale(quotaSale(kVariantA, 3000));
    EXPECT_EQ(eventOf(sale["event_id"]).sale()["lines"][0]["quota_grant_id"], "q-large");
    EXPECT_EQ(consumed("q-small"), 0);
    EXPECT_EQ(consumed("q-large"), 3000);

    // 2000 + 2000 left would cover 4000, but a line never spans two grants.
    const std::string before = journalDump();
    EXPECT_EQ(failureOf([&] { recordSale(quotaSale(kVariantA, 4000)); }),
              "quota_insufficient: Quota insuffisant sur cette caisse. Le dépassement supervisé n’est pas encore "
              "activé.");
    EXPECT_EQ(journalDump(), before);
    // Both grants now have 2000 left, and the one cached first is taken.
    recordSale(quotaSale(kVariantA, 2000));
    EXPECT_EQ(consumed("q-small"), 2000);
}

TEST_F(SaleRecordingTest, QuotaOfTheCaseTwoThousandAndFiveThousand) {
    awaitTask(store().cacheQuotas({quota("q-1", kVariantA, 2000), quota("q-2", kVariantA, 5000)}));
    // The grants hold 7000 together but neither holds 6000. The first 18 characters are the code
    // "quota_insufficient", without its message.
    EXPECT_EQ(failureOf([&] { recordSale(quotaSale(kVariantA, 6000)); }).substr(0, 18), "quota_insufficient");
    recordSale(quotaSale(kVariantA, 3000));
    EXPECT_EQ(consumed("q-2"), 3000);
}

TEST_F(SaleRecordingTest, QuotaOfAnotherWarehouseOrNotActiveIsNotUsed) {
    nlohmann::json elsewhere = quota("q-1", kVariantA, 5000);
    elsewhere["warehouse_id"] = "other";
    nlohmann::json proposed = quota("q-2", kVariantA, 5000);
    proposed["status"] = "proposed";
    // Each grant has room for the sale and is ruled out by a single field, so the refusal shows
    // that neither was used.
    awaitTask(store().cacheQuotas({elsewhere, proposed}));
    EXPECT_EQ(failureOf([&] { recordSale(quotaSale(kVariantA, 1000)); }).substr(0, 18), "quota_insufficient");
}

TEST_F(SaleRecordingTest, TrackedUnitsNeedServerStockOneIdentifierPerUnitAndNoPendingDuplicate) {
    // The grant has ample room, so the refusal below comes from the tracking of units and not from
    // the quota.
    awaitTask(store().cacheQuotas({quota("q-t", kTracked, 10000, true)}));
    SaleInput quotaInput = quotaSale(kTracked, 1000);
    quotaInput.lines[0]["unit_identifiers"] = {"A1"};
    EXPECT_EQ(failureOf([&] { recordSale(quotaInput); }),
              "unit_identifiers_require_server_stock: Pour ce produit suivi par ID, utilisez le stock du serveur "
              "plutôt que le mode quota.");

    const std::string quantityFailure = "unit_identifier_quantity: Indiquez exactement un ID distinct par exemplaire "
                                        ": le nombre d’ID doit correspondre à la quantité.";
    // With two identifiers, 3000 is a unit too many, 1000 a unit too few, and 2500 not a whole
    // number of units. The product has scale 3, so 2500 gets past the precision rule and reaches
    // this one.
    for (const std::int64_t quantity : {3000, 2500, 1000}) {
        SaleInput input = saleInput(kTracked, quantity);
        input.lines[0]["unit_identifiers"] = {"A1", "A2"};
        EXPECT_EQ(failureOf([&] { recordSale(input); }), quantityFailure) << quantity;
    }
    SaleInput noIdentifiers = saleInput(kTracked, 1000);
    EXPECT_EQ(failureOf([&] { recordSale(noIdentifiers); }), quantityFailure);
    EXPECT_EQ(count("local_sales"), 0);

    SaleInput first = saleInput(kTracked, 2000);
    first.tenderedXof = 300000;
    first.lines[0]["unit_identifiers"] = {"A1", "A2"};
    recordSale(first);
    const std::string before = journalDump();
    SaleInput second = saleInput(kTracked, 1000);
    // Trimmed and put in capitals, this is the "A2" of the first sale, which still waits for the
    // server.
    second.lines[0]["unit_identifiers"] = {" a2 "};
    EXPECT_EQ(failureOf([&] { recordSale(second); }),
              "unit_identifier_pending: Un ID figure déjà dans une vente en attente de confirmation. Actualisez "
              "cette caisse.");
    EXPECT_EQ(journalDump(), before);
    second.lines[0]["unit_identifiers"] = {"A3"};
    recordSale(second);
}

TEST_F(SaleRecordingTest, SaleWhoseLastLineFailsLeavesNothingBehind) {
    // The second grant holds 500 and the second line asks for 750, so the sale fails after a first
    // line that could be served.
    awaitTask(store().cacheQuotas({quota("q-a", kVariantA, 5000), quota("q-b", kVariantB, 500, false, 3)}));
    // An earlier sale leaves a consumption of 1000 and a sequence of 1, so the checks below tell a
    // rollback from a reset to zero.
    recordSale(quotaSale(kVariantA, 1000));
    const std::string before = journalDump();
    SaleInput input = quotaSale(kVariantA, 2000);
    input.lines.push_back({{"variant_id", kVariantB}, {"quantity_milli", 750}});
    EXPECT_EQ(failureOf([&] { recordSale(input); }).substr(0, 18), "quota_insufficient");
    EXPECT_EQ(journalDump(), before);
    EXPECT_EQ(consumed("q-a"), 1000);
    EXPECT_EQ(meta("sequence"), "1");
}

// Makes the first statement of the sale fail, then the second, and so on, until the sale runs
// through without reaching the failing one. After each failure the journal must be what it was,
// which holds only if all the writes share one transaction.
TEST_F(SaleRecordingTest, QuotaSaleFailingAtAnyStatementLeavesTheJournalAsItWas) {
    awaitTask(store().cacheQuotas({quota("q-a", kVariantA, 5000), quota("q-b", kVariantB, 5000, false, 3)}));
    SaleInput input = quotaSale(kVariantA, 1000);
    input.lines.push_back({{"variant_id", kVariantB}, {"quantity_milli", 750}});
    const std::string before = journalDump();
    int n = 1;
    for (;; ++n) {
        // Stops the loop if the sale keeps failing for another reason than the planned fault.
        ASSERT_LT(n, 100) << "the sale never succeeded";
        awaitTask(store().failStatementAt(n));
        try {
            recordSale(input);
            // Reached once the sale has fewer than n statements, so n - 1 of them have each been
            // made to fail.
            break;
        } catch (const SQLite::Exception&) {
        }
        // Switched off before the dump, whose own statements must not meet the fault.
        awaitTask(store().failStatementAt(0));
        EXPECT_EQ(journalDump(), before) << "statement " << n;
    }
    awaitTask(store().failStatementAt(0));
    // Guards the test itself: had the fault not taken effect, the first attempt would succeed and
    // nothing would have been checked.
    EXPECT_GT(n, 8);
    // Exactly one sale's worth, so the failed attempts left no consumption behind.
    EXPECT_EQ(consumed("q-b"), 750);
    EXPECT_EQ(count("provisional_stock"), 2);
}

// One way of paying for a sale of 800. The collected amount and the change are compared only when
// the sale passes, so the rows of refusals leave them at 0.
struct SaleSettlementCase {
    const char* name;
    bool useQuota;
    const char* receiptMode;
    std::int64_t documentVersion;
    const char* payment;
    std::int64_t tendered;
    const char* status; // or the failure "code: message"
    std::int64_t collected;
    std::int64_t change;
};

class SaleSettlementTest : public SaleRecordingTest, public ::testing::WithParamInterface<SaleSettlementCase> {};

TEST_P(SaleSettlementTest, SettlesThePaymentOfAnEightHundredSale) {
    const auto& c = GetParam();
    // Cached for the online rows too, so useQuota alone decides which stock a row uses.
    awaitTask(store().cacheQuotas({quota("q-a", kVariantA, 5000)}));
    SaleInput input = saleInput(kVariantA, 1000);
    input.useQuota = c.useQuota;
    input.receiptMode = c.receiptMode;
    input.documentVersion = c.documentVersion;
    // A name is given to standard receipts from version 2 on; the others, roll receipts of version
    // 4 included, are recorded without one.
    input.customerName =
        c.documentVersion >= 2 && std::string(c.receiptMode) == "standard" ? nlohmann::json("Client") : nullptr;
    input.paymentMethod = c.payment;
    input.tenderedXof = c.tendered;
    const std::string before = journalDump();
    std::string outcome;
    try {
        const nlohmann::json result = recordSale(input);
        // A sale that passes gives its payment status and a refused one its "code: message", so a
        // single comparison below also catches a sale that passes where a refusal was expected.
        outcome = result["payment_status"];
        EXPECT_EQ(result["collected_xof"], c.collected);
        EXPECT_EQ(result["change_xof"], c.change);
        EXPECT_EQ(result["cash_tendered_xof"], c.tendered);
    } catch (const DomainError& e) {
        outcome = e.what();
        EXPECT_EQ(journalDump(), before);
    }
    EXPECT_EQ(outcome, c.status);
}

// With 1000 for 800, 800 is collected and 200 returned. Paying less is accepted on a standard
// receipt of version 2, as "partial" or "unpaid", and refused on version 1 and on a roll receipt.
// Card and mobile money collect nothing until verified. The online rows show that the payment
// rules still apply, but that an accepted sale answers "awaiting_server" with nothing collected,
// even for 1000 in cash.
const SaleSettlementCase kSaleSettlements[] = {
    {"cashAbove", true, "standard", 1, "cash", 1000, "confirmed", 800, 200},
    {"cashEqual", true, "standard", 1, "cash", 800, "confirmed", 800, 0},
    {"cashBelowOnV2", true, "standard", 2, "cash", 500, "partial", 500, 0},
    {"cashNothingOnV2", true, "standard", 2, "cash", 0, "unpaid", 0, 0},
    {"cashBelowOnV1", true, "standard", 1, "cash", 500, "cash_insufficient: Le montant reçu est inférieur au total.", 0,
     0},
    {"cashBelowOnRollReceipt", true, "grocery", 4, "cash", 500,
     "cash_insufficient: Le montant reçu est inférieur au total.", 0, 0},
    {"card", true, "standard", 1, "card", 0, "pending_verification", 0, 0},
    {"mobileMoney", true, "grocery", 4, "mobile_money", 0, "pending_verification", 0, 0},
    {"creditOnV2", true, "standard", 2, "unpaid", 0, "unpaid", 0, 0},
    {"creditOnV1", true, "standard", 1, "unpaid", 0, "unsupported_payment: Paiement non pris en charge.", 0, 0},
    {"creditOnRollReceipt", true, "grocery", 4, "unpaid", 0, "unsupported_payment: Paiement non pris en charge.", 0, 0},
    {"creditWithMoney", true, "standard", 2, "unpaid", 100,
     "invalid_tendered: Un achat à crédit ne comporte pas de montant reçu.", 0, 0},
    {"otherPayment", true, "standard", 1, "cheque", 0, "unsupported_payment: Moyen de paiement non pris en charge.", 0,
     0},
    {"onlineCash", false, "standard", 1, "cash", 1000, "awaiting_server", 0, 0},
    {"onlineShortCashStillRefused", false, "standard", 1, "cash", 500,
     "cash_insufficient: Le montant reçu est inférieur au total.", 0, 0},
    {"onlineCreditOnV2", false, "standard", 2, "unpaid", 0, "awaiting_server", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaleSettlementTest, ::testing::ValuesIn(kSaleSettlements),
                         [](const auto& row) { return std::string(row.param.name); });

struct LineCase {
    const char* name;
    // Edits a sale of one unit of kVariantA that would pass as it is, so a failure comes from the
    // edit.
    std::function<void(SaleInput&)> change;
    const char* failure; // "" when the sale passes
};

class SaleLineTest : public SaleRecordingTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SaleLineTest, LineRules) {
    SaleInput input = saleInput(kVariantA, 1000);
    GetParam().change(input);
    const std::string before = journalDump();
    const std::string failure = failureOf([&] { recordSale(input); });
    const std::string expected = GetParam().failure;
    if (expected.empty()) {
        EXPECT_EQ(failure, "");
    } else {
        // A code alone names a failure whose message belongs to another rule.
        EXPECT_EQ(failure.substr(0, expected.size()), expected) << failure;
    }
    // A sale that passes does change the journal, so the dumps are compared only after a refusal.
    if (!failure.empty()) {
        EXPECT_EQ(journalDump(), before);
    }
}

nlohmann::json lineOf(const char* variant, std::int64_t quantity) {
    return {{"variant_id", variant}, {"quantity_milli", quantity}};
}

// Most rows sit on one side of a limit. 9'000'000'001 is one above the largest quantity, and the
// same UUID in capitals counts as the same product. Scale 0 takes 2000 but not 1500 and scale 3
// takes 1500, while scale 2 is refused at 1000 as at 1500. A roll receipt needs document version
// 4.
const LineCase kLineCases[] = {
    {"emptyCart", [](SaleInput& in) { in.lines = nlohmann::json::array(); },
     "invalid_lines: Ajoutez de 1 à 100 produits au panier."},
    {"cartNotAList", [](SaleInput& in) { in.lines = nlohmann::json::object(); },
     "invalid_lines: Ajoutez de 1 à 100 produits au panier."},
    {"variantInOtherCase",
     [](SaleInput& in) { in.lines.push_back(lineOf("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", 1000)); },
     "duplicate_line: Regroupez les lignes du même produit."},
    {"quantityZero", [](SaleInput& in) { in.lines[0]["quantity_milli"] = 0; },
     "invalid_quantity: Valeur invalide : quantity."},
    {"quantityAboveMaximum", [](SaleInput& in) { in.lines[0]["quantity_milli"] = 9'000'000'001LL; },
     "invalid_quantity: Valeur invalide : quantity."},
    {"quantityAsText", [](SaleInput& in) { in.lines[0]["quantity_milli"] = "1000"; },
     "invalid_quantity: Valeur invalide : quantity."},
    {"scaleZeroFraction", [](SaleInput& in) { in.lines[0]["quantity_milli"] = 1500; },
     "quantity_precision: Ce produit se vend uniquement en unités entières."},
    {"scaleZeroWhole", [](SaleInput& in) { in.lines[0]["quantity_milli"] = 2000; }, ""},
    {"scaleThreeFraction", [](SaleInput& in) { in.lines[0] = lineOf(kVariantB, 1500); }, ""},
    {"scaleTwoWhole", [](SaleInput& in) { in.lines[0] = lineOf(kScaleTwo, 1000); },
     "quantity_precision: Ce produit se vend uniquement en unités entières."},
    {"scaleTwoFraction", [](SaleInput& in) { in.lines[0] = lineOf(kScaleTwo, 1500); },
     "quantity_precision: Ce produit se vend uniquement en unités entières."},
    {"unknownProduct", [](SaleInput& in) { in.lines[0] = lineOf("4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b", 1000); },
     "unknown_product: Produit absent du catalogue local."},
    {"inactiveProduct", [](SaleInput& in) { in.lines[0] = lineOf(kInactive, 1000); },
     "product_inactive: Ce produit est désactivé."},
    {"notAUuid", [](SaleInput& in) { in.lines[0]["variant_id"] = "abc"; },
     "invalid_variant_id: Identifiant invalide : variant_id."},
    {"sameIdentifierOnTwoLines",
     [](SaleInput& in) {
         // The two identifiers differ only by case and sit on different products, neither of which
         // tracks units: the rule covers the whole cart, tracked or not.
         in.lines[0]["unit_identifiers"] = {"X1"};
         in.lines.push_back({{"variant_id", kVariantB}, {"quantity_milli", 1000}, {"unit_identifiers", {"x1"}}});
     },
     "duplicate_unit_identifier"},
    {"rollReceiptOnVersion3",
     [](SaleInput& in) {
         in.receiptMode = "grocery";
         in.documentVersion = 3;
     },
     "invalid_receipt_mode: Format de reçu non pris en charge."},
    {"rollReceiptOnVersion4",
     [](SaleInput& in) {
         in.receiptMode = "grocery";
         in.documentVersion = 4;
     },
     ""},
    {"otherReceiptMode", [](SaleInput& in) { in.receiptMode = "a4"; },
     "invalid_receipt_mode: Format de reçu non pris en charge."},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaleLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SaleRecordingTest, CartOfOneHundredLinesPassesAndOneMoreFails) {
    std::vector<nlohmann::json> products;
    SaleInput input = saleInput(kVariantA, 1000);
    input.lines = nlohmann::json::array();
    for (int i = 0; i < 101; ++i) {
        // A UUID has 36 characters, here a prefix of 24 and a number padded to 12 digits, and the
        // last place is for the terminating zero.
        char id[37];
        std::snprintf(id, sizeof id, "6a7b8c9d-0e1f-4a2b-8c3d-%012d", i);
        products.push_back(product(id, 10));
        input.lines.push_back(lineOf(id, 1000));
    }
    // All 101 products are known, so the first refusal can come only from the number of lines.
    awaitTask(store().cacheCatalog(products));
    EXPECT_EQ(failureOf([&] { recordSale(input); }), "invalid_lines: Ajoutez de 1 à 100 produits au panier.");
    input.lines.erase(input.lines.size() - 1);
    EXPECT_EQ(recordSale(input)["lines"].size(), 100u);
}

TEST_F(SaleRecordingTest, SalesAndInvoicesShareOneSequenceWithoutGaps) {
    EXPECT_EQ(recordSale(saleInput())["receipt_number"], "TL-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000001");
    // Refused because 1500 is not a whole number of units. It takes no number: the invoice that
    // follows gets 2.
    EXPECT_EQ(failureOf([&] { recordSale(saleInput(kVariantA, 1500)); }).substr(0, 18), "quantity_precision");
    EXPECT_EQ(recordInvoice()["receipt_number"], "FA-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000002");
    EXPECT_EQ(recordSale(saleInput())["receipt_number"], "TL-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000003");
    // Read from the outbox as well, since the receipt numbers alone would not show that the events
    // follow the same sequence.
    const auto sequences = onJournal<std::vector<std::int64_t>>([](SQLite::Database& db) {
        std::vector<std::int64_t> out;
        for (const auto& row : sql::selectAll(db, "SELECT sequence FROM device_event_outbox ORDER BY sequence")) {
            out.push_back(row.integer("sequence"));
        }
        return out;
    });
    EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(meta("sequence"), "3");
}

TEST_F(SaleRecordingTest, LeaseAndClockAreCheckedBeforeAnythingIsWritten) {
    SaleInput input = saleInput();
    input.lease = lease(nlohmann::json::array({"sales.read"}));
    EXPECT_EQ(failureOf([&] { recordSale(input); }), "forbidden: Vous ne disposez pas de cette autorisation.");
    // Starts again from a valid sale, so the next refusal has a single cause.
    input = saleInput();
    // Moves the sale two hours past the test's present, beyond what the lease allows.
    input.eventUtcMicros = test::kNowMicros + 7'200'000'000LL;
    EXPECT_EQ(failureOf([&] { recordSale(input); }),
              "offline_authorization_expired: La session a expiré. Reconnectez-vous au serveur local.");
    // The journal remembers a time 120,001 ms later than the sale's, as if the clock had been set
    // back since.
    awaitTask(store().setMeta("last_clock_ms", std::to_string(test::kNowMicros / 1000 + 120'001)));
    // Taken after setMeta, which itself changes the journal.
    const std::string clockSet = journalDump();
    EXPECT_EQ(failureOf([&] { recordSale(saleInput()); }),
              "clock_rollback: L’horloge a reculé. Reconnectez cette caisse.");
    EXPECT_EQ(journalDump(), clockSet);
    // Holds for the first two refusals too, which were not compared by dump.
    EXPECT_EQ(count("local_sales"), 0);
}

// A sale's commit makes durable every page its rows changed: those of its own rows (the document, the event, its
// stock movements, the grants it consumed) and those of the rows kept for the readings. Each lands where the
// previous sale's did (at the end of its table, among its customer's), not on a page of its own: a five-line quota
// sale of a named customer writes about 25 pages of the log where one page per row and index would be twice that.
TEST_F(SaleRecordingTest, AFiveLineSaleWritesItsRowsOnFewPagesOfTheLog) {
    std::vector<nlohmann::json> grants;
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
        const std::string variant = "6a7b8c9d-0e1f-4a2b-8c3d-00000000000" + std::to_string(i);
        // 200 sales of 1000 consume 200,000 of each grant, so none runs out during the
        // measurement. The grants bring the name and price of these variants, which SetUp does not
        // put in the catalogue.
        grants.push_back(quota("q-" + std::to_string(i), variant, 9'000'000'000LL));
        lines.push_back({{"variant_id", variant}, {"quantity_milli", 1000}});
    }
    awaitTask(store().cacheQuotas(grants));
    SaleInput input = quotaSale(kVariantA, 1000);
    input.lines = lines;
    input.documentVersion = 3;
    input.customerName = "Awa Traoré";
    // Past the first sales, whose tables are so small that nearly every row splits a page.
    for (int i = 0; i < 100; ++i) {
        recordSale(input);
    }
    // The hook keeps a bare pointer to this object, so it must live until the hook is replaced
    // after the last sale.
    auto counted = std::make_shared<LogPages>();
    onJournal<int>([counted](SQLite::Database& db) {
        // Empties the log, so that the first commit is measured from a length of 0, the initial
        // value of lastFrames.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_wal_hook(db.getHandle(), &LogPages::onCommit, counted.get());
        return 0;
    });
    constexpr int kSales = 100;
    for (int i = 0; i < kSales; ++i) {
        recordSale(input);
    }
    // Puts the automatic checkpoint back, which also removes the counting hook before its object
    // is destroyed.
    onJournal<int>([](SQLite::Database& db) { return sqlite3_wal_autocheckpoint(db.getHandle(), 1000); });
    // One commit for each sale: a second transaction inside a sale, or a write from elsewhere,
    // would distort the average.
    ASSERT_EQ(counted->commits, kSales);
    // An average, since a sale that splits a page writes more than its neighbours. The limit
    // leaves some room above the usual 25 and stays well below one page per row and index.
    EXPECT_LE(static_cast<double>(counted->pages) / kSales, 30.0);
}

} // namespace
} // namespace tlr
