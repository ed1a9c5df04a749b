// The account switch at sign-in, the server address change and the re-association with a restored server.
#include "profiles_fixture.h"

#include "test_support/fault_proxy.h"

#include <QFile>

namespace tlr::test {
namespace {

// Checks three ways in which a workstation changes its connection: another account at sign-in,
// another address for the same server, and a new pairing with a restored server. Tests put records
// and journals in storage before the controller starts, since it takes its state from them, then
// compare the stored connection record, the device id and the open journal before and after the
// change. Several refusals also check that the old record is still there. Values the server's
// answers depend on, such as epoch, revoked and pairing, are changed under the fixture's mutex.
class AccountSwitchTest : public ProfilesTest {
protected:
    // Keeps the order given by requestsTo, so front() is the token tried first and an empty list
    // means that no profile was probed.
    std::vector<std::string> probedTokens() const {
        std::vector<std::string> tokens;
        for (const auto& r : requestsTo("/devices/register-account")) {
            tokens.push_back(r.header("authorization"));
        }
        return tokens;
    }

    static QString id(const RegisterAccount& account) { return QString::fromStdString(account.username); }
};

TEST_F(AccountSwitchTest, TheActiveAccountsIdentifierProbesNothing) {
    startServer();
    prepareWorkstation(true);
    auto& c1 = startWorkstation();
    // Forgets the requests made while the workstation started, so that only those caused by the
    // sign-in are examined.
    server->clearRequests();
    awaitTask(c1.login(id(a), QStringLiteral("secret")));
    EXPECT_TRUE(c1.session().has_value());
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    // Only the reconcile after the sign-in reads the list, with A's own token.
    EXPECT_EQ(probedTokens(), std::vector<std::string>{});
}

TEST_F(AccountSwitchTest, TheProfileBearingTheIdentifierIsProbedFirstAndOpens) {
    startServer();
    prepareWorkstation(true);
    auto& c1 = startWorkstation();
    server->clearRequests();
    // Read before the sign-in, because a switch of account must raise it; a change of address,
    // tested further down, must leave it as it was.
    const std::int64_t generation = c1.sessionGeneration();
    awaitTask(c1.login(id(c), QStringLiteral("secret")));
    ASSERT_FALSE(probedTokens().empty());
    // Only the first token is compared. Further requests to the same endpoint may follow, but the
    // profile whose username was typed has to come before them.
    EXPECT_EQ(probedTokens().front(), "Bearer " + c.token);
    EXPECT_EQ(c1.deviceId().toStdString(), c.deviceId);
    EXPECT_GT(c1.sessionGeneration(), generation);
    EXPECT_TRUE(c1.session().has_value());
    EXPECT_FALSE(c1.serverTransition());
    // The new record: the profile with the account, the active address and the journal's sequence.
    const nlohmann::json record = storedRecord();
    EXPECT_EQ(record.at("account_username"), c.username);
    EXPECT_EQ(record.at("database_file"), journalOf(c).toStdString());
    EXPECT_EQ(record.at("register").at("name"), c.name);
    EXPECT_EQ(record.at("high_water"), 0);
    // The record left behind is a profile now.
    EXPECT_TRUE(c1.registerProfiles().contains(a.registerId));
    // The stored record alone would not prove the switch: the newest synchronizer and the open
    // journal must belong to C as well, or C's sales would be written or sent under A's device.
    EXPECT_EQ(synchronizerDevices.back(), c.deviceId);
    EXPECT_EQ(c1.localStore()->path(), supportFile(journalOf(c)));
}

TEST_F(AccountSwitchTest, ARevokedDeviceIsReportedForItsOwnIdentifierAndSkippedForAnother) {
    startServer();
    prepareWorkstation(true);
    {
        // The inner scope releases the mutex before the controller starts sending requests, so a
        // handler that takes the same mutex is not held up.
        std::lock_guard lock(mutex);
        revoked.insert(b.deviceId);
    }
    auto& c1 = startWorkstation();
    std::string message;
    // profileFailure gives back the failure code and fills in the message. The device must still
    // be A's afterwards, since the refused account may not replace the active one.
    EXPECT_EQ(profileFailure(c1.login(id(b), QStringLiteral("secret")), &message), "register_profile_revoked");
    EXPECT_EQ(message, "Ce compte a été dissocié de ce poste. Demandez un nouveau code d’association.");
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    // B's refusal does not stop C from opening.
    awaitTask(c1.login(id(c), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), c.deviceId);
}

TEST_F(AccountSwitchTest, AnOpenSessionMustEndFirst) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    awaitTask(c1.login(id(a), QStringLiteral("secret")));
    std::string message;
    // The switch does not close A's session by itself. The same sign-in succeeds once logout has
    // been called.
    EXPECT_EQ(profileFailure(c1.login(id(b), QStringLiteral("secret")), &message), "register_session_open");
    EXPECT_EQ(message, "Déconnectez la caisse ouverte avant de changer de compte.");
    c1.logout();
    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
}

TEST_F(AccountSwitchTest, ASwitchDuringARefreshWaitsForItAndSucceeds) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    // Holds the synchronizer for 300 ms so that the refresh is still running when the sign-in
    // begins. The assertion on refreshing() guards this: without it the test could pass with no
    // overlap at all.
    synchronizer->holdMs = 300;
    auto running = c1.refresh(true);
    ASSERT_TRUE(c1.refreshing());
    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
    EXPECT_TRUE(c1.session().has_value());
    // The refresh began under A and is awaited to its end, so no task is left running when the
    // test finishes.
    awaitTask(std::move(running));
}

TEST_F(AccountSwitchTest, AJournalOlderThanItsMarkIsRefusedBeforeAnyRecordIsWritten) {
    startServer();
    prepareWorkstation();
    // The journal stands at sequence 41 while the profile remembers 42 as its high-water mark.
    // Since 41 is below 42, the file must be an older copy, and selling on it could give out a
    // number already used.
    makeJournal(journalOf(b), b.deviceId, "41");
    nlohmann::json profile = recordOf(b);
    profile["high_water"] = 42;
    storeProfile(b, profile);
    auto& c1 = startWorkstation();
    // Taken after the start, so a write made while starting does not count as a change. The text
    // is compared whole, which would reveal a change to any field.
    const std::string before = storage->values.at(StoreController::connectionKey);
    std::string message;
    EXPECT_EQ(profileFailure(c1.login(id(b), QStringLiteral("secret")), &message), "database_restored");
    EXPECT_EQ(message, "Une ancienne copie du journal de ce compte a été détectée. Récupérez le journal avant de "
                       "reprendre les ventes.");
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), before);
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    EXPECT_FALSE(c1.serverTransition());
    // The active journal still works.
    EXPECT_EQ(awaitTask(c1.localStore()->meta("device_id")), std::optional<std::string>(a.deviceId));
}

TEST_F(AccountSwitchTest, ARefusedRecordWriteLeavesTheActiveRecordAndJournal) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    const std::string before = storage->values.at(StoreController::connectionKey);
    // Covers one write, and only under the connection key. Writes under other keys still pass,
    // which is why A's profile is found in storage below, and the second sign-in succeeds without
    // any reset.
    storage->refuseWrites(1, std::string(StoreController::connectionKey));
    EXPECT_EQ(profileFailure(c1.login(id(b), QStringLiteral("secret"))), "secure_storage_refused");
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), before);
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    // The failure comes late in the switch, so the open journal is checked besides the record: A's
    // record with B's journal open would mix two devices.
    EXPECT_EQ(c1.localStore()->path(), supportFile(QStringLiteral("cash_register.sqlite")));
    EXPECT_FALSE(c1.serverTransition());
    EXPECT_FALSE(c1.session().has_value());
    // The record saved as a profile on the way stays saved; the next attempt switches.
    EXPECT_TRUE(storage->values.contains(std::string("tlr.register_profile.") + a.registerId));
    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
}

TEST_F(AccountSwitchTest, ARestoredServerRefusesTheProfile) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    nlohmann::json profile = recordOf(b);
    profile["epoch"] = "epoch-old";
    // Held with an old epoch, as a profile would be after the server's restore.
    storeProfile(b, profile);
    // Hands the profile straight to the sign-in step, so the search for a profile by its
    // identifier plays no part in the result.
    EXPECT_EQ(profileFailure(c1._loginWithProfile(profile, id(b), QStringLiteral("secret"))),
              "register_profile_restore");
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    EXPECT_FALSE(c1.serverTransition());
}

TEST_F(AccountSwitchTest, AToBToAKeepsEachJournalsDocumentsToItself) {
    startServer();
    prepareWorkstation(false, true);
    auto& c1 = startWorkstation();
    awaitTask(c1.login(id(a), QStringLiteral("secret")));
    // A must own an invoice and customers before the switch; otherwise the empty lists expected
    // under B would prove nothing.
    ASSERT_EQ(c1.recentManualInvoices().size(), 1u);
    ASSERT_FALSE(c1.customers().empty());
    const auto documentRevision = c1.documentRevision();
    c1.logout();

    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
    EXPECT_TRUE(c1.recentManualInvoices().empty());
    EXPECT_TRUE(c1.customers().empty());
    EXPECT_TRUE(c1.receivables().empty());
    // The thumbnails must go with the rest: a pointer kept from A would let B's screens show A's
    // pictures.
    EXPECT_EQ(c1.productThumbnails(), nullptr);
    EXPECT_EQ(c1.mediaThumbnails(), nullptr);
    // The revision grows although B has no documents, so a reader that compares revisions notices
    // that A's lists are gone.
    EXPECT_GT(c1.documentRevision(), documentRevision);
    c1.logout();

    awaitTask(c1.login(id(a), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    // Only A's journal holds this invoice, so its return shows that the first file was opened
    // again and not created afresh.
    EXPECT_EQ(c1.recentManualInvoices().size(), 1u);
    EXPECT_EQ(storedRecord().at("high_water"), 1); // A's journal holds one event
    EXPECT_EQ(c1.localStore()->path(), supportFile(QStringLiteral("cash_register.sqlite")));
    EXPECT_TRUE(c1.registerProfiles().contains(b.registerId));
}

TEST_F(AccountSwitchTest, ALockedRegisterSwitchesAndIsUnlocked) {
    startServer();
    prepareWorkstation();
    // Makes the server answer with another identity, which locks the register while it starts. It
    // is turned off before the sign-in, so the switch itself meets the right server.
    healthOtherServer = true;
    auto& c1 = startWorkstation();
    ASSERT_TRUE(c1.locked());
    healthOtherServer = false;
    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_FALSE(c1.locked());
    EXPECT_FALSE(c1.identityLocked());
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
}

TEST_F(AccountSwitchTest, ASwitchFromARecordWithoutARegisterKeepsItInAnArchive) {
    startServer();
    prepareWorkstation();
    nlohmann::json old = recordOf(a);
    // Profiles are stored under a key that ends in the register's id. Without a register there is
    // no such key, so the old record has to be kept as an archive instead.
    old.erase("register");
    storage->values[StoreController::connectionKey] = canonicalJson(old);
    auto& c1 = startWorkstation();
    ASSERT_TRUE(c1.hasOtherRegisterProfiles());
    awaitTask(c1.login(id(b), QStringLiteral("secret")));
    EXPECT_EQ(c1.deviceId().toStdString(), b.deviceId);
    std::string archiveKey;
    for (const auto& [key, value] : storage->values) {
        // rfind with start position 0 can match only at the beginning, so this is a test for the
        // prefix.
        if (key.rfind("tlr.connection.archive.", 0) == 0) {
            archiveKey = key;
            EXPECT_EQ(nlohmann::json::parse(value), old);
        }
    }
    ASSERT_FALSE(archiveKey.empty());
    // The end of the storage key is also the folder's name: key tlr.connection.archive.X belongs
    // to archives/X/journal.json. The key keeps the whole record, the file names the journal that
    // goes with it.
    const QString archiveId = QString::fromStdString(archiveKey.substr(std::string("tlr.connection.archive.").size()));
    QFile journal(supportFile(QStringLiteral("archives/") + archiveId + QStringLiteral("/journal.json")));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_EQ(nlohmann::json::parse(journal.readAll().toStdString()).at("database_file"), "cash_register.sqlite");
}

// ---- Address change ----

class AddressChangeTest : public ProfilesTest {
protected:
    // Order matters: the server must run and the records must be stored before the controller
    // starts and signs in as A.
    StoreController& signedIn() {
        startServer();
        prepareWorkstation();
        auto& controllerRef = startWorkstation();
        awaitTask(controllerRef.login(QString::fromStdString(a.username), QStringLiteral("secret")));
        return controllerRef;
    }
};

TEST_F(AddressChangeTest, TheSameServerAtAnotherAddressKeepsTheSessionAndLiftsAnIdentityLock) {
    auto& c1 = signedIn();
    // The proxy forwards to the same server, giving a second address with an unchanged identity.
    // Its connection count later proves that traffic took the new route.
    FaultProxy proxy(server->port());
    // The identity check met another server: locked by identity.
    healthOtherServer = true;
    awaitTask(c1.checkConnection());
    ASSERT_TRUE(c1.locked());
    ASSERT_TRUE(c1.identityLocked());
    healthOtherServer = false;
    const std::int64_t generation = c1.sessionGeneration();
    // Set after the lock, so the check below shows what the address change does to a session and
    // not what the lock did to it.
    StoreControllerTestAccess::setSession(c1, {{"session_token", "session-caisse-a"}});

    // The address is given with spaces around it, while the address in use and the stored one must
    // both equal the bare URL.
    awaitTask(c1.changeServerAddress(QStringLiteral("  ") + QString::fromStdString(proxy.url()) + QStringLiteral(" ")));
    EXPECT_EQ(c1.serverAddress().toStdString(), proxy.url());
    EXPECT_EQ(storedRecord().at("url"), proxy.url());
    EXPECT_EQ(storedRecord().at("device_id"), a.deviceId);
    EXPECT_FALSE(c1.locked());
    EXPECT_FALSE(c1.identityLocked());
    EXPECT_EQ(c1.sessionGeneration(), generation);
    ASSERT_TRUE(c1.session().has_value());
    EXPECT_FALSE(c1.serverTransition());
    EXPECT_FALSE(c1.reassociationAddress().has_value());
    // The forced refresh went through the new address with the session.
    EXPECT_GT(proxy.connections(), 0);
}

TEST_F(AddressChangeTest, AJournalLockStaysAfterAnAddressChange) {
    startServer();
    // The journal stands at 3 and the record's mark at 5, so the lock comes from the journal and
    // not from the server's identity. Reaching the same server at a new address says nothing about
    // lost events, so this lock must remain.
    makeJournal(QStringLiteral("cash_register.sqlite"), a.deviceId, "3");
    nlohmann::json record = recordOf(a);
    record["high_water"] = 5;
    storage->values[StoreController::connectionKey] = canonicalJson(record);
    auto& c1 = startWorkstation();
    ASSERT_TRUE(c1.locked());
    ASSERT_FALSE(c1.identityLocked());
    FaultProxy proxy(server->port());
    awaitTask(c1.changeServerAddress(QString::fromStdString(proxy.url())));
    EXPECT_EQ(c1.serverAddress().toStdString(), proxy.url());
    EXPECT_TRUE(c1.locked());
}

TEST_F(AddressChangeTest, AnotherEpochOrAnotherServerChangesNothing) {
    auto& c1 = signedIn();
    FaultProxy proxy(server->port());
    const std::string before = storage->values.at(StoreController::connectionKey);
    {
        std::lock_guard lock(mutex);
        // Only the epoch changes while the identity stays: the controller must take this for a
        // restored server, not for a foreign one, and the two cases have different codes.
        epoch = "epoch-8";
    }
    std::string message;
    EXPECT_EQ(profileFailure(c1.changeServerAddress(QString::fromStdString(proxy.url())), &message),
              "restore_reassociation_required");
    EXPECT_EQ(message, "Serveur restauré reconnu. Utilisez « Réassocier ce poste » avec un nouveau code.");
    // The tested address is remembered for the new pairing although it was not adopted; after a
    // successful address change the same value is empty.
    EXPECT_EQ(c1.reassociationAddress(), std::optional<QString>(QString::fromStdString(proxy.url())));
    EXPECT_FALSE(c1.serverTransition());
    {
        std::lock_guard lock(mutex);
        // Puts the epoch back first, so that the next refusal can come only from the changed
        // identity.
        epoch = kProfileEpoch;
    }
    healthOtherServer = true;
    EXPECT_EQ(profileFailure(c1.changeServerAddress(QString::fromStdString(proxy.url())), &message),
              "server_address_mismatch");
    EXPECT_EQ(message, "L’adresse testée ne correspond pas au serveur déjà associé.");
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), before);
    EXPECT_EQ(c1.serverAddress().toStdString(), server->baseUrl());
    EXPECT_FALSE(c1.serverTransition());
}

TEST_F(AddressChangeTest, ATransitionWaitsForNothingButRefusesWhileBusy) {
    auto& c1 = signedIn();
    // The flag is set by hand, with no task behind it that would ever end. Both calls must
    // therefore fail at once; a call that waited would hang here, whereas a sign-in during a
    // refresh does wait.
    StoreControllerTestAccess::setBusy(c1, true);
    EXPECT_EQ(profileFailure(c1.changeServerAddress(QString::fromStdString(server->baseUrl()))), "sync_busy");
    EXPECT_EQ(profileFailure(c1.reassociateServer(QStringLiteral("CODE"), QStringLiteral("Poste"),
                                                  QString::fromStdString(certificate.pin),
                                                  QString::fromStdString(server->baseUrl()))),
              "sync_busy");
    StoreControllerTestAccess::setBusy(c1, false);
}

TEST_F(AddressChangeTest, TheMainComputerCheckProbesTheLoopbackAddressOfTheRecordsPort) {
    startServer();
    prepareWorkstation();
    const int port = server->port();
    struct Row {
        std::string url;
        std::string probed;
        std::string code;
    };
    for (const Row& row :
         {Row{"https://caisse.test", "https://127.0.0.1", "network_not_primary"},
          Row{"https://caisse.test:" + std::to_string(port), "https://127.0.0.1:" + std::to_string(port), ""}}) {
        nlohmann::json record = recordOf(a);
        record["url"] = row.url;
        storage->values[StoreController::connectionKey] = canonicalJson(record);
        auto& c1 = startWorkstation();
        StoreControllerTestAccess::setSession(c1, {{"permissions", {"devices.pair"}}});
        StoreControllerTestAccess::setServerOk(c1, true);
        // Emptied after the start, so the last address made belongs to the check and not to the
        // controller's own connection.
        addressesMade.clear();
        std::string result;
        std::string message;
        try {
            // One variable takes either the verified address or the failure code, so a row that
            // ends the wrong way shows up in a comparison instead of ending the test with an
            // exception.
            result = awaitTask(c1.verifyNetworkAssistantHost()).toStdString();
        } catch (const DomainError& error) {
            result = error.code();
            message = error.message();
        }
        ASSERT_FALSE(addressesMade.empty());
        EXPECT_EQ(addressesMade.back().toStdString(), row.probed) << row.url;
        if (row.code.empty()) {
            EXPECT_EQ(result, row.probed);
        } else {
            EXPECT_EQ(result, row.code);
            EXPECT_EQ(message, "Ce poste ne répond pas comme le serveur local associé. Ouvrez l’assistant sur le PC "
                               "principal et vérifiez ses services.");
        }
        // The next row writes another record, and a controller takes in the record only when it
        // starts, so this one has to be closed first.
        closeController();
    }
}

TEST_F(AddressChangeTest, TheMainComputerCheckNeedsTheOwnerAndHttps) {
    auto& c1 = signedIn();
    StoreControllerTestAccess::setSession(c1, {{"permissions", {"sales.record"}}});
    EXPECT_EQ(profileFailure(c1.verifyNetworkAssistantHost()), "network_not_primary");
    // The same session without devices.pair may still test an address: only the main-computer
    // check asks for the permission. An empty code means that nothing failed.
    EXPECT_EQ(profileFailure(c1.testNetworkServerIdentity(QString::fromStdString(server->baseUrl()))), "");
    healthOtherServer = true;
    std::string message;
    EXPECT_EQ(profileFailure(c1.testNetworkServerIdentity(QString::fromStdString(server->baseUrl())), &message),
              "server_address_mismatch");
    EXPECT_EQ(message, "Cette adresse ne correspond pas au serveur associé.");
}

// ---- Re-association ----

class ReassociationTest : public ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        startServer();
        prepareWorkstation();
        // The handler reads pairing when a request arrives, not when the route is set, so a test
        // can replace the answer after SetUp.
        server->route("POST", "/devices/pair/confirm", [this](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            return Reply::ok(pairing);
        });
        {
            std::lock_guard lock(mutex);
            // The records prepared above carry the earlier epoch, so the controller finds a
            // restored server and starts locked.
            epoch = "epoch-8";
        }
        // A complete, acceptable answer that tests spoil one field at a time. It carries an
        // account_username, yet the record written after success must not contain one.
        pairing = {{"device_id", newDevice},
                   {"device_token", "token-new"},
                   {"epoch", "epoch-8"},
                   {"shop_id", kProfileShop},
                   {"server_id", "server-1"},
                   {"server_public_key", serverKeys.publicKey()},
                   {"account_username", "someone"},
                   {"register", {{"id", a.registerId}, {"name", "Caisse A"}, {"is_primary", false}}}};
    }

    // Code and name are given with spaces around them; the request must carry CODE-9 and the
    // record Poste 2, both trimmed.
    QCoro::Task<QString> reassociate(StoreController& controllerRef) {
        return controllerRef.reassociateServer(QStringLiteral(" CODE-9 "), QStringLiteral(" Poste 2 "),
                                               QString::fromStdString(certificate.pin),
                                               QString::fromStdString(server->baseUrl()));
    }

    // Sorted by name, so two listings can be compared directly. The pattern also matches files
    // SQLite may place beside a journal, so such a leftover would be noticed too.
    std::vector<QString> journalFiles() const {
        const QStringList names =
            QDir(supportPath()).entryList({QStringLiteral("cash_register*")}, QDir::Files, QDir::Name);
        return std::vector<QString>(names.begin(), names.end());
    }

    std::vector<std::string> archiveKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, value] : storage->values) {
            if (key.rfind("tlr.connection.archive.", 0) == 0) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    std::string newDevice = "e0e0e0e0-4444-4444-8444-44444444444e";
    nlohmann::json pairing;
};

