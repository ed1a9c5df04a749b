// Every reading the register makes after a round or a recording, and the checks a sale makes inside its
// transaction, go through an index: none walks the whole of the documents, the accounts or the outbox, which
// grow with every sale for years. The statements are the ones the readings really run (caught by SQLite's
// trace), each explained by SQLite's planner.

#include "document_fixture.h"

#include "test_support/test_clock.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/document_history.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/outbox.h"
#include "tlr_domain/std_regex.h"

#include <sqlite3.h>

#include <cstring>
#include <map>

namespace tlr {
namespace {

// The tables that grow with the journal, by name and by the aliases the readings give them.
const std::map<std::string, std::string> kGrowing = {{"local_sales", "local_sales"},
                                                     {"s", "local_sales"},
                                                     {"document_accounts", "document_accounts"},
                                                     {"a", "document_accounts"},
                                                     {"x", "document_accounts"},
                                                     {"device_event_outbox", "device_event_outbox"},
                                                     {"o", "device_event_outbox"},
                                                     {"c", "directory_documents"},
                                                     {"outbox_units", "outbox_units"},
                                                     {"directory_documents", "directory_documents"},
                                                     {"journal_changes", "journal_changes"},
                                                     {"catalog_changes", "catalog_changes"},
                                                     {"ch", "catalog_changes"},
                                                     {"counted_invoices", "counted_invoices"},
                                                     {"counted_conflicts", "counted_conflicts"},
                                                     {"u", "outbox_units"}};

// A walk through one of these indexes reads only the rows they hold (what is pending, what is open).
const std::set<std::string> kPartialIndexes = {"outbox_pending", "sales_by_time", "sales_open", "accounts_open",
                                               "directory_documents_failed"};

int collect(unsigned type, void* context, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    // Trigger bodies report themselves as "-- TRIGGER name".
    if (type == SQLITE_TRACE_STMT && sql != nullptr && std::strncmp(sql, "--", 2) != 0) {
        static_cast<std::vector<std::string>*>(context)->push_back(sql);
    }
    return 0;
}

// The steps of the plan of `statement` that walk a whole growing table (or one of its full indexes), one a line.
std::string fullScans(SQLite::Database& db, const std::string& statement) {
    static const std::regex scan(R"(^SCAN (\S+)(?: USING (?:COVERING )?INDEX (\S+))?)");
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + statement);
    std::string found;
    while (plan.executeStep()) {
        const std::string detail = plan.getColumn(3).getString();
        std::smatch match;
        if (std::regex_search(detail, match, scan) && kGrowing.count(match[1].str()) &&
            !(match[2].matched && kPartialIndexes.count(match[2].str()))) {
            found += detail + "\n";
        }
    }
    return found;
}

class ReadingPlanDetectorTest : public test::DocumentJournalTest {};

struct PlanRow {
    const char* name;
    std::function<void(SQLite::Database&)> reading;
};

class ReadingPlanTest : public test::DocumentJournalTest, public ::testing::WithParamInterface<PlanRow> {};

TEST_P(ReadingPlanTest, GoesThroughAnIndexNeverAWholeGrowingTable) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(db().getHandle(), SQLITE_TRACE_STMT, &collect, &statements);
    try {
        GetParam().reading(db());
    } catch (const std::exception&) {
        // Only the statements matter here; an empty journal may refuse a reading.
    }
    sqlite3_trace_v2(db().getHandle(), 0, nullptr, nullptr);
    ASSERT_FALSE(statements.empty());

    for (const std::string& statement : statements) {
        if (statement.rfind("BEGIN", 0) == 0 || statement.rfind("COMMIT", 0) == 0 ||
            statement.rfind("ROLLBACK", 0) == 0) {
            continue;
        }
        EXPECT_EQ(fullScans(db(), statement), "") << statement;
    }
}

TEST_F(ReadingPlanDetectorTest, SeesAWholeTableWalkUnderItsAliasAndAWalkOfAWholeIndex) {
    EXPECT_NE(fullScans(db(), "SELECT receipt FROM local_sales s WHERE json_extract(s.receipt,'$.total_xof')>0"), "");
    EXPECT_NE(fullScans(db(), "SELECT count(*) FROM local_sales"), ""); // through its smallest index: all rows
    EXPECT_EQ(fullScans(db(), "SELECT count(*) FROM device_event_outbox WHERE status='pending'"), "");
    EXPECT_EQ(fullScans(db(), "SELECT receipt FROM local_sales WHERE id=?"), "");
}

