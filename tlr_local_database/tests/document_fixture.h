#pragma once

#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tlr::test {

// A journal file with helpers that write documents and server accounts the way the recording operations and
// the synchroniser leave them.
class DocumentJournalTest : public TempDirTest {
protected:
    void SetUp() override { _db = schema::openJournal(stdPath("journal.sqlite")); }

    SQLite::Database& db() { return *_db; }

    // A row of local_sales; returns its journal position.
    std::int64_t addDocument(const std::string& id, const std::string& status, const nlohmann::json& receipt) {
        sql::exec(db(), "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                  {id, "event-" + id, status, canonicalJson(receipt)});
        const std::int64_t position = db().getLastInsertRowid();
        journal_index::documentChanged(db(), id);
        return position;
    }

    void addRawDocument(const std::string& id, const std::string& status, const std::string& receiptText) {
        sql::exec(db(), "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                  {id, "event-" + id, status, receiptText});
        journal_index::documentChanged(db(), id);
    }

    void addAccount(const nlohmann::json& account, std::int64_t sequence = 1) {
        sql::exec(db(), "INSERT INTO document_accounts(id,sequence,snapshot) VALUES(?,?,?)",
                  {account["sale_id"].get<std::string>(), sequence, canonicalJson(account)});
        journal_index::documentChanged(db(), account["sale_id"].get<std::string>());
    }

    // Many writes as one commit, so that fixtures of hundreds of rows stay fast on a synchronous journal.
    void inOneCommit(const std::function<void()>& writes) {
        sql::withTransaction(db(), [&](SQLite::Database&) { writes(); });
    }

    std::int64_t count(const std::string& table) {
        return sql::selectOne(db(), "SELECT count(*) AS n FROM " + table).integer("n");
    }

    // The failure of `call` as "code: message", or "" when it succeeds.
    static std::string failureOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const DomainError& e) {
            return e.what();
        }
        return {};
    }

private:
    std::unique_ptr<SQLite::Database> _db;
};

// Test ids: a valid UUID per small number, so that their order is their number's order.
inline std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

} // namespace tlr::test
