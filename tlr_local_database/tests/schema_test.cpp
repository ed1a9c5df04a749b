#include "test_support/temp_dir.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace tlr {
namespace {

using sql::exec;
using sql::selectAll;
using sql::selectOne;

std::set<std::string> objectNames(SQLite::Database& db, const std::string& type) {
    std::set<std::string> names;
    for (const auto& row :
         selectAll(db, "SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'", {type})) {
        names.insert(row.text("name"));
    }
    return names;
}

// A file as an older release left it: that version's statements, its user_version, and some rows.
void makeOldFile(const std::string& path, int version) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const auto& all = schema::creationStatements();
    std::vector<int> numbers;
    for (int n = 2; n <= 13; ++n) {
        numbers.push_back(n);
    }
    if (version >= 2) {
        numbers.push_back(1);
    }
    if (version >= 3) {
        for (int n = 14; n <= 19; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 4) {
        for (int n = 20; n <= 22; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 5) {
        for (int n = 23; n <= 34; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 6) {
        for (int n = 35; n <= 40; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 7) {
        for (int n = 41; n <= 44; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 8) {
        for (int n = 45; n <= 46; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 9) {
        for (int n = 47; n <= 50; ++n) {
            numbers.push_back(n);
        }
    }
    if (version >= 10) {
        numbers.push_back(51);
    }
    for (const int n : numbers) {
        db.exec(std::string(all[static_cast<std::size_t>(n - 1)]));
    }
    db.exec("PRAGMA user_version = " + std::to_string(version) + ";");
    exec(db, "INSERT INTO device_state(key,value) VALUES('device_id','d-1'),('sequence','7')");
    exec(db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
             "VALUES('e-1',7,'h','{}','pending')");
    exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('s-1','e-1','recorded_local','{}')");
    if (version >= 3) {
        exec(db, "INSERT INTO document_accounts(id,sequence,snapshot) VALUES('s-1',3,'{}')");
    }
}

void expectOldRowsKept(SQLite::Database& db, int version) {
    EXPECT_EQ(selectOne(db, "SELECT value FROM device_state WHERE key='sequence'").text("value"), "7");
    EXPECT_EQ(selectOne(db, "SELECT count(*) AS n FROM device_event_outbox").integer("n"), 1);
    EXPECT_EQ(selectOne(db, "SELECT status FROM local_sales WHERE id='s-1'").text("status"), "recorded_local");
    if (version >= 3) {
        EXPECT_EQ(selectOne(db, "SELECT sequence FROM document_accounts").integer("sequence"), 3);
    }
}

class SchemaTest : public test::TempDirTest {};

const std::set<std::string> kTables = {"product_images",
                                       "device_state",
                                       "catalog",
                                       "local_quotas",
                                       "local_sales",
                                       "provisional_stock",
                                       "device_event_outbox",
                                       "document_accounts",
                                       "document_payment_cache",
                                       "pending_document_payments",
                                       "messaging_cache",
                                       "outbox_units",
                                       "customer_documents",
                                       "directory_documents",
                                       "customer_directory",
                                       "document_changes",
                                       "directory_changes",
                                       "counted_invoices",
                                       "journal_counts",
                                       "catalog_changes",
                                       "catalog_covers",
                                       "counted_conflicts",
                                       "missing_covers"};
const std::set<std::string> kIndexes = {
    "quota_lookup",    "one_pending_payment", "messaging_cache_lru",     "messaging_cache_owner", "outbox_pending",
    "sales_by_status", "sales_by_type",       "sales_by_type_mode",      "sales_by_time",         "sales_open",
    "accounts_open",   "outbox_units_by_key", "customer_documents_page", "payments_by_time",
    "directory_documents_latest", "directory_documents_failed", "customer_directory_latest", "invoices_counted",
    "document_changes_by_revision", "directory_changes_by_revision", "catalog_changes_by_revision",
    "catalog_covers_by_hash"};
const std::set<std::string> kTriggers = {"immutable_envelope",      "preserve_outbox", "immutable_provisional",
                                         "preserve_provisional",    "preserve_sales",  "immutable_payment_request",
                                         "preserve_payment_request", "catalog_covers_missing_insert",
                                         "catalog_covers_missing_delete", "catalog_covers_missing_update",
                                         "product_images_missing_insert", "product_images_missing_delete"};

TEST_F(SchemaTest, NewFileHasTheWholeSchemaWithTheExactTexts) {
    auto db = schema::openJournal(stdPath("j.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 11);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    EXPECT_EQ(objectNames(*db, "index"), kIndexes);
    EXPECT_EQ(objectNames(*db, "trigger"), kTriggers);

    // SQLite keeps each creation text as written (dropping only "IF NOT EXISTS").
    std::set<std::string> stored;
    for (const auto& row : selectAll(*db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")) {
        stored.insert(row.text("sql"));
    }
    ASSERT_EQ(schema::creationStatements().size(), 57u);
    for (const std::string_view statement : schema::creationStatements()) {
        std::string text(statement);
        if (const auto at = text.find("IF NOT EXISTS "); at != std::string::npos) {
            text.erase(at, 14);
        }
        EXPECT_TRUE(stored.count(text)) << text;
    }
    EXPECT_EQ(selectOne(*db, "PRAGMA journal_mode").text("journal_mode"), "wal");
    EXPECT_EQ(selectOne(*db, "PRAGMA synchronous").integer("synchronous"), 2);
    EXPECT_EQ(selectOne(*db, "PRAGMA foreign_keys").integer("foreign_keys"), 1);
    EXPECT_EQ(selectOne(*db, "PRAGMA busy_timeout").integer("timeout"), 5000);
}

TEST_F(SchemaTest, ReopeningACurrentFileChangesNothing) {
    schema::openJournal(stdPath("j.sqlite"));
    auto db = schema::openJournal(stdPath("j.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 11);
    EXPECT_EQ(objectNames(*db, "table").size(), 23u);
}

struct UpgradeCase {
    const char* name;
    int version;
};

class SchemaUpgradeTest : public test::TempDirTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(SchemaUpgradeTest, OlderFileGainsTheMissingStepsAndKeepsItsRows) {
    const int version = GetParam().version;
    makeOldFile(stdPath("old.sqlite"), version);
    auto db = schema::openJournal(stdPath("old.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 11);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    EXPECT_EQ(objectNames(*db, "index"), kIndexes);
    EXPECT_EQ(objectNames(*db, "trigger"), kTriggers);
    expectOldRowsKept(*db, version);
}

INSTANTIATE_TEST_SUITE_P(Versions, SchemaUpgradeTest,
                         ::testing::Values(UpgradeCase{"version1", 1}, UpgradeCase{"version2", 2},
                                           UpgradeCase{"version3", 3}, UpgradeCase{"version4", 4},
                                           UpgradeCase{"version5", 5}, UpgradeCase{"version6", 6},
                                           UpgradeCase{"version7", 7}, UpgradeCase{"version8", 8},
                                           UpgradeCase{"version9", 9}, UpgradeCase{"version10", 10}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SchemaTest, EachOlderVersionRunsOnlyItsMissingSteps) {
    EXPECT_EQ(schema::upgradeStatements(10).size(), 6u);
    EXPECT_EQ(schema::upgradeStatements(9).size(), 7u);
    EXPECT_EQ(schema::upgradeStatements(8).size(), 11u);
    EXPECT_EQ(schema::upgradeStatements(7).size(), 13u);
    EXPECT_EQ(schema::upgradeStatements(6).size(), 17u);
    EXPECT_EQ(schema::upgradeStatements(5).size(), 23u);
    EXPECT_EQ(schema::upgradeStatements(4).size(), 35u);
    EXPECT_EQ(schema::upgradeStatements(3).size(), 38u);
    EXPECT_EQ(schema::upgradeStatements(2).size(), 44u);
    EXPECT_EQ(schema::upgradeStatements(1).size(), 45u);
    EXPECT_EQ(schema::upgradeStatements(0).size(), 57u);
    EXPECT_TRUE(schema::upgradeStatements(3).front().starts_with("CREATE TABLE IF NOT EXISTS messaging_cache("));
    EXPECT_TRUE(schema::upgradeStatements(4).front().starts_with("CREATE INDEX outbox_pending "));
    EXPECT_TRUE(schema::upgradeStatements(5).front().starts_with("CREATE TABLE directory_documents("));
    EXPECT_TRUE(schema::upgradeStatements(6).front().starts_with("CREATE TABLE document_changes("));
    EXPECT_TRUE(schema::upgradeStatements(7).front().starts_with("CREATE TABLE counted_invoices("));
    EXPECT_TRUE(schema::upgradeStatements(8).front().starts_with("CREATE TABLE catalog_changes("));
    EXPECT_TRUE(schema::upgradeStatements(9).front().starts_with("CREATE TABLE counted_conflicts("));
    EXPECT_TRUE(schema::upgradeStatements(10).front().starts_with("CREATE TABLE missing_covers("));
}

TEST_F(SchemaTest, FailedUpgradeLeavesTheOldVersionAndItsRowsThenSucceedsOnceTheObstacleIsGone) {
    makeOldFile(stdPath("old.sqlite"), 1);
    {
        // An object that the version 3 step will try to create, planted by hand.
        SQLite::Database db(stdPath("old.sqlite"), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE document_accounts(x)");
    }
    EXPECT_THROW(schema::openJournal(stdPath("old.sqlite")), SQLite::Exception);
    {
        SQLite::Database db(stdPath("old.sqlite"), SQLite::OPEN_READWRITE);
        EXPECT_EQ(schema::userVersion(db), 1);
        // Not even the step that ran before the failing statement stayed.
        EXPECT_FALSE(objectNames(db, "table").count("product_images"));
        expectOldRowsKept(db, 1);
        db.exec("DROP TABLE document_accounts");
    }
    auto db = schema::openJournal(stdPath("old.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 11);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    expectOldRowsKept(*db, 1);
}

TEST_F(SchemaTest, FirstCreationCutShortAtAnyStatementLeavesANewFileThatOpensLater) {
    // Every creation statement, then the write of the new user_version.
    const int statements = static_cast<int>(schema::creationStatements().size()) + 1;
    for (int failAt = 1; failAt <= statements; ++failAt) {
        const std::string path = stdPath("new" + QString::number(failAt) + ".sqlite");
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Statements of prepareJournal before the first creation: user_version, 4 pragmas, user_version; the
        // last counted after them is the write of the new user_version.
        sql::StatementFailure failure(db, 6 + failAt);
        EXPECT_THROW(schema::prepareJournal(db), SQLite::Exception) << failAt;
        EXPECT_TRUE(failure.fired());
        EXPECT_EQ(schema::userVersion(db), 0) << failAt;
        EXPECT_TRUE(objectNames(db, "table").empty()) << failAt;
    }
    for (int failAt = 1; failAt <= statements; ++failAt) {
        auto db = schema::openJournal(stdPath("new" + QString::number(failAt) + ".sqlite"));
        EXPECT_EQ(schema::userVersion(*db), 11);
        EXPECT_EQ(objectNames(*db, "table"), kTables);
    }
}

TEST_F(SchemaTest, FileOfALaterReleaseIsRefusedAndLeftUntouched) {
    const std::string path = stdPath("later.sqlite");
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE future(x)");
        db.exec("PRAGMA user_version = 12;");
    }
    const auto sizeBefore = std::filesystem::file_size(path);
    try {
        schema::openJournal(path);
        FAIL() << "a version 12 file was opened";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_version_unsupported");
        EXPECT_FALSE(e.message().empty());
    }
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(schema::userVersion(db), 12);
    EXPECT_EQ(objectNames(db, "table"), std::set<std::string>{"future"});
    EXPECT_EQ(selectOne(db, "PRAGMA journal_mode").text("journal_mode"), "delete");
    EXPECT_EQ(std::filesystem::file_size(path), sizeBefore);
}

} // namespace
} // namespace tlr
