// Which lists a reading of the journal takes again. Each write moves the change counters of exactly the tables it
// writes (the tables only its triggers write included), never the counter of writes no table could be named for;
// the next reading then reads again the lists that read those tables, and no other, and shows what the write
// changed. A write by another connection to the same journal makes the next reading whole.

#include "sale_fixture.h"

#include "test_support/journal_fixture.h"

#include "tlr_local_database/document_account_cache.h"

#include <sqlite3.h>

#include <mutex>
#include <ostream>
#include <set>

using namespace tlr;
using namespace tlr::test;

namespace {

using Names = std::set<std::string>;

// The statements the journal's connections run, as SQLite runs them (with their values).
struct StatementLog {
    std::mutex lock;
    std::vector<std::string> statements;

    static int onStatement(unsigned type, void* context, void* statement, void*) {
        if (type != SQLITE_TRACE_STMT) {
            return 0;
        }
        auto* log = static_cast<StatementLog*>(context);
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        const std::lock_guard<std::mutex> held(log->lock);
        log->statements.emplace_back(text ? text : "");
        sqlite3_free(text);
        return 0;
    }
};

// Logs (or stops logging, with null) the statements of every connection of the store: its writer, the lists'
// reader and the reader of the receipt's document.
void logStatements(LocalStore& store, StatementLog* log) {
    const auto install = [log](SQLite::Database& db) {
        sqlite3_trace_v2(db.getHandle(), log ? SQLITE_TRACE_STMT : 0, log ? &StatementLog::onStatement : nullptr, log);
    };
    awaitTask(store.run(install));
    awaitTask(store.read(install));
    awaitTask(store.readAtOnce(install));
}

// The statements run while it lives; the connections stop logging before the log goes, whatever happened meanwhile.
struct LoggedStatements {
    LocalStore& store;
    StatementLog log;
    explicit LoggedStatements(LocalStore& s) : store(s) { logStatements(store, &log); }
    ~LoggedStatements() {
        try {
            logStatements(store, nullptr);
        } catch (...) {
            ADD_FAILURE() << "the journal's connections could not stop logging";
        }
    }
    LoggedStatements(const LoggedStatements&) = delete;
    LoggedStatements& operator=(const LoggedStatements&) = delete;
};

// The lists a reading read, each known by what only its own reading asks of the journal.
Names listsRead(const std::vector<std::string>& statements) {
    static const std::vector<std::pair<std::string, std::string>> marks = {
        {"catalog", "FROM catalog_changes"},
        {"quotas", "FROM local_quotas"},
        {"documents", "FROM local_sales s LEFT JOIN document_accounts a ON a.id=s.id"},
        {"customers", "FROM directory_changes"},
        {"receivables", "FROM document_changes"},
        {"dashboard", "FROM document_payment_cache"},
        {"outbox", "FROM device_event_outbox"},
        {"conflicts", "name='conflicts'"},
        {"meta", "key='document_cursor'"},
    };
    Names lists;
    for (const std::string& statement : statements) {
        for (const auto& [list, mark] : marks) {
            if (statement.find(mark) != std::string::npos) {
                lists.insert(list);
            }
        }
    }
    return lists;
}

Names movedBetween(const LocalStore::ChangeCounters& before, const LocalStore::ChangeCounters& after) {
    Names tables;
    for (const auto& [table, count] : after) {
        const auto it = before.find(table);
        if (it == before.end() || it->second != count) {
            tables.insert(table);
        }
    }
    return tables;
}

// Bytes with a PNG signature, distinct for each seed.
ProductImageData pngImage(int seed) {
    return ProductImageData::fromBytes(QByteArray("\x89PNG\r\n\x1a\n", 8) + "cover " + QByteArray::number(seed),
                                       "image/png");
}

constexpr const char* kOtherRegister = "3f2e1d0c-9b8a-4776-8554-433221100fed";

// A register with a catalogue of two products (A's main image cached, B's not yet), an unpaid manual invoice for a
// named customer waiting for the server, and its lists read from all of it.
class JournalReadingsTest : public SaleControllerTest {
public:
    StoreController& startWithJournal() {
        auto& c = start(allCapabilities());
        awaitTask(store().replaceCatalog(shelf(), 1));
        awaitTask(store().cacheImage(pngImage(1)));
        EXPECT_EQ(missingImages(), std::vector<std::string>{pngImage(2).hash()});
        ManualInvoiceInput input =
            manualInvoiceInput(deviceKeys, SignedLease::fromJson(lease()), serverKeys.publicKey());
        input.epoch = "epoch-1";
        input.customerName = "Awa Traoré";
        input.customerPhone = "70 11 22 33";
        input.paymentMethod = "unpaid";
        input.tenderedXof = 0;
        invoice = awaitTask(store().enqueueManualInvoice(input));
        awaitTask(c.reloadLocal());
        EXPECT_EQ(c.receivables().size(), 1u);
        EXPECT_EQ(c.customers().size(), 1u);
        EXPECT_EQ(c.recentManualInvoices().size(), 1u);
        return c;
    }

