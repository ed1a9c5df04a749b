#include "test_support/journal_fixture.h"
#include "tlr_local_database/device_state.h"

namespace tlr {
namespace {

using test::awaitTask;
using test::kDeviceId;
using test::kEpoch;
using test::kNowMicros;

class DeviceStateTest : public test::JournalTest {};

TEST_F(DeviceStateTest, BindingStoresTheIdentityOnceAndRefusesAnother) {
    EXPECT_EQ(meta("device_id"), kDeviceId);
    EXPECT_EQ(meta("epoch"), kEpoch);
    EXPECT_EQ(meta("sequence"), "0");

    awaitTask(store().setMeta("sequence", "12"));
    const std::string before = journalDump();
    awaitTask(store().bindDevice(kDeviceId, kEpoch));
    EXPECT_EQ(journalDump(), before);

    EXPECT_EQ(failureOf([&] { awaitTask(store().bindDevice("other-device", kEpoch)); }),
              "database_device_mismatch: Cette base appartient à une autre caisse. Préservez-la avant toute "
              "réinstallation.");
    EXPECT_EQ(failureOf([&] { awaitTask(store().bindDevice(kDeviceId, "epoch-8")); }),
              "server_epoch_changed: Identité de restauration différente. Réconciliation manuelle nécessaire.");
    EXPECT_EQ(journalDump(), before);
}

TEST_F(DeviceStateTest, MetaReadsNullForAMissingKeyAndReplacesAnExistingOne) {
    const auto written = [this] {
        return awaitTask(
            store().run([](SQLite::Database& db) { return db.execAndGet("SELECT total_changes()").getInt64(); }));
    };
    EXPECT_EQ(meta("ui_language"), std::nullopt);
    awaitTask(store().setMeta("ui_language", "fr"));
    awaitTask(store().setMeta("ui_language", "dyu"));
    EXPECT_EQ(meta("ui_language"), "dyu");
    // The same value again writes no row (every refresh round hands its cursors over again); another one does.
    std::int64_t before = written();
    awaitTask(store().setMeta("ui_language", "dyu"));
    EXPECT_EQ(written(), before);
    awaitTask(store().setMeta("ui_language", ""));
    EXPECT_EQ(meta("ui_language"), "");
    EXPECT_EQ(written(), before + 1);
    before = written();
    awaitTask(store().setMeta("ui_language", ""));
    EXPECT_EQ(written(), before);
}

struct SequenceCase {
    const char* name;
    const char* stored; // nullptr: absent
    std::int64_t server;
    bool collides;
};

class ServerSequenceTest : public test::JournalTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ServerSequenceTest, ServerAheadOfTheJournalLocksItForGood) {
    const auto& c = GetParam();
    onJournal<int>([&](SQLite::Database& db) {
        sql::exec(db, "DELETE FROM device_state WHERE key='sequence'");
        if (c.stored) {
            device_state::setMeta(db, "sequence", c.stored);
        }
        return 0;
    });
    const std::string failure = failureOf([&] { awaitTask(store().checkServerSequence(c.server)); });
    if (!c.collides) {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(meta("sequence_collision"), std::nullopt);
        return;
    }
    EXPECT_EQ(failure, "restored_database_detected: Le serveur connaît des ventes absentes de cette base. Caisse "
                       "bloquée pour récupération, sans recréer de droits.");
    // Written outside any transaction: the flag outlives the failure.
    EXPECT_EQ(meta("sequence_collision"), "1");
    EXPECT_EQ(failureOf([&] { recordInvoice(); }),
              "device_locked: Identité locale incohérente. Réconciliation manuelle requise.");
    // Binding still works; recording stays locked.
    awaitTask(store().bindDevice(kDeviceId, kEpoch));
    EXPECT_EQ(failureOf([&] { recordInvoice(); }),
              "device_locked: Identité locale incohérente. Réconciliation manuelle requise.");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerSequenceTest,
                         ::testing::Values(SequenceCase{"equal", "5", 5, false}, SequenceCase{"ahead", "6", 5, false},
                                           SequenceCase{"behind", "4", 5, true},
                                           SequenceCase{"absentAndZero", nullptr, 0, false},
                                           SequenceCase{"absentAndOne", nullptr, 1, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DeviceStateTest, StoredSequenceThatIsNotANumberIsAFormatFailure) {
    awaitTask(store().setMeta("sequence", "7x"));
    EXPECT_THROW(awaitTask(store().checkServerSequence(1)), FormatError);
    EXPECT_THROW(recordInvoice(), FormatError);
    EXPECT_EQ(count("local_sales"), 0);
}

struct ClockCase {
    const char* name;
    std::int64_t offsetMs; // event time relative to the stored last_clock_ms
    const char* error;     // "" when accepted
    std::int64_t storedOffsetMs;
};

class EventClockTest : public test::JournalTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(EventClockTest, EventTimeAgainstTheLatestAcceptedTime) {
    const auto& c = GetParam();
    const std::int64_t last = kNowMicros / 1000;
    awaitTask(store().setMeta("last_clock_ms", std::to_string(last)));
    const std::string failure = onJournal<std::string>([&](SQLite::Database& db) {
        return failureOf([&] { device_state::checkEventClock(db, kDeviceId, kEpoch, (last + c.offsetMs) * 1000); });
    });
    EXPECT_EQ(failure, c.error);
    EXPECT_EQ(meta("last_clock_ms"), std::to_string(last + c.storedOffsetMs));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventClockTest,
                         ::testing::Values(ClockCase{"sameTime", 0, "", 0}, ClockCase{"atTheTolerance", -120000, "", 0},
                                           ClockCase{"justBeyondTheTolerance", -120001,
                                                     "clock_rollback: L’horloge a reculé. Reconnectez cette caisse.",
                                                     0},
                                           ClockCase{"oneMillisecondLater", 1, "", 1},
                                           ClockCase{"anHourLater", 3'600'000, "", 3'600'000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DeviceStateTest, EventClockWithoutAStoredTimeOrANumberStartsFromTheEvent) {
    for (const char* stored : {"", "abc"}) {
        awaitTask(store().setMeta("last_clock_ms", stored));
        onJournal<int>([](SQLite::Database& db) {
            device_state::checkEventClock(db, kDeviceId, kEpoch, kNowMicros + 999);
            return 0;
        });
        EXPECT_EQ(meta("last_clock_ms"), std::to_string(kNowMicros / 1000));
    }
    // Before 1970 the milliseconds are floored, not truncated towards zero.
    EXPECT_EQ(device_state::millisOf(-1), -1);
    EXPECT_EQ(device_state::millisOf(-1000), -1);
    EXPECT_EQ(device_state::millisOf(-1001), -2);
}

struct LockCase {
    const char* name;
    const char* deviceId;
    const char* epoch;
    const char* collision;
};

class LockedJournalTest : public test::JournalTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockedJournalTest, RecordingAndOnlineClockRefuseALockedJournal) {
    const auto& c = GetParam();
    onJournal<int>([&](SQLite::Database& db) {
        sql::exec(db, "DELETE FROM device_state WHERE key IN ('device_id','epoch')");
        if (c.deviceId) {
            device_state::setMeta(db, "device_id", c.deviceId);
        }
        if (c.epoch) {
            device_state::setMeta(db, "epoch", c.epoch);
        }
        if (c.collision) {
            device_state::setMeta(db, "sequence_collision", c.collision);
        }
        return 0;
    });
    const std::string before = journalDump();
    EXPECT_EQ(failureOf([&] {
                  awaitTask(store().confirmOnlineClock(kDeviceId, kEpoch, lease(), _serverKeys.publicKey(),
                                                       test::kShopId, kNowMicros));
              }),
              "device_locked: Cette caisse doit être récupérée avant utilisation.");
    EXPECT_EQ(failureOf([&] { recordInvoice(); }),
              "device_locked: Identité locale incohérente. Réconciliation manuelle requise.");
    EXPECT_EQ(journalDump(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockedJournalTest,
                         ::testing::Values(LockCase{"noDeviceId", nullptr, kEpoch, nullptr},
                                           LockCase{"otherDeviceId", "4f2a9c4e-8b1d-4e6f-9a2b-7c5d1e0f4a3b", kEpoch,
                                                    nullptr},
                                           LockCase{"noEpoch", kDeviceId, nullptr, nullptr},
                                           LockCase{"otherEpoch", kDeviceId, "epoch-8", nullptr},
                                           LockCase{"collision", kDeviceId, kEpoch, "1"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DeviceStateTest, OnlineClockReplacesTheLatestTimeEvenBackwardsAndUnblocksRecording) {
    // The register's clock went back by an hour after an event was recorded.
    recordInvoice();
    clock().advanceWall(-3'600'000'000LL);
    EXPECT_EQ(failureOf([&] { recordInvoice(); }), "clock_rollback: L’horloge a reculé. Reconnectez cette caisse.");

    const std::int64_t trusted = kNowMicros - 3'600'000'000LL;
    awaitTask(store().confirmOnlineClock(kDeviceId, kEpoch, lease(nlohmann::json::array()), _serverKeys.publicKey(),
                                         test::kShopId, trusted));
    EXPECT_EQ(meta("last_clock_ms"), std::to_string(trusted / 1000));
    EXPECT_EQ(recordInvoice()["receipt_number"], "FA-3F2A9C4E8B1D4E6F9A2B7C5D1E0F4A3B-00000002");
}

TEST_F(DeviceStateTest, OnlineClockWithAnInvalidLeaseWritesNothing) {
    awaitTask(store().setMeta("last_clock_ms", "5"));
    const DeviceKeys otherServer = DeviceKeys::generate();
    EXPECT_EQ(failureOf([&] {
                  awaitTask(store().confirmOnlineClock(kDeviceId, kEpoch, lease(), otherServer.publicKey(),
                                                       test::kShopId, kNowMicros));
              }),
              "invalid_offline_authorization: Habilitation locale invalide. Reconnectez cette caisse.");
    EXPECT_EQ(failureOf([&] {
                  awaitTask(store().confirmOnlineClock(kDeviceId, kEpoch, lease(), _serverKeys.publicKey(),
                                                       test::kShopId, kNowMicros + 7'200'000'000LL));
              }),
              "offline_authorization_expired: La session a expiré. Reconnectez-vous au serveur local.");
    EXPECT_EQ(meta("last_clock_ms"), "5");
}

} // namespace
} // namespace tlr
