/*
 * Runs manualInvoiceData over valid, borderline and faulty input and compares the stored document
 * or the exact error. The Invoice helper holds a complete set of valid arguments; a test changes
 * the fields it cares about and calls data(), which passes them on. Amounts are whole XOF and
 * quantities are thousandths, so a line total is price times quantity divided by 1000, rounded. A
 * last test covers the number printed for an invoice.
 */
#include "test_support/printers.h"
#include "tlr_contracts/manual_invoice.h"
#include "tlr_domain/domain_error.h"

#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// The defaults give 2500 × 2000 / 1000 = 5000, the total that the payment tests rely on. The name
// has spaces around it and no item_source is set, so the line is treated as free text.
json freeLine(std::int64_t price = 2500, std::int64_t quantity = 2000) {
    return {{"name", "  Réparation  "}, {"quantity_milli", quantity}, {"unit_price_xof", price}};
}

// The defaults form a valid invoice paid exactly in cash: one line of 5000 and 5000 tendered. Most
// fields are json so that a test can put null or a wrong type in them. data() computes afresh on
// each call, so fields may be changed between calls.
struct Invoice {
    json name = "Awa Traoré";
    json lines = json::array({freeLine()});
    json payment = "cash";
    json phone = nullptr;
    bool nameRequired = true;
    json tendered = 5000;
    bool allowPartial = true;

    json data() const { return manualInvoiceData(name, lines, payment, phone, nameRequired, tendered, allowPartial); }
};

// The count is in units, not bytes: 160 times "é" is 160 characters but 320 bytes of UTF-8. Zero
// times gives an empty text.
std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

} // namespace

