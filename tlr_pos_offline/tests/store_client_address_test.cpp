#include "store_client_fixture.h"

#include <QCoreApplication>

namespace tlr::test {
namespace {

const std::string kPin(64, 'a');

struct AddressRow {
    const char* name;
    const char* address;
    std::string pin;
    const char* expected; // "accepted", a DomainError code, or "FormatError"
};

void PrintTo(const AddressRow& row, std::ostream* os) {
    *os << row.name;
}

class StoreClientAddress : public ::testing::TestWithParam<AddressRow> {};

TEST_P(StoreClientAddress, IsCheckedAtConstruction) {
    const auto& row = GetParam();
    std::string outcome = "accepted";
    try {
        StoreClient client(QString::fromUtf8(row.address), QString::fromStdString(row.pin));
        EXPECT_EQ(client.certificatePin(), QString::fromStdString(row.pin).toLower());
        EXPECT_EQ(client.baseAddress().path(), QString());
    } catch (const DomainError& e) {
        outcome = e.code();
        if (outcome == "invalid_server_url") {
            EXPECT_EQ(e.message(), "Utilisez l’adresse du serveur sans chemin, identifiant ni paramètres.");
        } else if (outcome == "tls_required") {
            EXPECT_EQ(e.message(), "Adresse HTTPS et empreinte SHA-256 du certificat requises.");
        }
        EXPECT_FALSE(e.retryable());
    } catch (const FormatError&) {
        outcome = "FormatError";
    }
    EXPECT_EQ(outcome, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoreClientAddress,
    ::testing::Values(AddressRow{"private_host_and_port", "https://192.168.1.20:8765", kPin, "accepted"},
                      AddressRow{"final_slash", "https://192.168.1.20:8765/", kPin, "accepted"},
                      AddressRow{"no_port", "https://caisse.local", kPin, "accepted"},
                      AddressRow{"upper_case_pin", "https://192.168.1.20:8765", std::string(64, 'F'), "accepted"},
                      AddressRow{"path", "https://192.168.1.20:8765/api", kPin, "invalid_server_url"},
                      AddressRow{"query", "https://192.168.1.20:8765/?shop=1", kPin, "invalid_server_url"},
                      AddressRow{"empty_query", "https://192.168.1.20:8765?", kPin, "invalid_server_url"},
                      AddressRow{"fragment", "https://192.168.1.20:8765#main", kPin, "invalid_server_url"},
                      AddressRow{"user_info", "https://admin:secret@192.168.1.20:8765", kPin, "invalid_server_url"},
                      AddressRow{"empty_user_info", "https://@192.168.1.20:8765", kPin, "invalid_server_url"},
                      AddressRow{"no_host", "https:///", kPin, "invalid_server_url"},
                      // The shape is checked before the scheme.
                      AddressRow{"http_with_path", "http://127.0.0.1:8765/api", kPin, "invalid_server_url"},
                      AddressRow{"http_loopback", "http://127.0.0.1:8765", kPin, "tls_required"},
                      AddressRow{"pin_of_63_digits", "https://192.168.1.20:8765", std::string(63, 'a'), "tls_required"},
                      AddressRow{"pin_of_65_digits", "https://192.168.1.20:8765", std::string(65, 'a'), "tls_required"},
                      AddressRow{"pin_not_hex", "https://192.168.1.20:8765", std::string(64, 'g'), "tls_required"},
                      AddressRow{"not_a_uri", "https://[::1", kPin, "FormatError"}),
    [](const ::testing::TestParamInfo<AddressRow>& rowInfo) { return std::string(rowInfo.param.name); });

TEST(StoreClientTimeouts, FollowThePathTable) {
    StoreClient client(QStringLiteral("https://192.168.1.20:8765"), QString::fromStdString(kPin));
    using std::chrono::seconds;
    EXPECT_EQ(client.timeoutFor("GET", "/health"), seconds(3));
    EXPECT_EQ(client.timeoutFor("POST", "/health"), seconds(10));
    EXPECT_EQ(client.timeoutFor("GET", "/health?full=1"), seconds(10));
    EXPECT_EQ(client.timeoutFor("GET", "/bootstrap"), seconds(10));
    EXPECT_EQ(client.timeoutFor("GET", "/integrations/solbury/orders"), seconds(45));
    EXPECT_EQ(client.timeoutFor("POST", "/integrations/solbury/products"), seconds(45));
    EXPECT_EQ(client.timeouts().connect, seconds(5));

    const auto scaled = client.timeouts().scaled(0.01);
    EXPECT_EQ(scaled.health, std::chrono::milliseconds(30));
    EXPECT_EQ(scaled.solbury, std::chrono::milliseconds(450));
}

TEST(StoreClientTokens, RefuseValuesThatCouldBreakTheHeaders) {
    StoreClient client(QStringLiteral("https://192.168.1.20:8765"), QString::fromStdString(kPin));
    client.setDeviceToken("device-token");
    const std::vector<std::string> bad{"abc\r\nx-admin: 1", "abc\n", std::string("a\0b", 3), "jeton-\xC3\xA9"};
    for (const auto& value : bad) {
        EXPECT_THROW(client.setDeviceToken(value), DomainError) << value;
        EXPECT_THROW(client.setEmployeeSession(value), DomainError) << value;
    }
    EXPECT_EQ(client.deviceToken(), std::optional<std::string>("device-token"));
    EXPECT_EQ(client.employeeSession(), std::nullopt);
}

} // namespace
} // namespace tlr::test
