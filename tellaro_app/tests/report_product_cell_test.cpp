// The product cell of the report tables: what the row says first, the catalogue's barcode and picture for
// what it leaves out, the identifier line or button and its dialog.

#include "controller_fixture.h"

#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_app/screens/reports/report_product_cell.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/printers.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace tlr {
namespace {

using nlohmann::json;

// Checks how a report row and an optional catalogue product merge, first as plain
// ReportProductValues, then through the ReportProductCell widget that displays them. The rule
// running through the tests is that an absent key lets the catalogue answer, while a null is
// itself an answer and blocks it. The widget tests build a cell on the fixture's controller and
// read its detail lines, image and identifiers dialog, with labels expected in French unless a
// test selects another language.
const std::string kHash(64, 'a');
// Differs from kHash so that a test can tell whose picture won.
const std::string kRowHash(64, 'b');

json catalogueProduct(bool hidden = false) {
    return {{"variant_id", "v-1"},
            {"name", "Riz"},
            {"barcode", "600123"},
            {"desktop_hidden", hidden},
            {"images", json::array({{{"hash", kHash}}})}};
}

TEST(ReportProductValuesTest, TheRowSpeaksFirstAndTheCatalogueFillsOnlyWhatItLeavesOut) {
    const json product = catalogueProduct();
    const json hidden = catalogueProduct(true);
    struct Case {
        const char* name;
        json row;
        // Points at the two locals above; null stands for a row whose product is not in the
        // catalogue.
        const json* product;
        QString barcode;
        // No value means no picture at all, whereas a missing barcode is an empty string.
        std::optional<QString> hash;
    } cases[] = {
        {"row without barcode or image: the catalogue's",
         {{"name", "Riz"}},
         &product,
         "600123",
         QString::fromStdString(kHash)},
        {"null barcode and image_hash are the row's answer",
         {{"name", "Riz"}, {"barcode", nullptr}, {"image_hash", nullptr}},
         &product,
         "",
         std::nullopt},
        {"row's own image", {{"image_hash", kRowHash}}, &product, "600123", QString::fromStdString(kRowHash)},
        {"hidden product: no picture", {{"name", "Riz"}}, &hidden, "600123", std::nullopt},
        {"no catalogue product", {{"name", "Riz"}}, nullptr, "", std::nullopt},
    };
    // Each field is settled on its own: in the third case the row's image_hash gives the picture,
    // while the barcode it lacks still comes from the catalogue as 600123.
    for (const Case& c : cases) {
        const ReportProductValues values = ReportProductValues::of(c.row, c.product);
        EXPECT_EQ(values.barcode, c.barcode) << c.name;
        EXPECT_EQ(values.imageHash, c.hash) << c.name;
    }
    // Values of the wrong type are dropped without an error: null texts become empty, and of the
    // four identifiers 7 and null disappear while SN-1 and SN-2 keep their order.
    const ReportProductValues odd = ReportProductValues::of(
        {{"name", nullptr}, {"sku", nullptr}, {"unit_identifiers", json::array({"SN-1", 7, nullptr, "SN-2"})}},
        nullptr);
    EXPECT_TRUE(odd.name.isEmpty());
    EXPECT_TRUE(odd.reference.isEmpty());
    EXPECT_EQ(odd.identifiers, (std::vector<QString>{QStringLiteral("SN-1"), QStringLiteral("SN-2")}));
}

class ReportProductCellTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        make();
    }
};

TEST_F(ReportProductCellTest, ABarcodeRepeatingTheReferenceIsShownOnce) {
    ReportProductCell cell(controller.get(), {{"name", "Riz"}, {"sku", "RIZ-25"}, {"barcode", "RIZ-25"}}, std::nullopt);
    EXPECT_EQ(cell.detailLines(), QStringList{QStringLiteral("Référence · RIZ-25")});
    // The same cell is given a new row, so this also checks that the lines are rebuilt: 600
    // differs from the reference and gets its own line.
    cell.setRow({{"name", "Riz"}, {"sku", "RIZ-25"}, {"barcode", "600"}}, std::nullopt);
    EXPECT_EQ(cell.detailLines(),
              (QStringList{QStringLiteral("Référence · RIZ-25"), QStringLiteral("Code-barres · 600")}));
}

TEST_F(ReportProductCellTest, ANullImageHashShowsNoPictureThoughTheCatalogueHasOne) {
    ReportProductCell cell(controller.get(), {{"name", "Riz"}, {"image_hash", nullptr}}, catalogueProduct());
    // The cell is never shown, so isVisible() would be false in both cases; isHidden() tells
    // whether the image was hidden explicitly.
    EXPECT_TRUE(cell.image()->isHidden());
    ReportProductCell withCatalogue(controller.get(), {{"name", "Riz"}}, catalogueProduct());
    EXPECT_FALSE(withCatalogue.image()->isHidden());
    EXPECT_EQ(withCatalogue.image()->hash(), QString::fromStdString(kHash));
    EXPECT_TRUE(withCatalogue.image()->fetch());
    EXPECT_EQ(withCatalogue.width(), 300);
}

TEST_F(ReportProductCellTest, OneIdentifierIsALineTwoOpenTheirListInOrder) {
    ReportProductCell one(controller.get(), {{"name", "Téléphone"}, {"unit_identifiers", {"IMEI-1"}}}, std::nullopt);
    EXPECT_EQ(one.detailLines(), QStringList{QStringLiteral("Identifiant · IMEI-1")});
    EXPECT_TRUE(one.identifiersButton()->isHidden());

    // The 3 is not a string and is left out, so the button counts 2 identifiers, not 3.
    ReportProductCell two(controller.get(), {{"name", "Téléphone"}, {"unit_identifiers", {"IMEI-2", 3, "IMEI-1"}}},
                          std::nullopt);
    EXPECT_EQ(two.detailLines(), QStringList{QStringLiteral("Voir les 2 identifiants")});
    two.show();
    two.identifiersButton()->click();
    // Searched from the window, which is the cell itself here because it has no parent.
    auto* dialog = two.window()->findChild<QDialog*>(QStringLiteral("report-product-identifiers-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Téléphone"));
    QStringList shown;
    for (const QLabel* label : dialog->findChildren<QLabel*>(QStringLiteral("report-product-identifier-entry"))) {
        shown << label->text();
    }
    // The order is the row's, not a sorted one: IMEI-2 stays ahead of IMEI-1.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("IMEI-2"), QStringLiteral("IMEI-1")}));
    dialog->findChild<QPushButton*>(QStringLiteral("report-product-identifiers-close"))->click();
    // Deferred deletions wait for the event loop, which is not running here, so they are delivered
    // by hand. Finding nothing afterwards proves the dialog was destroyed and not just hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(two.window()->findChild<QDialog*>(QStringLiteral("report-product-identifiers-dialog")), nullptr);
}

TEST_F(ReportProductCellTest, ArabicKeepsCodesLeftToRightAndTheReferenceAsItIs) {
    AppStrings::select(AppLanguage::ar);
    ReportProductCell cell(controller.get(), {{"name", "Riz"}, {"sku", "RIZ-25"}, {"barcode", "600"}}, std::nullopt);
    const QStringList lines = cell.detailLines();
    // Fatal, because the two checks below index into the list.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("RIZ-25")));
    EXPECT_TRUE(lines[1].contains(AppStrings::ltr(QStringLiteral("600"))));
    // The language is global to the process, and the other tests compare French labels.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr
