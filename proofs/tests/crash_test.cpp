// A recorder process killed with SIGKILL at random moments (while recording, while applying an
// acknowledgement, during a push): the journal it leaves holds every document it reported, whole, and the next
// push brings each one to the server exactly once.

#include "proof_fixture.h"

#include "test_support/child_process.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_domain/text.h"

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

using nlohmann::json;

namespace tlr::test {

std::int64_t checkJournalInvariants(const std::string& journalPath, const std::set<std::string>& reported) {
    // Read-write, as the register opens it: the first connection after a crash replays the write-ahead log.
    SQLite::Database db(journalPath, SQLite::OPEN_READWRITE);
    {
        SQLite::Statement q(db, "PRAGMA integrity_check");
        EXPECT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), "ok");
    }
    const auto rows = [&](const std::string& sql) {
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    };
    // Nothing half-written: every event has its document and the reverse; provisional stock belongs to quota sales.
    EXPECT_EQ(rows("SELECT count(*) FROM device_event_outbox o LEFT JOIN local_sales s ON s.event_id=o.event_id "
                   "WHERE s.id IS NULL"),
              0);
    EXPECT_EQ(rows("SELECT count(*) FROM local_sales s LEFT JOIN device_event_outbox o ON o.event_id=s.event_id "
                   "WHERE o.event_id IS NULL"),
              0);
    EXPECT_EQ(rows("SELECT count(*) FROM provisional_stock p LEFT JOIN local_sales s ON s.id=p.sale_id "
                   "WHERE s.id IS NULL OR json_extract(s.receipt,'$.stock_mode') IS NOT 'quota'"),
              0);
    EXPECT_EQ(rows("SELECT count(*) FROM local_sales s WHERE json_extract(s.receipt,'$.stock_mode')='quota' AND NOT "
                   "EXISTS(SELECT 1 FROM provisional_stock p WHERE p.sale_id=s.id)"),
              0);
    // A document's status and its event's status agree.
    EXPECT_EQ(rows("SELECT count(*) FROM local_sales s JOIN device_event_outbox o ON o.event_id=s.event_id WHERE NOT ("
                   "(o.status='pending' AND s.status IN ('awaiting_server','recorded_local')) OR "
                   "(o.status='accepted' AND s.status='consolidated') OR "
                   "(o.status='rejected_with_reason' AND s.status IN ('rejected','conflict_review')))"),
              0);
    // No gap in the sequence, and the counter is at the last event.
    const std::int64_t n = rows("SELECT count(*) FROM device_event_outbox");
    if (n > 0) {
        EXPECT_EQ(rows("SELECT min(sequence) FROM device_event_outbox"), 1);
        EXPECT_EQ(rows("SELECT max(sequence) FROM device_event_outbox"), n);
        EXPECT_EQ(rows("SELECT CAST(value AS INTEGER) FROM device_state WHERE key='sequence'"), n);
    }
    // Every envelope is intact: its hash checks, and the row's columns are the envelope's own.
    SQLite::Statement envelopes(db, "SELECT event_id,sequence,payload_hash,envelope FROM device_event_outbox");
    while (envelopes.executeStep()) {
        const SaleEvent event = SaleEvent::fromJson(parseJson(envelopes.getColumn(3).getString()));
        EXPECT_EQ(event.id(), envelopes.getColumn(0).getString());
        EXPECT_EQ(event.body().at("sequence"), envelopes.getColumn(1).getInt64());
        EXPECT_EQ(event.payloadHash(), envelopes.getColumn(2).getString());
    }
    // Every document the recorder reported is there.
    for (const std::string& receipt : reported) {
        SQLite::Statement q(db, "SELECT count(*) FROM local_sales WHERE json_extract(receipt,'$.receipt_number')=?");
        q.bind(1, receipt);
        q.executeStep();
        EXPECT_EQ(q.getColumn(0).getInt64(), 1) << receipt;
    }
    return n;
}

namespace {

// The recorder as a child process whose standard output the test reads. It dies with the test.
class Recorder {
public:
    Recorder(const std::string& stateFile, const std::string& journal)
        : _process({TLR_CRASH_RECORDER_PATH, stateFile, journal}, SIGKILL) {}
    ~Recorder() { kill(); }

    // Reads until the recorder has printed `line` (or for at most `millis`).
    bool waitForLine(const std::string& line, int millis) { return _process.waitForText(line + "\n", millis); }
    // Reads what the recorder printed for `millis`.
    void readFor(int millis) { _process.readFor(millis); }
    // SIGKILL, then whatever it had written before dying.
    int kill() { return _process.signalAndWait(SIGKILL); }
    // The lines it printed whole: a line cut by the kill was not reported.
    std::vector<std::string> lines() const { return _process.lines(); }

private:
    ChildProcess _process;
};

class CrashTest : public ProofTest {};

TEST_F(CrashTest, AKilledRecorderLosesHalvesAndDoublesNothing) {
    startShop();
    json state = _reg.state();
    state["online_variants"] = onlineVariants();
    const std::string stateFile = stdPath("register.json");
    std::ofstream(stateFile) << state.dump();
    // The recorder opens the journal itself from now on.
    _reg.journal.reset();

    std::mt19937 random(std::random_device{}());
    std::set<std::string> reported;
    std::map<std::string, int> kinds; // documents reported by kind
    int pushesSeen = 0;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Recorder recorder(stateFile, journalPath());
            // Past start-up, so the kill lands while recording, pushing or acknowledging, whatever the machine's load.
            ASSERT_TRUE(recorder.waitForLine("ready", 60000)) << "the recorder did not start";
            recorder.readFor(std::uniform_int_distribution<int>(30, 900)(random));
            const int status = recorder.kill();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recorder ended by itself";
            for (const std::string& line : recorder.lines()) {
                if (line.rfind("recorded ", 0) == 0) {
                    // "recorded <kind> <receipt number>"
                    const std::string rest = line.substr(9);
                    const auto space = rest.find(' ');
                    ASSERT_NE(space, std::string::npos) << line;
                    ++kinds[rest.substr(0, space)];
                    reported.insert(rest.substr(space + 1));
                } else if (line == "pushed") {
                    ++pushesSeen;
                }
            }
        }
        const std::int64_t documents = checkJournalInvariants(journalPath(), reported);
        EXPECT_GE(documents, static_cast<std::int64_t>(reported.size()));
        // The register starts normally over what the crash left.
        auto journal = LocalStore::file(path("cash_register.sqlite"));
        EXPECT_EQ(awaitTask(journal->pendingEvents()).size() <= static_cast<std::size_t>(documents), true);
        EXPECT_NO_THROW(awaitTask(journal->catalog()));
        awaitTask(journal->close());
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GT(reported.size(), 5U) << "the recorder hardly ran: the kills proved little";
    // Each kind of document the proof covers was recorded, and killed around, at least once.
    for (const char* kind : {"quota", "online", "invoice"}) {
        EXPECT_GE(kinds[kind], 1) << "no " << kind << " document was recorded";
    }
    // The journal agrees: quota sales hold provisional stock.
    {
        SQLite::Database db(journalPath(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT count(*) FROM local_sales WHERE json_extract(receipt,'$.stock_mode')='quota'");
        q.executeStep();
        EXPECT_GE(q.getColumn(0).getInt64(), kinds["quota"]);
    }
    RecordProperty("reported", static_cast<int>(reported.size()));
    RecordProperty("pushes", pushesSeen);

    // After the next push the server holds every document exactly once.
    _reg.journal = LocalStore::file(path("cash_register.sqlite"));
    test::pushPending(_reg);
    checkJournalInvariants(journalPath(), reported);
    expectEverythingOnServerOnce();
}

} // namespace
} // namespace tlr::test