TEST(ManualInvoice, StoresTheValidatedDocument) {
    Invoice invoice;
    invoice.phone = " +226 70 12 34 56 ";
    invoice.tendered = 6000;
    // The lines total 1500 × 1000 / 1000 = 1500, then 500 × 7 / 1000 = 3.5 rounded up to 4, then
    // 3496, which makes exactly 5000. Rounding happens per line before the sum.
    invoice.lines = json::array({
        {{"item_source", "catalog"},
         {"catalog_variant_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
         {"name", "Savon"},
         {"quantity_milli", 1500},
         {"unit_price_xof", 1000},
         {"unit_identifiers", {" sn-1 ", "SN-2"}}},
        {{"item_source", "free_text"},
         {"catalog_variant_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
         {"name", "Pose\t"},
         {"quantity_milli", 500},
         {"unit_price_xof", 7},
         {"unit_identifiers", json::array()}},
        {{"name", "Transport"}, {"quantity_milli", 1000}, {"unit_price_xof", 3496}},
    });
    // The whole document is compared, so an extra or missing key fails too. The variant id is put
    // in lower case, while unit identifiers are trimmed but keep their case. An empty identifier
    // list leaves no unit_identifiers key on its line.
    const json expected = {
        {"customer_name", "Awa Traoré"},
        {"customer_phone", "+226 70 12 34 56"},
        {"lines",
         {
             {{"item_source", "catalog"},
              {"catalog_variant_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
              {"name", "Savon"},
              {"quantity_milli", 1500},
              {"unit_price_xof", 1000},
              {"total_xof", 1500},
              {"unit_identifiers", {"sn-1", "SN-2"}}},
             // A free-text line keeps no catalogue reference, even when one was sent.
             {{"item_source", "free_text"},
              {"catalog_variant_id", nullptr},
              {"name", "Pose"},
              {"quantity_milli", 500},
              {"unit_price_xof", 7},
              {"total_xof", 4}},
             {{"item_source", "free_text"},
              {"catalog_variant_id", nullptr},
              {"name", "Transport"},
              {"quantity_milli", 1000},
              {"unit_price_xof", 3496},
              {"total_xof", 3496}},
         }},
        {"total_xof", 5000},
        {"payment_method", "cash"},
        {"payment_status", "confirmed"},
        {"tendered_xof", 6000},
        {"collected_xof", 5000},
        {"change_xof", 1000},
    };
    EXPECT_EQ(invoice.data(), expected);
}

TEST(ManualInvoice, SettlesByPaymentText) {
    struct Row {
        const char* name;
        json payment;
        json tendered;
        bool allowPartial;
        const char* status;
        std::int64_t tenderedXof, collected, change;
    };
    // The total is 5000 in each row, so for cash the tendered amount decides: 0 is unpaid, 2000 is
    // partial, and 6000 is confirmed with 1000 of change. Card is accepted with 3000 although
    // partial payment is off, so that flag does not hold back other methods. Spaces around the
    // payment text are ignored.
    const Row rows[] = {
        {"cashNothing", "cash", 0, true, "unpaid", 0, 0, 0},
        {"cashPartial", "cash", 2000, true, "partial", 2000, 2000, 0},
        {"cashOver", "cash", 6000, true, "confirmed", 6000, 5000, 1000},
        {"cashExactWithoutPartial", "cash", 5000, false, "confirmed", 5000, 5000, 0},
        {"cardKeepsNoTendered", "card", 3000, false, "pending_verification", 0, 0, 0},
        {"mobileMoney", " mobile_money ", 0, false, "pending_verification", 0, 0, 0},
        // Always accepted here, even with money, and the money is not recorded.
        {"unpaidWithMoney", "unpaid", 4000, false, "unpaid", 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Invoice invoice;
        invoice.payment = row.payment;
        invoice.tendered = row.tendered;
        invoice.allowPartial = row.allowPartial;
        const json data = invoice.data();
        EXPECT_EQ(data["payment_status"], row.status);
        EXPECT_EQ(data["tendered_xof"], row.tenderedXof);
        EXPECT_EQ(data["collected_xof"], row.collected);
        EXPECT_EQ(data["change_xof"], row.change);
        EXPECT_EQ(data["total_xof"], 5000);
    }
}

// Covers the upper limit from the accepted side; 101 lines are refused in the failure table. Each
// line is 10 × 1000 / 1000 = 10, so the total is 1000 and the cash is exact.
TEST(ManualInvoice, LineCountLimits) {
    Invoice invoice;
    invoice.lines = json::array();
    for (int i = 0; i < 100; ++i) {
        invoice.lines.push_back(freeLine(10, 1000));
    }
    invoice.tendered = 1000;
    EXPECT_EQ(invoice.data()["lines"].size(), 100u);
    EXPECT_EQ(invoice.data()["total_xof"], 1000);
}

TEST(ManualInvoice, Failures) {
    struct Row {
        const char* name;
        // Spoils a fresh, otherwise valid invoice, so the expected error comes from this change.
        std::function<void(Invoice&)> change;
        const char* code;
        const char* message;
    };
    const char* customerLength = "Le nom du client doit contenir au maximum 160 caractères.";
    const char* badValue = "Les données reçues sont dans un format incorrect.";
    const char* lineCount = "Une facture doit contenir de 1 à 100 lignes.";
    // Several rows fix the order of the checks. A line name of 199 letters and two spaces is 201
    // characters and is refused, though trimming would leave 199, so length is measured first. The
    // same holds for a customer name of one space and 160 letters, and for a phone of 35 spaces
    // and 6 digits, 41 characters in all. A price of 1 for quantity 1 is 0.001, which rounds to 0
    // and falls below the minimum of 1.
    const Row rows[] = {
        {"noLines", [](Invoice& i) { i.lines = json::array(); }, "invalid_lines", lineCount},
        {"linesNotList", [](Invoice& i) { i.lines = freeLine(); }, "invalid_lines", lineCount},
        {"hundredAndOneLines",
         [](Invoice& i) {
             // The default invoice already has one line, so the list is emptied to end with
             // exactly 101.
             i.lines = json::array();
             for (int k = 0; k < 101; ++k) {
                 i.lines.push_back(freeLine());
             }
         },
         "invalid_lines", lineCount},
        {"lineNotObject", [](Invoice& i) { i.lines.push_back("Savon"); }, "invalid_json", badValue},
        {"unknownSource", [](Invoice& i) { i.lines[0]["item_source"] = "stock"; }, "invalid_item_source",
         "Choisissez un article du catalogue ou une saisie hors stock."},
        {"nullSource", [](Invoice& i) { i.lines[0]["item_source"] = nullptr; }, "invalid_item_source",
         "Choisissez un article du catalogue ou une saisie hors stock."},
        {"catalogWithoutVariant", [](Invoice& i) { i.lines[0]["item_source"] = "catalog"; },
         "invalid_catalog_variant_id", "Champ obligatoire ou invalide : catalog_variant_id."},
        {"catalogBadVariant",
         [](Invoice& i) {
             i.lines[0]["item_source"] = "catalog";
             // The third group starts with 0 where the valid id has 4. That digit is the UUID
             // version, so the shape is right and the id is still refused. The code equals that of
             // a missing id; the message differs.
             i.lines[0]["catalog_variant_id"] = "0f8fad5b-d9cb-069f-a165-70867728950e";
         },
         "invalid_catalog_variant_id", "Identifiant invalide : catalog_variant_id."},
        {"blankName", [](Invoice& i) { i.lines[0]["name"] = "   "; }, "invalid_désignation",
         "Champ obligatoire ou invalide : désignation."},
        {"missingName", [](Invoice& i) { i.lines[0].erase("name"); }, "invalid_désignation",
         "Champ obligatoire ou invalide : désignation."},
        {"longNameBeforeTrim", [](Invoice& i) { i.lines[0]["name"] = repeated("é", 199) + "  "; },
         "invalid_désignation", "Champ obligatoire ou invalide : désignation."},
        {"controlInName", [](Invoice& i) { i.lines[0]["name"] = "Pose\nvitre"; }, "invalid_line_name",
         "Désignation invalide."},
        {"deleteInName", [](Invoice& i) { i.lines[0]["name"] = "Pose\x7fvitre"; }, "invalid_line_name",
         "Désignation invalide."},
        {"zeroQuantity", [](Invoice& i) { i.lines[0]["quantity_milli"] = 0; }, "invalid_quantity",
         "Valeur invalide : quantity."},
        {"floatQuantity", [](Invoice& i) { i.lines[0]["quantity_milli"] = 1000.0; }, "invalid_quantity",
         "Valeur invalide : quantity."},
        {"quantityAboveCeiling", [](Invoice& i) { i.lines[0]["quantity_milli"] = 9'000'000'001; }, "invalid_quantity",
         "Valeur invalide : quantity."},
        {"zeroPrice", [](Invoice& i) { i.lines[0]["unit_price_xof"] = 0; }, "invalid_unit_price",
         "Valeur invalide : unit_price."},
        {"priceAsText", [](Invoice& i) { i.lines[0]["unit_price_xof"] = "100"; }, "invalid_unit_price",
         "Valeur invalide : unit_price."},
        {"lineBelowOneFranc", [](Invoice& i) { i.lines = json::array({freeLine(1, 1)}); }, "invalid_line_total",
         "Chaque ligne doit représenter au moins 1 FCFA."},
        {"lineAboveCeiling", [](Invoice& i) { i.lines = json::array({freeLine(9'000'000'000'000, 2000)}); },
         "amount_too_large", "Le montant dépasse le plafond technique."},
        {"runningTotalAboveCeiling",
         [](Invoice& i) {
             // The first line alone reaches 9,000,000,000,000 and the second adds 1. The sum is
             // what fails here, with another code than a single line that is too large.
             i.lines = json::array({freeLine(9'000'000'000'000, 1000), freeLine(1, 1000)});
         },
         "invalid_total", "Valeur invalide : total."},
        {"identifierTwiceAcrossLines",
         [](Invoice& i) {
             i.lines = json::array({freeLine(), freeLine()});
             i.lines[0]["unit_identifiers"] = {"imei-1"};
             // Differs from the first line's identifier in case and a leading space, yet counts as
             // the same one. The comparison therefore ignores both, across lines as well.
             i.lines[1]["unit_identifiers"] = {" IMEI-1"};
         },
         "duplicate_unit_identifier", "Un même ID figure plusieurs fois dans la liste."},
        {"identifierWithTab", [](Invoice& i) { i.lines[0]["unit_identifiers"] = {"a\tb"}; }, "invalid_unit_identifier",
         "Chaque ID doit contenir de 1 à 128 caractères, sans retour à la ligne."},
        // Identifiers of the whole document are checked before any line, so they win over a later bad line.
        {"identifiersBeforeLines",
         [](Invoice& i) {
             // A price of 0 would give invalid_unit_price if the lines were checked first; the
             // duplicate must be reported instead.
             i.lines = json::array({freeLine(0), freeLine()});
             i.lines[0]["unit_identifiers"] = {"x"};
             i.lines[1]["unit_identifiers"] = {"X"};
         },
         "duplicate_unit_identifier", "Un même ID figure plusieurs fois dans la liste."},
        {"tooManyIdentifiersInDocument",
         [](Invoice& i) {
             i.lines = json::array({freeLine(), freeLine()});
             for (int k = 0; k < 600; ++k) {
                 // Each line holds 600 identifiers, below the limit of 1000, but the document
                 // holds 1200. The prefixes "a" and "b" keep them distinct, so the duplicate check
                 // cannot be what fails. Indexing a missing key creates null, which push_back
                 // turns into a list.
                 i.lines[0]["unit_identifiers"].push_back("a" + std::to_string(k));
                 i.lines[1]["unit_identifiers"].push_back("b" + std::to_string(k));
             }
         },
         "invalid_unit_identifiers", "Saisissez au maximum 1 000 identifiants, un par ligne."},
        {"missingPayment", [](Invoice& i) { i.payment = nullptr; }, "invalid_payment_method",
         "Champ obligatoire ou invalide : payment_method."},
        {"longPayment", [](Invoice& i) { i.payment = repeated("x", 21); }, "invalid_payment_method",
         "Champ obligatoire ou invalide : payment_method."},
        {"unknownPayment", [](Invoice& i) { i.payment = "cheque"; }, "unsupported_payment",
         "Moyen de paiement non pris en charge."},
        {"negativeTendered", [](Invoice& i) { i.tendered = -5; }, "invalid_tendered", "Valeur invalide : tendered."},
        {"tenderedCheckedEvenWhenUnpaid",
         [](Invoice& i) {
             i.payment = "unpaid";
             // An unpaid invoice does not record the tendered amount, but the value must still be
             // a whole number.
             i.tendered = 1.5;
         },
         "invalid_tendered", "Valeur invalide : tendered."},
        {"shortCashWithoutPartial",
         [](Invoice& i) {
             i.allowPartial = false;
             // One below the total of 5000. With partial payment allowed, this would be stored as
             // partial instead of being refused.
             i.tendered = 4999;
         },
         "cash_insufficient", "Le montant reçu est inférieur au total."},
        {"blankNameRequired", [](Invoice& i) { i.name = "  "; }, "customer_required",
         "Le nom du client est obligatoire."},
        {"nullNameRequired", [](Invoice& i) { i.name = nullptr; }, "customer_required",
         "Le nom du client est obligatoire."},
        {"nameOf161", [](Invoice& i) { i.name = repeated("a", 161); }, "invalid_customer_name", customerLength},
        {"nameOf161BeforeTrim", [](Invoice& i) { i.name = " " + repeated("a", 160); }, "invalid_customer_name",
         customerLength},
        {"nameNotText", [](Invoice& i) { i.name = 12; }, "invalid_customer_name", customerLength},
        {"phoneFiveDigits", [](Invoice& i) { i.phone = "12345"; }, "invalid_customer_phone",
         "Saisissez un numéro de téléphone de 6 à 20 chiffres."},
        {"phoneWithLetter", [](Invoice& i) { i.phone = "70 12 34 5a"; }, "invalid_customer_phone",
         "Saisissez un numéro de téléphone de 6 à 20 chiffres."},
        {"phoneTooLong", [](Invoice& i) { i.phone = repeated(" ", 35) + "701234"; }, "invalid_customer_phone",
         "Numéro de téléphone invalide (40 caractères maximum)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's change cannot reach the next.
        Invoice invoice;
        row.change(invoice);
        try {
            invoice.data();
            // Reached when data() accepted the invoice. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), row.code);
            EXPECT_EQ(e.message(), row.message);
            // None of these faults is marked as worth retrying, since the same input would fail
            // again.
            EXPECT_FALSE(e.retryable());
        }
    }
}

TEST(ManualInvoice, OptionalNameAndBoundaries) {
    Invoice invoice;
    invoice.nameRequired = false;
    invoice.name = nullptr;
    // 1 × 500 / 1000 is 0.5, which rounds up to 1, the smallest line total allowed. The tendered 1
    // then pays it exactly.
    invoice.lines = json::array({freeLine(1, 500)});
    invoice.tendered = 1;
    const json data = invoice.data();
    // A null name, accepted when no name is required, and a null phone are both stored as empty
    // text, not as null.
    EXPECT_EQ(data["customer_name"], "");
    EXPECT_EQ(data["customer_phone"], "");
    EXPECT_EQ(data["total_xof"], 1);

    // 160 characters but 320 bytes, so the limit of 160 counts characters.
    invoice.name = repeated("é", 160);
    EXPECT_EQ(invoice.data()["customer_name"], repeated("é", 160));
}

// The number is the id without dashes in upper case, then the counter padded with zeros to eight
// digits. A longer counter such as 123456789 is kept whole. Text that is not a UUID throws, so a
// register name cannot slip into a number.
TEST(ManualInvoice, InvoiceNumber) {
    EXPECT_EQ(invoiceNumber("0f8fad5b-d9cb-469f-a165-70867728950e", 12),
              "FA-0F8FAD5BD9CB469FA16570867728950E-00000012");
    EXPECT_EQ(invoiceNumber("0F8FAD5B-D9CB-469F-A165-70867728950E", 123456789),
              "FA-0F8FAD5BD9CB469FA16570867728950E-123456789");
    EXPECT_THROW(invoiceNumber("register-1", 1), DomainError);
}
