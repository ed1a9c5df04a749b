// The rows the readings find documents and units through: each write keeps them in its own transaction, a
// rebuild from scratch finds exactly the same rows, and the upgrade of a journal that had none fills them.

#include "test_support/earlier_journal.h"
#include "test_support/journal_fixture.h"

#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <utility>

namespace tlr {
namespace {

using test::awaitTask;

// Every derived row, in a fixed order.
std::string derivedRows(SQLite::Database& db) {
    std::string text;
    for (const auto& row : sql::selectAll(db, "SELECT id,customer_key,name,phone,occurred_at,place,total_xof,due_xof,"
                                              "failure_code,failure_message,printf('%.9f',day) AS day FROM "
                                              "directory_documents ORDER BY id")) {
        text += row.toJson().dump() + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT * FROM customer_directory ORDER BY customer_key")) {
        text += row.toJson().dump() + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT id FROM counted_invoices ORDER BY id")) {
        text += "invoice " + row.text("id") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT id FROM counted_conflicts ORDER BY id")) {
        text += "to examine " + row.text("id") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT name,value FROM journal_counts ORDER BY name")) {
        text += row.text("name") + " " + std::to_string(row.integer("value")) + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT event_id,unit_key FROM outbox_units ORDER BY 1,2")) {
        text += row.text("event_id") + " " + row.text("unit_key") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT variant_id,hash FROM catalog_covers ORDER BY variant_id")) {
        text += "cover " + row.text("variant_id") + " " + row.text("hash") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT hash FROM missing_covers ORDER BY hash")) {
        text += "missing " + row.text("hash") + "\n";
    }
    return text;
}

// Leaves the file as an earlier release wrote it: without the indexes and rows of the releases after `version`.
void asRelease(const std::string& path, int version) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    test::asEarlierRelease(db, version);
}

class JournalIndexTest : public test::JournalTest {
protected:
    static nlohmann::json ack(const nlohmann::json& recorded, const std::string& status) {
        nlohmann::json a = {{"event_id", recorded["event_id"]},
                            {"payload_hash", recorded["payload_hash"]},
                            {"sequence", recorded["sequence"]},
                            {"status", status}};
        if (status == "accepted") {
            a["receipt"] = {{"payment_status", "confirmed"}};
        } else {
            a["message"] = "Refusé.";
        }
        return a;
    }

    nlohmann::json invoiceFor(std::string name, std::string phone) {
        ManualInvoiceInput input = invoiceInput();
        input.customerName = std::move(name);
        input.customerPhone = std::move(phone);
        const nlohmann::json document = awaitTask(store().enqueueManualInvoice(input));
        const auto row = onJournal<sql::Row>([id = document["event_id"].get<std::string>()](SQLite::Database& db) {
            return sql::selectOne(db, "SELECT sequence,payload_hash FROM device_event_outbox WHERE event_id=?", {id});
        });
        return {{"event_id", document["event_id"]},
                {"sequence", row.integer("sequence")},
                {"payload_hash", row.text("payload_hash")},
                {"sale_id", document["sale_id"]}};
    }

    // A journal holding every kind of document in every state the readings tell apart, and a catalogue whose
    // products show every form of main image.
    void fillJournal() {
        const std::string hash(64, 'a');
        awaitTask(store().cacheCatalog({
            {{"variant_id", "p-main"}, {"sequence", 1}, {"images", {{{"hash", hash}}, {{"hash", std::string(64, 'b')}}}}},
            {{"variant_id", "p-shared"}, {"sequence", 1}, {"images", {{{"hash", hash}}}}},
            {{"variant_id", "p-second-only"}, {"sequence", 1}, {"images", {{{"url", "x"}}, {{"hash", std::string(64, 'c')}}}}},
            {{"variant_id", "p-upper"}, {"sequence", 1}, {"images", {{{"hash", std::string(64, 'A')}}}}},
            {{"variant_id", "p-short"}, {"sequence", 1}, {"images", {{{"hash", "abc"}}}}},
            {{"variant_id", "p-number"}, {"sequence", 1}, {"images", {{{"hash", 12}}}}},
            {{"variant_id", "p-object"}, {"sequence", 1}, {"images", {{"0", {{"hash", std::string(64, 'd')}}}}}},
            {{"variant_id", "p-none"}, {"sequence", 1}},
        }));
        // A row no write of the register leaves: its text is no JSON. The upgrade must still open the journal.
        onJournal<int>([](SQLite::Database& db) {
            return sql::exec(db, "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES('p-damaged',1,'{not json')");
        });
        nlohmann::json tracked = {{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                  {"quantity_milli", 2000},
                                  {"unit_tracking", true},
                                  {"unit_identifiers", {" imei-0001 ", "Ab7"}}};
        recordSaleEvent("online", {tracked});
        tracked["unit_identifiers"] = {"q-9"};
        const nlohmann::json refusedQuota = recordSaleEvent("quota", {tracked});
        awaitTask(store().applyAcknowledgement(ack(refusedQuota, "rejected_with_reason")));
        const nlohmann::json accepted = recordSaleEvent(
            "online", {{{"variant_id", "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e"}, {"quantity_milli", 1000}}});
        awaitTask(store().applyAcknowledgement(ack(accepted, "accepted")));

        const nlohmann::json byName = invoiceFor("Aminata Koné", "");
        awaitTask(store().applyAcknowledgement(ack(byName, "accepted")));
        invoiceFor(" AMINATA KONE ", "");
        const nlohmann::json byPhone = invoiceFor("Société Kaboré", "+226 70 11 22 33");
        const nlohmann::json refused = invoiceFor("Issa", "");
        awaitTask(store().applyAcknowledgement(ack(refused, "rejected_with_reason")));
        clock().advance(1'800'000'000LL);
        invoiceFor("Awa", "(70) 11-22.33");

        // The server's account of one document names its customer otherwise; another is known only there.
        awaitTask(
            DocumentAccountCache::cacheDocumentAccounts(store(), {{{"sale_id", byPhone["sale_id"]},
                                                                   {"total_xof", 5000},
                                                                   {"paid_xof", 1000},
                                                                   {"change_sequence", 2},
                                                                   {"customer_name", "Kaboré SARL"},
                                                                   {"customer_phone", ""},
                                                                   {"occurred_at", "2026-05-01T08:00:00.000Z"}},
                                                                  {{"sale_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                                                                   {"total_xof", 800},
                                                                   {"paid_xof", 0},
                                                                   {"change_sequence", 1},
                                                                   {"customer_name", "Awa"},
                                                                   {"customer_phone", "70112233"},
                                                                   {"occurred_at", "2026-04-01T08:00:00.000Z"}}}));
    }
};

TEST_F(JournalIndexTest, RowsKeptByEachWriteAreTheRowsARebuildFindsAndTheUpgradeFills) {
    fillJournal();
    const std::string kept = onJournal<std::string>([](SQLite::Database& db) { return derivedRows(db); });

    // What the writes kept: the named documents that count (the refused invoice does not), each under the
    // directory's key; the units of the pending sale only.
    const auto keys = onJournal<std::vector<std::string>>([](SQLite::Database& db) {
        std::vector<std::string> out;
        for (const auto& row :
             sql::selectAll(db, "SELECT customer_key,count(*) AS n FROM directory_documents GROUP BY 1 ORDER BY 1")) {
            out.push_back(row.text("customer_key") + " x" + std::to_string(row.integer("n")));
        }
        return out;
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"name:aminata kone x2", "name:kabore sarl x1", "phone:70112233 x2"}));
    // The main image of a product is its first image's hash, when that is 64 lower-case hex digits.
    const auto covers = onJournal<std::vector<std::string>>([](SQLite::Database& db) {
        std::vector<std::string> out;
        for (const auto& row : sql::selectAll(db, "SELECT variant_id,hash FROM catalog_covers ORDER BY 1")) {
            out.push_back(row.text("variant_id") + " " + row.text("hash").substr(0, 2));
        }
        return out;
    });
    EXPECT_EQ(covers, (std::vector<std::string>{"p-main aa", "p-shared aa"}));
    EXPECT_EQ(awaitTask(store().pendingTrackedUnitIdentifiers()), (std::set<std::string>{"IMEI-0001", "AB7"}));
    // The refused quota sale and the refused invoice are to examine.
    EXPECT_EQ(awaitTask(store().conflictCount()), 2);
    EXPECT_EQ(awaitTask(DocumentHistory::customerDocumentsPage(store(), "name:aminata kone")).items.size(), 2u);
    EXPECT_EQ(awaitTask(DocumentHistory::customerDocumentsPage(store(), "phone:70112233")).items.size(), 2u);

    const std::string rebuilt = onJournal<std::string>([](SQLite::Database& db) {
        journal_index::rebuild(db);
        catalog_cache::rebuildCovers(db);
        return derivedRows(db);
    });
    EXPECT_EQ(rebuilt, kept);

    const std::string events = onJournal<std::string>([](SQLite::Database& db) {
        std::string text;
        for (const auto& row : sql::selectAll(db, "SELECT * FROM device_event_outbox ORDER BY rowid")) {
            text += row.toJson().dump() + "\n";
        }
        return text;
    });
    awaitTask(store().close());
    const std::string original = stdPath("current.sqlite");
    std::filesystem::copy_file(stdPath("journal.sqlite"), original);
    for (const int version : {4, 5, 8, 9, 10, 11}) {
        const std::string path = stdPath("release" + QString::number(version) + ".sqlite");
        std::filesystem::copy_file(original, path);
        asRelease(path, version);
        auto db = schema::openJournal(path);
        EXPECT_EQ(schema::userVersion(*db), schema::kVersion) << version;
        EXPECT_EQ(derivedRows(*db), kept) << version;
        std::string after;
        for (const auto& row : sql::selectAll(*db, "SELECT * FROM device_event_outbox ORDER BY rowid")) {
            after += row.toJson().dump() + "\n";
        }
        EXPECT_EQ(after, events) << version;
    }
}

// Every object's creation text, by its type and name.
std::set<std::string> storedTexts(SQLite::Database& db) {
    std::set<std::string> texts;
    for (const auto& row : sql::selectAll(db, "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL")) {
        texts.insert(row.text("type") + " " + row.text("name") + ": " + row.text("sql"));
    }
    return texts;
}

// The ids of the documents a list shows, in its order.
std::vector<std::string> idsOf(const std::vector<nlohmann::json>& documents) {
    std::vector<std::string> ids;
    for (const nlohmann::json& document : documents) {
        ids.push_back(document.value("sale_id", ""));
    }
    return ids;
}

// What the readings through the indexes of documents show of a journal: the history of each kind of document,
// the receivables, today's figures.
std::string readingsThroughTheIndexes(LocalStore& store) {
    std::string text;
    for (const auto& [type, mode] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"stock_sale", std::nullopt}, {"stock_sale", "standard"}, {"manual_invoice", std::nullopt}}) {
        for (const std::string& id : idsOf(
                 awaitTask(DocumentHistory::historyPage(store, type, {.pageSize = 100, .receiptMode = mode})).items)) {
            text += type + " " + mode.value_or("any") + " " + id + "\n";
        }
    }
    for (const std::string& id : idsOf(awaitTask(DocumentAccountCache::receivables(store)))) {
        text += "due " + id + "\n";
    }
    const nlohmann::json figures = awaitTask(store.dashboardFigures(0));
    text += "today " + figures.at("today_sales_count").dump() + " " + figures.at("today_sales_xof").dump() + " " +
            figures.at("invoice_count").dump() + "\n";
    return text;
}

// A journal of an earlier release holding a receipt and an account that are not JSON text (no release writes
// such a row: a damaged disk, a hand edit) still opens and upgrades: the indexes of the documents read them as
// nothing, so the readings through them skip them and show what they showed; the customer directory reports
// them, as it did before the upgrade; and new documents are recorded and shown.
TEST_F(JournalIndexTest, AnEarlierReleaseJournalWithADamagedReceiptAndAccountOpensAndItsReadingsSkipThem) {
    fillJournal();
    const std::string shown = readingsThroughTheIndexes(store());
    ASSERT_NE(shown.find("manual_invoice any "), std::string::npos);
    ASSERT_NE(shown.find("due "), std::string::npos);
    awaitTask(store().close());
    const std::string path = stdPath("journal.sqlite");
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        test::asEarlierRelease(db, 4);
        db.exec("INSERT INTO local_sales(id,event_id,status,receipt) VALUES('damaged-sale','damaged-event',"
                "'recorded_local','{\"document_type\":\"manual_invoice\",\"total_xof\":')");
        db.exec("INSERT INTO document_accounts(id,sequence,snapshot) VALUES('damaged-account',1,'not json')");
    }
    {
        auto db = schema::openJournal(path);
        EXPECT_EQ(schema::userVersion(*db), schema::kVersion);
        EXPECT_EQ(storedTexts(*db), storedTexts(*schema::openJournal(stdPath("new.sqlite"))));
        EXPECT_EQ(
            sql::selectAll(*db, "SELECT id FROM directory_documents WHERE failure_code='invalid_json' ORDER BY id")
                .size(),
            2u);
    }

    auto upgraded = LocalStore::file(QString::fromStdString(path), _clock);
    EXPECT_EQ(readingsThroughTheIndexes(*upgraded), shown);
    try {
        awaitTask(DocumentAccountCache::customerDirectory(*upgraded));
        ADD_FAILURE() << "the directory was read over a damaged document";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_json");
    }
    const nlohmann::json invoice = awaitTask(upgraded->enqueueManualInvoice(invoiceInput()));
    const HistoryPage invoices = awaitTask(DocumentHistory::historyPage(*upgraded, "manual_invoice", {.pageSize = 1}));
    ASSERT_EQ(invoices.items.size(), 1u);
    EXPECT_EQ(invoices.items.front().at("sale_id"), invoice.at("sale_id"));
    awaitTask(upgraded->close());
}

struct CutShortCase {
    const char* name;
    int version;
};

class UpgradeCutShortTest : public JournalIndexTest, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(UpgradeCutShortTest, AnUpgradeCutShortAtAnyStatementLeavesThePreviousReleaseFileWhole) {
    const int release = GetParam().version;
    fillJournal();
    const std::string kept = onJournal<std::string>([](SQLite::Database& db) { return derivedRows(db); });
    awaitTask(store().close());
    asRelease(stdPath("journal.sqlite"), release);
    std::set<std::string> before;
    {
        SQLite::Database db(stdPath("journal.sqlite"), SQLite::OPEN_READONLY);
        before = storedTexts(db);
    }
    // Each attempt on a fresh copy of the previous release's file; a failure after the commit (in the settings
    // that follow it) leaves the upgraded file, whole.
    for (int failAt = 1;; ++failAt) {
        const std::string copy = stdPath("attempt.sqlite");
        std::filesystem::remove(copy);
        std::filesystem::copy_file(stdPath("journal.sqlite"), copy);
        SQLite::Database db(copy, SQLite::OPEN_READWRITE);
        bool failed = false;
        bool fired = false;
        {
            sql::StatementFailure failure(db, failAt);
            try {
                schema::prepareJournal(db);
            } catch (const std::exception&) {
                failed = true;
            }
            fired = failure.fired();
        }
        if (!fired) {
            ASSERT_FALSE(failed);
            EXPECT_EQ(derivedRows(db), kept);
            break;
        }
        ASSERT_TRUE(failed) << failAt;
        if (schema::userVersion(db) == schema::kVersion) {
            EXPECT_EQ(derivedRows(db), kept) << failAt;
            continue;
        }
        EXPECT_EQ(schema::userVersion(db), release) << failAt;
        EXPECT_EQ(storedTexts(db), before) << failAt;
    }
    auto db = schema::openJournal(stdPath("journal.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), schema::kVersion);
    EXPECT_EQ(derivedRows(*db), kept);
}

INSTANTIATE_TEST_SUITE_P(Releases, UpgradeCutShortTest,
                         ::testing::Values(CutShortCase{"release4", 4}, CutShortCase{"release11", 11}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr
