/*
 * Drives the controller's start-up against different states of the local journal and the
 * connection record, and checks whether the register ends ready, locked or merely reporting an
 * error. A test first puts that state in place with the fixture helpers or a short-lived
 * LocalStore, then builds the controller with make(), awaits initialize() and reads the outcome
 * through its accessors. The order matters: start-up reads the journal and the record, so both
 * must be written, and the test's own store gone, before it runs. Tests that start several
 * controllers in a loop close the previous one first, because they share one support folder and
 * one storage.
 */
#include "controller_fixture.h"

#include "tlr_local_database/document_account_cache.h"
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/sql.h"

using namespace tlr;
using namespace tlr::test;

namespace {

using StartUp = ControllerTest;

TEST_F(StartUp, CleanMachineCreatesTheJournalWithDefaultsAndNeverContactsAServer) {
    startTimers = true;
    auto& c = make();
    int notifications = 0;
    // Counts notifications during start-up only to prove that there was at least one; the exact
    // number is left free, so splitting or merging signals does not break the test.
    QObject::connect(&c, &StoreController::changed, &c, [&] { ++notifications; });
    awaitTask(c.initialize());

    EXPECT_TRUE(c.initialized());
    EXPECT_FALSE(c.locked());
    EXPECT_EQ(c.error(), std::nullopt);
    EXPECT_EQ(c.connection(), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(journalPath()));
    ASSERT_TRUE(c.localStore());
    EXPECT_EQ(c.client(), nullptr);
    EXPECT_EQ(clientsMade, 0);
    EXPECT_EQ(c.language(), AppLanguage::fr);
    EXPECT_FALSE(c.darkMode());
    EXPECT_FALSE(c.groceryEnabled());
    EXPECT_FALSE(c.groceryScanIncrements());
    EXPECT_EQ(c.groceryPaperWidth(), 80);
    EXPECT_TRUE(c.updatesReady());
    EXPECT_TRUE(c.updates().initialized());
    EXPECT_TRUE(c.timersRunning());
    EXPECT_GT(notifications, 0);

    // Without a client neither a check nor a refresh has anything to contact.
    awaitTask(c.checkConnection());
    awaitTask(c.refresh(true));
    EXPECT_EQ(clientsMade, 0);
    // The path without a client must also leave both busy flags down; one left up would look like
    // work that never ends.
    EXPECT_FALSE(c.checkingConnection());
    EXPECT_FALSE(c.refreshing());
}

// The journal is bound to a device but no connection record is stored. Being initialized and being
// locked are separate: start-up has finished, yet selling stays blocked. The two meta values are
// read back through the controller's own store to show that the journal was neither rebound nor
// restarted.
TEST_F(StartUp, AJournalOfAMissingRecordLocksWithVaultMissingAndStaysUntouched) {
    makeJournal();
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_TRUE(c.locked());
    EXPECT_EQ(c.error(), QString::fromUtf8("Cette base appartient à une caisse dont le coffre est absent. "
                                           "Conservez les données et récupérez son identité."));
    EXPECT_EQ(c.serverError(), std::nullopt); // no record
    ASSERT_TRUE(c.localStore());
    EXPECT_EQ(awaitTask(c.localStore()->meta("device_id")), std::optional<std::string>(kDeviceId));
    EXPECT_EQ(awaitTask(c.localStore()->meta("sequence")), std::optional<std::string>("0"));
    EXPECT_TRUE(c.initialized());
}

TEST_F(StartUp, ARecordWhoseNamedJournalIsGoneLocksWithoutJournalOrClient) {
    auto value = record();
    // This name has the accepted shape, a lower-case UUID after the prefix, so start-up gets past
    // the name check and stops at the missing file, which locks. A malformed name takes the other
    // path and does not lock, as the next test shows.
    value["database_file"] = "cash_register-0f6f4e2a-1c1b-4bb8-8f6d-3a9c2f1e7b55.sqlite";
    storeRecord(value);
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_TRUE(c.locked());
    EXPECT_EQ(c.error(), QString::fromUtf8("Le journal de cette caisse est introuvable. Récupérez ce fichier "
                                           "avant de reprendre les ventes."));
    EXPECT_EQ(c.serverError(), c.error());
    EXPECT_FALSE(c.localStore());
    EXPECT_EQ(c.client(), nullptr);
    // Neither the named journal nor the default one may be created here: a fresh empty file would
    // hide the loss and let sales restart from nothing.
    EXPECT_FALSE(QFileInfo::exists(journalPath(QString::fromStdString(value["database_file"]))));
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
}

TEST_F(StartUp, AJournalNameOutsideThePatternOpensNoFileAndDoesNotLock) {
    // Each name breaks the pattern in its own way: a path that climbs to the parent folder, a
    // suffix that is no UUID, a different stem, and a UUID in upper case. The last is the name of
    // the previous test with its hexadecimal letters raised, so the match is case sensitive.
    for (const std::string name : {"../cash_register.sqlite", "cash_register-1.sqlite", "other.sqlite",
                                   "cash_register-0F6F4E2A-1C1B-4BB8-8F6D-3A9C2F1E7B55.sqlite"}) {
        SCOPED_TRACE(name);
        // Also runs on the first pass, before any controller exists, so closing must accept having
        // nothing to close.
        closeController();
        auto value = record();
        value["database_file"] = name;
        storeRecord(value);
        auto& c = make();
        awaitTask(c.initialize());
        EXPECT_FALSE(c.locked());
        EXPECT_EQ(c.error(), QString::fromUtf8("Le fichier du journal local est invalide."));
        EXPECT_FALSE(c.localStore());
        EXPECT_EQ(c.client(), nullptr);
    }
    // Listing the support folder alone would miss the first name, which points one level above it;
    // the next check covers that place.
    EXPECT_TRUE(QDir(supportPath()).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("cash_register.sqlite")));
}

