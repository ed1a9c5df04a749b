// A power cut under the journal: the disk keeps only what was synced. Every sale whose recording returned is
// still there after the cut, whole, plus at most the one that was being written; and every commit syncs.

#include "test_support/journal_fixture.h"
#include "power_cut_vfs.h"
#include "proof_fixture.h"

#include <random>

using nlohmann::json;

namespace tlr::test {
namespace {

constexpr const char* kVariant = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

struct PowerCutRow {
    const char* name;
    bool synchronousOff; // the fault this proof guards against: a journal that does not sync its commits
};

class PowerLossTest : public JournalTest, public ::testing::WithParamInterface<PowerCutRow> {
protected:
    void SetUp() override {
        PowerCutVfs::install();
        JournalTest::SetUp();
    }

    struct Outcome {
        std::set<std::string> committed;      // receipts whose recording returned
        std::int64_t fewestSyncsPerSale = -1; // over the sales that committed
        std::int64_t documentsAfter = 0;
        std::set<std::string> foundAfter;
    };

    // Records into a new journal until the power goes at the `cutAt`-th write (or after `maxSales`).
    Outcome runUntilPowerCut(const QString& file, int cutAt, int maxSales, bool synchronousOff) {
        Outcome out;
        auto store = LocalStore::file(path(file), _clock);
        awaitTask(store->bindDevice(kDeviceId, kEpoch));
        awaitTask(store->cacheCatalog({{{"variant_id", kVariant},
                                        {"sequence", 1},
                                        {"name", "Riz parfumé 5 kg"},
                                        {"active", true},
                                        {"quantity_scale", 0},
                                        {"track_units", false},
                                        {"unit_price_xof", 4500},
                                        {"price_revision_id", "rev-riz"}}}));
        if (synchronousOff) {
            awaitTask(store->run([](SQLite::Database& db) { db.exec("PRAGMA synchronous=OFF"); }));
        }
        PowerCutVfs::arm(cutAt);
        for (int i = 0; i < maxSales && !PowerCutVfs::cut(); ++i) {
            const std::int64_t syncsBefore = PowerCutVfs::syncs();
            try {
                const json document = i % 4 == 3 ? awaitTask(store->enqueueManualInvoice(invoiceInput()))
                                                 : awaitTask(store->enqueueSale(saleInput(kVariant)));
                out.committed.insert(document.at("receipt_number").get<std::string>());
                const std::int64_t syncs = PowerCutVfs::syncs() - syncsBefore;
                out.fewestSyncsPerSale = out.fewestSyncsPerSale < 0 ? syncs : std::min(out.fewestSyncsPerSale, syncs);
            } catch (const std::exception& e) {
                EXPECT_TRUE(PowerCutVfs::cut()) << "a recording failed before the power cut: " << e.what();
            }
        }
        // The machine dies: the connection goes away without a clean close reaching the disk.
        PowerCutVfs::pullPlug();
        store.reset();
        PowerCutVfs::powerCut();

        SQLite::Database db(stdPath(file), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db, "SELECT json_extract(receipt,'$.receipt_number') FROM local_sales");
        while (q.executeStep()) {
            out.foundAfter.insert(q.getColumn(0).getString());
        }
        return out;
    }
};

TEST_P(PowerLossTest, EveryReturnedSaleSurvivesTheCutWhole) {
    const PowerCutRow row = GetParam();
    std::mt19937 random(std::random_device{}());
    int lossesSeen = 0;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const QString file = QString("power-%1.sqlite").arg(round);
        // About sixteen writes a sale: the cuts land anywhere in the twelve sales, or after them.
        const int cutAt = row.synchronousOff ? 0 : std::uniform_int_distribution<int>(1, 200)(random);
        const Outcome out = runUntilPowerCut(file, cutAt, 12, row.synchronousOff);
        std::set<std::string> missing;
        for (const std::string& receipt : out.committed) {
            if (!out.foundAfter.contains(receipt)) {
                missing.insert(receipt);
            }
        }
        if (row.synchronousOff) {
            // Without a sync per commit the cut takes committed sales with it, and the proof sees it.
            EXPECT_EQ(out.fewestSyncsPerSale, 0);
            lossesSeen += missing.empty() ? 0 : 1;
            continue;
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " committed sales lost, first " << *missing.begin();
        EXPECT_LE(out.foundAfter.size(), out.committed.size() + 1) << "more than the one sale in flight";
        if (!out.committed.empty()) {
            EXPECT_GE(out.fewestSyncsPerSale, 1) << "a commit returned without a sync";
        }
        // Whole: the invariants of a journal nobody touched, and it opens as the register opens it.
        checkJournalInvariants(stdPath(file), out.committed);
        auto reopened = LocalStore::file(path(file), _clock);
        EXPECT_EQ(awaitTask(reopened->pendingCount()), static_cast<std::int64_t>(out.foundAfter.size()));
        if (HasFailure()) {
            break;
        }
    }
    if (row.synchronousOff) {
        EXPECT_EQ(lossesSeen, kRounds);
    }
}

INSTANTIATE_TEST_SUITE_P(Journal, PowerLossTest,
                         ::testing::Values(PowerCutRow{"SynchronousFull", false},
                                           PowerCutRow{"SynchronousOffLosesSales", true}),
                         [](const auto& r) { return std::string(r.param.name); });

} // namespace
} // namespace tlr::test
