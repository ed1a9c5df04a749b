#pragma once

#include "test_support/register_driver.h"
#include "test_support/simulator_process.h"

#include "test_support/await_task.h"
#include "test_support/temp_dir.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/sale_event.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tlr::test {

// A register paired and signed in with a fresh simulator process, with the shop pulled into its journal.
class ProofTest : public TempDirTest {
protected:
    std::string journalPath() { return stdPath("cash_register.sqlite"); }
    std::string simulatorData() { return stdPath("simulator"); }

    void startShop(std::vector<std::string> simulatorArgs = {}) {
        _sim = std::make_unique<SimulatorProcess>(simulatorData(), std::move(simulatorArgs));
        _reg = test::pairRegister(_sim->url(), _sim->pin(), _sim->pairingCode(), path("cash_register.sqlite"));
        test::signIn(_reg, "moussa", _sim->password("moussa"));
        test::pullShop(_reg);
    }

    // Online-mode variants that are not the quota's: the best-stocked ones, so that a fast recorder never runs
    // past the server's stock (the server refuses an online sale beyond it).
    std::vector<std::string> onlineVariants(std::size_t n = 5) {
        const std::string quota = test::quotaVariant(_reg);
        std::vector<std::pair<std::int64_t, std::string>> stocked;
        for (const auto& p : awaitTask(_reg.journal->catalog())) {
            if (p.at("variant_id") != quota) {
                stocked.emplace_back(p.value("physical_milli", std::int64_t{0}), p.at("variant_id").get<std::string>());
            }
        }
        std::stable_sort(stocked.begin(), stocked.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> out;
        for (std::size_t i = 0; i < stocked.size() && i < n; ++i) {
            out.push_back(stocked[i].second);
        }
        return out;
    }

    // Counts on the simulator's own database (WAL lets a reader in beside the running server).
    std::int64_t serverCount(const std::string& sql) {
        SQLite::Database db(simulatorData() + "/store.sqlite", SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    static std::int64_t count(SQLite::Database& db, const std::string& sql) {
        SQLite::Statement q(db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    // The server holds every outbox event of the journal exactly once, and every one is consolidated.
    void expectEverythingOnServerOnce() {
        SQLite::Database journal(journalPath(), SQLite::OPEN_READONLY);
        const std::int64_t events = count(journal, "SELECT count(*) FROM device_event_outbox");
        EXPECT_EQ(count(journal, "SELECT count(*) FROM device_event_outbox WHERE status<>'accepted'"), 0);
        EXPECT_EQ(count(journal, "SELECT count(*) FROM local_sales WHERE status<>'consolidated'"), 0);
        EXPECT_EQ(serverCount("SELECT count(*) FROM events"), events);
        EXPECT_EQ(serverCount("SELECT count(DISTINCT event_id) FROM events"), events);
        EXPECT_EQ(serverCount("SELECT count(*) FROM events WHERE status='accepted'"), events);
        SQLite::Statement ids(journal, "SELECT event_id FROM device_event_outbox");
        while (ids.executeStep()) {
            const std::string id = ids.getColumn(0).getString();
            EXPECT_EQ(serverCount("SELECT count(*) FROM events WHERE event_id='" + id + "'"), 1) << id;
        }
    }

    std::unique_ptr<SimulatorProcess> _sim;
    test::Register _reg;
};

// The journal's structural invariants after any interruption; `reported` are receipt numbers the recorder
// printed after their recording returned. Returns the number of documents.
std::int64_t checkJournalInvariants(const std::string& journalPath, const std::set<std::string>& reported);

} // namespace tlr::test