    LocalStore& store() { return *controller->localStore(); }

    // The catalogue as the rounds hand it over.
    static std::vector<nlohmann::json> shelf() {
        return {covered(product(kVariantA, 2500), 2, pngImage(1).hash()),
                covered(product(kVariantB, 10000, 1250), 2, pngImage(2).hash())};
    }
    static nlohmann::json covered(nlohmann::json product, std::int64_t sequence, std::optional<std::string> hash) {
        product["sequence"] = sequence;
        product["images"] = nlohmann::json::array();
        if (hash) {
            product["images"].push_back({{"hash", *hash}});
        }
        return product;
    }

    // The main images still to fetch, in hash order.
    std::vector<std::string> missingImages() {
        std::vector<std::string> hashes = awaitTask(store().missingImages());
        std::sort(hashes.begin(), hashes.end());
        return hashes;
    }

    // The server's account of the invoice, as a round's document page brings it.
    nlohmann::json account(std::int64_t paid) const {
        return {{"sale_id", invoice["sale_id"]},
                {"document_type", "manual_invoice"},
                {"receipt_number", invoice["receipt_number"]},
                {"customer_name", "Awa Traoré"},
                {"customer_phone", "70 11 22 33"},
                {"occurred_at", invoice["occurred_at"]},
                {"total_xof", 5000},
                {"paid_xof", paid},
                {"payment_status", paid >= 5000 ? "confirmed" : "partial"},
                {"change_sequence", 1}};
    }
    static QCoro::Task<> cacheAccount(LocalStore& store, nlohmann::json account) {
        return DocumentAccountCache::cacheDocumentAccounts(store, {std::move(account)}, 7,
                                                           DocumentAccountCache::AckMismatch::setAside);
    }

    SaleInput saleInput() const {
        return SaleInput{
            .customerName = nullptr,
            .customerPhone = nullptr,
            .deviceId = kDeviceId,
            .documentVersion = 1,
            .epoch = "epoch-1",
            .keys = deviceKeys,
            .lease = SignedLease::fromJson(lease()),
            .paymentMethod = "cash",
            .eventUtcMicros = std::nullopt,
            .platformShop = nullptr,
            .businessDetails = {{"legal_name", "Boutique Awa SARL"}},
            .businessProfileId = std::nullopt,
            .receiptMode = "standard",
            .lines = nlohmann::json::array({line(kVariantA, 1000)}),
            .serverPublicKey = serverKeys.publicKey(),
            .shopId = "shop-1",
            .shopName = "Boutique Awa",
            .tenderedXof = 1000,
            .useQuota = false,
            .warehouseId = kWarehouse,
        };
    }

    // The reading that follows a write: the counters it moved, the lists read again.
    struct Reading {
        Names moved;
        Names lists;
    };
    Reading readAfter(const std::function<void()>& write) {
        auto& c = *controller;
        const LocalStore::ChangeCounters before = awaitTask(store().changeCounters());
        write();
        std::vector<std::string> statements;
        {
            LoggedStatements logged(store());
            awaitTask(c.reloadLocal());
            statements = logged.log.statements;
        }
        // The reading took the counters first: none moved since.
        const LocalStore::ChangeCounters after = awaitTask(store().changeCounters());
        return {movedBetween(before, after), listsRead(statements)};
    }

