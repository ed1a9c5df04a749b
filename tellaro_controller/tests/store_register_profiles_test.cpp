// Register profiles: storage, loading, reconciling with the server and adding an account.
#include "profiles_fixture.h"

namespace tlr::test {
namespace {

// Gives the tests account D, to be added to a workstation where A is active and B is already held.
// The test server answers through the addAccount handler; the recorded requests, stored entries
// and journal files then show what the controller did with the answer.
class RegisterProfilesTest : public ProfilesTest {
protected:
    // A signed in on its own record, the server offering shared workstations.
    StoreController& signedInOnA() {
        // The order matters: the server and the stored workstation have to exist before the
        // controller starts, since it reads the record and its profiles at start.
        startServer();
        prepareWorkstation();
        auto& controllerRef = startWorkstation();
        awaitTask(controllerRef.login(QString::fromStdString(a.username), QStringLiteral("secret")));
        EXPECT_TRUE(controllerRef.session().has_value());
        return controllerRef;
    }

    // What the server answers to the association of account D by a shared-workstation code.
    nlohmann::json associationOf(const RecordedRequest& request, const std::string& deviceId) const {
        // The token is the one the controller sent, since a different one is refused; the other
        // values are those of the workstation's own server, shop and epoch, so that this answer is
        // acceptable as it stands.
        const nlohmann::json body = request.json();
        return {
            {"register", {{"id", d.registerId}, {"username", "Caisse-D"}, {"is_primary", false}, {"name", "Caisse D"}}},
            {"device_id", deviceId},
            {"device_token", body.at("device_token")},
            {"server_id", "server-1"},
            {"server_public_key", serverKeys.publicKey()},
            {"shop_id", kProfileShop},
            {"epoch", kProfileEpoch}};
    }

    // Without a change the answer is the acceptable one. It is built anew for each request, with
    // the token that request carries, and then changed. The handler is replaced under the same
    // mutex as the account lists, since the server uses them while it answers.
    void answerAssociation(std::function<void(nlohmann::json&)> change = nullptr) {
        std::lock_guard lock(mutex);
        addAccount = [this, change](const RecordedRequest& request) {
            nlohmann::json answer = associationOf(request, d.deviceId);
            if (change) {
                change(answer);
            }
            return Reply::ok(answer);
        };
    }

    // D starts with an empty token because the controller makes it during the association; the
    // fixture learns it only afterwards from the stored profile.
    RegisterAccount d{"d4d4d4d4-0000-4000-8000-00000000000d", "d0d0d0d0-3333-4333-8333-33333333333d", "", "caisse-d",
                      "Caisse D"};
};

TEST_F(RegisterProfilesTest, TheSameCodeSendsTheSameKeysAndTokenANewCodeNewOnes) {
    auto& c1 = signedInOnA();
    ASSERT_TRUE(c1.canAddRegisterProfile());
    // The server refuses the code: the prepared keys stay for the next attempt with it.
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral(" CODE-1 "))), "invalid_pairing_code");
    // The first attempt had spaces around the code. They are cut before sending, so this is the
    // same code and must reuse the prepared keys and token.
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-1"))), "invalid_pairing_code");
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-2"))), "invalid_pairing_code");
    const auto sent = requestsTo("/devices/pair/add-account");
    ASSERT_EQ(sent.size(), 3u);
    const auto first = sent[0].json(), second = sent[1].json(), third = sent[2].json();
    EXPECT_EQ(first.at("pairing_code"), "CODE-1");
    EXPECT_EQ(first.at("name"), "Poste 2");
    EXPECT_EQ(first.at("public_key"), second.at("public_key"));
    EXPECT_EQ(first.at("device_token"), second.at("device_token"));
    EXPECT_EQ(first.at("device_token").get<std::string>().size(), 43u);
    EXPECT_NE(first.at("public_key"), third.at("public_key"));
    EXPECT_NE(first.at("device_token"), third.at("device_token"));
    // The code itself is never stored, only its hash.
    const std::string pending = storage->values.at(std::string("tlr.register_pending.") + a.deviceId);
    EXPECT_EQ(pending.find("CODE-2"), std::string::npos);
    EXPECT_FALSE(c1.addingProfile());
}

