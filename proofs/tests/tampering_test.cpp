// Tampering behind the journal's triggers: the file opened with plain SQLite, a trigger dropped, an event
// edited. Whatever the change, no tampered event is ever consolidated, and each change has its own outcome.

#include "proof_fixture.h"

#include "tlr_domain/domain_error.h"

using nlohmann::json;

namespace tlr::test {
namespace {

class TamperingTest : public ProofTest {
protected:
    // Opens the journal as anyone with the file could, and lifts the guard on the outbox envelopes.
    std::unique_ptr<SQLite::Database> openBehindTheTriggers() {
        auto db = std::make_unique<SQLite::Database>(journalPath(), SQLite::OPEN_READWRITE);
        db->exec("DROP TRIGGER immutable_envelope");
        return db;
    }

    static json envelopeAt(SQLite::Database& db, std::int64_t sequence) {
        SQLite::Statement q(db, "SELECT envelope FROM device_event_outbox WHERE sequence=?");
        q.bind(1, sequence);
        EXPECT_TRUE(q.executeStep());
        return parseJson(q.getColumn(0).getString());
    }

    static void storeEnvelope(SQLite::Database& db, std::int64_t sequence, const json& envelope) {
        SQLite::Statement u(db, "UPDATE device_event_outbox SET envelope=?,payload_hash=? WHERE sequence=?");
        u.bind(1, canonicalJson(envelope));
        u.bind(2, envelope.at("payload_hash").get<std::string>());
        u.bind(3, sequence);
        EXPECT_EQ(u.exec(), 1);
    }

    // The DomainError code of a push, or "" when it went through.
    std::string pushFailure(std::string* message = nullptr) {
        try {
            test::pushPending(_reg, std::chrono::seconds(30));
        } catch (const DomainError& e) {
            if (message != nullptr) {
                *message = e.message();
            }
            return e.code();
        }
        return {};
    }

    std::pair<std::string, std::string> statusesAt(std::int64_t sequence) {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT s.status,o.status FROM local_sales s JOIN device_event_outbox o ON "
                                "o.event_id=s.event_id WHERE o.sequence=?");
        q.bind(1, sequence);
        EXPECT_TRUE(q.executeStep());
        return {q.getColumn(0).getString(), q.getColumn(1).getString()};
    }

    std::int64_t consolidated() {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        return count(db, "SELECT count(*) FROM local_sales WHERE status='consolidated'");
    }
};

using Statuses = std::pair<std::string, std::string>;

TEST_F(TamperingTest, ABodyEditedWithoutItsHashIsCaughtByTheRegisterAndStaysPending) {
    startShop();
    test::recordSale(_reg, onlineVariants().at(0), 1000, false);
    {
        auto db = openBehindTheTriggers();
        json envelope = envelopeAt(*db, 1);
        envelope["body"]["payload"]["lines"][0]["quantity_milli"] = 1;
        storeEnvelope(*db, 1, envelope);
    }
    std::string message;
    EXPECT_EQ(pushFailure(&message), "payload_corrupt");
    EXPECT_FALSE(message.empty()) << "the register has nothing to show";
    EXPECT_EQ(statusesAt(1), (Statuses{"awaiting_server", "pending"}));
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 0);
    // Every later push stops at it the same way: it is never sent, never consolidated.
    EXPECT_EQ(pushFailure(), "payload_corrupt");
    EXPECT_EQ(consolidated(), 0);
}

TEST_F(TamperingTest, ABodyRewrittenWithItsHashIsRefusedByTheServerSignatureCheck) {
    startShop();
    const auto variants = onlineVariants();
    test::recordSale(_reg, variants.at(0), 1000, false);
    test::recordSale(_reg, variants.at(1), 1000, false);
    {
        auto db = openBehindTheTriggers();
        json envelope = envelopeAt(*db, 1);
        envelope["body"]["payload"]["lines"][0]["quantity_milli"] = 1;
        envelope["payload_hash"] = contentHash(envelope.at("body"));
        storeEnvelope(*db, 1, envelope);
    }
    EXPECT_EQ(pushFailure(), "");
    // The journal records the refusal; the untouched sale after it goes through.
    EXPECT_EQ(statusesAt(1), (Statuses{"rejected", "rejected_with_reason"}));
    EXPECT_EQ(statusesAt(2), (Statuses{"consolidated", "accepted"}));
    EXPECT_EQ(serverCount("SELECT count(*) FROM events WHERE sequence=1 AND status='rejected_with_reason'"), 1);
    EXPECT_EQ(serverCount("SELECT count(*) FROM documents"), 1);
    SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
    SQLite::Statement ack(db, "SELECT acknowledgement FROM device_event_outbox WHERE sequence=1");
    ASSERT_TRUE(ack.executeStep());
    EXPECT_EQ(parseJson(ack.getColumn(0).getString()).at("status"), "rejected_with_reason");
}

struct SequenceTamper {
    const char* name;
    void (*apply)(SQLite::Database& db);
};

// The two last events swap places in the outbox: the later one goes out first.
void reorder(SQLite::Database& db) {
    db.exec("UPDATE device_event_outbox SET sequence=-sequence WHERE sequence IN (2,3)");
    db.exec("UPDATE device_event_outbox SET sequence=5-(-sequence) WHERE sequence IN (-2,-3)");
}

// A forged event slipped in before the register's own: the copy of the third one, one place further.
void insert(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT envelope FROM device_event_outbox WHERE sequence=3");
    q.executeStep();
    json envelope = parseJson(q.getColumn(0).getString());
    q.reset();
    envelope["body"]["event_id"] = newId();
    envelope["body"]["sequence"] = 4;
    envelope["payload_hash"] = contentHash(envelope.at("body"));
    db.exec("UPDATE device_event_outbox SET sequence=-(sequence+1) WHERE sequence>=2");
    db.exec("UPDATE device_event_outbox SET sequence=-sequence WHERE sequence<0");
    SQLite::Statement add(db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status) "
                              "VALUES(?,2,?,?,'pending')");
    add.bind(1, envelope.at("body").at("event_id").get<std::string>());
    add.bind(2, envelope.at("payload_hash").get<std::string>());
    add.bind(3, canonicalJson(envelope));
    add.exec();
}

class SequenceTamperTest : public TamperingTest, public ::testing::WithParamInterface<SequenceTamper> {};

TEST_P(SequenceTamperTest, TheServerAnswersTheSequenceFaultAndTheRegisterLocks) {
    startShop();
    const auto variants = onlineVariants();
    for (int i = 0; i < 3; ++i) {
        test::recordSale(_reg, variants.at(static_cast<std::size_t>(i)), 1000, false);
    }
    {
        auto db = openBehindTheTriggers();
        GetParam().apply(*db);
    }
    // The first event is the register's own and goes through; the next is out of order.
    EXPECT_EQ(pushFailure(), "sequence_gap");
    EXPECT_EQ(consolidated(), 1);
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 1);
    // Pushing again meets the same refusal: nothing after the fault is ever consolidated.
    EXPECT_EQ(pushFailure(), "sequence_gap");
    EXPECT_EQ(consolidated(), 1);
    EXPECT_EQ(serverCount("SELECT count(*) FROM events"), 1);
}

INSTANTIATE_TEST_SUITE_P(Outbox, SequenceTamperTest,
                         ::testing::Values(SequenceTamper{"Reordered", reorder}, SequenceTamper{"Inserted", insert}),
                         [](const auto& r) { return std::string(r.param.name); });

} // namespace
} // namespace tlr::test
