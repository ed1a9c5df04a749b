// The details of one wallet entry: which rows show, in which order, and the dialog around them.

#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_app/workspace/finance/qvo_wallet_details.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QDir>
#include <QLabel>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// The raw amount is 1 whatever the text says, so an expected row can only match if it was built
// from the formatted text.
json money(const char* formatted) {
    return {{"raw", 1}, {"formatted", formatted}};
}

// Each pair becomes one "label : value" string, so a single list comparison checks the labels, the
// values and their order together.
QStringList labels(const std::vector<std::pair<QString, QString>>& rows) {
    QStringList shown;
    for (const auto& [label, value] : rows) {
        shown << label + QStringLiteral(" : ") + value;
    }
    return shown;
}

// The chosen language is shared by the whole process and one test switches to English, so French
// is set again both before and after each test.
class WalletDetailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
    void TearDown() override { AppStrings::select(AppLanguage::fr); }
};

TEST_F(WalletDetailsTest, ARequestShowsItsFilledRowsAndTheMarketplacesOwn) {
    // The entry mixes filled fields with ones that must give no row: an empty note, a charge that
    // is absent, and a text among the detail rows where an object is expected. The valid detail
    // row comes after the fixed ones.
    const json request = {{"amount", money("15 000 FCFA")},
                          {"date", {{"label", "05/03/2025"}}},
                          {"status", {{"label", "Impayés"}}},
                          {"method", {{"label", "Orange Money"}}},
                          {"receivable", money("14 500 FCFA")},
                          {"note", ""},
                          {"details", {{"rows", {{{"label", "Numéro"}, {"value", "+226 70"}}, "not a row"}}}}};
    EXPECT_EQ(labels(qvoWalletEntryRows(request, true)),
              (QStringList{QStringLiteral("Montant : 15 000 FCFA"), QStringLiteral("Date : 05/03/2025"),
                           QStringLiteral("Statut : Impayés"), QStringLiteral("Moyen de paiement : Orange Money"),
                           QStringLiteral("Montant à recevoir : 14 500 FCFA"), QStringLiteral("Numéro : +226 70")}))
        << "no charge, no note: no row for them";
    AppStrings::select(AppLanguage::en);
    // Index 2 is the status, after the amount and the date. The entry still carries the French
    // label "Impayés", so the translation is made when the rows are built, in the language
    // selected at that moment.
    EXPECT_EQ(qvoWalletEntryRows(request, true)[2].second, QStringLiteral("Unpaid")) << "the status is translated";
}

TEST_F(WalletDetailsTest, ADepositShowsItsBreakdownInTheTablesOrder) {
    // Several fields here are present but have nothing to show: the refunded total and the
    // shipping tax have a raw number without formatted text, and the shipping total is null. The
    // order number 0, by contrast, is a real value and keeps its row.
    const json deposit = {{"amount", money("9 000 FCFA")},
                          {"global_order_number", 0},
                          {"refund", {{"is_refund", true}, {"total_refunded", {{"raw", 5}}}}},
                          {"details",
                           {{"vendor_earning", money("8 000 FCFA")},
                            {"product_tax", money("500 FCFA")},
                            {"products_subtotal", money("9 000 FCFA")},
                            {"shipping_total", nullptr},
                            {"shipping_tax", {{"raw", 3}}},
                            {"products",
                             {{{"name", "Riz"},
                               {"qty", 2},
                               {"unit_price", money("4 500 FCFA")},
                               {"line_total", money("9 000 FCFA")}}}}}}};
    // The subtotal comes before the taxes and the vendor's earning last, whatever the order of the
    // keys in the entry. The products themselves give no row in this list.
    EXPECT_EQ(
        labels(qvoWalletEntryRows(deposit, false)),
        (QStringList{QStringLiteral("Montant : 9 000 FCFA"), QStringLiteral("Commande groupée : 0"),
                     QStringLiteral("Total des produits : 9 000 FCFA"), QStringLiteral("Taxes des produits : 500 FCFA"),
                     QStringLiteral("Revenu vendeur : 8 000 FCFA")}));
    json refunded = deposit;
    // Only the formatted text was lacking: once it is there, the refund row appears.
    refunded["refund"]["total_refunded"] = money("1 000 FCFA");
    EXPECT_TRUE(labels(qvoWalletEntryRows(refunded, false)).contains(QStringLiteral("Montant remboursé : 1 000 FCFA")));
    // The refund amount stays filled in, so its row must disappear because of the flag alone.
    // Erasing the order number shows that an absent number is treated differently from 0.
    refunded["refund"]["is_refund"] = false;
    refunded.erase("global_order_number");
    const QStringList shown = labels(qvoWalletEntryRows(refunded, false));
    EXPECT_FALSE(shown.join(QLatin1Char('|')).contains(QStringLiteral("Montant remboursé")));
    EXPECT_FALSE(shown.join(QLatin1Char('|')).contains(QStringLiteral("Commande groupée")));

    // The breakdown is reused, but the status now carries a message, which the dialog shows in a
    // notice. Passing false selects the deposit wording, as the window title confirms.
    QvoWalletDetails dialog(json{{"amount", money("9 000 FCFA")},
                                 {"status", {{"label", "Payé"}, {"message", "Versement bloqué"}}},
                                 {"details", deposit["details"]}},
                            false);
    dialog.show();
    tlr::test::settleEvents();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Détails du versement"));
    auto* notice = dialog.findChild<QvoNotice*>();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->shown(), QStringLiteral("Versement bloqué"));
    auto* quantity = dialog.findChild<QLabel*>(QStringLiteral("qvo-wallet-detail-product-quantity"));
    ASSERT_NE(quantity, nullptr);
    // The text joins the product's quantity and its unit price, 2 and 4 500 FCFA, not the line
    // total of 9 000 FCFA.
    EXPECT_EQ(quantity->text(), QString::fromUtf8("2 × 4 500 FCFA"));
    const QString root = qEnvironmentVariable("TLR_BINARY_DIR");
    const QString dir = (root.isEmpty() ? QDir::tempPath() : root) + QStringLiteral("/artifacts/finance");
    // Saving a picture does not create missing folders, so the path is made first. It lies under
    // the build directory when the environment names one, otherwise under the temporary directory.
    QDir().mkpath(dir);
    EXPECT_TRUE(dialog.grab().save(dir + QStringLiteral("/wallet-details-fr.png")));
}

} // namespace