TEST_F(RegisterProfilesTest, ACodeOfMoreThanEightyCharactersIsRefusedBeforeAnythingIsSent) {
    auto& c1 = signedInOnA();
    std::string message;
    // 81 characters is one over the limit. Blanks, below, are cut to nothing and give the same
    // error; neither may cost a request.
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QString(81, QLatin1Char('A'))), &message), "invalid_pairing_code");
    EXPECT_EQ(message, "Champ obligatoire ou invalide : pairing_code.");
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("   "))), "invalid_pairing_code");
    EXPECT_TRUE(requestsTo("/devices/pair/add-account").empty());
    EXPECT_FALSE(c1.addingProfile());
}

TEST_F(RegisterProfilesTest, ItNeedsAFurtherRegistersSessionAndTheCapability) {
    startServer();
    prepareWorkstation();
    auto& c1 = startWorkstation();
    EXPECT_FALSE(c1.canAddRegisterProfile()); // no session
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-1"))), "register_profile_unavailable");
    awaitTask(c1.login(QString::fromStdString(a.username), QStringLiteral("secret")));
    // The session is there now, so only the capability is in question: the text "yes" must not
    // count as true.
    StoreControllerTestAccess::setBootstrap(c1, {{"capabilities", {{"multi_register_installation", "yes"}}}});
    EXPECT_FALSE(c1.canAddRegisterProfile());
    EXPECT_TRUE(requestsTo("/devices/pair/add-account").empty());
}

struct RefusedAnswer {
    // Becomes the end of the test's name, so it has to be unique among the rows and made of
    // letters, digits or underscores.
    const char* name;
    std::function<void(nlohmann::json&, const ProfilesTest&)> change;
};

// The fixture already derives from a googletest Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RefusedAssociationTest : public RegisterProfilesTest, public ::testing::WithParamInterface<RefusedAnswer> {};

TEST_P(RefusedAssociationTest, IsRefusedAndMakesNoJournal) {
    auto& c1 = signedInOnA();
    const auto change = GetParam().change;
    answerAssociation([this, change](nlohmann::json& answer) { change(answer, *this); });
    std::string message;
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-1")), &message), "server_identity_changed");
    EXPECT_EQ(message, "L’association renvoyée ne correspond pas à cette boutique.");
    // The refusal has to come before anything is created: no journal file, no profile in memory,
    // and no addition left under way.
    EXPECT_FALSE(QFileInfo::exists(supportFile(journalOf(d))));
    EXPECT_FALSE(c1.registerProfiles().contains(d.registerId));
    EXPECT_FALSE(c1.addingProfile());
}

