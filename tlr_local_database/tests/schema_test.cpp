/*
 * Tests how a journal file reaches the current schema, version 12, from different starting points:
 * no file, a file of version 1 to 11, a creation that failed partway, and a file from a later
 * release. The helpers read sqlite_master for object names or creation texts, and the results are
 * compared with the name sets below or with a freshly made file. For upgrades, makeOldFile turns a
 * new journal back into an older one and adds rows, and expectOldRowsKept looks for those same
 * rows afterwards, so the two have to change together.
 */
#include "test_support/earlier_journal.h"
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

// The name filter leaves out objects SQLite makes for itself, such as the sqlite_autoindex_
// entries behind PRIMARY KEY and UNIQUE constraints. Without it the exact comparisons with
// kIndexes and kTables could fail on names no schema statement mentions.
std::set<std::string> objectNames(SQLite::Database& db, const std::string& type) {
    std::set<std::string> names;
    for (const auto& row :
         selectAll(db, "SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'", {type})) {
        names.insert(row.text("name"));
    }
    return names;
}

// A file as an older release left it: that version's schema, its user_version, and some rows.
void makeOldFile(const std::string& path, int version) {
    // A current journal is made first and then turned back. The returned handle is dropped at the
    // end of this statement, and the work goes on over a plain connection, because another
    // openJournal would upgrade the file again.
    schema::openJournal(path);
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    test::asEarlierRelease(db, version);
    exec(db, "INSERT INTO device_state(key,value) VALUES('device_id','d-1'),('sequence','7')");
    // The rows agree with one another: the event carries sequence 7, the value stored in
    // device_state, and sale s-1 below names event e-1.
    exec(db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
             "VALUES('e-1',7,'h','{}','pending')");
    exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('s-1','e-1','recorded_local','{}')");
    // document_accounts arrives with the version 3 step, so a version 1 or 2 file has no such
    // table to insert into.
    if (version >= 3) {
        exec(db, "INSERT INTO document_accounts(id,sequence,snapshot) VALUES('s-1',3,'{}')");
    }
}

// Every object's creation text, by its type and name.
std::set<std::string> storedTexts(SQLite::Database& db) {
    std::set<std::string> texts;
    // Automatic indexes have a NULL sql column and are skipped. An entry reads like "index
    // sales_open: CREATE INDEX ...", so an object that kept its name but has an older definition
    // still makes two sets differ.
    for (const auto& row : selectAll(db, "SELECT type,name,sql FROM sqlite_master WHERE sql IS NOT NULL")) {
        texts.insert(row.text("type") + " " + row.text("name") + ": " + row.text("sql"));
    }
    return texts;
}

// Takes the version the file started from, not its present one: an upgraded version 1 file has
// document_accounts, but makeOldFile put no row there. The count of 1 shows that the outbox row
// was neither lost nor doubled.
void expectOldRowsKept(SQLite::Database& db, int version) {
    EXPECT_EQ(selectOne(db, "SELECT value FROM device_state WHERE key='sequence'").text("value"), "7");
    EXPECT_EQ(selectOne(db, "SELECT count(*) AS n FROM device_event_outbox").integer("n"), 1);
    EXPECT_EQ(selectOne(db, "SELECT status FROM local_sales WHERE id='s-1'").text("status"), "recorded_local");
    if (version >= 3) {
        EXPECT_EQ(selectOne(db, "SELECT sequence FROM document_accounts").integer("sequence"), 3);
    }
}

class SchemaTest : public test::TempDirTest {};

// These three sets are compared for equality, so an extra object fails a test just as an absent
// one does. A schema change that adds, drops or renames an object has to be repeated here.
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
                                       "directory_documents",
                                       "customer_directory",
                                       "journal_changes",
                                       "counted_invoices",
                                       "journal_counts",
                                       "catalog_changes",
                                       "catalog_covers",
                                       "counted_conflicts",
                                       "missing_covers"};
