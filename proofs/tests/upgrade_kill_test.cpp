// The upgrade of a journal of an earlier release killed with SIGKILL at random moments: the events are never
// touched, the file is either still the earlier release's or wholly upgraded, and the next start finishes it
// with the rows a rebuild from scratch finds.

#include "test_support/child_process.h"
#include "test_support/earlier_journal.h"
#include "test_support/temp_dir.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>

namespace tlr::test {
namespace {

// The digest of every row of the outbox and of the documents, in order.
std::string journalDigest(SQLite::Database& db) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const char* table : {"device_event_outbox", "local_sales", "document_accounts"}) {
        SQLite::Statement rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
        while (rows.executeStep()) {
            for (int i = 0; i < rows.getColumnCount(); ++i) {
                const std::string value = rows.getColumn(i).getString();
                hash.addData(QByteArrayView(value.data(), static_cast<qsizetype>(value.size())));
                hash.addData(QByteArrayView("\x1f", 1));
            }
        }
    }
    return hash.result().toHex().toStdString();
}

std::string derivedRows(SQLite::Database& db) {
    std::string text;
    for (const auto& row : sql::selectAll(db, "SELECT id,customer_key,day FROM directory_documents ORDER BY id")) {
        text += row.text("id") + " " + row.text("customer_key") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT * FROM customer_directory ORDER BY customer_key")) {
        text += row.toJson().dump() + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT event_id,unit_key FROM outbox_units ORDER BY 1,2")) {
        text += row.text("event_id") + " " + row.text("unit_key") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT variant_id,hash FROM catalog_covers ORDER BY 1")) {
        text += row.text("variant_id") + " " + row.text("hash") + "\n";
    }
    for (const char* table : {"counted_invoices", "counted_conflicts"}) {
        for (const auto& row : sql::selectAll(db, std::string("SELECT id FROM ") + table + " ORDER BY id")) {
            text += std::string(table) + " " + row.text("id") + "\n";
        }
    }
    for (const auto& row : sql::selectAll(db, "SELECT name,value FROM journal_counts ORDER BY name")) {
        text += row.text("name") + " " + std::to_string(row.integer("value")) + "\n";
    }
    return text;
}

// The rows a rebuild from scratch finds.
void rebuildDerived(SQLite::Database& db) {
    journal_index::rebuild(db);
    catalog_cache::rebuildCovers(db);
}

// A journal as the earlier release left it, holding `documents` documents of named customers (half of them
// with a phone, one in seven to examine) and their pending events, some of them selling units tracked by identifier, and a catalogue of
// as many products, most of them with a main image.
void writeEarlierJournal(const std::string& path, int documents) {
    {
        auto db = schema::openJournal(path);
        db->exec("BEGIN");
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(documents) +
                 ") INSERT INTO local_sales(id,event_id,status,receipt) SELECT printf('doc-%08d',i),"
                 "printf('event-%08d',i),CASE WHEN i%7=0 THEN 'conflict_review' WHEN i%3=0 THEN 'awaiting_server' ELSE "
                 "'recorded_local' END,"
                 "json_object('sale_id',printf('doc-%08d',i),'document_type','stock_sale','total_xof',1000+i,"
                 "'collected_xof',1000,'customer_name',printf('Client %d',i%500),'customer_phone',"
                 "CASE i%2 WHEN 0 THEN printf('+226 70 %06d',i%500) ELSE '' END,'occurred_at',"
                 "strftime('%Y-%m-%dT%H:%M:%fZ',1700000000+i*60,'unixepoch')) FROM n");
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(documents) +
                 ") INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) SELECT "
                 "printf('event-%08d',i),i,printf('hash-%d',i),json_object('body',json_object('type','SaleRecorded',"
                 "'payload',json_object('lines',json_array(json_object('unit_tracking',json('true'),"
                 "'unit_identifiers',json_array(printf('imei-%d',i))))))),'pending' FROM n");
        db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(documents) +
                 ") INSERT INTO catalog(variant_id,sequence,snapshot) SELECT printf('variant-%08d',i),1,"
                 "json_object('variant_id',printf('variant-%08d',i),'sequence',1,'name',printf('Produit %d',i),"
                 "'images',CASE WHEN i%4=0 THEN json_array() ELSE json_array(json_object('hash',"
                 "printf('%064x',i%1000))) END) FROM n");
        db->exec("COMMIT");
    }
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    asEarlierRelease(db, 4);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

class UpgradeKillTest : public TempDirTest {};

TEST_F(UpgradeKillTest, AKilledUpgradeLeavesTheEarlierFileOrTheWholeUpgradeAndNeverTouchesTheEvents) {
    const std::string pristine = stdPath("earlier.sqlite");
    writeEarlierJournal(pristine, 8000);
    std::string events;
    {
        SQLite::Database db(pristine, SQLite::OPEN_READONLY);
        events = journalDigest(db);
    }
    const std::string journal = stdPath("journal.sqlite");
    const auto fresh = [&] {
        // A killed upgrade leaves a rollback journal: it belongs to the file it was cut short on.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            std::filesystem::remove(journal + suffix);
        }
        std::filesystem::copy_file(pristine, journal);
    };

    // How long one whole upgrade takes here, to kill within it.
    fresh();
    const auto started = std::chrono::steady_clock::now();
    {
        ChildProcess open({TLR_CRASH_RECORDER_PATH, "--open", journal}, SIGKILL);
        ASSERT_TRUE(open.waitForText("opened\n", 120000)) << open.output();
    }
    const int window = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    std::mt19937 random(std::random_device{}());
    int cutShort = 0;
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh();
        {
            ChildProcess open({TLR_CRASH_RECORDER_PATH, "--open", journal}, SIGKILL);
            ASSERT_TRUE(open.waitForText("opening\n", 60000));
            open.readFor(std::uniform_int_distribution<int>(0, std::max(window, 1))(random));
            const int status = open.signalAndWait(SIGKILL);
            cutShort += WIFSIGNALED(status) ? 1 : 0;
        }
        SQLite::Database db(journal, SQLite::OPEN_READWRITE);
        SQLite::Statement check(db, "PRAGMA integrity_check");
        ASSERT_TRUE(check.executeStep());
        EXPECT_EQ(check.getColumn(0).getString(), "ok");
        EXPECT_EQ(journalDigest(db), events);
        const int version = schema::userVersion(db);
        if (version == schema::kVersion) {
            const std::string kept = derivedRows(db);
            rebuildDerived(db);
            EXPECT_EQ(derivedRows(db), kept);
        } else {
            EXPECT_EQ(version, 4);
            EXPECT_EQ(sql::selectAll(db, "SELECT name FROM sqlite_master WHERE name='journal_changes'").size(), 0u);
        }
    }
    EXPECT_GT(cutShort, 0) << "no kill landed before the upgrade ended: the proof proved little";

    // The next start finishes it.
    auto db = schema::openJournal(journal);
    EXPECT_EQ(schema::userVersion(*db), schema::kVersion);
    EXPECT_EQ(journalDigest(*db), events);
    const std::string kept = derivedRows(*db);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(sql::selectOne(*db, "SELECT count(*) AS n FROM catalog_covers").integer("n"), 6000);
    EXPECT_EQ(journal_index::conflictCount(*db), 8000 / 7);
    rebuildDerived(*db);
    EXPECT_EQ(derivedRows(*db), kept);
}

} // namespace
} // namespace tlr::test