INSTANTIATE_TEST_SUITE_P(Answers, RefusedAssociationTest,
                         ::testing::Values(RefusedAnswer{"ActiveRegister",
                                                         [](nlohmann::json& answer, const ProfilesTest& fixture) {
                                                             // D's answer with A's register: the active account
                                                             // would be added to itself.
                                                             answer["register"]["id"] = fixture.a.registerId;
                                                         }},
                                           RefusedAnswer{"ActiveDevice",
                                                         [](nlohmann::json& answer, const ProfilesTest& fixture) {
                                                             // The register is D's but the device is A's, which
                                                             // two profiles would then share.
                                                             answer["device_id"] = fixture.a.deviceId;
                                                         }},
                                           RefusedAnswer{"PrimaryRegister",
                                                         [](nlohmann::json& answer, const ProfilesTest&) {
                                                             answer["register"]["is_primary"] = true;
                                                         }},
                                           RefusedAnswer{"OtherEpoch",
                                                         [](nlohmann::json& answer, const ProfilesTest&) {
                                                             // Same server and shop, but not the epoch the
                                                             // workstation knows.
                                                             answer["epoch"] = "epoch-8";
                                                         }},
                                           RefusedAnswer{"OtherToken",
                                                         [](nlohmann::json& answer, const ProfilesTest&) {
                                                             // The request's token is not returned, so the
                                                             // profile would hold one that the server did not
                                                             // confirm.
                                                             answer["device_token"] = "someone-else";
                                                         }},
                                           RefusedAnswer{"OtherShop",
                                                         [](nlohmann::json& answer, const ProfilesTest&) {
                                                             answer["shop_id"] = "shop-2";
                                                         }}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RegisterProfilesTest, AnAssociatedAccountGetsItsOwnBoundJournalAndAStoredProfile) {
    auto& c1 = signedInOnA();
    answerAssociation();
    awaitTask(c1.addRegisterProfile(QStringLiteral("CODE-1")));

    const QString journal = supportFile(journalOf(d));
    ASSERT_TRUE(QFileInfo::exists(journal));
    {
        LocalStore store(journal);
        EXPECT_EQ(awaitTask(store.meta("device_id")), std::optional<std::string>(d.deviceId));
        EXPECT_EQ(awaitTask(store.meta("epoch")), std::optional<std::string>(kProfileEpoch));
        EXPECT_EQ(awaitTask(store.meta("ui_language")), std::optional<std::string>("fr"));
        awaitTask(store.close());
    }
    const std::string key = std::string("tlr.register_profile.") + d.registerId;
    ASSERT_TRUE(storage->values.contains(key));
    const nlohmann::json profile = nlohmann::json::parse(storage->values.at(key));
    EXPECT_EQ(profile.at("high_water"), 0);
    // The server answered Caisse-D: the username is stored in lower case.
    EXPECT_EQ(profile.at("account_username"), "caisse-d");
    EXPECT_EQ(profile.at("database_file"), journalOf(d).toStdString());
    EXPECT_EQ(profile.at("url"), server->baseUrl());
    EXPECT_EQ(profile.at("name"), "Poste 2");
    const auto sent = requestsTo("/devices/pair/add-account");
    // The profile must keep the key that was sent, because the server knows the device by it;
    // fromJson then shows that the stored keys can be read back.
    EXPECT_EQ(profile.at("public_key"), sent.back().json().at("public_key"));
    EXPECT_NO_THROW((void)DeviceKeys::fromJson(profile));
    // B was indexed from the start and D joins it. A is not in the list, as the active record has
    // its own entry.
    EXPECT_EQ(nlohmann::json::parse(storage->values.at(StoreController::registerProfileIndexKey)),
              nlohmann::json::array({b.registerId, d.registerId}));
    EXPECT_FALSE(storage->values.contains(std::string("tlr.register_pending.") + a.deviceId));
    // The server lists the installation's accounts, so it hears at once that this one is usable here.
    const auto reports = requestsTo("/devices/register-profiles/status");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().json().at("profiles").at(d.deviceId), "present");
    // The report is sent by A's device, which stays the active one: adding an account does not
    // switch to it.
    EXPECT_EQ(reports.back().header("authorization"), "Bearer " + a.token);
    const auto listed = c1.localRegisterAccounts();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[0].current);
    EXPECT_EQ(listed[0].username, QStringLiteral("caisse-a"));
}

TEST_F(RegisterProfilesTest, AProfileThatDoesNotReadBackIsAStorageFailure) {
    auto& c1 = signedInOnA();
    answerAssociation();
    const std::string key = std::string("tlr.register_profile.") + d.registerId;
    // A store that keeps a cut text: it is not the profile written.
    storage->mismatchReadBack(key, std::string("{\"device_id\":\"x\"}"));
    std::string message;
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-1")), &message), "register_profile_storage");
    EXPECT_EQ(message, "Impossible de relire le compte enregistré dans le coffre de ce poste.");
    EXPECT_FALSE(c1.registerProfiles().contains(d.registerId));
    EXPECT_FALSE(c1.addingProfile());
}

TEST_F(RegisterProfilesTest, AnAccountAlreadyHeldWithThatDeviceEndsTheAssociationAndFreesTheTransitions) {
    auto& c1 = signedInOnA();
    answerAssociation();
    awaitTask(c1.addRegisterProfile(QStringLiteral("CODE-1")));
    // Counted from here, so only the second association is measured. It ends early, since D is
    // already held with the same device, but listeners must still be notified.
    int notified = 0;
    QObject::connect(&c1, &StoreController::changed, &c1, [&notified] { ++notified; });
    // The same association again: nothing changes, and nothing stays held.
    awaitTask(c1.addRegisterProfile(QStringLiteral("CODE-1")));
    EXPECT_FALSE(c1.addingProfile());
    EXPECT_GT(notified, 0);
    // An empty text means no failure. Changing the address is itself a transition, so it would be
    // refused if the second association had kept its hold.
    EXPECT_EQ(profileFailure(c1.changeServerAddress(QString::fromStdString(server->baseUrl()))), "");
}

TEST_F(RegisterProfilesTest, AnAnswerWithoutARegisterNameStillListsAndOpensAfterARestart) {
    auto& c1 = signedInOnA();
    answerAssociation([](nlohmann::json& answer) { answer["register"].erase("name"); });
    awaitTask(c1.addRegisterProfile(QStringLiteral("CODE-1")));
    {
        std::lock_guard lock(mutex);
        // The controller made D's token itself. The test server takes it from the stored profile,
        // so that it can recognise D's device at the sign-in after the restart.
        d.token = nlohmann::json::parse(storage->values.at(std::string("tlr.register_profile.") + d.registerId))
                      .at("device_token")
                      .get<std::string>();
        accounts.push_back(d);
        installation.push_back(listed(d));
    }
    c1.logout();
    closeController();

    auto& c2 = startWorkstation();
    ASSERT_TRUE(c2.registerProfiles().contains(d.registerId));
    const auto listedAccounts = c2.localRegisterAccounts();
    ASSERT_EQ(listedAccounts.size(), 3u);
    // The stored profile has no name, so the username stands in: caisse-d, and not the Caisse D of
    // the account.
    EXPECT_EQ(listedAccounts.back().name, QStringLiteral("caisse-d"));
    awaitTask(c2.login(QStringLiteral("Caisse-D"), QStringLiteral("secret")));
    EXPECT_EQ(c2.deviceId().toStdString(), d.deviceId);
    EXPECT_TRUE(c2.session().has_value());
}

TEST_F(RegisterProfilesTest, ARegisterHeldWithAnotherDeviceIsReplacedAndItsProfileArchived) {
    auto& c1 = signedInOnA();
    // A copy, since the map entry is replaced below; it is compared with the archive afterwards.
    const nlohmann::json heldB = c1.registerProfiles().at(b.registerId);
    // The server associates B's account again, with a new device.
    const std::string newDevice = "f0f0f0f0-6666-4666-8666-66666666666f";
    {
        std::lock_guard lock(mutex);
        addAccount = [this, newDevice](const RecordedRequest& request) {
            nlohmann::json answer = associationOf(request, newDevice);
            // B's register with a device other than the one held: the profile is replaced, where
            // the same device would have ended the call with nothing changed.
            answer["register"]["id"] = b.registerId;
            return Reply::ok(answer);
        };
    }
    awaitTask(c1.addRegisterProfile(QStringLiteral("CODE-1")));
    EXPECT_EQ(c1.registerProfiles().at(b.registerId).at("device_id"), newDevice);
    // The archive is filed under the new device's identifier, while its content is the old
    // profile.
    EXPECT_EQ(nlohmann::json::parse(storage->values.at("tlr.connection.archive." + newDevice)), heldB);
    QFile archive(supportFile(QString::fromStdString("archives/" + newDevice + "/journal.json")));
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    EXPECT_EQ(nlohmann::json::parse(archive.readAll().toStdString()).at("database_file"), journalOf(b).toStdString());
    // The replaced journal stays where it is.
    EXPECT_TRUE(QFileInfo::exists(supportFile(journalOf(b))));
}

TEST_F(RegisterProfilesTest, APendingEntryThatIsNotAnObjectIsRefused) {
    auto& c1 = signedInOnA();
    // Valid JSON of the wrong type, written after the sign-in and before the addition reads the
    // entry. The error comes before any request.
    storage->values[std::string("tlr.register_pending.") + a.deviceId] = "[1]";
    EXPECT_EQ(profileFailure(c1.addRegisterProfile(QStringLiteral("CODE-1"))), "invalid_json");
    EXPECT_TRUE(requestsTo("/devices/pair/add-account").empty());
    EXPECT_FALSE(c1.addingProfile());
}

// ---- Loading ----