// A history of one receipt mode seeks the documents of its type and mode together: through the type alone it would
// read every sale of a shop that has none of that mode, to find none.
TEST_F(ReadingPlanDetectorTest, AHistoryOfOneReceiptModeSeeksItsTypeAndModeTogether) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(db().getHandle(), SQLITE_TRACE_STMT, &collect, &statements);
    DocumentHistory::historyPage(db(), "stock_sale", {.pageSize = 8, .receiptMode = "grocery"});
    sqlite3_trace_v2(db().getHandle(), 0, nullptr, nullptr);
    ASSERT_EQ(statements.size(), 1u);
    std::string steps;
    SQLite::Statement plan(db(), "EXPLAIN QUERY PLAN " + statements.front());
    while (plan.executeStep()) {
        steps += plan.getColumn(3).getString() + "\n";
    }
    EXPECT_NE(steps.find("USING INDEX sales_by_type_mode (<expr>=? AND <expr>=?)"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

// A local document and a server account, named and open, each with a payment request, as the writes leave them:
// the readings of changes then read each of them.
void writeChangedDocuments(SQLite::Database& db) {
    const nlohmann::json receipt = {{"customer_name", "Awa"}, {"occurred_at", "2026-01-01T08:00:00.000Z"},
                                    {"total_xof", 500}};
    sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('d-1','e-1','recorded_local',?)",
              {receipt.dump()});
    sql::exec(db, "INSERT INTO document_accounts(id,sequence,snapshot) VALUES('d-2',1,?)", {receipt.dump()});
    for (const char* id : {"d-1", "d-2"}) {
        sql::exec(db, "INSERT INTO pending_document_payments(id,document_id,request) VALUES(?,?,'{}')",
                  {std::string("p-") + id, id});
        journal_index::documentChanged(db, id);
    }
}

const Clock& clock() {
    static const test::TestClock fixed;
    return fixed;
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ReadingPlanTest,
    ::testing::Values(
        PlanRow{"recent_standard_sales",
                [](SQLite::Database& db) {
                    DocumentHistory::historyPage(db, "stock_sale", {.pageSize = 8, .receiptMode = "standard"});
                }},
        PlanRow{"recent_grocery_sales",
                [](SQLite::Database& db) {
                    DocumentHistory::historyPage(db, "stock_sale", {.pageSize = 8, .receiptMode = "grocery"});
                }},
        PlanRow{"recent_manual_invoices",
                [](SQLite::Database& db) { DocumentHistory::historyPage(db, "manual_invoice", {.pageSize = 8}); }},
        PlanRow{"history_later_page_fully_paid",
                [](SQLite::Database& db) {
                    DocumentHistory::historyPage(db, "stock_sale", {.before = 40, .fullyPaidOnly = true});
                }},
        PlanRow{"customer_by_name",
                [](SQLite::Database& db) { DocumentHistory::customerDocumentsPage(db, "name:awa"); }},
        PlanRow{"customer_by_phone_later_page",
                [](SQLite::Database& db) {
                    DocumentHistory::customerDocumentsPage(db, "phone:70112233", CustomerCursor{2461000.5, "z"});
                }},
        PlanRow{"local_document", [](SQLite::Database& db) { DocumentHistory::localDocument(db, "d-1"); }},
        PlanRow{"receivables", [](SQLite::Database& db) { DocumentAccountCache::receivables(db); }},
        PlanRow{"customer_directory", [](SQLite::Database& db) { DocumentAccountCache::customerDirectory(db); }},
        PlanRow{"receivables_changed",
                [](SQLite::Database& db) {
                    writeChangedDocuments(db);
                    DocumentAccountCache::receivablesSince(db, std::int64_t{0});
                }},
        PlanRow{"customer_directory_changed",
                [](SQLite::Database& db) {
                    writeChangedDocuments(db);
                    DocumentAccountCache::customerDirectorySince(db, std::int64_t{0});
                }},
        PlanRow{"document_account", [](SQLite::Database& db) { DocumentAccountCache::documentAccount(db, "d-1"); }},
        PlanRow{"receivable_by_id", [](SQLite::Database& db) { DocumentAccountCache::receivable(db, "d-1"); }},
        PlanRow{"pending_payment",
                [](SQLite::Database& db) { DocumentAccountCache::pendingDocumentPayment(db, "d-1"); }},
        PlanRow{"dashboard", [](SQLite::Database& db) { catalog_cache::dashboard(db, {}, clock()); }},
        PlanRow{"pending_events", [](SQLite::Database& db) { outbox::pendingEvents(db); }},
        PlanRow{"pending_count", [](SQLite::Database& db) { outbox::pendingCount(db); }},
        PlanRow{"conflict_count", [](SQLite::Database& db) { outbox::conflictCount(db); }},
        PlanRow{"pending_online_quantities", [](SQLite::Database& db) { outbox::pendingOnlineQuantities(db); }},
        PlanRow{"pending_units", [](SQLite::Database& db) { outbox::pendingTrackedUnitIdentifiers(db); }},
        PlanRow{"sale_unit_check", [](SQLite::Database& db) { journal_index::unitPending(db, "IMEI-1"); }},
        PlanRow{"document_changed", [](SQLite::Database& db) { journal_index::documentChanged(db, "d-1"); }},
        PlanRow{"catalogue", [](SQLite::Database& db) { catalog_cache::catalog(db); }},
        PlanRow{"catalogue_changed",
                [](SQLite::Database& db) {
                    catalog_cache::replaceCatalog(db, {{{"variant_id", "v-1"}, {"sequence", 1}, {"name", "Riz"}}}, 1);
                    catalog_cache::replaceCatalog(db, {{{"variant_id", "v-2"}, {"sequence", 1}, {"name", "Sel"}}}, 1);
                    catalog_cache::catalogChangesSince(db, std::int64_t{1});
                }},
        // A round's write of the catalogue: the marks of what it changed go through their indexes too.
        PlanRow{"catalogue_replaced",
                [](SQLite::Database& db) {
                    catalog_cache::replaceCatalog(db, {{{"variant_id", "v-1"}, {"sequence", 1}, {"name", "Riz"}}}, 1);
                    catalog_cache::replaceCatalog(db,
                                                  {{{"variant_id", "v-1"}, {"sequence", 2}, {"name", "Riz"}},
                                                   {{"variant_id", "v-2"}, {"sequence", 1}, {"name", "Sel"}}},
                                                  1);
                }},
        PlanRow{"missing_images", [](SQLite::Database& db) { catalog_cache::missingImages(db, {"a"}); }},
        PlanRow{"quotas", [](SQLite::Database& db) { catalog_cache::quotas(db); }},
        PlanRow{"metadata", [](SQLite::Database& db) { device_state::meta(db, "sequence"); }}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr
