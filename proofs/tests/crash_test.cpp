// A recorder process killed with SIGKILL at random moments (while recording, while applying an
// acknowledgement, during a push): the journal it leaves holds every document it reported, whole, and the next
// push brings each one to the server exactly once.

#include "proof_fixture.h"

#include "tlr_contracts/device_keys.h"
#include "tlr_domain/text.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The recorder as a child process whose standard output the test reads.
class Recorder {
public:
    Recorder(const std::string& stateFile, const std::string& journal) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        const pid_t parent = ::getpid();
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(126);
            }
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(TLR_CRASH_RECORDER_PATH, TLR_CRASH_RECORDER_PATH, stateFile.c_str(), journal.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        _out = out[0];
    }
    ~Recorder() {
        kill();
        if (_out >= 0) {
            ::close(_out);
        }
    }

    // Reads until the recorder has printed `line` (or for at most `millis`).
    bool waitForLine(const std::string& line, int millis) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (_text.find(line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            readFor(20);
        }
        return true;
    }

    // Reads what the recorder printed for `millis`.
    void readFor(int millis) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) {
                return;
            }
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                return;
            }
            char buf[4096];
            const ssize_t got = ::read(_out, buf, sizeof buf);
            if (got <= 0) {
                return;
            }
            _text.append(buf, static_cast<std::size_t>(got));
        }
    }

    // SIGKILL, then whatever it had written before dying.
    int kill() {
        if (_pid <= 0) {
            return -1;
        }
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        readFor(0);
        return status;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(_text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        // A line cut by the kill was not reported.
        if (!_text.empty() && _text.back() != '\n' && !out.empty()) {
            out.pop_back();
        }
        return out;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _text;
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
    proofs::pushPending(_reg);
    checkJournalInvariants(journalPath(), reported);
    expectEverythingOnServerOnce();
}

} // namespace
} // namespace tlr::test
