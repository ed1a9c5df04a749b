// The search of unit identifiers against the store simulator process: the demo's tracked phone offers its
// IMEIs, a sale takes two of them for good, and a later sale naming a sold one is refused by the server.

#include "sign_in_fixture.h"
#include "simulator_run.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tlr::test {
namespace {

class IdentifiersAgainstTheSimulatorTest : public SignInTest {};

std::vector<std::string> itemsOf(const nlohmann::json& answer) {
    return answer.at("items").get<std::vector<std::string>>();
}

TEST_F(IdentifiersAgainstTheSimulatorTest, ASaleTakesItsUnitsOutOfTheOfferForGood) {
    SimulatorRun simulator(path("simulator"));
    auto& c = make();
    awaitTask(c.initialize());
    awaitTask(c.pair(simulator.pairingCode(), QStringLiteral("Caisse 01"), simulator.pin(), simulator.url()));
    awaitTask(c.login(simulator.username(), simulator.password()));
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(c.supportsUnitIdentifiers());

    nlohmann::json phone;
    for (const auto& productRow : c.catalog()) {
        const nlohmann::json product = productRow.json();
        if (product.value("track_units", false)) {
            phone = product;
        }
    }
    ASSERT_TRUE(phone.is_object()) << "the demo shop has a product tracked by unit";
    const QString variant = QString::fromStdString(phone.at("variant_id").get<std::string>());

    const std::vector<std::string> all = itemsOf(awaitTask(c.identifierSuggestions(variant, QString())));
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(itemsOf(awaitTask(c.identifierSuggestions(variant, QStringLiteral(" 0000031 ")))),
              std::vector<std::string>{"353209110000031"});

    const auto sell = [&c, &phone](std::vector<std::string> identifiers) {
        nlohmann::json line = {{"variant_id", phone.at("variant_id")},
                               {"quantity_milli", static_cast<std::int64_t>(identifiers.size()) * 1000},
                               {"unit_identifiers", identifiers}};
        auto sold = awaitTask(c.action([&c, line] {
            return c.recordSale(nlohmann::json::array({line}), QStringLiteral("cash"), 200000,
                                QStringLiteral("Awa Traoré"), {}, false);
        }));
        // The lists, and with them the units held by sales still pending, are read after the receipt.
        awaitTask(c.documentsSettled());
        return sold;
    };
    ASSERT_TRUE(sell({all[0], all[1]}).has_value()) << c.error().value_or(QString()).toStdString();
    EXPECT_EQ(c.pendingCount(), 0);
    const std::vector<std::string> left = itemsOf(awaitTask(c.identifierSuggestions(variant, QString())));
    EXPECT_EQ(left, std::vector<std::string>(all.begin() + 2, all.end()));

    // The register no longer offers a sold unit, but a stale list could still name one: the server refuses.
    ASSERT_TRUE(sell({all[2], all[0]}).has_value()) << c.error().value_or(QString()).toStdString();
    EXPECT_EQ(itemsOf(awaitTask(c.identifierSuggestions(variant, QString()))), left);
    SQLite::Database shop(QDir(path("simulator")).filePath(QStringLiteral("store.sqlite")).toStdString(),
                          SQLite::OPEN_READONLY);
    SQLite::Statement events(shop, "SELECT status FROM events WHERE device_id=? ORDER BY sequence");
    events.bind(1, c.deviceId().toStdString());
    std::vector<std::string> statuses;
    while (events.executeStep()) {
        statuses.push_back(events.getColumn(0).getString());
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"accepted", "rejected_with_reason"}));
}

} // namespace
} // namespace tlr::test
