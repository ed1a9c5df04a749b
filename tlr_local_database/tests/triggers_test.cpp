/*
 * Checks the rules that the journal database itself enforces on its rows, by running raw SQL
 * against a freshly opened journal. The fixture seeds linked rows, and a table of cases then pairs
 * one statement with the error text it must raise, or with an empty text when it must pass. A
 * refused statement must also leave the outbox and stock rows as they were. A separate test walks
 * payment requests for one document through several states, since that rule depends on a sequence
 * of statements.
 */
#include "test_support/temp_dir.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using sql::exec;
using sql::selectOne;

class JournalFixture : public test::TempDirTest {
protected:
    // The seeds are needed for the refusals too: SQLite triggers fire per affected row, so an
    // UPDATE or DELETE on an empty table would succeed and prove nothing.
    void SetUp() override {
        _db = schema::openJournal(stdPath("j.sqlite"));
        exec(*_db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
                   "VALUES('e-1',1,'h1','{\"a\":1}','pending')");
        exec(*_db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('s-1','e-1','recorded_local','{}')");
        exec(*_db, "INSERT INTO provisional_stock(id,sale_id,variant_id,delta_milli) VALUES('p-1','s-1','v-1',-1000)");
        // The state is left to the column's default, which counts as pending: a second such row
        // for 's-1' is refused.
        exec(*_db, "INSERT INTO pending_document_payments(id,document_id,request) VALUES('r-1','s-1','{}')");
        // The grant of 2000 is the bound the quota cases probe: consuming 2000 passes, while 2001
        // and -1 fail.
        exec(*_db, "INSERT INTO local_quotas(id,variant_id,warehouse_id,generation,granted_milli,status,snapshot) "
                   "VALUES('q-1','v-1','w-1',1,2000,'active','{}')");
    }

    // The SQLite error text of a statement that must fail, or "" when it succeeded.
    std::string failureOf(const std::string& statement) {
        // Only SQLite errors become text; another exception type escapes and fails the test.
        try {
            exec(*_db, statement);
        } catch (const SQLite::Exception& e) {
            return e.what();
        }
        return "";
    }

    std::unique_ptr<SQLite::Database> _db;
};

struct GuardCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    const char* statement;
    const char* error; // "" when the statement must succeed
};

class TriggerTest : public JournalFixture, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(TriggerTest, StatementMeetsItsGuard) {
    const auto& c = GetParam();
    // Both tables flattened into one text, for the seeds 'e-11h1{"a":1}pending' followed by
    // 'p-1s-1v-1-1000'. Each table needs a row: group_concat over none gives NULL, and NULL joined
    // to anything is NULL.
    const std::string before = selectOne(*_db, "SELECT (SELECT group_concat(event_id||sequence||payload_hash||envelope"
                                               "||status) FROM device_event_outbox)||(SELECT group_concat(id||sale_id"
                                               "||variant_id||delta_milli) FROM provisional_stock) AS s")
                                   .text("s");
    const std::string error = failureOf(c.statement);
    if (std::string(c.error).empty()) {
        EXPECT_EQ(error, "");
    } else {
        // A substring is enough, because SQLite appends the constraint's details to texts such as
        // "UNIQUE constraint failed".
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Compared only after a refusal, since an accepted statement may rightly change the outbox
        // status.
        const std::string after = selectOne(*_db, "SELECT (SELECT group_concat(event_id||sequence||payload_hash||"
                                                  "envelope||status) FROM device_event_outbox)||(SELECT group_concat("
                                                  "id||sale_id||variant_id||delta_milli) FROM provisional_stock) AS s")
                                      .text("s");
        EXPECT_EQ(after, before);
    }
}

