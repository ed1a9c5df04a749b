// Pairing of a fresh register: against the store simulator process end to end, and against the fake store
// server for the answers a real server should never give.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include "tlr_contracts/canonical_json.h"

#include <QRegularExpression>

using namespace tlr;
using namespace tlr::test;

namespace {

// Drives StoreController::pair from different starting states and checks what each attempt leaves
// in the stored record, the journal, the requests sent and the client. A test sets up storage, the
// journal or pairingAnswer before it makes the controller, because initialize() decides from them
// whether the register is locked, then pairs and reads back the outcome. A success must leave one
// device id in both the record and the journal. A refusal is told by its failureCode and must
// leave record and journal as they were.
class PairingTest : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        // Gives every test a sound pairingAnswer to start from, which a test may then alter. It
        // can be called again to undo such a change, as the parameterised test does before its
        // retry.
        SetUpIdentity();
    }

    // A fresh register against the fake server: no record, a fresh journal.
    StoreController& startFresh() {
        // The server comes first because the tests pass its baseUrl() to pair(). A change to
        // pairingAnswer can be made before this call.
        startServer();
        auto& c = make();
        awaitTask(c.initialize());
        return c;
    }

    // Reads through the controller's own open store, so a controller must have been made and
    // initialised first. An empty result means that the journal belongs to no device yet.
    std::optional<std::string> journalDevice() {
        const auto store = controller->localStore();
        return awaitTask(store->meta("device_id"));
    }
};

TEST_F(PairingTest, PairsWithTheSimulatorAndKeepsTheRecordAsTyped) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    ASSERT_TRUE(c.initialized());
    ASSERT_FALSE(c.connection());

    // Copied by hand: spaces around every field, the fingerprint in colon pairs with spaces, upper case.
    const QString typedPin = simulator.spacedPin().toUpper();
    // pair() takes the code, the name, the certificate pin and the address, in that order. All
    // four are text, so swapped arguments would still compile.
    awaitTask(c.pair(QStringLiteral("  ") + simulator.pairingCode() + QStringLiteral(" "),
                     QStringLiteral("  Caisse du fond  "), QStringLiteral(" ") + typedPin + QStringLiteral("  "),
                     QStringLiteral("  ") + simulator.url() + QStringLiteral("  ")));

    ASSERT_TRUE(c.connection());
    const nlohmann::json& record = *c.connection();
    EXPECT_EQ(record.at("url"), simulator.url().toStdString());
    EXPECT_EQ(record.at("certificate_pin"), simulator.pin().toUpper().toStdString());
    // The equality above would also hold if both sides had kept their colons. The pattern settles
    // the form: 64 upper-case hex digits, which is 32 bytes, with no separator left.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{64}$"))
                    .match(QString::fromStdString(record.at("certificate_pin").get<std::string>()))
                    .hasMatch());
    EXPECT_EQ(record.at("name"), "Caisse du fond");
    // A new device starts from zero, whatever the server's answer says; a later test sends 500 and
    // still expects 0.
    EXPECT_EQ(record.at("high_water"), 0);
    // A record without this key goes with the default journal, whose file name is checked below.
    EXPECT_FALSE(record.contains("database_file"));
    EXPECT_FALSE(record.contains("account_username"));
    for (const char* key : {"device_id", "device_token", "epoch", "shop_id", "server_id", "server_public_key",
                            "private_key", "public_key"}) {
        // contains() has to come first: at() on a const object throws for a missing key, which
        // would end the test without naming the key that failed.
        EXPECT_TRUE(record.contains(key) && record.at(key).is_string()) << key;
    }
    // Stored whole, as canonical JSON, under the record's key.
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), canonicalJson(record));
    // The default journal now belongs to the device.
    EXPECT_EQ(journalDevice(), record.at("device_id").get<std::string>());
    EXPECT_EQ(QFileInfo(controller->localStore()->path()).fileName(), QStringLiteral("cash_register.sqlite"));
    EXPECT_TRUE(c.serverOk());
    EXPECT_FALSE(c.error());
    EXPECT_NE(c.client(), nullptr);
    EXPECT_FALSE(c.session());

    // A second start opens the paired register without locking it.
    closeController();
    // From here on, c and record belong to the controller closed above and must not be read. The
    // new controller has just the stored record and the journal on disk to go by, so a start
    // without a lock shows that the two agree.
    auto& again = make();
    awaitTask(again.initialize());
    EXPECT_FALSE(again.locked()) << again.error().value_or(QString()).toStdString();
    EXPECT_TRUE(again.serverOk());
}

TEST_F(PairingTest, WithoutAJournalNothingIsMadeOrSent) {
    startServer();
    auto& c = make(); // never initialised: no journal is open
    std::string message;
    // All four arguments are good here, so the missing journal is the one reason left for the
    // refusal.
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl())),
                          &message),
              "device_locked");
    EXPECT_EQ(message, "Récupération de cette caisse requise.");
    EXPECT_EQ(server->requestCount(), 0u);
    // The refusal comes before a client is even built, which is stricter than no request having
    // reached the server.
    EXPECT_EQ(clientsMade, 0);
    EXPECT_TRUE(storage->values.empty());
}

TEST_F(PairingTest, ALockedRegisterRefusesBeforeAnyKeyOrRequest) {
    startServer();
    // A record whose journal is gone locks the register at start-up; the record stays as it is.
    auto value = pairedRecord();
    // No test step creates a journal of this name, so the record points to a file that is not
    // there. The default journal must not be taken in its place.
    value["database_file"] = "cash_register-0f6f4e2a-1c1b-4bb8-8f6d-3a9c2f1e7b55.sqlite";
    storage->values[StoreController::connectionKey] = canonicalJson(value);
    auto& c = make();
    awaitTask(c.initialize());
    // Without the lock, the refusal below would prove nothing about locked registers, so the test
    // stops here if it is missing.
    ASSERT_TRUE(c.locked());
    // Counted after initialize(), so that a request made at start-up is not blamed on pair().
    const std::size_t before = server->requestCount();
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl()))),
              "device_locked");
    EXPECT_EQ(server->requestCount(), before);
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), canonicalJson(value));
}

// Behind an unreadable record the register can be paired again: the record's text is kept aside as it was read,
// and a journal that already belongs to a device is never taken over.
TEST_F(PairingTest, AnUnreadableRecordIsKeptAsideByANewPairing) {
    startServer();
    storage->values[StoreController::connectionKey] = "{not json";
    auto& c = make();
    awaitTask(c.initialize());
    // Unlike a record whose journal is gone, a record that cannot be read leaves the register
    // unlocked, and so open to a new pairing.
    ASSERT_FALSE(c.locked());
    EXPECT_EQ(c.error(), QString::fromUtf8("Les données reçues sont dans un format incorrect."));
    awaitTask(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"), QString::fromStdString(certificate.pin),
                     QString::fromStdString(server->baseUrl())));
    ASSERT_TRUE(c.connection());
    EXPECT_EQ(storage->values.at(StoreController::unreadableConnectionKey), "{not json");
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), canonicalJson(*c.connection()));
    EXPECT_EQ(journalDevice(), c.connection()->at("device_id").get<std::string>());
    // The format error reported at start-up must not outlive the pairing that replaced the record.
    EXPECT_FALSE(c.error());
}

TEST_F(PairingTest, AnUnreadableRecordOverAJournalOfADeviceIsNeverPairedOver) {
    startServer();
    {
        // A store of its own binds the journal before any controller opens it, and is closed again
        // so that the controller finds the binding on disk.
        LocalStore store(journalPath());
        awaitTask(store.bindDevice("0b7e4a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c", "epoch-0"));
        awaitTask(store.close());
    }
    // This text parses as JSON but is an array, not an object. It must count as unreadable just
    // like text that does not parse.
    storage->values[StoreController::connectionKey] = "[1, 2]";
    auto& c = make();
    awaitTask(c.initialize());
    // The register is not locked, so pair() gets past that check and has to refuse because of the
    // journal's owner.
    EXPECT_FALSE(c.locked());
    std::string message;
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl())),
                          &message),
              "vault_missing");
    EXPECT_EQ(message, "Cette base appartient à une caisse dont le coffre est absent. Conservez les données et "
                       "récupérez son identité.");
    EXPECT_TRUE(requestsTo("/devices/pair/confirm").empty());
    EXPECT_EQ(storage->values.at(StoreController::connectionKey), "[1, 2]");
    // The old text is set aside when a pairing goes through, not when one is refused; here it
    // stays under its own key alone.
    EXPECT_FALSE(storage->values.count(StoreController::unreadableConnectionKey));
    EXPECT_EQ(journalDevice(), "0b7e4a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c");
}

TEST_F(PairingTest, AJournalThatAlreadyHoldsADeviceIsNeverOverwritten) {
    startServer();
    {
        LocalStore store(journalPath());
        awaitTask(store.bindDevice("0b7e4a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c", "epoch-0"));
        awaitTask(store.close());
    }
    auto& c = make();
    awaitTask(c.initialize());
    // The journal is the same as in the test above, but no record is stored at all. The code is
    // then device_locked instead of vault_missing.
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl()))),
              "device_locked");
    EXPECT_TRUE(requestsTo("/devices/pair/confirm").empty());
    EXPECT_EQ(journalDevice(), "0b7e4a2c-1d3f-4e5a-8b6c-7d8e9f0a1b2c");
    EXPECT_FALSE(storage->values.count(StoreController::connectionKey));
}

TEST_F(PairingTest, SendsTheTrimmedCodeAndNameWithTheNewPublicKey) {
    auto& c = startFresh();
    // Trimming takes the outer spaces alone: "  abcd-1234 " is sent as "abcd-1234", with its case
    // and dash kept.
    awaitTask(c.pair(QStringLiteral("  abcd-1234 "), QStringLiteral(" Caisse 02 "),
                     QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl())));
    const auto confirms = requestsTo("/devices/pair/confirm");
    ASSERT_EQ(confirms.size(), 1u);
    const nlohmann::json body = confirms[0].json();
    EXPECT_EQ(body.at("pairing_code"), "abcd-1234");
    EXPECT_EQ(body.at("name"), "Caisse 02");
    // The key sent must be the one the record keeps, or the register would hold a key pair the
    // server does not know.
    EXPECT_EQ(body.at("public_key"), c.connection()->at("public_key"));
    // The server's identity was read first, on the same short-lived client.
    ASSERT_GE(server->requests().size(), 2u);
    // The order matters: the identity read from /health is what the pairing answer is then
    // compared with.
    EXPECT_EQ(server->requests()[0].path, "/health");
    EXPECT_EQ(server->requests()[1].path, "/devices/pair/confirm");
    // The server's own extra keys are kept; the register's own keys come from the register alone.
    EXPECT_EQ(c.connection()->at("register").at("is_primary"), true);
}

TEST_F(PairingTest, KeysOnlyThisRegisterWritesAreDroppedFromTheAnswer) {
    pairingAnswer["database_file"] = "../../elsewhere.sqlite";
    pairingAnswer["account_username"] = "intrus";
    pairingAnswer["high_water"] = 500;
    // A key the register has no use for of its own. It must pass through, which shows that the
    // answer is filtered by named keys and not cut down to a known list.
    pairingAnswer["shop_label"] = "Boutique Awa";
    auto& c = startFresh();
    awaitTask(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"), QString::fromStdString(certificate.pin),
                     QString::fromStdString(server->baseUrl())));
    const nlohmann::json& record = *c.connection();
    EXPECT_FALSE(record.contains("database_file"));
    EXPECT_FALSE(record.contains("account_username"));
    EXPECT_EQ(record.at("high_water"), 0);
    EXPECT_EQ(record.at("shop_label"), "Boutique Awa");
}

// One way to spoil a sound answer. Each row makes a single change, so a row that is wrongly
// accepted points to the check that failed. The name ends up in the test's name, so it must be
// unique and hold letters, digits or underscores alone.
struct BadAnswer {
    const char* name;
    std::function<void(nlohmann::json&)> change;
};

class PairingAnswerTest : public PairingTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(PairingAnswerTest, IsRefusedBeforeAnythingIsWritten) {
    // Edits the fixture's own copy before the server starts, so the first pairing already gets the
    // spoilt answer.
    GetParam().change(pairingAnswer);
    auto& c = startFresh();
    std::string message;
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QString::fromStdString(server->baseUrl())),
                          &message),
              "server_identity_changed");
    EXPECT_EQ(message, "Le serveur a changé pendant l’association. Demandez un nouveau code.");
    EXPECT_FALSE(c.connection());
    EXPECT_FALSE(storage->values.count(StoreController::connectionKey));
    // The journal must still be unbound. Had the device id been written before the answer was
    // checked, the retry below would meet a journal that already has an owner.
    EXPECT_FALSE(journalDevice());
    EXPECT_EQ(c.client(), nullptr);
    // The register can still be paired once a sound answer comes.
    SetUpIdentity();
    // The retry uses the same controller and server, so it also shows that the failed attempt left
    // no state in memory that blocks a new one.
    awaitTask(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"), QString::fromStdString(certificate.pin),
                     QString::fromStdString(server->baseUrl())));
    EXPECT_TRUE(c.connection());
}

// The rows cover two kinds of fault: values that are missing, empty, of the wrong type or badly
// formed, and well-formed values that differ from the identity the server gave first. Both kinds
// end in the same code and message.
INSTANTIATE_TEST_SUITE_P(Answers, PairingAnswerTest,
                         ::testing::Values(BadAnswer{"NoDeviceId",
                                                     [](nlohmann::json& a) {
                                                         a.erase("device_id");
                                                     }},
                                           BadAnswer{"EmptyDeviceToken",
                                                     [](nlohmann::json& a) {
                                                         // The key is there and holds a string, so checking
                                                         // presence and type would not be enough to refuse
                                                         // it.
                                                         a["device_token"] = "";
                                                     }},
                                           BadAnswer{"NumericDeviceToken",
                                                     [](nlohmann::json& a) {
                                                         a["device_token"] = 42;
                                                     }},
                                           BadAnswer{"NoEpoch",
                                                     [](nlohmann::json& a) {
                                                         a.erase("epoch");
                                                     }},
                                           BadAnswer{"DeviceIdNotAUuid",
                                                     [](nlohmann::json& a) {
                                                         // A non-empty string that passes every check but the
                                                         // one on the UUID form.
                                                         a["device_id"] = "caisse-1";
                                                     }},
                                           BadAnswer{"OtherEpoch",
                                                     [](nlohmann::json& a) {
                                                         a["epoch"] = "epoch-2";
                                                     }},
                                           BadAnswer{"OtherServer",
                                                     [](nlohmann::json& a) {
                                                         a["server_id"] = "server-2";
                                                     }},
                                           BadAnswer{"OtherSigningKey",
                                                     [](nlohmann::json& a) {
                                                         // Epoch and server id still match in this row, so
                                                         // the signing key has to be compared in its own
                                                         // right.
                                                         a["server_public_key"] = "AAAA";
                                                     }}),
                         [](const ::testing::TestParamInfo<BadAnswer>& row) { return std::string(row.param.name); });

TEST_F(PairingTest, AMalformedAddressFailsBeforeAnyRequest) {
    auto& c = startFresh();
    // The pin is good and the address is plain http, so the scheme alone causes the refusal.
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"),
                                 QString::fromStdString(certificate.pin), QStringLiteral("http://127.0.0.1:1"))),
              "tls_required");
    // The reverse case: a good address with a pin of 4 hex digits where 64 are needed. It gives
    // the same code as the wrong scheme.
    EXPECT_EQ(failureCode(c.pair(QStringLiteral("CODE"), QStringLiteral("Caisse 01"), QStringLiteral("abcd"),
                                 QString::fromStdString(server->baseUrl()))),
              "tls_required");
    // Checked after both attempts. The second one named the running server, so a request sent
    // before the pin was checked would show up here.
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_FALSE(c.connection());
}

} // namespace