// The sign-in screen needs the record and the journal's check, not the lists read from the whole journal: the
// register says it is ready before it reads them, and its start-up still ends with them read.
TEST_F(StartUp, APairedRegisterIsReadyForSignInBeforeItsJournalListsAreRead) {
    startServer();
    makeJournal();
    {
        // The block ends the store's life before the controller opens the same file, so start-up
        // finds the row already committed and no second connection held by the test.
        LocalStore store(journalPath(QStringLiteral("cash_register.sqlite")), clock);
        awaitTask(store.replaceCatalog({{{"variant_id", "6a7b8c9d-0e1f-4a2b-8c3d-000000000001"},
                                         {"sequence", 1},
                                         {"name", "Riz parfumé"},
                                         {"active", true}}},
                                       1));
        awaitTask(store.close());
    }
    storeRecord(record());
    auto& c = make();
    std::optional<std::size_t> productsWhenReady;
    // Keeps the catalogue size at the first signal where the register says it is initialized;
    // later signals skip the assignment because the optional is filled. Here it records 0, while
    // the catalogue holds 1 once initialize() has completed.
    QObject::connect(&c, &StoreController::changed, &c, [&] {
        if (c.initialized() && !productsWhenReady) {
            productsWhenReady = c.catalog().size();
        }
    });
    awaitTask(c.initialize());

    ASSERT_TRUE(productsWhenReady.has_value());
    EXPECT_EQ(*productsWhenReady, 0u) << "the register waited for the journal's lists before it was ready";
    EXPECT_FALSE(c.locked());
    EXPECT_EQ(c.error(), std::nullopt);
    EXPECT_TRUE(c.serverOk());
    ASSERT_EQ(c.catalog().size(), 1u);
    EXPECT_EQ(c.catalog()[0].json()["name"], "Riz parfumé");
}

