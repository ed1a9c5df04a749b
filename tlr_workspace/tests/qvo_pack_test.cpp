// The lines of the product pack card, one row per case that can fail on its own.

#include "tlr_workspace/qvo_pack.h"

#include "tellaro_controller/app_strings.h"
#include "test_support/printers.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

// Builds a subscription reply as JSON and checks what qvoPackLines makes of it for the card. The
// helper returns an active pack with every field set, and a case names just the fields it changes.
// Each PackCase carries its reply and its own check, and one parameterized test joins the two. The
// expected texts are French, so the language is set through the shared AppStrings state before any
// line is built. A last test covers qvoPackCount alone, the wording of a single count.
nlohmann::json pack(nlohmann::json changes = nlohmann::json::object()) {
    nlohmann::json value{{"has_module", true},
                         {"pack_title", "Pack Essentiel"},
                         {"has_active_pack", true},
                         {"product_limit", 50},
                         {"used_products", 12},
                         {"remaining_products", 38},
                         {"total_products", 14},
                         {"paused_products", 2},
                         {"pack_end_date", "2027-06-30"},
                         {"counted_statuses", {"publish", "pending"}},
                         {"can_create_product", true}};
    // Merges at the top level only: a changed key replaces its whole value, and error_message,
    // absent above, can be added. It cannot take a key away.
    value.update(changes);
    return value;
}

struct PackCase {
    // Becomes the test's name in GoogleTest, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    nlohmann::json subscription;
    std::function<void(const QvoPackLines&)> check;
};

class QvoPackTest : public ::testing::TestWithParam<PackCase> {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
};

TEST_P(QvoPackTest, Lines) {
    GetParam().check(qvoPackLines(GetParam().subscription));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvoPackTest,
    ::testing::Values(PackCase{"noModule",
                               {{"pack_title", "Pack"}},
                               [](const QvoPackLines& l) {
                                   // A missing has_module hides the card even though a pack title
                                   // was received.
                                   EXPECT_FALSE(l.shown);
                               }},
                      PackCase{"moduleFalse", pack({{"has_module", false}}),
                               [](const QvoPackLines& l) {
                                   EXPECT_FALSE(l.shown);
                               }},
                      PackCase{"whole", pack(),
                               [](const QvoPackLines& l) {
                                   // Stops this check at once when the card is hidden, since the
                                   // lines below would then mean nothing.
                                   ASSERT_TRUE(l.shown);
                                   EXPECT_EQ(l.title, QStringLiteral("Pack d’abonnement : Pack Essentiel · Actif"));
                                   // The order is part of the contract, as other rows read counts
                                   // by index. The five numbers all differ, so two swapped fields
                                   // would fail.
                                   EXPECT_EQ(l.counts, QStringList({QStringLiteral("Produits autorisés : 50"),
                                                                    QStringLiteral("Places utilisées : 12"),
                                                                    QStringLiteral("Places restantes : 38"),
                                                                    QStringLiteral("Produits ajoutés : 14"),
                                                                    QStringLiteral("En pause : 2")}));
                                   EXPECT_EQ(l.end, QStringLiteral("Fin du pack : 30/06/2027"));
                                   // True for exactly publish and pending; the two status rows
                                   // further down change that list and lose it.
                                   EXPECT_TRUE(l.quota);
                                   EXPECT_FALSE(l.error);
                                   EXPECT_TRUE(l.renewal);
                               }},
                      PackCase{"unlimitedLimit", pack({{"product_limit", true}}),
                               [](const QvoPackLines& l) {
                                   // The limit may be the boolean true instead of a number, which
                                   // means unlimited.
                                   EXPECT_EQ(l.counts[0], QStringLiteral("Produits autorisés : Illimité"));
                               }},
                      PackCase{"absentUsed",
                               [] {
                                   // Erases by hand because pack() can only set keys.
                                   auto v = pack();
                                   v.erase("used_products");
                                   return v;
                               }(),
                               [](const QvoPackLines& l) {
                                   // An unknown count keeps its line with a dash, so the lines
                                   // after it keep their index.
                                   EXPECT_EQ(l.counts[1], QStringLiteral("Places utilisées : —"));
                               }},
                      PackCase{"noTitleExpired", pack({{"pack_title", ""}, {"has_active_pack", false}}),
                               [](const QvoPackLines& l) {
                                   EXPECT_EQ(l.title,
                                             QStringLiteral("Pack d’abonnement : Aucun pack · Inactif / expiré"));
                               }},
                      PackCase{"endUnlimitedCapitals", pack({{"pack_end_date", "UNLIMITED"}}),
                               [](const QvoPackLines& l) {
                                   // The word is recognized in capitals too, and is translated
                                   // instead of shown as received.
                                   EXPECT_EQ(l.end, QStringLiteral("Fin du pack : Illimité"));
                               }},
                      PackCase{"endAsWritten", pack({{"pack_end_date", "fin juin"}}),
                               [](const QvoPackLines& l) {
                                   // Text that is not a date is shown unchanged, where 2027-06-30
                                   // becomes 30/06/2027.
                                   EXPECT_EQ(l.end, QStringLiteral("Fin du pack : fin juin"));
                               }},
                      PackCase{"emptyEnd", pack({{"pack_end_date", ""}}),
                               [](const QvoPackLines& l) {
                                   EXPECT_FALSE(l.end);
                               }},
                      PackCase{"threeStatuses", pack({{"counted_statuses", {"publish", "pending", "draft"}}}),
                               [](const QvoPackLines& l) {
                                   // Both usual statuses are present, but the extra one is enough
                                   // to turn the flag off.
                                   EXPECT_FALSE(l.quota);
                               }},
                      PackCase{"twoOtherStatuses", pack({{"counted_statuses", {"publish", "draft"}}}),
                               [](const QvoPackLines& l) {
                                   // Two statuses are not enough either: they must be the right
                                   // two.
                                   EXPECT_FALSE(l.quota);
                               }},
                      PackCase{"refusedWithMessage",
                               pack({{"can_create_product", false}, {"error_message", "Pack complet."}}),
                               [](const QvoPackLines& l) {
                                   EXPECT_EQ(l.error, QStringLiteral("Pack complet."));
                               }},
                      PackCase{"refusedEmptyMessage", pack({{"can_create_product", false}, {"error_message", ""}}),
                               [](const QvoPackLines& l) {
                                   // A refusal without words gives no error line rather than an
                                   // empty one.
                                   EXPECT_FALSE(l.error);
                               }},
                      PackCase{"allowedWithMessage", pack({{"error_message", "Ignoré."}}),
                               [](const QvoPackLines& l) {
                                   // The message counts only together with a refusal;
                                   // can_create_product is still true here.
                                   EXPECT_FALSE(l.error);
                               }},
                      PackCase{"nonepaused", pack({{"paused_products", 0}}),
                               [](const QvoPackLines& l) {
                                   // Renewal depends on paused products: 2 in the whole pack sets
                                   // it, 0 clears it.
                                   EXPECT_FALSE(l.renewal);
                               }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QvoPackCount, Values) {
    // This test does not use the fixture, so it must set the language itself.
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    EXPECT_EQ(qvoPackCount(true), QStringLiteral("Illimité"));
    EXPECT_EQ(qvoPackCount(nullptr), QStringLiteral("—"));
    EXPECT_EQ(qvoPackCount(7), QStringLiteral("7"));
    // Text is passed through as it came, without being read as a number.
    EXPECT_EQ(qvoPackCount("12"), QStringLiteral("12"));
}

} // namespace
} // namespace tlr