TEST_F(RegisterProfilesTest, APrimaryRegisterListsOffersAndProbesNothing) {
    startServer();
    prepareWorkstation(true);
    // The changed record replaces A's before the controller starts, which is when it is read. With
    // is_primary true, the two held profiles must stay out of the lists and of sign-in.
    nlohmann::json primary = recordOf(a);
    primary["register"]["is_primary"] = true;
    storage->values[StoreController::connectionKey] = canonicalJson(primary);
    auto& c1 = startWorkstation();
    EXPECT_EQ(c1.registerProfiles().size(), 2u); // held, but never offered
    EXPECT_TRUE(c1._otherRegisterProfiles().empty());
    EXPECT_FALSE(c1.hasOtherRegisterProfiles());
    EXPECT_EQ(c1.localRegisterAccounts().size(), 1u);
    EXPECT_FALSE(c1.canAddRegisterProfile());
    // B's username would lead a further register to B's profile; here it gives none, and the
    // server is not asked either.
    EXPECT_EQ(awaitTask(c1._profileForLogin(QString::fromStdString(b.username))), std::nullopt);
    EXPECT_TRUE(requestsTo("/devices/register-account").empty());
}

TEST_F(RegisterProfilesTest, AnIndexThatIsNotJsonIsRebuiltFromReadAll) {
    prepareWorkstation(true);
    storage->values[StoreController::registerProfileIndexKey] = "not json";
    // Values that are not usable profiles are left out wherever they are read.
    storage->values["tlr.register_profile.NOT-AN-ID"] = canonicalJson(recordOf(b));
    // The key above holds a good record under a bad identifier; this one has a good identifier,
    // but a device_id that is a number.
    storage->values["tlr.register_profile.e5e5e5e5-0000-4000-8000-00000000000e"] = "{\"device_id\":1}";
    auto& c1 = startWorkstation();
    EXPECT_EQ(c1.registerProfiles().size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(storage->values.at(StoreController::registerProfileIndexKey)),
              nlohmann::json::array({b.registerId, c.registerId}));
}

TEST_F(RegisterProfilesTest, ProfilesAreFoundThroughTheIndexOrThroughReadAllWhicheverWorks) {
    prepareWorkstation(true);
    // The index knows B only, so C can be found just by reading all entries. The first block takes
    // that way away, the second B's own entry.
    storage->values[StoreController::registerProfileIndexKey] = canonicalJson(nlohmann::json::array({b.registerId}));
    {
        // "read all" fails: the indexed profile still loads, the other waits for a later start.
        storage->setReadAllFails(true);
        auto& c1 = startWorkstation();
        EXPECT_EQ(c1.registerProfiles().size(), 1u);
        EXPECT_TRUE(c1.registerProfiles().contains(b.registerId));
        // Closed before the fault is lifted, so that this controller cannot find C late and index
        // it.
        closeController();
        storage->setReadAllFails(false);
    }
    {
        // One unreadable entry is skipped; the other is found by "read all" and indexed.
        storage->setUnreadableKey(std::string("tlr.register_profile.") + b.registerId);
        auto& c2 = startWorkstation();
        EXPECT_EQ(c2.registerProfiles().size(), 1u);
        EXPECT_TRUE(c2.registerProfiles().contains(c.registerId));
        // B stays in the index although its entry could not be read: a later start may be able to
        // read it.
        EXPECT_EQ(nlohmann::json::parse(storage->values.at(StoreController::registerProfileIndexKey)),
                  nlohmann::json::array({b.registerId, c.registerId}));
        closeController();
        storage->setUnreadableKey(std::nullopt);
    }
}

// The Secret Service of the session bus (scripts/with-services.sh starts one with an unlocked keyring), under a
// service name of this run, removed at the end.
TEST_F(RegisterProfilesTest, TheSystemStoreFindsProfilesByReadAllOnceTheirIndexIsGone) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "no session bus: run through scripts/with-services.sh";
    }
    const QString service = QStringLiteral("tellaro-test-") + QString::fromStdString(newId());
    // Set before the controller is started, which then uses it in place of the fake store. The
    // name is new for each run, so entries of other runs cannot mix in.
    systemStorage = systemSecureStorage(service);
    prepareWorkstation(true); // in the fake store: copied below
    for (const auto& [key, value] : storage->values) {
        awaitTask(systemStorage->write(key, value));
    }
    {
        auto& c1 = startWorkstation();
        EXPECT_EQ(c1.registerProfiles().size(), 2u);
        closeController();
    }
    EXPECT_TRUE(awaitTask(systemStorage->read(StoreController::registerProfileIndexKey)).has_value());
    awaitTask(systemStorage->remove(StoreController::registerProfileIndexKey));

    auto& c2 = startWorkstation();
    EXPECT_EQ(c2.registerProfiles().size(), 2u);
    EXPECT_TRUE(c2.registerProfiles().contains(b.registerId));
    EXPECT_TRUE(c2.registerProfiles().contains(c.registerId));
    EXPECT_EQ(awaitTask(systemStorage->read(StoreController::registerProfileIndexKey)),
              std::optional<std::string>(canonicalJson(nlohmann::json::array({b.registerId, c.registerId}))));
    closeController();

    // The checks above are EXPECT, so a failed one still lets this cleanup run and the keyring
    // does not keep the entries.
    for (const auto& [key, value] : awaitTask(systemStorage->readAll())) {
        awaitTask(systemStorage->remove(key));
    }
    KeychainCredentialStore raw(service);
    // This entry belongs to the indexed store itself, so it is deleted by name through the
    // keychain layer, after the loop.
    awaitTask(raw.deleteEntry(IndexedSecureStorage::indexEntryName()));
}

// ---- Reconciling ----

TEST_F(RegisterProfilesTest, AProfileWhoseJournalWasDeletedIsReportedMissingAndCannotOpen) {
    startServer();
    prepareWorkstation(true);
    // Removed between preparing and starting, so the profile is still stored and only its file is
    // absent.
    ASSERT_TRUE(QFile::remove(supportFile(journalOf(b))));
    auto& c1 = startWorkstation();
    EXPECT_TRUE(c1.profilesReconciled());
    EXPECT_TRUE(c1.profileStatusReporting());
    const auto reports = requestsTo("/devices/register-profiles/status");
    ASSERT_EQ(reports.size(), 1u);
    // All three are reported: B is held, so it gets missing, and is not left out.
    EXPECT_EQ(reports[0].json().at("profiles"),
              nlohmann::json({{a.deviceId, "present"}, {b.deviceId, "missing"}, {c.deviceId, "present"}}));
    std::string message;
    EXPECT_EQ(profileFailure(c1.login(QString::fromStdString(b.username), QStringLiteral("secret")), &message),
              "journal_missing");
    EXPECT_EQ(message, "Le journal de ce compte est introuvable. Récupérez le fichier avant de reprendre les ventes.");
    // The refusal leaves no half-made switch: A stays active, its stored record is untouched and
    // no transition is left open.
    EXPECT_EQ(c1.deviceId().toStdString(), a.deviceId);
    EXPECT_EQ(storedRecord(), recordOf(a));
    EXPECT_FALSE(c1.serverTransition());
}

TEST_F(RegisterProfilesTest, AnUnreadableProfileIsMissingAndGetsNoStatus) {
    startServer();
    prepareWorkstation(true);
    // Unlike a deleted journal, an unreadable entry says nothing certain about B's device. B
    // counts as missing here, but is left out of the report, neither present nor missing.
    storage->setUnreadableKey(std::string("tlr.register_profile.") + b.registerId);
    auto& c1 = startWorkstation();
    EXPECT_TRUE(c1.missingProfileAccounts().contains(b.username));
    EXPECT_FALSE(c1.registerProfiles().contains(b.registerId));
    const auto reports = requestsTo("/devices/register-profiles/status");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].json().at("profiles"), nlohmann::json({{a.deviceId, "present"}, {c.deviceId, "present"}}));
}

TEST_F(RegisterProfilesTest, AnAccountTheServerListsWithoutAUsableProfileIsMissing) {
    startServer();
    prepareWorkstation();
    {
        std::lock_guard lock(mutex);
        installation.push_back(listed(c)); // bound here on the server, no profile on this workstation
    }
    auto& c1 = startWorkstation();
    EXPECT_TRUE(c1.missingProfileAccounts().contains(c.username));
    std::string message;
    // This code differs from journal_missing, where the profile was there and only its file was
    // gone.
    EXPECT_EQ(profileFailure(c1.login(QString::fromStdString(c.username), QStringLiteral("secret")), &message),
              "register_profile_missing");
    EXPECT_EQ(message, "Ce poste n’a pas pu charger le profil local de ce compte. Vérifiez son association dans la "
                       "caisse principale.");
    // An identifier that is no account of the installation signs in on the active record.
    EXPECT_EQ(awaitTask(c1._profileForLogin(QStringLiteral("awa"))), std::nullopt);
}

} // namespace
} // namespace tlr::test