TEST_F(ReassociationTest, AnUnusableAnswerIsRefusedBeforeAnyJournalOrArchiveExists) {
    auto& c1 = startWorkstation();
    ASSERT_TRUE(c1.locked()); // the server answers with another epoch
    const auto before = journalFiles();
    const std::string record = storage->values.at(StoreController::connectionKey);
    // Two answers that cannot be used: an empty token, and a device id that does not have the form
    // of a UUID.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"device_token", ""}, {"device_id", "caisse-7"}}) {
        nlohmann::json answer = pairing;
        answer[key] = value;
        {
            std::lock_guard lock(mutex);
            pairing = answer;
        }
        std::string message;
        EXPECT_EQ(profileFailure(reassociate(c1), &message), "server_identity_changed") << key;
        EXPECT_EQ(message, "Le serveur a changé pendant l’association. Demandez un nouveau code.");
        EXPECT_EQ(journalFiles(), before) << key;
        EXPECT_TRUE(archiveKeys().empty()) << key;
        // Not even an empty folder may appear, which proves that the answer is checked before
        // anything is written to disk.
        EXPECT_FALSE(QDir(supportFile(QStringLiteral("archives"))).exists()) << key;
        EXPECT_EQ(storage->values.at(StoreController::connectionKey), record);
        EXPECT_FALSE(c1.serverTransition());
        // The next pass copies pairing again, so the spoiled field must be mended here; otherwise
        // the second row would carry both faults and could be refused for the first one.
        answer[key] = key == "device_id" ? nlohmann::json(newDevice) : nlohmann::json("token-new");
        std::lock_guard lock(mutex);
        pairing = answer;
    }
}