// A server account whose customer phone breaks the rules (from another channel or an older server) stops only
// its own entry: the register opens unlocked, under no banner, with every list, and the next refreshes too.
TEST_F(StartUp, AnAccountWithABadCustomerPhoneStopsOnlyItsOwnEntry) {
    startServer();
    makeJournal();
    // Only the name, phone, id and total vary. The phone "12 34" is refused and "70 12 34 56"
    // accepted, so two accounts give one customer but two receivables: the amount due does not
    // depend on the phone being usable.
    const auto account = [](const char* id, const char* name, const char* phone, std::int64_t total) {
        return nlohmann::json{{"sale_id", id},       {"change_sequence", 1}, {"total_xof", total},
                              {"paid_xof", 0},       {"customer_name", name}, {"customer_phone", phone},
                              {"occurred_at", "2026-12-18T10:00:00.000Z"}};
    };
    {
        LocalStore store(journalPath(QStringLiteral("cash_register.sqlite")), clock);
        awaitTask(store.replaceCatalog({{{"variant_id", "6a7b8c9d-0e1f-4a2b-8c3d-000000000001"},
                                         {"sequence", 1},
                                         {"name", "Riz parfumé"},
                                         {"active", true}}},
                                       1));
        awaitTask(DocumentAccountCache::cacheDocumentAccounts(
            store, {account("6a7b8c9d-0e1f-4a2b-8c3d-0000000000a1", "Awa", "12 34", 5'000),
                    account("6a7b8c9d-0e1f-4a2b-8c3d-0000000000a2", "Moussa", "70 12 34 56", 7'000)}));
        awaitTask(store.close());
    }
    storeRecord(record());
    // The second start reopens the journal left by the first start and its refresh, which shows
    // that the damaged account is tolerated each time and not just once.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        closeController();
        auto& c = make();
        awaitTask(c.initialize());
        EXPECT_FALSE(c.locked());
        EXPECT_EQ(c.error(), std::nullopt);
        ASSERT_EQ(c.catalog().size(), 1u);
        ASSERT_EQ(c.customers().size(), 1u);
        EXPECT_EQ(c.customers()[0]["name"], "Moussa");
        EXPECT_EQ(c.receivables().size(), 2u) << "what is due on the damaged account still shows";
        awaitTask(c.refresh(true));
        EXPECT_FALSE(c.locked());
        // Rules out just the disk failure message. The refresh may end with another error without
        // failing this test, since the point is that a bad phone is not reported as a broken
        // database.
        EXPECT_NE(c.error(), std::optional<QString>(QString::fromUtf8(
                                 "La lecture de la base de cette caisse a échoué. Vérifiez son espace disque.")));
        EXPECT_EQ(c.customers().size(), 1u);
    }
}

// A damaged document stops only the lists that read it; the others (the catalogue here) come in and the
// register opens unlocked, under no banner about its disk.
TEST_F(StartUp, ADamagedDocumentStopsOnlyTheListsThatReadIt) {
    startServer();
    makeJournal();
    {
        LocalStore store(journalPath(QStringLiteral("cash_register.sqlite")), clock);
        awaitTask(store.replaceCatalog({{{"variant_id", "6a7b8c9d-0e1f-4a2b-8c3d-000000000001"},
                                         {"sequence", 1},
                                         {"name", "Riz parfumé"},
                                         {"active", true}}},
                                       1));
        awaitTask(store.run([](SQLite::Database& db) {
            // Writes the row directly in SQL, with the four values bound in column order. The
            // receipt "[1]" is valid JSON but an array, so it parses and then fails where an
            // object is needed.
            sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                      {std::string("6a7b8c9d-0e1f-4a2b-8c3d-0000000000b1"), std::string("event-b1"),
                       std::string("recorded_local"), std::string("[1]")});
        }));
        awaitTask(store.close());
    }
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_FALSE(c.locked());
    EXPECT_EQ(c.error(), std::nullopt);
    ASSERT_EQ(c.catalog().size(), 1u);
    EXPECT_TRUE(c.customers().empty());
}

TEST_F(StartUp, AnOlderJournalThanTheHighWaterMarkLocks) {
    // The journal stands at 41 and the record at 42, so the journal is one step behind what this
    // register had already reached, as happens when an old copy is put back.
    makeJournal(QStringLiteral("cash_register.sqlite"), "41");
    auto value = record();
    value["high_water"] = 42;
    storeRecord(value);
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_TRUE(c.locked());
    EXPECT_EQ(c.error(), QString::fromUtf8(
                             "Une ancienne base locale a été détectée. Les ventes sont bloquées pour récupération."));
    EXPECT_EQ(c.client(), nullptr); // a locked start-up opens no client, so no timer reaches the server
    // The mark must stay at 42. Lowering it to 41 to match the journal would make the next start
    // accept the old copy.
    EXPECT_EQ(parseJson(storage->values[StoreController::connectionKey])["high_water"], 42);
}

TEST_F(StartUp, AJournalAheadOfTheHighWaterMarkRaisesIt) {
    startServer();
    makeJournal(QStringLiteral("cash_register.sqlite"), "43");
    auto value = record();
    value["high_water"] = 42;
    storeRecord(value);
    auto& c = make();
    awaitTask(c.initialize());

    EXPECT_FALSE(c.locked());
    EXPECT_EQ(c.error(), std::nullopt);
    // With the journal at 43 and the mark at 42, the mark rises to 43 in both places: the stored
    // record, parsed again here, and the copy in memory checked next.
    EXPECT_EQ(parseJson(storage->values[StoreController::connectionKey])["high_water"], 43);
    EXPECT_EQ((*c.connection())["high_water"], 43);
    EXPECT_TRUE(c.serverOk()); // the start-up's own connection check passed
    EXPECT_EQ(healthCalls.load(), 1);
}

TEST_F(StartUp, AFailedHighWaterWriteLocks) {
    makeJournal(QStringLiteral("cash_register.sqlite"), "43");
    storeRecord(record());
    // Armed once the record is in place, so the write that fails is the one start-up makes to
    // raise the mark from 0 to 43.
    storage->refuseWrites(1, std::string(StoreController::connectionKey));
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_TRUE(c.locked());
    EXPECT_EQ(parseJson(storage->values[StoreController::connectionKey])["high_water"], 0);
    // The copy in memory must not run ahead of the storage: after the refused write both still say
    // 0.
    EXPECT_EQ((*c.connection())["high_water"], 0);
}

// An unreadable record does not lock the register: it says why and leaves the record and the journal as they are
// (a pairing then keeps the record aside and refuses a journal that belongs to a device).
TEST_F(StartUp, AnUnreadableRecordIsReportedWithoutLockingAndKeepsEverything) {
    makeJournal();
    // The first text is not JSON at all; the other three parse but are an array, a string and
    // null, so a successful parse is not enough to accept a record.
    for (const std::string text : {"{not json", "[1, 2]", "\"text\"", "null"}) {
        SCOPED_TRACE(text);
        closeController();
        storage->values[StoreController::connectionKey] = text;
        auto& c = make();
        awaitTask(c.initialize());

        EXPECT_FALSE(c.locked());
        EXPECT_EQ(c.error(), QString::fromUtf8("Les données reçues sont dans un format incorrect."));
        EXPECT_EQ(c.connection(), std::nullopt);
        EXPECT_EQ(c.client(), nullptr);
        EXPECT_EQ(clientsMade, 0);
        EXPECT_EQ(storage->values[StoreController::connectionKey], text);
        EXPECT_TRUE(c.initialized());
    }
    // The controller is closed before the test opens the journal itself. This one journal went
    // through all four starts and must still belong to the same device.
    closeController();
    LocalStore journal(journalPath(), clock);
    EXPECT_EQ(awaitTask(journal.meta("device_id")), std::optional<std::string>(kDeviceId));
}

TEST_F(StartUp, AStoredBootstrapThatIsNotAnObjectLocks) {
    makeJournal();
    {
        LocalStore journal(journalPath(), clock);
        // An empty array is valid JSON of the wrong top-level type, and that locks. An object with
        // a wrong member inside is only dropped, as the next test shows.
        awaitTask(journal.setMeta("bootstrap", "[]"));
    }
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_TRUE(c.locked());
    EXPECT_EQ(c.error(), QString::fromUtf8("Les données reçues sont dans un format incorrect."));
    EXPECT_EQ(c.serverError(), c.error());
}

// A kept bootstrap whose members the screens would fail on (a shop that is not an object, categories that are not
// objects, unreadable business details) never stops the register: it is dropped, and the next refresh brings the
// server's again.
TEST_F(StartUp, AStoredBootstrapWithAMemberOfTheWrongTypeIsDroppedAndFetchedAgain) {
    startServer();
    // Every text here is an object at the top level, so the fault lies one or more levels down, as
    // deep as a numeric legal name inside the business profile's data.
    for (const char* stored :
         {R"({"shop":[]})", R"({"shop":"Boutique"})", R"({"shop":{"name":12}})", R"({"categories":[1]})",
          R"({"categories":{}})", R"({"business_profile":[]})", R"({"business_profile":{"data":{"legal_name":7}}})"}) {
        SCOPED_TRACE(stored);
        makeJournal();
        {
            LocalStore journal(journalPath(), clock);
            awaitTask(journal.setMeta("bootstrap", stored));
        }
        storeRecord(record());
        auto& c = make();
        awaitTask(c.initialize());
        EXPECT_FALSE(c.locked());
        EXPECT_EQ(c.error(), std::nullopt);
        EXPECT_EQ(c.bootstrap(), std::nullopt);
        // With the bootstrap dropped there is no shop to name, so the default name is shown.
        EXPECT_EQ(c.shopName(), QString::fromUtf8("Ma boutique"));
        EXPECT_TRUE(c.serverOk());
        // The file is removed only after the controller has let go of it, since some platforms
        // refuse to delete an open file. The next pass then builds its journal from nothing.
        closeController();
        QFile::remove(journalPath());
    }
}

TEST_F(StartUp, AJournalOfAnotherRegisterLocks) {
    {
        LocalStore journal(journalPath(), clock);
        // Binds the journal to a device other than the one in the stored record, so both exist and
        // are readable but do not belong together.
        awaitTask(journal.bindDevice("0d3e2c1b-0000-4000-8000-000000000001", "epoch-1"));
    }
    storeRecord(record());
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_TRUE(c.locked());
    EXPECT_EQ(c.client(), nullptr);
}

TEST_F(StartUp, PreferencesAreReadFromTheJournal) {
    {
        LocalStore journal(journalPath(), clock);
        awaitTask(journal.setMeta("ui_language", "en"));
        awaitTask(journal.setMeta("theme_mode", "dark"));
        awaitTask(journal.setMeta("grocery_enabled", "true"));
        awaitTask(journal.setMeta("grocery_scan_increments", "yes"));
        awaitTask(journal.setMeta("grocery_paper_width", "72"));
    }
    auto& c = make();
    awaitTask(c.initialize());
    EXPECT_EQ(c.language(), AppLanguage::en);
    // The language is also held outside the controller, in AppStrings, and start-up must set both
    // or the texts would not follow the preference.
    EXPECT_EQ(AppStrings::language(), AppLanguage::en);
    EXPECT_TRUE(c.darkMode());
    EXPECT_TRUE(c.groceryEnabled());
    EXPECT_FALSE(c.groceryScanIncrements()); // only "true" counts
    EXPECT_EQ(c.groceryPaperWidth(), 80);    // 72 is no roll width
}

#ifndef Q_OS_WIN
TEST_F(StartUp, TheRegistersFolderIsTheOwnersAlone) {
    constexpr auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    constexpr auto ownerAll = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // Made by the start-up.
    ASSERT_TRUE(QDir(supportPath()).removeRecursively());
    awaitTask(make().initialize());
    ASSERT_TRUE(QFileInfo(supportPath()).isDir());
    // QFile::permissions() also reports the current user's rights as separate flags. The mask
    // drops those, so the comparison covers the owner, group and other bits: all three for the
    // owner and none for the rest.
    EXPECT_EQ(QFile::permissions(supportPath()) & (others | ownerAll), ownerAll);
    closeController();

    // Left open to every account by an older version: closed at the next start.
    ASSERT_TRUE(QFile::setPermissions(supportPath(), ownerAll | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                         QFileDevice::ReadOther | QFileDevice::ExeOther));
    // The folder now exists with read and entry rights for everyone, so this start must tighten it
    // rather than create it, and must do so without locking the register.
    auto& again = make();
    awaitTask(again.initialize());
    EXPECT_FALSE(again.locked());
    EXPECT_EQ(QFile::permissions(supportPath()) & (others | ownerAll), ownerAll);
}
#endif

TEST_F(StartUp, InitializeRunsOnce) {
    auto& c = make();
    awaitTask(c.initialize());
    const auto serial = c.journalSerial();
    // A repeated call must still complete when awaited, and leave the serial at the value taken
    // after the first.
    awaitTask(c.initialize());
    EXPECT_EQ(c.journalSerial(), serial);
}

} // namespace
