// Pairing a phone: the address rule, the identity probe on its own client, the payload of the QR code, and
// what a suspension or a malformed reply leaves behind. Through a host of the test's own on the fake store
// server, and once inside the controller.

#include "controller_fixture.h"
#include "test_domain.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/scan_companion.h"
#include "tellaro_controller/store_controller.h"

#include "test_support/await_task.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"

#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;
using test::FakeStoreServer;
using test::RecordedRequest;
using test::Reply;

// The tests compare the whole message of the caught error with these texts, so a change of
// wording, accent or apostrophe (the first uses the typographic ’) has to be made here too.
const char* const kAddressRefused = "Utilisez l’adresse réseau HTTPS du serveur, accessible au téléphone.";
const char* const kOtherServer = "Cette adresse ne correspond pas au serveur de la boutique.";
const char* const kSessionChanged = "La session de caisse a changé.";
// Letters, digits, _ and - only, so the code can stand unescaped inside the JSON text that the
// payload test spells out by hand.
const std::string kCode = "Abcdefghijklmnopqrstuvwxyz012345_-XY";

// Stands in for the controller. The tests change its public members between or during calls, and
// the companion sees the change the next time it asks. The fixed answers (server reachable, not
// locked, not busy) leave the session, the record, the replies and the address as the things that
// decide an outcome.
class PairingHost final : public ScanCompanionHost {
public:
    const std::optional<json>& bootstrap() const override { return bootstrapValue; }
    const std::optional<json>& connection() const override { return record; }
    bool serverOk() const override { return true; }
    bool locked() const override { return false; }
    bool busy() const override { return false; }
    // One permission is granted and the rest are refused, so pairing has to work for an employee
    // who can do no more than record sales.
    bool can(const QString& permission) const override { return permission == QStringLiteral("sales.record"); }
    std::optional<std::string> sessionIdentity() const override { return session; }
    StoreClient* client() const override { return clientValue.get(); }
    // Notes the address as it was received, then connects to the loopback equivalent. The
    // companion thus works with an address a phone could use while the request still reaches the
    // fake server.
    std::unique_ptr<StoreClient> makeClient(const QString& address, const QString& pin) const override {
        made.push_back(address);
        return std::make_unique<StoreClient>(test::loopbackForTestDomain(address), pin);
    }
    // An hour keeps the periodic pulse out of a test's lifetime. The exact counts of
    // /scan/receiver then cover only the calls made by pairing and revoking.
    std::chrono::milliseconds pulseInterval() const override { return std::chrono::hours(1); }
    // Deliberately not the French selected in SetUp: finding "ar" in the payload shows that its
    // language comes from the host and not from the language of the messages.
    QString languageCode() const override { return QStringLiteral("ar"); }

    std::optional<json> bootstrapValue =
        json{{"capabilities", {{"scan_companion", true}}}, {"shop", {{"name", "Boutique Awa"}}}};
    // Empty until SetUp, because the URL and the pin exist only once the server and its
    // certificate do.
    std::optional<json> record;
    // Resetting it plays the logout.
    std::optional<std::string> session = std::string("session-1");
    std::unique_ptr<StoreClient> clientValue;
    // Mutable because makeClient is const in the interface. Its size tells how many probe clients
    // were built.
    mutable std::vector<QString> made;
};

// Wires a companion to a fake server whose identity matches the host's record, so pairing succeeds
// unless a test changes something. The route handlers read the fixture's members when a request
// arrives, which lets a test alter the next reply or delay it without setting the route again.
class ScanPairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Strings are loaded and French is chosen before anything can fail, since the expected
        // messages are French.
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        certificate = test::makeCertificate();
        server = std::make_unique<FakeStoreServer>(certificate);
        server->route("GET", "/health", [this](const RecordedRequest&) { return Reply::ok(health); });
        server->route("POST", "/scan/receiver", [this](const RecordedRequest&) {
            json data{{"phones", json::array()}, {"events", json::array()}};
            // A null name leaves the key out entirely, which is the case where the register's name
            // must be found elsewhere.
            if (!registerName.is_null()) {
                data["register"] = registerName;
            }
            return Reply::ok(data).delayed(receiverDelay);
        });
        server->route("POST", "/scan/pairings", [this](const RecordedRequest&) {
            return Reply::ok({{"pairing_code", kCode}, {"expires_at", expiresAt}}).delayed(pairingDelay);
        });
        server->route("POST", "/scan/phones/revoke", Reply::ok({{"revoked", true}}));
        server->start();
        // The raw pointer is taken before ownership moves to the companion. It serves the tests
        // only as long as the companion lives.
        auto owned = std::make_unique<PairingHost>();
        host = owned.get();
        // The record must agree with health below for the probe to pass. The key has two names:
        // server_public_key here is matched with signing_public_key in the reply.
        host->record = json{{"url", server->baseUrl()},
                            {"certificate_pin", certificate.pin},
                            {"device_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                            {"server_id", "server-1"},
                            {"epoch", "epoch-1"},
                            {"server_public_key", "server-key-1"}};
        // The register's own client, carrying the device token and the employee session. The probe
        // must go through another one, from makeClient, which carries neither.
        host->clientValue = std::make_unique<StoreClient>(QString::fromStdString(server->baseUrl()),
                                                          QString::fromStdString(certificate.pin));
        host->clientValue->setDeviceToken("device-token-1");
        host->clientValue->setEmployeeSession("session-1");
        companion = std::make_unique<ScanCompanion>(std::move(owned));
    }

    // The companion goes first, and with it the host and its client, so that nothing is left to
    // call the server when it stops. Deferred deletions are then delivered by hand, because no
    // event loop runs between two tests to do it.
    void TearDown() override {
        companion.reset();
        server->stop();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // What a user would type. The server's own URL is a loopback address, which the rule refuses,
    // so it is rewritten to the test domain; makeClient turns it back.
    QString typed() const { return test::testDomainAddress(QString::fromStdString(server->baseUrl())); }

    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server->requests()) {
            n += request.path == path ? 1 : 0;
        }
        return n;
    }

    // Runs the task to its end and returns the message of a DomainError. Another type of exception
    // passes through and fails the test, and a task that succeeds gives a text that matches no
    // expected message.
    std::string failure(QCoro::Task<> task) {
        try {
            awaitTask(std::move(task));
        } catch (const DomainError& error) {
            return error.message();
        }
        return "(no failure)";
    }

    test::TestCertificate certificate;
    std::unique_ptr<FakeStoreServer> server;
    PairingHost* host = nullptr;
    std::unique_ptr<ScanCompanion> companion;
    json health{{"server_id", "server-1"}, {"epoch", "epoch-1"}, {"signing_public_key", "server-key-1"}};
    json registerName;
    // Must parse as a date for pairing to succeed.
    std::string expiresAt = "2026-12-18T20:10:00Z";
    std::chrono::milliseconds receiverDelay{0};
    std::chrono::milliseconds pairingDelay{0};
};

// Addresses a phone cannot use are refused by the real rule before any request.
class ScanPairingAddress : public ScanPairingTest, public ::testing::WithParamInterface<const char*> {};

// No client built as well as no request sent: the refusal comes before the probe is even prepared.
TEST_P(ScanPairingAddress, IsRefusedWithoutAnyRequest) {
    EXPECT_EQ(failure(companion->createPairing(QString::fromUtf8(GetParam()))), kAddressRefused);
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_TRUE(host->made.empty());
    EXPECT_FALSE(companion->pairing());
}

INSTANTIATE_TEST_SUITE_P(Refused, ScanPairingAddress,
                         ::testing::Values("https://localhost:8765/", "https://127.0.0.2:8765/",
                                           "http://caisse.test:8765/", "https://caisse.test:8765/api"));

// Calls the rule directly, without server or companion: a private address is fine, since a phone
// on the same network can reach it.
TEST(ScanPairingAddressRule, APrivateNetworkHttpsAddressWithAPortIsAccepted) {
    EXPECT_EQ(scanServerAddress("https://192.168.1.20:8765/").host(), QStringLiteral("192.168.1.20"));
}

TEST_F(ScanPairingTest, PairingBuildsThePayloadFromTheProbeAndTheCodeInKeyOrder) {
    awaitTask(companion->createPairing(typed()));
    ASSERT_TRUE(companion->pairing());
    // The probe ran on a client of its own, for the typed address.
    ASSERT_EQ(host->made.size(), 1u);
    EXPECT_EQ(host->made.front(), typed());
    const auto requests = server->requests();
    std::vector<std::string> paths;
    for (const auto& request : requests) {
        paths.push_back(request.path);
        // The probe asks a machine whose identity is not yet confirmed, so it must not hand over
        // the device token or the employee session.
        if (request.path == "/health") {
            EXPECT_FALSE(request.hasHeader("authorization"));
            EXPECT_FALSE(request.hasHeader("x-employee-session"));
        }
        if (request.path == "/scan/pairings") {
            EXPECT_EQ(request.json(), json({{"receiver_id", companion->receiverId().toStdString()}}));
        }
    }
    // The order matters: identity first, then the pulse that announces the receiver, and only then
    // the code, which is tied to that receiver id.
    EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/scan/receiver", "/scan/pairings"}));
    EXPECT_TRUE(companion->polling());

    // No register name reported and none in the record: one made from the device id.
    const std::string expected = std::string("{\"language\":\"ar\",\"pairing_code\":\"") + kCode + "\",\"pin\":\"" +
                                 certificate.pin +
                                 "\",\"register\":\"Caisse 0a1b2c3d\",\"shop\":\"Boutique Awa\","
                                 "\"type\":\"tellaro_scan\",\"url\":\"" +
                                 typed().toStdString() + "\",\"version\":1}";
    // Compared as text because parsed JSON would hide the order of the keys, which is
    // alphabetical. The register's name takes the first eight characters of device_id, and the url
    // is the typed address, not the loopback one behind it.
    EXPECT_EQ(companion->pairing()->encode(), expected);
}

TEST_F(ScanPairingTest, TheReportedRegisterNameComesFirstThenTheRecordsName) {
    (*host->record)["name"] = "Caisse du fond";
    awaitTask(companion->createPairing(typed()));
    EXPECT_EQ(companion->pairing()->registerName, "Caisse du fond");
    // The record still has its name, so the second pairing shows which of the two wins.
    registerName = "Caisse 02";
    awaitTask(companion->createPairing(typed()));
    EXPECT_EQ(companion->pairing()->registerName, "Caisse 02");
}

// Another server of the same network: refused, and no code is asked for.
class ScanPairingIdentity : public ScanPairingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScanPairingIdentity, AnotherServerIsRefusedAndNoCodeIsAskedFor) {
    // One field is changed while the other two still match: a single difference is enough to
    // refuse.
    health[GetParam()] = "other";
    EXPECT_EQ(failure(companion->createPairing(typed())), kOtherServer);
    EXPECT_EQ(count("/health"), 1u);
    EXPECT_EQ(count("/scan/pairings"), 0u);
    EXPECT_FALSE(companion->pairing());
}

INSTANTIATE_TEST_SUITE_P(Fields, ScanPairingIdentity, ::testing::Values("server_id", "epoch", "signing_public_key"));

TEST_F(ScanPairingTest, AReplyWhoseExpiryIsNoDateFailsAndShowsNoCode) {
    awaitTask(companion->createPairing(typed()));
    ASSERT_TRUE(companion->pairing());
    const std::string before = companion->pairing()->encode();
    int notified = 0;
    // Connected after the first pairing, so the counter sees only what the failed attempt emits.
    QObject::connect(companion.get(), &ScanCompanion::changed, companion.get(), [&] { ++notified; });
    expiresAt = "bientôt";
    EXPECT_EQ(failure(companion->createPairing(typed())), "Les données reçues sont dans un format incorrect.");
    // Neither the malformed reply's code nor a notice of it: the earlier code stays as it was.
    ASSERT_TRUE(companion->pairing());
    EXPECT_EQ(companion->pairing()->encode(), before);
    EXPECT_EQ(notified, 0);

    // The suspension drops the earlier code. The next malformed reply then has nothing to
    // preserve, and must not leave a code of its own.
    companion->suspend(false);
    EXPECT_THROW(awaitTask(companion->createPairing(typed())), DomainError);
    EXPECT_FALSE(companion->pairing());
}

// The name comes from the host's bootstrap, not from a reply, so the server answers normally here
// and the failure is the companion's. 'B' is one byte, which makes 201 characters and 201 bytes
// the same.
TEST_F(ScanPairingTest, AShopNameOf201CharactersFailsWithoutANewPayload) {
    (*host->bootstrapValue)["shop"]["name"] = std::string(201, 'B');
    EXPECT_THROW(awaitTask(companion->createPairing(typed())), DomainError);
    EXPECT_FALSE(companion->pairing());
}

TEST_F(ScanPairingTest, ASuspensionDuringThePulseFailsBeforeAnyCodeIsAskedFor) {
    receiverDelay = std::chrono::milliseconds(400);
    // The coroutine starts at the call and runs to its first wait. The test then waits until the
    // receiver request has arrived; the 400 ms delay leaves time to log out before the reply.
    auto task = companion->createPairing(typed());
    ASSERT_TRUE(test::waitUntil([&] { return count("/scan/receiver") == 1; }));
    host->session.reset(); // the logout
    companion->suspend();
    EXPECT_EQ(failure(std::move(task)), kSessionChanged);
    EXPECT_EQ(count("/scan/pairings"), 0u);
    EXPECT_FALSE(companion->pairing());
}

// Unlike a suspension during the pulse, this one comes when the code has already been requested.
// The task then ends quietly, as awaitTask would rethrow a failure, and the code that arrives late
// is not shown.
TEST_F(ScanPairingTest, ALogoutWhileTheCodeIsAskedForEndsWithoutAPayload) {
    pairingDelay = std::chrono::milliseconds(400);
    auto task = companion->createPairing(typed());
    ASSERT_TRUE(test::waitUntil([&] { return count("/scan/pairings") == 1; }));
    host->session.reset();
    companion->suspend();
    awaitTask(std::move(task));
    EXPECT_FALSE(companion->pairing());
}

TEST_F(ScanPairingTest, RevokeTellsTheServerDropsTheCodeAndRefreshesThePhones) {
    awaitTask(companion->createPairing(typed()));
    ASSERT_TRUE(companion->pairing());
    // Pairing has already called the receiver once, so the refresh is measured as one more than
    // this count.
    const std::size_t receiverCalls = count("/scan/receiver");
    awaitTask(companion->revoke(QStringLiteral("phone-1")));
    EXPECT_FALSE(companion->pairing());
    EXPECT_EQ(count("/scan/receiver"), receiverCalls + 1);
    for (const auto& request : server->requests()) {
        if (request.path == "/scan/phones/revoke") {
            EXPECT_EQ(request.json(),
                      json({{"phone_id", "phone-1"}, {"receiver_id", companion->receiverId().toStdString()}}));
        }
    }

    // Without a session nothing is sent and nothing fails.
    server->clearRequests();
    // The earlier requests were cleared just before, so the zero below speaks for the second
    // revoke alone.
    host->session.reset();
    awaitTask(companion->revoke(QStringLiteral("phone-1")));
    EXPECT_EQ(server->requestCount(), 0u);
}

// ---- Inside the controller ----

class ScanPairingInController : public test::ControllerTest {};

TEST_F(ScanPairingInController, AProbeMeetingAnotherCertificateLeavesTheRegistersConnectionAlone) {
    auto& c = startSignedIn();
    StoreControllerTestAccess::setBootstrap(c, {{"capabilities", {{"scan_companion", true}}}});
    ASSERT_TRUE(c.serverOk());
    // Another machine of the network, with a certificate of its own, answering with the shop's identity.
    const auto otherCertificate = test::makeCertificate();
    FakeStoreServer other(otherCertificate);
    // Same identity as the shop's server, so the certificate is the only thing left that can make
    // the probe fail.
    other.route("GET", "/health", Reply::ok(identity));
    other.start();
    server->route("POST", "/scan/receiver", Reply::ok({{"phones", json::array()}}));
    // Drops the traffic of the sign-in. The zero checked at the end then means that the failed
    // probe led to no receiver or code request on the register's own server.
    server->clearRequests();

    try {
        awaitTask(c.scanCompanion().createPairing(test::testDomainAddress(QString::fromStdString(other.baseUrl()))));
        ADD_FAILURE() << "the probe should fail";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.code(), "server_certificate_changed");
    }
    // A changed certificate met by the probe concerns the probe's client only: the register stays
    // online, signed in, and its client keeps the employee session.
    EXPECT_TRUE(c.serverOk());
    EXPECT_TRUE(c.session());
    EXPECT_EQ(c.client()->employeeSession(), std::optional<std::string>("session-1"));
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_FALSE(c.scanCompanion().pairing());
    other.stop();
}

} // namespace
} // namespace tlr