TEST_F(ReassociationTest, ARefusedRecordWriteRemovesTheNewJournalAndKeepsTheOldOnes) {
    auto& c1 = startWorkstation();
    const auto before = journalFiles();
    const std::string record = storage->values.at(StoreController::connectionKey);
    storage->refuseWrites(1, std::string(StoreController::connectionKey));
    EXPECT_EQ(profileFailure(reassociate(c1)), "secure_storage_refused");
    // The new journal is created before the record is written. When that write is refused the file
    // has to go, since no record would ever name it.
    EXPECT_EQ(journalFiles(), before);
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), record);
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    // Reads from the old journal, which shows that it is open and usable and not merely present on
    // disk.
    EXPECT_EQ(awaitTask(c1.localStore()->meta("device_id")), std::optional<std::string>(a.deviceId));
    EXPECT_FALSE(c1.serverTransition());
    // The archive written on the way stays: it only names the old journal.
    EXPECT_EQ(archiveKeys().size(), 1u);
}

TEST_F(ReassociationTest, ASuccessStartsANewDeviceWithItsOwnJournalAndArchivesTheOldRecord) {
    auto& c1 = startWorkstation();
    const nlohmann::json old = storedRecord();
    const QString archive = awaitTask(reassociate(c1));

    const nlohmann::json record = storedRecord();
    // The result is the path of the archive folder, and its last part is the id shared by
    // everything made in this step: for X, the folder archives/X, the key tlr.connection.archive.X
    // and the journal cash_register-X.sqlite.
    const std::string id = archive.section(QLatin1Char('/'), -1).toStdString();
    EXPECT_EQ(record.at("database_file"), "cash_register-" + id + ".sqlite");
    EXPECT_EQ(record.at("high_water"), 0);
    EXPECT_EQ(record.at("device_id"), newDevice);
    EXPECT_EQ(record.at("epoch"), "epoch-8");
    EXPECT_EQ(record.at("name"), "Poste 2");
    EXPECT_EQ(record.at("certificate_pin"), certificate.pin);
    EXPECT_FALSE(record.contains("account_username"));
    // The new device gets a new key pair. The public key sent to the server must be the one in the
    // record, or later signatures would not match the key the server knows.
    EXPECT_NE(record.at("public_key"), old.at("public_key"));
    EXPECT_EQ(requestsTo("/devices/pair/confirm").back().json().at("public_key"), record.at("public_key"));
    EXPECT_EQ(requestsTo("/devices/pair/confirm").back().json().at("pairing_code"), "CODE-9");

    QFile journal(archive + QStringLiteral("/journal.json"));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const nlohmann::json entry = nlohmann::json::parse(journal.readAll().toStdString());
    EXPECT_EQ(entry.at("database_file"), "cash_register.sqlite");
    EXPECT_TRUE(entry.at("archived_at").is_string());
    EXPECT_EQ(nlohmann::json::parse(storage->values.at("tlr.connection.archive." + id)), old);

    EXPECT_FALSE(c1.session().has_value());
    EXPECT_FALSE(c1.locked());
    EXPECT_EQ(c1.deviceId().toStdString(), newDevice);
    EXPECT_EQ(c1.localStore()->path(), supportFile(QString::fromStdString("cash_register-" + id + ".sqlite")));
    // The journal itself must carry the new device id; a right file name with A's id inside would
    // tie new events to the old device.
    EXPECT_EQ(awaitTask(c1.localStore()->meta("device_id")), std::optional<std::string>(newDevice));
    EXPECT_TRUE(QFileInfo::exists(supportFile(QStringLiteral("cash_register.sqlite"))));
    // Profiles of the old epoch are no longer offered.
    EXPECT_FALSE(c1.hasOtherRegisterProfiles());
    EXPECT_FALSE(c1.profilesReconciled());
}

} // namespace
} // namespace tlr::test