    nlohmann::json invoice;
};

// ---- Each write, and what the next reading reads ----

struct WriteCase {
    const char* name;
    std::function<void(JournalReadingsTest&)> write;
    Names moved;
    Names lists;
    // What the lists read again show.
    std::function<void(JournalReadingsTest&, StoreController&)> shown;
};

void PrintTo(const WriteCase& row, std::ostream* os) {
    *os << row.name;
}

class ReadingAfterAWrite : public JournalReadingsTest, public ::testing::WithParamInterface<WriteCase> {};

// What the server's account of a named customer's document moves: the account, the document's revision and its
// customer's row, and the stored cursor of the document pages.
const Names kAccountTables = {"customer_directory",  "customer_documents", "device_state",    "directory_changes",
                              "directory_documents", "document_accounts",  "document_changes"};
const Names kAccountLists = {"customers", "dashboard", "documents", "meta", "receivables"};

Names with(Names names, const char* more) {
    names.insert(more);
    return names;
}

const std::vector<WriteCase> kWrites = {
    {"ImageCachedForAMainImageStillMissing",
     [](JournalReadingsTest& t) { awaitTask(t.store().cacheImage(pngImage(2))); },
     {"missing_covers", "product_images"},
     {},
     [](JournalReadingsTest& t, StoreController&) {
         EXPECT_TRUE(t.missingImages().empty());
     }},
    {"MainImageChangedToOneNotCached",
     [](JournalReadingsTest& t) {
         awaitTask(t.store().cacheCatalog({t.covered(product(kVariantA, 2500), 3, pngImage(3).hash())}));
     },
     {"catalog", "catalog_changes", "catalog_covers", "missing_covers"},
     {"catalog"},
     [](JournalReadingsTest& t, StoreController& c) {
         const CatalogProduct* a = c.catalogProductOf(kVariantA);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->coverHash().value_or(""), pngImage(3).hash());
         std::vector<std::string> expected = {pngImage(2).hash(), pngImage(3).hash()};
         std::sort(expected.begin(), expected.end());
         EXPECT_EQ(t.missingImages(), expected);
     }},
    {"MainImageNotCachedDropped",
     [](JournalReadingsTest& t) {
         awaitTask(t.store().cacheCatalog({t.covered(product(kVariantB, 10000, 1250), 3, std::nullopt)}));
     },
     {"catalog", "catalog_changes", "catalog_covers", "missing_covers"},
     {"catalog"},
     [](JournalReadingsTest& t, StoreController& c) {
         const CatalogProduct* b = c.catalogProductOf(kVariantB);
         ASSERT_NE(b, nullptr);
         EXPECT_FALSE(b->coverHash());
         EXPECT_TRUE(t.missingImages().empty());
     }},
    // The same catalogue under a new generation: every cached image goes, and the main images are to fetch again.
    {"NewCatalogueGenerationDropsTheCachedImages",
     [](JournalReadingsTest& t) { awaitTask(t.store().replaceCatalog(t.shelf(), 2)); },
     {"device_state", "missing_covers", "product_images"},
     {"dashboard", "meta"},
     [](JournalReadingsTest& t, StoreController& c) {
         EXPECT_EQ(c.catalog().size(), 2u);
         std::vector<std::string> expected = {pngImage(1).hash(), pngImage(2).hash()};
         std::sort(expected.begin(), expected.end());
         EXPECT_EQ(t.missingImages(), expected);
     }},
    // A row the comparison cannot hold to the table (its sequence a text) has the table written again whole: every
    // row deleted, then the catalogue written.
    {"CatalogueRewrittenWhole",
     [](JournalReadingsTest& t) {
         std::vector<nlohmann::json> products = t.shelf();
         products[0]["sequence"] = "3";
         products[0]["unit_price_xof"] = 900;
         awaitTask(t.store().replaceCatalog(products, 1));
     },
     {"catalog", "catalog_changes"},
     {"catalog"},
     [](JournalReadingsTest&, StoreController& c) {
         ASSERT_EQ(c.catalog().size(), 2u);
         const CatalogProduct* a = c.catalogProductOf(kVariantA);
         ASSERT_NE(a, nullptr);
         EXPECT_EQ(a->unitPriceXof().orZero(), 900);
     }},
    // The owner settles the invoice at the server: a round's document page brings its account alone.
    {"InvoiceSettledAtTheServer", [](JournalReadingsTest& t) { awaitTask(t.cacheAccount(t.store(), t.account(5000))); },
     kAccountTables, kAccountLists,
     [](JournalReadingsTest&, StoreController& c) {
         EXPECT_TRUE(c.receivables().empty());
         ASSERT_EQ(c.recentManualInvoices().size(), 1u);
         EXPECT_EQ(c.recentManualInvoices()[0].value("payment_status", ""), "confirmed");
         ASSERT_EQ(c.customers().size(), 1u);
         EXPECT_EQ(c.customers()[0].value("balance_due_xof", -1), 0);
     }},
    // Another register of the shop takes part of the invoice: its payment comes with the account.
    {"PaymentTakenByAnotherRegister",
     [](JournalReadingsTest& t) {
         nlohmann::json account = t.account(2000);
         account["payments"] = {{{"id", "5f0c1b2a-0000-4000-8000-000000000031"},
                                 {"document_id", t.invoice["sale_id"]},
                                 {"amount_xof", 2000},
                                 {"method", "cash"},
                                 {"reference", nullptr},
                                 {"created_at", t.invoice["occurred_at"]},
                                 {"device_id", kOtherRegister}}};
         awaitTask(t.cacheAccount(t.store(), std::move(account)));
     },
     with(kAccountTables, "document_payment_cache"), kAccountLists,
     [](JournalReadingsTest&, StoreController& c) {
         ASSERT_EQ(c.receivables().size(), 1u);
         EXPECT_EQ(c.receivables()[0]->due(), 3000);
         ASSERT_EQ(c.recentManualInvoices().size(), 1u);
         EXPECT_EQ(c.recentManualInvoices()[0].value("paid_xof", -1), 2000);
         ASSERT_EQ(c.customers().size(), 1u);
         EXPECT_EQ(c.customers()[0].value("balance_due_xof", -1), 3000);
     }},
    {"SaleRecorded",
     [](JournalReadingsTest& t) { awaitTask(t.store().enqueueSale(t.saleInput())); },
     {"device_event_outbox", "device_state", "document_changes", "local_sales"},
     {"conflicts", "dashboard", "documents", "meta", "outbox", "receivables"},
     [](JournalReadingsTest&, StoreController& c) {
         ASSERT_EQ(c.recentSales().size(), 1u);
         EXPECT_EQ(c.recentSales()[0].value("total_xof", 0), 800);
         EXPECT_EQ(c.pendingCount(), 2);
     }},
    {"InvoiceAcknowledged",
     [](JournalReadingsTest& t) {
         const std::vector<nlohmann::json> pending = awaitTask(t.store().pendingEvents());
         ASSERT_EQ(pending.size(), 1u);
         awaitTask(t.store().applyAcknowledgement({{"event_id", pending[0]["event_id"]},
                                                   {"payload_hash", pending[0]["payload_hash"]},
                                                   {"sequence", pending[0]["sequence"]},
                                                   {"status", "accepted"},
                                                   {"receipt", {{"payment_status", "unpaid"}}}}));
     },
     // The answer settles the document's status and receipt, and so its customer's row.
     {"customer_directory", "customer_documents", "device_event_outbox", "directory_changes", "directory_documents",
      "document_changes", "local_sales"},
     {"conflicts", "customers", "dashboard", "documents", "outbox", "receivables"},
     [](JournalReadingsTest&, StoreController& c) {
         EXPECT_EQ(c.pendingCount(), 0);
         ASSERT_EQ(c.recentManualInvoices().size(), 1u);
         EXPECT_EQ(c.recentManualInvoices()[0].value("status", ""), "consolidated");
     }},
    {"PaymentRequestStaged",
     [](JournalReadingsTest& t) {
         awaitTask(DocumentAccountCache::stageDocumentPayment(t.store(),
                                                              {{"operation_id", "5f0c1b2a-0000-4000-8000-000000000041"},
                                                               {"document_id", t.invoice["sale_id"]},
                                                               {"amount_xof", 1000},
                                                               {"method", "cash"},
                                                               {"reference", nullptr}}));
     },
     {"document_changes", "pending_document_payments"},
     {"dashboard", "receivables"},
     [](JournalReadingsTest&, StoreController& c) {
         ASSERT_EQ(c.receivables().size(), 1u);
         EXPECT_TRUE(c.receivables()[0]->hasPendingPayment());
     }},
    {"QuotaGranted",
     [](JournalReadingsTest& t) {
         awaitTask(t.store().cacheQuotas({{{"id", "quota-1"},
                                           {"variant_id", kVariantA},
                                           {"warehouse_id", kWarehouse},
                                           {"generation", 1},
                                           {"quantity_granted_milli", 5000},
                                           {"quantity_consumed_milli", 0},
                                           {"status", "active"}}}));
     },
     {"local_quotas"},
     {"quotas"},
     [](JournalReadingsTest&, StoreController& c) {
         EXPECT_EQ(c.quotas().size(), 1u);
     }},
    {"MarketplacePayloadCached",
     [](JournalReadingsTest& t) {
         messaging_cache_storage::MessagingCacheWrite entry;
         entry.owner = "owner-1";
         entry.scope = "scope-1";
         entry.area = "conversations";
         entry.key = "page-1";
         entry.payload = {1, 2, 3};
         entry.fingerprint = "f-1";
         EXPECT_TRUE(awaitTask(t.store().writeMessagingCache(entry)));
     },
     {"messaging_cache"},
     {},
     [](JournalReadingsTest&, StoreController&) {
     }},
};