// Updates and deletes mostly need no WHERE, as each table holds one seeded row. The duplicate
// inserts change every other key, so only the column under test can collide: 'secondSequence'
// brings a new event_id but repeats sequence 1.
const GuardCase kGuardCases[] = {
    GuardCase{"deleteOutbox", "DELETE FROM device_event_outbox", "outbox_retained"},
    GuardCase{"outboxEventId", "UPDATE device_event_outbox SET event_id='e-2'", "immutable_event"},
    GuardCase{"outboxSequence", "UPDATE device_event_outbox SET sequence=2", "immutable_event"},
    GuardCase{"outboxHash", "UPDATE device_event_outbox SET payload_hash='h2'", "immutable_event"},
    GuardCase{"outboxEnvelope", "UPDATE device_event_outbox SET envelope='{}'", "immutable_event"},
    GuardCase{"outboxStatusAndAck",
              "UPDATE device_event_outbox SET status='accepted',acknowledgement='{}' WHERE event_id='e-1'", ""},
    GuardCase{"deleteSale", "DELETE FROM local_sales", "sale_retained"},
    GuardCase{"saleStatusAndReceipt", "UPDATE local_sales SET status='consolidated',receipt='{\"x\":1}'", ""},
    GuardCase{"updateStock", "UPDATE provisional_stock SET delta_milli=-5", "immutable_stock"},
    GuardCase{"updateStockSameValue", "UPDATE provisional_stock SET sale_id=sale_id", "immutable_stock"},
    GuardCase{"deleteStock", "DELETE FROM provisional_stock", "immutable_stock"},
    GuardCase{"stockNotNegative",
              "INSERT INTO provisional_stock(id,sale_id,variant_id,delta_milli) VALUES('p-2','s','v',0)",
              "CHECK constraint failed"},
    GuardCase{"deleteRequest", "DELETE FROM pending_document_payments", "payment_request_retained"},
    GuardCase{"requestId", "UPDATE pending_document_payments SET id='r-2'", "immutable_payment_request"},
    GuardCase{"requestDocument", "UPDATE pending_document_payments SET document_id='s-2'", "immutable_payment_request"},
    GuardCase{"requestBody", "UPDATE pending_document_payments SET request='{\"a\":2}'", "immutable_payment_request"},
    GuardCase{"requestStateAndError",
              "UPDATE pending_document_payments SET state='rejected',last_error='document_paid'", ""},
    GuardCase{"requestStateRecorded", "UPDATE pending_document_payments SET state='recorded'", ""},
    GuardCase{"requestStateOther", "UPDATE pending_document_payments SET state='sent'", "CHECK constraint failed"},
    GuardCase{"secondPendingRequest",
              "INSERT INTO pending_document_payments(id,document_id,request) VALUES('r-2','s-1','{}')",
              "UNIQUE constraint failed"},
    GuardCase{"secondSequence",
              "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
              "VALUES('e-2',1,'h','{}','pending')",
              "UNIQUE constraint failed"},
    GuardCase{"secondSaleForEvent",
              "INSERT INTO local_sales(id,event_id,status,receipt) VALUES('s-2','e-1','recorded_local','{}')",
              "UNIQUE constraint failed"},
    GuardCase{"quotaOverGrant", "UPDATE local_quotas SET consumed_milli=2001", "CHECK constraint failed"},
    GuardCase{"quotaBelowZero", "UPDATE local_quotas SET consumed_milli=-1", "CHECK constraint failed"},
    GuardCase{"quotaUpToGrant", "UPDATE local_quotas SET consumed_milli=2000", ""},
};

INSTANTIATE_TEST_SUITE_P(Journal, TriggerTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(JournalFixture, OnlyOnePendingRequestPerDocumentButAnyNumberOfSettledOnes) {
    // Settling 'r-1' frees the pending place of 's-1', which 'r-3' takes below.
    exec(*_db, "UPDATE pending_document_payments SET state='rejected' WHERE id='r-1'");
    exec(*_db,
         "INSERT INTO pending_document_payments(id,document_id,request,state) VALUES('r-2','s-1','{}','recorded')");
    exec(*_db, "INSERT INTO pending_document_payments(id,document_id,request) VALUES('r-3','s-1','{}')");
    // 'r-3' is still pending, so 'r-4' must be refused.
    EXPECT_NE(failureOf("INSERT INTO pending_document_payments(id,document_id,request) VALUES('r-4','s-1','{}')"), "");
    // Left are 'r-1' (rejected), 'r-2' (recorded) and 'r-3' (pending); a count of 4 would mean
    // 'r-4' got in.
    EXPECT_EQ(selectOne(*_db, "SELECT count(*) AS n FROM pending_document_payments").integer("n"), 3);
}

} // namespace
} // namespace tlr
