/*
 * Checks how the store client ties itself to one server certificate by its pin, and how it judges
 * that certificate's dates by the register's clock. A test picks the certificate the fixture's
 * server presents, makes a call, and reads the outcome through failureOf, whose type is "none"
 * when the call succeeded. The server's request count then shows whether a refusal came before any
 * request was received. A certificate refusal stays with the client object that met it, so the
 * order of calls within a test matters.
 */
#include "store_client_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

const char kChanged[] = "Le certificat ne correspond pas à celui de la boutique associée. Vérifiez l’adresse et le "
                        "certificat sur le PC principal.";
const char kDate[] = "Le certificat du serveur est expiré ou l’horloge du PC est incorrecte.";

TEST_F(StoreClientTest, AnotherCertificateIsRefusedBeforeAnyRequestAndTheRefusalSticks) {
    server->route("GET", "/health", Reply::ok());
    server->route("POST", "/stock/receipts", Reply::ok());
    server->setCertificate(certificates->other);

    auto failure = failureOf(client->post("/stock/receipts", json{{"quantity_milli", 1000}}));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_certificate_changed");
    EXPECT_EQ(failure.message, kChanged);
    EXPECT_FALSE(failure.retryable);
    EXPECT_EQ(server->requestCount(), 0u) << "nothing, not even the body, reached a server with another certificate";
    EXPECT_EQ(reported, std::vector<std::string>{"server_certificate_changed"});

    // The right certificate again: calls pass.
    server->setCertificate(certificates->valid);
    EXPECT_NO_THROW(awaitTask(client->get("/health")));

    // A time-out is still a time-out...
    client->setTimeouts(shortTimeouts());
    // The 700 ms delay has to exceed the limits from shortTimeouts(), or the call would simply
    // succeed.
    server->route("GET", "/health", Reply::ok().delayed(700ms));
    EXPECT_EQ(failureOf(client->get("/health")).code, "server_timeout");

    // ...but every connection failure of this client now reports the certificate: a dropped connection...
    server->route("GET", "/documents/changes", Reply::ok({{"pad", std::string(300, 'x')}}).droppedAfter(100));
    EXPECT_EQ(failureOf(client->get("/documents/changes")).code, "server_certificate_changed");
    // ...and a server that is gone.
    server->stop();
    EXPECT_EQ(failureOf(client->get("/health")).code, "server_certificate_changed");

    // A fresh client against the stopped server sees the plain failure.
    auto fresh = makeClient(certificates->valid.pin);
    // Same pin and same stopped server as the call above, yet another code: the remembered refusal
    // belongs to the old client object, not to the process.
    EXPECT_EQ(failureOf(fresh->get("/health")).code, "server_unreachable");
}

TEST_F(StoreClientTest, APinGivenInUpperCaseMatches) {
    server->route("GET", "/health", Reply::ok());
    // Upper-casing the fixture's own pin changes nothing but letter case, so success here means
    // that case is ignored in the comparison.
    auto upper = makeClient(QString::fromStdString(certificates->valid.pin).toUpper().toStdString());
    EXPECT_NO_THROW(awaitTask(upper->get("/health")));
}

struct DateRow {
    const char* name;
    // A pointer to member, because the rows are built when the suite is registered, before a
    // fixture exists; the test resolves it against its own certificate set.
    TestCertificate CertificateSet::*presented;
    std::int64_t registerClockShiftHours; // the register's clock relative to real time
    const char* expected;                 // failure code, or "" for success
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const DateRow& row, std::ostream* os) {
    *os << row.name;
}

class StoreClientCertificateDates : public StoreClientTest, public ::testing::WithParamInterface<DateRow> {};

TEST_P(StoreClientCertificateDates, AreCheckedAgainstTheRegistersClock) {
    const auto& row = GetParam();
    const TestCertificate& presented = (*certificates).*row.presented;
    server->setCertificate(presented);
    server->route("GET", "/health", Reply::ok());
    // An hour is 3'600'000'000 microseconds, so a shift of -48 becomes -172'800'000'000 and moves
    // the wall clock back two days.
    clock->advanceWall(row.registerClockShiftHours * 3'600'000'000LL);
    // The pin is that of the very certificate presented, so a refusal can come from the dates
    // alone.
    auto pinned = makeClient(presented.pin);

    const auto failure = failureOf(pinned->get("/health"));
    if (std::string(row.expected).empty()) {
        EXPECT_EQ(failure.type, "none");
    } else {
        EXPECT_EQ(failure.type, "StoreConnectionFailure");
        EXPECT_EQ(failure.code, row.expected);
        EXPECT_EQ(failure.message, kDate);
        EXPECT_FALSE(failure.retryable);
        EXPECT_EQ(server->requestCount(), 0u);
    }
}

// The shifts rely on the lifetimes of the test certificates: "valid" must end within 60 days (24 *
// 60 hours) and have started less than 48 hours ago, and "expired" must still have been valid a
// week ago.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoreClientCertificateDates,
    ::testing::Values(DateRow{"valid", &CertificateSet::valid, 0, ""},
                      DateRow{"expired", &CertificateSet::expired, 0, "server_certificate_date"},
                      DateRow{"not_yet_valid", &CertificateSet::notYetValid, 0, "server_certificate_date"},
                      // The register's clock decides, not the system's.
                      DateRow{"register_clock_after_expiry", &CertificateSet::valid, 24 * 60,
                              "server_certificate_date"},
                      DateRow{"register_clock_before_start", &CertificateSet::valid, -48, "server_certificate_date"},
                      DateRow{"expired_but_register_clock_behind", &CertificateSet::expired, -24 * 7, ""}),
    [](const ::testing::TestParamInfo<DateRow>& rowInfo) { return std::string(rowInfo.param.name); });

// Restores Qt's default TLS configuration whatever the test does with it.
struct DefaultConfigurationGuard {
    QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    // The default configuration is shared by the whole process. Restoring it in a destructor also
    // covers an early return from an ASSERT, so the added authority does not leak into later
    // tests.
    ~DefaultConfigurationGuard() { QSslConfiguration::setDefaultConfiguration(saved); }
};

TEST_F(StoreClientTest, ACertificateTrustedByQtButNotPinnedIsRefused) {
    DefaultConfigurationGuard guard;
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(QSslCertificate(QByteArray::fromStdString(certificates->authority.certificatePem)));
    QSslConfiguration::setDefaultConfiguration(configuration);
    server->setCertificate(certificates->caSigned);
    server->route("GET", "/health", Reply::ok());

    // Control: a plain Qt client now trusts this server without any error, so only the pin can refuse it.
    {
        QNetworkAccessManager plain;
        QNetworkRequest request(QUrl(QString::fromStdString(server->baseUrl() + "/api/v1/health")));
        QNetworkReply* reply = plain.get(request);
        bool sslErrors = false;
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [&sslErrors] { sslErrors = true; });
        // Waits at most about 5 seconds, 500 turns of 10 ms, and stops as soon as the reply has
        // finished.
        for (int i = 0; i < 500 && !reply->isFinished(); ++i) {
            spinEventLoop(10ms);
        }
        ASSERT_TRUE(reply->isFinished());
        EXPECT_FALSE(sslErrors);
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        delete reply;
    }
    // Drops the control request, so that the count of 0 below speaks for the pinned client alone.
    server->clearRequests();

    auto pinned = makeClient(certificates->valid.pin);
    EXPECT_EQ(failureOf(pinned->get("/health")).code, "server_certificate_changed");
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(StoreClientTest, TwoClientsWithDifferentPinsNeverShareAConnection) {
    server->route("GET", "/health", Reply::ok());
    auto wrong = makeClient(certificates->other.pin);

    // The calls alternate so that the wrong client calls right after a connection with the right
    // pin was in use. If it could borrow that connection, its request would be served and the
    // count would exceed 2.
    EXPECT_NO_THROW(awaitTask(client->get("/health")));
    EXPECT_EQ(failureOf(wrong->get("/health")).code, "server_certificate_changed");
    EXPECT_NO_THROW(awaitTask(client->get("/health")));
    EXPECT_EQ(failureOf(wrong->get("/health")).code, "server_certificate_changed");
    EXPECT_EQ(server->requestCount(), 2u) << "only the client with the right pin was served";
}

} // namespace
} // namespace tlr::test