TEST_P(ReadingAfterAWrite, MovesTheCountersOfItsTablesAndTheirListsAloneAreReadAgain) {
    const WriteCase& row = GetParam();
    auto& c = startWithJournal();
    const std::int64_t local = c.localRevision();
    const std::int64_t documents = c.documentRevision();
    const Reading reading = readAfter([&] { row.write(*this); });
    EXPECT_EQ(reading.moved, row.moved) << "the counters moved";
    EXPECT_EQ(reading.lists, row.lists) << "the lists read again";
    row.shown(*this, c);
    if (row.lists.empty()) {
        EXPECT_EQ(c.localRevision(), local);
        EXPECT_EQ(c.documentRevision(), documents);
    }
    // Nothing written since: the next reading reads nothing.
    EXPECT_EQ(readAfter([] {}).lists, Names{});
}

INSTANTIATE_TEST_SUITE_P(EachWrite, ReadingAfterAWrite, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& row) { return std::string(row.param.name); });

// ---- Another connection ----

// A second program on the same journal (another window on the same profile) settles the invoice and records a
// sale: this store's own counters never saw those writes, yet the next reading shows them, read whole once.
TEST_F(JournalReadingsTest, WritesOfAnotherConnectionAreShownByTheNextReading) {
    auto& c = startWithJournal();
    const Reading reading = readAfter([this] {
        LocalStore other(journalPath(), clock);
        awaitTask(cacheAccount(other, account(5000)));
        awaitTask(other.enqueueSale(saleInput()));
        awaitTask(other.close());
    });
    EXPECT_EQ(reading.moved, Names{""});
    EXPECT_EQ(reading.lists, (Names{"catalog", "conflicts", "customers", "dashboard", "documents", "meta", "outbox",
                                    "quotas", "receivables"}));
    // The invoice settled, and the sale waiting for the server in its place among the documents due.
    ASSERT_EQ(c.receivables().size(), 1u);
    EXPECT_EQ(c.receivables()[0]->documentType(), "stock_sale");
    ASSERT_EQ(c.recentManualInvoices().size(), 1u);
    EXPECT_EQ(c.recentManualInvoices()[0].value("payment_status", ""), "confirmed");
    ASSERT_EQ(c.customers().size(), 1u);
    EXPECT_EQ(c.customers()[0].value("balance_due_xof", -1), 0);
    EXPECT_EQ(c.recentSales().size(), 1u);
    EXPECT_EQ(c.pendingCount(), 2);

    // Seen once: this store's own writes are read by their lists again, the other connection's no more.
    const Reading next = readAfter([&] { awaitTask(store().setMeta("document_cursor", "8")); });
    EXPECT_EQ(next.moved, Names{"device_state"});
    EXPECT_EQ(next.lists, (Names{"dashboard", "meta"}));
    // A reading by another connection changes nothing.
    {
        LocalStore other(journalPath(), clock);
        (void)awaitTask(other.pendingCount());
        awaitTask(other.close());
    }
    EXPECT_EQ(readAfter([] {}).lists, Names{});
}

} // namespace