const std::set<std::string> kIndexes = {"quota_lookup",
                                        "one_pending_payment",
                                        "messaging_cache_lru",
                                        "messaging_cache_owner",
                                        "outbox_pending",
                                        "sales_by_type",
                                        "sales_by_type_mode",
                                        "sales_by_time",
                                        "sales_open",
                                        "accounts_open",
                                        "invoices_counted",
                                        "sales_to_examine",
                                        "outbox_units_by_key",
                                        "customer_documents_page",
                                        "payments_by_time",
                                        "directory_documents_latest",
                                        "directory_documents_failed",
                                        "customer_directory_latest",
                                        "catalog_changes_by_revision",
                                        "catalog_covers_by_hash"};
const std::set<std::string> kTriggers = {"immutable_envelope",      "preserve_outbox", "immutable_provisional",
                                         "preserve_provisional",    "preserve_sales",  "immutable_payment_request",
                                         "preserve_payment_request", "catalog_covers_missing_insert",
                                         "catalog_covers_missing_delete", "catalog_covers_missing_update",
                                         "product_images_missing_insert", "product_images_missing_delete"};

TEST_F(SchemaTest, NewFileHasTheWholeSchemaWithTheExactTexts) {
    auto db = schema::openJournal(stdPath("j.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 12);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    EXPECT_EQ(objectNames(*db, "index"), kIndexes);
    EXPECT_EQ(objectNames(*db, "trigger"), kTriggers);

    // SQLite keeps each creation text as written (dropping only "IF NOT EXISTS").
    std::set<std::string> stored;
    for (const auto& row : selectAll(*db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL")) {
        stored.insert(row.text("sql"));
    }
    // 53 is the sum of the sets above: 21 tables, 20 indexes and 12 triggers. A different count
    // stops the test before the texts are compared.
    ASSERT_EQ(schema::creationStatements().size(), 53u);
    for (const std::string_view statement : schema::creationStatements()) {
        std::string text(statement);
        if (const auto at = text.find("IF NOT EXISTS "); at != std::string::npos) {
            // 14 is the length of "IF NOT EXISTS " with its trailing space, so "CREATE TABLE IF
            // NOT EXISTS messaging_cache(" becomes "CREATE TABLE messaging_cache(", the form
            // SQLite stores.
            text.erase(at, 14);
        }
        EXPECT_TRUE(stored.count(text)) << text;
    }
    // WAL mode is recorded in the file, but the three settings after it belong to the connection,
    // so they must be read through the handle openJournal returned. Synchronous 2 is FULL, and
    // SQLite names the result column of busy_timeout "timeout".
    EXPECT_EQ(selectOne(*db, "PRAGMA journal_mode").text("journal_mode"), "wal");
    EXPECT_EQ(selectOne(*db, "PRAGMA synchronous").integer("synchronous"), 2);
    EXPECT_EQ(selectOne(*db, "PRAGMA foreign_keys").integer("foreign_keys"), 1);
    EXPECT_EQ(selectOne(*db, "PRAGMA busy_timeout").integer("timeout"), 5000);
}

TEST_F(SchemaTest, ReopeningACurrentFileChangesNothing) {
    schema::openJournal(stdPath("j.sqlite"));
    auto db = schema::openJournal(stdPath("j.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 12);
    EXPECT_EQ(objectNames(*db, "table").size(), 21u);
}

struct UpgradeCase {
    const char* name;
    int version;
};

// WithParamInterface adds GetParam to a fixture that already has its test base from TempDirTest;
// deriving from TestWithParam as well would bring in a second one.
class SchemaUpgradeTest : public test::TempDirTest, public ::testing::WithParamInterface<UpgradeCase> {};

// Whatever the version it comes from, a file ends with the schema of a new one, every object with the same text:
// the objects an earlier version made that a later one replaced are made again.
TEST_P(SchemaUpgradeTest, OlderFileEndsWithTheSchemaOfANewOneAndKeepsItsRows) {
    const int version = GetParam().version;
    // The handle is a temporary that lives until the end of this full statement, so the database
    // stays open while storedTexts reads it.
    const std::set<std::string> current = storedTexts(*schema::openJournal(stdPath("new.sqlite")));
    makeOldFile(stdPath("old.sqlite"), version);
    {
        SQLite::Database db(stdPath("old.sqlite"), SQLite::OPEN_READONLY);
        // Confirms that the file really is at the old version; otherwise the upgrade below might
        // have nothing to do and still pass.
        ASSERT_EQ(schema::userVersion(db), version);
        if (version >= 5) {
            // If the old file already held the current texts, the equality check after the upgrade
            // would prove nothing. This is asked from version 5 on.
            ASSERT_NE(storedTexts(db), current);
        }
    }
    auto db = schema::openJournal(stdPath("old.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 12);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    EXPECT_EQ(objectNames(*db, "index"), kIndexes);
    EXPECT_EQ(objectNames(*db, "trigger"), kTriggers);
    EXPECT_EQ(storedTexts(*db), current);
    expectOldRowsKept(*db, version);
}

// Covers versions 1 to 11, all those below the current 12. The last argument turns the name field
// into the test's suffix, which GoogleTest requires to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Versions, SchemaUpgradeTest,
                         ::testing::Values(UpgradeCase{"version1", 1}, UpgradeCase{"version2", 2},
                                           UpgradeCase{"version3", 3}, UpgradeCase{"version4", 4},
                                           UpgradeCase{"version5", 5}, UpgradeCase{"version6", 6},
                                           UpgradeCase{"version7", 7}, UpgradeCase{"version8", 8},
                                           UpgradeCase{"version9", 9}, UpgradeCase{"version10", 10},
                                           UpgradeCase{"version11", 11}),
                         [](const auto& row) { return std::string(row.param.name); });

// Checks the statement list itself, without a database. The counts do not simply grow with the age
// of the file, since drops are counted too: version 7 needs 36 statements but version 6 needs 34.
// Starting from 0 gives 53, the same number as creationStatements.
TEST_F(SchemaTest, EachOlderVersionRunsOnlyItsMissingSteps) {
    struct Step {
        int from;
        std::size_t statements;
        const char* first;
    };
    // From version 5 on, the replaced objects a file holds are dropped first.
    for (const Step& step :
         {Step{11, 23, "DROP INDEX sales_by_status"}, Step{10, 29, "DROP INDEX sales_by_status"},
          Step{7, 36, "DROP INDEX sales_by_status"}, Step{6, 34, "DROP INDEX sales_by_status"},
          Step{5, 34, "DROP INDEX sales_by_status"}, Step{4, 31, "CREATE INDEX outbox_pending "},
          Step{3, 34, "CREATE TABLE IF NOT EXISTS messaging_cache("}, Step{1, 41, "CREATE TABLE product_images("},
          Step{0, 53, "CREATE TABLE product_images("}}) {
        const auto statements = schema::upgradeStatements(step.from);
        EXPECT_EQ(statements.size(), step.statements) << step.from;
        EXPECT_TRUE(statements.front().starts_with(step.first)) << step.from;
    }
    // A version 5 file has no directory rows and no revisions to drop; a version 6 file no revisions.
    const auto five = schema::upgradeStatements(5);
    // std::count compares whole statements, not prefixes. The count of 1 for version 6 below shows
    // that this spelling is the one in use, which gives the 0 here its meaning.
    EXPECT_EQ(std::count(five.begin(), five.end(), std::string_view("DROP TABLE directory_documents")), 0);
    const auto six = schema::upgradeStatements(6);
    EXPECT_EQ(std::count(six.begin(), six.end(), std::string_view("DROP TABLE directory_documents")), 1);
    EXPECT_EQ(std::count(six.begin(), six.end(), std::string_view("DROP TABLE document_changes")), 0);
    // Index 11 is the twelfth of the 23 statements. The space after the name keeps
    // sales_by_type_mode from matching.
    EXPECT_TRUE(schema::upgradeStatements(11)[11].starts_with("CREATE INDEX sales_by_type "));
}

TEST_F(SchemaTest, FailedUpgradeLeavesTheOldVersionAndItsRowsThenSucceedsOnceTheObstacleIsGone) {
    makeOldFile(stdPath("old.sqlite"), 1);
    {
        // An object that the version 3 step will try to create, planted by hand.
        SQLite::Database db(stdPath("old.sqlite"), SQLite::OPEN_READWRITE);
        // A version 1 file has no document_accounts yet, so the upgrade runs its earlier
        // statements, beginning with product_images, and then fails on the name already taken.
        db.exec("CREATE TABLE document_accounts(x)");
    }
    EXPECT_THROW(schema::openJournal(stdPath("old.sqlite")), SQLite::Exception);
    {
        SQLite::Database db(stdPath("old.sqlite"), SQLite::OPEN_READWRITE);
        EXPECT_EQ(schema::userVersion(db), 1);
        // Not even the step that ran before the failing statement stayed.
        EXPECT_FALSE(objectNames(db, "table").count("product_images"));
        expectOldRowsKept(db, 1);
        // Clears the obstacle, and the end of the block closes this connection before the file is
        // opened for the second attempt.
        db.exec("DROP TABLE document_accounts");
    }
    auto db = schema::openJournal(stdPath("old.sqlite"));
    EXPECT_EQ(schema::userVersion(*db), 12);
    EXPECT_EQ(objectNames(*db, "table"), kTables);
    expectOldRowsKept(*db, 1);
}

TEST_F(SchemaTest, FirstCreationCutShortAtAnyStatementLeavesANewFileThatOpensLater) {
    // Every creation statement, then the write of the new user_version.
    const int statements = static_cast<int>(schema::creationStatements().size()) + 1;
    for (int failAt = 1; failAt <= statements; ++failAt) {
        const std::string path = stdPath("new" + QString::number(failAt) + ".sqlite");
        // The database is opened directly and handed to prepareJournal, because the failure has to
        // be attached to the connection before preparation starts.
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Statements of prepareJournal before the first creation: user_version, 4 pragmas, user_version; the
        // last counted after them is the write of the new user_version.
        sql::StatementFailure failure(db, 6 + failAt);
        EXPECT_THROW(schema::prepareJournal(db), SQLite::Exception) << failAt;
        // Shows that the planned failure was reached, so the exception did not come from some
        // earlier, unrelated error.
        EXPECT_TRUE(failure.fired());
        EXPECT_EQ(schema::userVersion(db), 0) << failAt;
        EXPECT_TRUE(objectNames(db, "table").empty()) << failAt;
    }
    // The connections of the first loop are closed by now. Its files, still at version 0 and
    // without tables, must open as if they were new.
    for (int failAt = 1; failAt <= statements; ++failAt) {
        auto db = schema::openJournal(stdPath("new" + QString::number(failAt) + ".sqlite"));
        EXPECT_EQ(schema::userVersion(*db), 12);
        EXPECT_EQ(objectNames(*db, "table"), kTables);
    }
}

TEST_F(SchemaTest, FileOfALaterReleaseIsRefusedAndLeftUntouched) {
    const std::string path = stdPath("later.sqlite");
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE future(x)");
        // 13 is one above the current version, the nearest number that has to be refused.
        db.exec("PRAGMA user_version = 13;");
    }
    const auto sizeBefore = std::filesystem::file_size(path);
    // A try block is used because the error's code and message are checked too. FAIL ends the test
    // if the file opens, and an exception of another type escapes and is reported as a failure.
    try {
        schema::openJournal(path);
        FAIL() << "a version 13 file was opened";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "journal_version_unsupported");
        EXPECT_FALSE(e.message().empty());
    }
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(schema::userVersion(db), 13);
    EXPECT_EQ(objectNames(db, "table"), std::set<std::string>{"future"});
    // "delete" is SQLite's default mode. A switch to WAL would have stayed in the file, so this
    // shows the refusal came before the journal mode was changed.
    EXPECT_EQ(selectOne(db, "PRAGMA journal_mode").text("journal_mode"), "delete");
    EXPECT_EQ(std::filesystem::file_size(path), sizeBefore);
}

} // namespace
} // namespace tlr
