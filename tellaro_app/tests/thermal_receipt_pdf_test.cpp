/*
 * Renders receipts to PDF through renderThermalReceipt and reads the result back with the PDF test
 * tools to check its text, page count and sizes. Builders at the top make a valid receipt
 * document; each rendering test changes the few fields it is about. A receipt is cut into parts by
 * weight, and each part becomes one page, so many expected page counts rest on the weight rules
 * that the first two tests check alone. The last test goes through the asynchronous
 * groceryPdfLayout, which takes its texts from the selected interface language.
 */
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"

#include "pdf_test_tools.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_controller/app_strings.h"
#include "test_support/await_task.h"
#include "tlr_domain/domain_error.h"

#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>

using json = nlohmann::json;
using namespace tlr;
using namespace tlr::test;

namespace {

// Quantities are in thousandths, hence the division: the defaults give 2000 × 1500 / 1000 = 3000.
// The division is on integers, so a fraction would be dropped.
json line(const std::string& name, std::int64_t quantity = 2000, std::int64_t price = 1500) {
    return {{"name", name},
            {"quantity_milli", quantity},
            {"unit_price_xof", price},
            {"total_xof", quantity * price / 1000}};
}

// Gives a document that renders as it stands, with amounts that agree with each other. The three
// amounts that depend on the line count are overwritten at the end.
json receipt(int lines = 1, const std::string& name = "Savon de Marseille") {
    json doc = {{"receipt_mode", "grocery"},
                {"receipt_number", "TL-9F2C-00000042"},
                {"business_profile",
                 {{"legal_name", "Épicerie Awa"},
                  {"address", "Rue 12, Ouagadougou"},
                  {"phone", "+226 70 00 00 00"},
                  {"ifu", "00012345X"},
                  {"website", "awa.example"}}},
                {"occurred_at", "2024-03-05T08:07:00Z"},
                {"cashier_name", "Fatou"},
                {"payment_method", "cash"},
                {"cash_tendered_xof", 5000},
                {"collected_xof", 3000},
                {"change_xof", 2000},
                {"payment_status", "confirmed"},
                {"status", "consolidated"},
                {"lines", json::array()}};
    std::int64_t total = 0;
    for (int i = 0; i < lines; ++i) {
        doc["lines"].push_back(line(name));
        // Must equal the total that line() computes from its defaults; changing those defaults
        // without this figure would make the receipt disagree with its lines.
        total += 3000;
    }
    doc["total_xof"] = total;
    doc["collected_xof"] = total;
    // Keeps the tendered cash equal to the total plus the fixed change_xof of 2000.
    doc["cash_tendered_xof"] = total + 2000;
    return doc;
}

// Holds the inputs of the renderer. The catalog starts empty, and the tests then expect French
// texts; a test for another language must fill it before calling render().
class ThermalReceiptTest : public ::testing::Test {
protected:
    ThermalReceiptTest() {
        fonts = documentFonts();
        // A fixed zone keeps the machine's own time zone out of the rendering.
        options.zone = QTimeZone::utc();
    }
    RollReceipt render(const json& doc, int width = 80, const QString& shop = QStringLiteral("Caisse Awa")) {
        return renderThermalReceipt(doc, shop, catalog, fonts, width, options);
    }
    pdf::FontFiles fonts;
    QHash<QString, QString> catalog;
    RollPrintOptions options;
};

// The rows fit a simple count: a name weighs 3 plus one for each started row of 18 characters at
// 58 mm or 27 at 80 mm, so 40 characters give 3 + 3 = 6 and 3 + 2 = 5. An identifier weighs 1 plus
// its rows, with four more characters counted, as long as the printed "ID: ". The pairs 27/28,
// 14/15 and 23/24 sit on either side of a row break.
TEST(ReceiptWeights, FollowTheCharactersPerLineOfTheWidth) {
    struct Row {
        int width;
        bool identifier;
        int length;
        int weight;
    } rows[] = {
        {58, false, 40, 6}, {80, false, 40, 5}, {58, false, 18, 4}, {58, false, 0, 3}, {80, false, 27, 4},
        {80, false, 28, 5}, {58, true, 14, 2},  {58, true, 15, 3},  {80, true, 23, 2}, {80, true, 24, 3},
    };
    for (const Row& row : rows) {
        const QString text(row.length, QLatin1Char('x'));
        const int chars = receiptCharsPerLine(row.width);
        // Both functions take the characters per line, not the paper width in millimetres.
        const int weight = row.identifier ? receiptIdentifierWeight(text, chars) : receiptLineWeight(text, chars);
        EXPECT_EQ(weight, row.weight) << row.width << " mm, " << (row.identifier ? "identifier " : "name ")
                                      << row.length;
    }
}

// The result holds the number of entries in each part, in order, not their weights. Twelve entries
// of 6 give 10 and 2, because ten weigh 60 and an eleventh would make 66.
TEST(ReceiptWeights, CutIntoPartsOfAtMost65) {
    EXPECT_EQ(receiptParts(std::vector<int>(12, 6)), (std::vector<int>{10, 2}));
    EXPECT_EQ(receiptParts({65}), (std::vector<int>{1}));
    EXPECT_EQ(receiptParts({65, 1}), (std::vector<int>{1, 1}));
    EXPECT_EQ(receiptParts({3, 115, 3}), (std::vector<int>{1, 1, 1})) << "a heavy entry gets a part of its own";
    EXPECT_EQ(receiptParts({60, 5}), (std::vector<int>{2})) << "65 exactly still fits";
    // No entries give no parts, rather than one empty part.
    EXPECT_EQ(receiptParts({}), (std::vector<int>{}));
}

TEST_F(ThermalReceiptTest, TwelveHeavyLinesMakeTwoParts) {
    const std::string name = "Riz parfumé long grain, sac de 25 kilos."; // 40 characters: weight 6 at 58 mm
    // The weight depends on this length, so the name is checked first. QString counts the é once,
    // while the UTF-8 std::string holds it as two bytes.
    ASSERT_EQ(QString::fromStdString(name).size(), 40);
    const json doc = receipt(12, name);
    const RollReceipt result = render(doc, 58);
    ASSERT_EQ(pdfPages(result.pdf), 2);
    const QString first = normalised(pdfLines(result.pdf, 1));
    const QString second = normalised(pdfLines(result.pdf, 2));
    EXPECT_TRUE(first.contains("Partie du ticket 1/2"));
    EXPECT_TRUE(second.contains("Partie du ticket 2/2"));
    EXPECT_EQ(countOf(first, QString::fromStdString(name)), 10);
    EXPECT_EQ(countOf(second, QString::fromStdString(name)), 2);
    EXPECT_TRUE(first.contains("Suite sur la partie suivante du ticket."));
    for (const char* last : {"TOTAL À PAYER", "Paiement", "Merci de votre visite et à bientôt !"}) {
        EXPECT_FALSE(first.contains(last)) << last;
        EXPECT_TRUE(second.contains(last)) << last;
    }
    EXPECT_FALSE(second.contains("Suite sur la partie suivante du ticket."));
    // The total covers the whole receipt, 12 × 3000, not just the two lines printed on this part.
    EXPECT_TRUE(second.contains("TOTAL À PAYER 36 000 FCFA"));
    // Both pages carry the shop block and the title.
    EXPECT_TRUE(first.contains("Épicerie Awa") && second.contains("Épicerie Awa"));
    EXPECT_TRUE(first.contains("TICKET DE CAISSE") && second.contains("TICKET DE CAISSE"));
}

// Identifiers are weighed as entries of their own, so a cut can fall between a product and its
// identifiers: 64 + 2 is 66, over the limit of 65.
TEST_F(ThermalReceiptTest, IdentifiersSpillingIntoTheNextPartRepeatTheLineName) {
    json doc = receipt(10, "Riz parfumé long grain, sac de 25 kilos."); // 10 × 6 = 60
    json phone = line("Téléphone Tecno");                               // 15 characters: weight 4, the part reaches 64
    phone["unit_identifiers"] = {"IMEI-00000001", "IMEI-00000002"};     // weight 2 each: the first spills
    doc["lines"].push_back(phone);
    const RollReceipt result = render(doc, 58);
    ASSERT_EQ(pdfPages(result.pdf), 2);
    const QString first = normalised(pdfLines(result.pdf, 1));
    const QString second = normalised(pdfLines(result.pdf, 2));
    EXPECT_TRUE(first.contains("Téléphone Tecno"));
    EXPECT_FALSE(first.contains("ID:"));
    // One unbroken string checks the order too: the column heading, the repeated name, then both
    // identifiers, with no quantity or amount in between.
    EXPECT_TRUE(second.contains("Montant (FCFA) Téléphone Tecno ID: IMEI-00000001 ID: IMEI-00000002"))
        << second.toStdString();
}

// At 80 mm, 2000 characters take 75 rows and weigh about 78, more than a whole part. The name is
// not split, so the short lines before and after it land on separate pages.
TEST_F(ThermalReceiptTest, VeryLongNameGetsAPartOfItsOwn) {
    json doc = receipt(3);
    doc["lines"][1]["name"] = std::string(2000, 'n');
    const RollReceipt result = render(doc, 80);
    ASSERT_EQ(pdfPages(result.pdf), 3);
    // The page range makes the tool list a size for each page, which the expression below reads
    // one by one.
    const QString info = pdfInfo(result.pdf, {"-f", "1", "-l", "3"});
    const QRegularExpression size("Page\\s+(\\d) size:\\s+([\\d.]+) x ([\\d.]+) pts");
    std::vector<double> heights;
    for (auto it = size.globalMatch(info); it.hasNext();) {
        const auto match = it.next();
        EXPECT_EQ(match.captured(2), "226.772");
        heights.push_back(match.captured(3).toDouble());
    }
    ASSERT_EQ(heights.size(), 3u);
    EXPECT_GT(heights[1], heights[0]);
    // Pages differ in height, and the returned format carries that of the tallest.
    EXPECT_NEAR(result.format.heightPt, *std::max_element(heights.begin(), heights.end()), 0.01);
}

TEST_F(ThermalReceiptTest, InformationAndPageFormat) {
    json doc = receipt(2);
    doc.erase("receipt_number");
    doc["document_type"] = "print_test";
    doc.erase("status");
    for (int width : {80, 58}) {
        const RollReceipt result = render(doc, width, QStringLiteral("Caisse Awa"));
        const QString info = pdfInfo(result.pdf);
        EXPECT_EQ(pdfInfoField(info, "Title"), "TEST");
        EXPECT_EQ(pdfInfoField(info, "Author"), "Caisse Awa") << "the caller's name, not the legal name";
        EXPECT_EQ(pdfInfoField(info, "Creator"), "Tellaro Desktop");
        // Millimetres to points: 80 × 72 / 25.4 = 226.772 and 58 × 72 / 25.4 = 164.409.
        const QString expectedWidth = width == 80 ? "226.772" : "164.409";
        EXPECT_TRUE(pdfInfoField(info, "Page size").startsWith(expectedWidth + " x ")) << info.toStdString();
        EXPECT_NEAR(result.format.widthPt, width == 80 ? 226.77 : 164.41, 0.005);
        EXPECT_EQ(result.format.marginPt, 0);
        // The field reads "width x height pts", so the third word, index 2, is the height.
        const double height = pdfInfoField(info, "Page size").section(' ', 2, 2).toDouble();
        EXPECT_NEAR(result.format.heightPt, height, 0.01);

        const QString text = normalised(pdfLines(result.pdf));
        EXPECT_TRUE(text.contains("TEST D’IMPRESSION"));
        EXPECT_FALSE(text.contains("Document à vérifier"));
        EXPECT_FALSE(text.contains("Partie du ticket"));
    }
}

TEST_F(ThermalReceiptTest, PaymentRows) {
    json doc = receipt(1);
    doc.erase("cash_tendered_xof");
    doc["total_xof"] = 9000;
    doc["collected_xof"] = 9000;
    doc["change_xof"] = 1000;
    doc["status"] = "recorded_local";
    QString text = normalised(pdfLines(render(doc).pdf));
    EXPECT_TRUE(text.contains("Paiement Espèces"));
    // With no tendered amount in the document, the amount received is the collected sum plus the
    // change: 9000 + 1000.
    EXPECT_TRUE(text.contains("Montant reçu 10 000 FCFA"));
    EXPECT_TRUE(text.contains("Monnaie rendue 1 000 FCFA"));
    EXPECT_TRUE(text.contains("Document à vérifier avant encaissement définitif."));
    // The line prints its own total of 3 000 although the document total was set to 9000; the two
    // are not reconciled.
    EXPECT_TRUE(text.contains("2 × 1 500 3 000"));
    EXPECT_TRUE(text.contains("Reçu n° TL-9F2C-00000042"));

    // The change stays in the document, yet neither cash row may print for a card payment.
    doc["payment_method"] = "card";
    doc["payment_status"] = "pending_verification";
    text = normalised(pdfLines(render(doc).pdf));
    EXPECT_TRUE(text.contains("Paiement Carte"));
    EXPECT_FALSE(text.contains("Montant reçu"));
    EXPECT_FALSE(text.contains("Monnaie rendue"));
    EXPECT_TRUE(text.contains("Paiement à vérifier"));
    doc["payment_method"] = "mobile_money";
    EXPECT_TRUE(normalised(pdfLines(render(doc).pdf)).contains("Paiement Mobile money"));
}

TEST_F(ThermalReceiptTest, RefusalsReturnNothing) {
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        int width;
        const char* code;
        const char* message;
    };
    const char* lines = "Le ticket doit contenir de 1 à 100 articles.";
    // Each row spoils a valid receipt in one way, except "width 70 before lines", which has two
    // faults and fixes the order: the width is checked first.
    const std::vector<Row> rows = {
        {"no lines", [](json& d) { d["lines"] = json::array(); }, 80, "receipt_lines", lines},
        {"absent lines", [](json& d) { d.erase("lines"); }, 80, "receipt_lines", lines},
        {"101 lines",
         [](json& d) {
             // The receipt already has one line, so 100 more make 101, the first count over the
             // limit.
             for (int i = 0; i < 100; ++i) {
                 d["lines"].push_back(line("Savon"));
             }
         },
         80, "receipt_lines", lines},
        {"width 70", [](json&) {}, 70, "receipt_width", "Choisissez un ticket de 58 ou 80 mm."},
        {"width 70 before lines", [](json& d) { d["lines"] = json::array(); }, 70, "receipt_width",
         "Choisissez un ticket de 58 ou 80 mm."},
        {"line not an object", [](json& d) { d["lines"][0] = 3; }, 80, "invalid_json",
         "Les données reçues sont dans un format incorrect."},
        {"quantity 0", [](json& d) { d["lines"][0]["quantity_milli"] = 0; }, 58, "invalid_quantity",
         "Valeur invalide : quantity."},
        {"negative total", [](json& d) { d["total_xof"] = -1; }, 58, "invalid_amount", "Valeur invalide : amount."},
        {"blank identifier", [](json& d) { d["lines"][0]["unit_identifiers"] = {" "}; }, 58, "invalid_unit_identifier",
         "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne."},
    };
    for (const Row& row : rows) {
        json doc = receipt(1);
        row.change(doc);
        try {
            const RollReceipt result = render(doc, row.width);
            // Reached only when nothing was thrown; the failure is recorded and the remaining rows
            // still run.
            ADD_FAILURE() << row.name << ": produced " << result.pdf.size() << " bytes";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), row.code) << row.name;
            EXPECT_EQ(error.message(), row.message) << row.name;
        }
    }
    // The default name has 18 characters and weighs 4 at 58 mm. Sixteen lines make 64 and a
    // seventeenth would make 68, so 100 lines fill six parts and leave 4 for a seventh.
    EXPECT_EQ(pdfPages(render(receipt(100), 58).pdf), 7) << "100 lines of weight 4 are accepted, 16 to a part";
}

TEST_F(ThermalReceiptTest, ArabicReceiptKeepsItsLayoutLeftToRight) {
    AppStrings::loadNow();
    catalog = AppStrings::catalog(AppLanguage::ar);
    json doc = receipt(2);
    doc["lines"][0]["name"] = "شاي أخضر";
    doc["customer_name"] = "أحمد";
    const RollReceipt result = render(doc, 80);
    // The picture is left in the artifact folder for a person to look at; the test only checks
    // that it exists.
    const QString png = renderPage(result.pdf, 1, artifactDir() + "/roll-ar-80mm", 150);
    EXPECT_TRUE(QFileInfo::exists(png));
    const QString text = normalised(pdfText(result.pdf));
    // The expected Arabic goes through the same normalisation as the extracted text, so both sides
    // are compared in one form.
    EXPECT_TRUE(text.contains(normalised("إيصال الصندوق"))) << text.toStdString();
    EXPECT_TRUE(text.contains(normalised("شاي أخضر")));
    // 8 000 is the tendered cash: two lines make 6000, and receipt() adds 2000. Right-to-left
    // ordering could otherwise swap the digit groups.
    EXPECT_TRUE(text.contains("8 000 FCFA")) << "the total keeps its digit groups in order";
}

TEST(GroceryPdfLayout, UsesTheInterfaceLanguage) {
    AppStrings::loadNow();
    // The selection is shared by the whole program, so French is put back once the task has
    // finished and before the checks.
    AppStrings::select(AppLanguage::en);
    const RollReceipt result = awaitTask(groceryPdfLayout(receipt(1), QStringLiteral("Shop"), 58));
    AppStrings::select(AppLanguage::fr);
    const QString text = normalised(pdfLines(result.pdf));
    EXPECT_TRUE(text.contains("SALES RECEIPT"));
    EXPECT_TRUE(text.contains("TOTAL DUE 3 000 FCFA"));
    // The width refusal raised inside the task reaches the caller through awaitTask.
    EXPECT_THROW(awaitTask(groceryPdfLayout(receipt(1), QStringLiteral("Shop"), 70)), DomainError);
}

} // namespace
