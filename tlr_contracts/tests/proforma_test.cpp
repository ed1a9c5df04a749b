#include "test_support/printers.h"
#include "tlr_contracts/proforma.h"
#include "tlr_domain/domain_error.h"

#include <QTimeZone>
#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using nlohmann::ordered_json;
using namespace tlr;

namespace {

// The outcome of a call as one text: its value, or "code: message" of its failure.
std::string outcome(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const DomainError& e) {
        return e.what();
    }
}

json request() {
    return {
        {"operation_id", "4b7f3e1c-2a9d-4c55-8e0f-1d2c3b4a5968"},
        {"issue_date", "2026-03-01"},
        {"valid_until", "2026-03-31"},
        {"customer_name", " Société Kaboré "},
        {"customer_phone", nullptr},
        {"lines", {{{"name", "Ciment"}, {"quantity_milli", 2000}, {"unit_price_xof", 500}}}},
    };
}

// Tax of a request whose only line is worth `base` francs, so that the tax base equals it.
std::string taxOf(std::int64_t base, json rate) {
    json r = request();
    r["lines"][0]["quantity_milli"] = 1000;
    r["lines"][0]["unit_price_xof"] = base;
    r["tax_basis_points"] = std::move(rate);
    return std::to_string(proformaData(r)["tax_xof"].get<std::int64_t>());
}

std::string dateText(const char* value) {
    const QDateTime at = proformaDate(value);
    EXPECT_EQ(at.timeSpec(), Qt::UTC);
    return at.toString(Qt::ISODate).toStdString();
}

const char* const kBadDate = "invalid_proforma_date: Choisissez une date valide.";

} // namespace

TEST(Proforma, TaxDateAndLabelCases) {
    struct Row {
        const char* name;
        std::function<std::string()> call;
        std::string expected;
    };
    const Row rows[] = {
        {"leapDay", [] { return dateText("2024-02-29"); }, "2024-02-29T00:00:00Z"},
        {"lastDay", [] { return dateText("2100-12-31"); }, "2100-12-31T00:00:00Z"},
        {"firstDay", [] { return dateText("2000-01-01"); }, "2000-01-01T00:00:00Z"},
        {"noLeapDay", [] { return dateText("2023-02-29"); }, kBadDate},
        {"thirtiethFebruary", [] { return dateText("2024-02-30"); }, kBadDate},
        {"dayZero", [] { return dateText("2024-03-00"); }, kBadDate},
        {"monthThirteen", [] { return dateText("2024-13-01"); }, kBadDate},
        {"before2000", [] { return dateText("1999-12-31"); }, kBadDate},
        {"after2100", [] { return dateText("2101-01-01"); }, kBadDate},
        {"oneDigitMonth", [] { return dateText("2024-2-09"); }, kBadDate},
        {"withTime", [] { return dateText("2024-02-09T00:00:00Z"); }, kBadDate},
        {"withBlank", [] { return dateText(" 2024-02-09"); }, kBadDate},
        {"arabicDigits", [] { return dateText("٢٠٢٤-02-09"); }, kBadDate},
        {"notText", [] { return proformaDate(20240209).toString(Qt::ISODate).toStdString(); }, kBadDate},
        {"nullDate", [] { return proformaDate(nullptr).toString(Qt::ISODate).toStdString(); }, kBadDate},
        {"dateLabel", [] { return proformaDateLabel("2024-02-09"); }, "09/02/2024"},
        {"dateLabelRefuses", [] { return proformaDateLabel("2024-02-31"); }, kBadDate},
        {"taxLabelWhole", [] { return proformaTaxLabel(1800); }, "18 %"},
        {"taxLabelOneDecimal", [] { return proformaTaxLabel(1850); }, "18,5 %"},
        {"taxLabelTwoDecimals", [] { return proformaTaxLabel(1805); }, "18,05 %"},
        {"taxLabelBelowOne", [] { return proformaTaxLabel(5); }, "0,05 %"},
        {"taxLabelZero", [] { return proformaTaxLabel(0); }, "0 %"},
        {"taxLabelFull", [] { return proformaTaxLabel(10000); }, "100 %"},
        {"taxHalfGoesUp", [] { return taxOf(1025, 1800); }, "185"},
        {"taxRoundsDown", [] { return taxOf(1003, 1800); }, "181"},
        {"taxNullRate", [] { return taxOf(1003, nullptr); }, "0"},
        {"taxFullRate", [] { return taxOf(1003, 10000); }, "1003"},
        {"taxAboveFullRate", [] { return taxOf(1003, 10001); },
         "invalid_taux de taxe: Valeur invalide : taux de taxe."},
        {"taxNegativeRate", [] { return taxOf(1003, -1); }, "invalid_taux de taxe: Valeur invalide : taux de taxe."},
        {"taxFloatRate", [] { return taxOf(1003, 18.0); }, "invalid_taux de taxe: Valeur invalide : taux de taxe."},
        // The largest base at the largest rate overflows 64 bits in the product; the tax must not.
        {"taxWithoutOverflow", [] { return taxOf(4'500'000'000'000, 10000); }, "4500000000000"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.call), row.expected) << row.name;
    }
}

TEST(Proforma, ComputesTheDocumentInDisplayOrder) {
    json r = request();
    r["customer_phone"] = "+226 70 00 00 01";
    r["lines"].push_back({{"item_source", "catalog"},
                          {"catalog_variant_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                          {"name", "Fer à béton"},
                          {"quantity_milli", 3000},
                          {"unit_price_xof", 2500}});
    r["discount_xof"] = 500;
    r["fees_xof"] = 1500;
    r["tax_basis_points"] = 1800;
    r["customer_email"] = " achats@kabore.bf ";
    r["notes"] = "Livraison\tsur chantier\r\nPaiement à 30 jours";
    const ordered_json document = proformaData(r);

    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
        keys.push_back(key);
    }
    const std::vector<std::string> expectedKeys = {
        "document_type",  "issue_date",   "valid_until",  "customer_name", "customer_phone",   "customer_address",
        "customer_email", "subject",      "reference",    "payment_terms", "delivery_terms",   "notes",
        "lines",          "subtotal_xof", "discount_xof", "fees_xof",      "tax_basis_points", "tax_base_xof",
        "tax_xof",        "total_xof"};
    EXPECT_EQ(keys, expectedKeys);

    EXPECT_EQ(document["document_type"], "proforma");
    EXPECT_EQ(document["issue_date"], "2026-03-01");
    EXPECT_EQ(document["customer_name"], "Société Kaboré");
    EXPECT_EQ(document["customer_phone"], "+226 70 00 00 01");
    EXPECT_EQ(document["customer_email"], "achats@kabore.bf");
    EXPECT_EQ(document["customer_address"], "");
    EXPECT_EQ(document["notes"], "Livraison\tsur chantier\r\nPaiement à 30 jours");
    ASSERT_EQ(document["lines"].size(), 2u);
    EXPECT_EQ(document["lines"][1]["total_xof"], 7500);
    EXPECT_EQ(document["lines"][1]["catalog_variant_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    // 1000 + 7500 = 8500; base 8500 + 1500 − 500 = 9500; tax (9500 × 1800 + 5000) div 10000 = 1710.
    EXPECT_EQ(document["subtotal_xof"], 8500);
    EXPECT_EQ(document["discount_xof"], 500);
    EXPECT_EQ(document["fees_xof"], 1500);
    EXPECT_EQ(document["tax_basis_points"], 1800);
    EXPECT_EQ(document["tax_base_xof"], 9500);
    EXPECT_EQ(document["tax_xof"], 1710);
    EXPECT_EQ(document["total_xof"], 11210);
    // No payment is part of an offer.
    EXPECT_FALSE(document.contains("payment_status"));
    EXPECT_FALSE(document.contains("operation_id"));
}

TEST(Proforma, RequestRules) {
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        std::string expected; // "" when the request is accepted
    };
    const std::string notes1200 = std::string(1198, 'n') + "\r\n";
    const Row rows[] = {
        {"validitySameDay", [](json& r) { r["valid_until"] = r["issue_date"]; }, ""},
        {"validityBeforeIssue", [](json& r) { r["valid_until"] = "2026-02-28"; },
         "invalid_proforma_validity: La validité doit se terminer à la date d’émission ou après."},
        {"badIssueDate", [](json& r) { r["issue_date"] = "2026-02-30"; }, kBadDate},
        {"missingValidity", [](json& r) { r.erase("valid_until"); }, kBadDate},
        {"nameRequired", [](json& r) { r["customer_name"] = " "; },
         "customer_required: Le nom du client est obligatoire."},
        {"badPhone", [](json& r) { r["customer_phone"] = "123"; },
         "invalid_customer_phone: Saisissez un numéro de téléphone de 6 à 20 chiffres."},
        {"noLines", [](json& r) { r["lines"] = json::array(); },
         "invalid_lines: Une facture doit contenir de 1 à 100 lignes."},
        {"discountEqualsSubtotalWithFees",
         [](json& r) {
             r["discount_xof"] = 1000;
             r["fees_xof"] = 300;
         },
         ""},
        {"discountEqualsSubtotalNoFees", [](json& r) { r["discount_xof"] = 1000; },
         "invalid_total proposé: Valeur invalide : total proposé."},
        {"discountAboveSubtotal", [](json& r) { r["discount_xof"] = 1001; },
         "invalid_proforma_discount: La remise dépasse le sous-total des articles."},
        {"negativeDiscount", [](json& r) { r["discount_xof"] = -1; }, "invalid_remise: Valeur invalide : remise."},
        {"feesAsText", [](json& r) { r["fees_xof"] = "100"; }, "invalid_frais: Valeur invalide : frais."},
        {"baseAboveCeiling",
         [](json& r) {
             r["lines"][0]["unit_price_xof"] = 4'500'000'000'000;
             r["fees_xof"] = 1;
         },
         "invalid_base de calcul: Valeur invalide : base de calcul."},
        {"totalAboveCeiling",
         [](json& r) {
             r["lines"][0]["unit_price_xof"] = 4'500'000'000'000;
             r["tax_basis_points"] = 1;
         },
         "invalid_total proposé: Valeur invalide : total proposé."},
        {"blankEmail", [](json& r) { r["customer_email"] = "   "; }, ""},
        {"emailWithoutPoint", [](json& r) { r["customer_email"] = "a@kabore"; },
         "invalid_proforma_email: Vérifiez l’adresse e-mail du client."},
        {"emailPointAtEnd", [](json& r) { r["customer_email"] = "a@kabore."; },
         "invalid_proforma_email: Vérifiez l’adresse e-mail du client."},
        {"emailTwoAts", [](json& r) { r["customer_email"] = "a@b@kabore.bf"; },
         "invalid_proforma_email: Vérifiez l’adresse e-mail du client."},
        {"emailInnerBlank", [](json& r) { r["customer_email"] = "a b@kabore.bf"; },
         "invalid_proforma_email: Vérifiez l’adresse e-mail du client."},
        {"emailNoBreakSpace", [](json& r) { r["customer_email"] = "a\u00a0b@kabore.bf"; },
         "invalid_proforma_email: Vérifiez l’adresse e-mail du client."},
        {"emailTooLong", [](json& r) { r["customer_email"] = std::string(153, 'a') + "@kabo.bf"; },
         "invalid_proforma: Le champ « E-mail du client » est invalide ou trop long."},
        {"notesAtLimitWithBreaks", [notes1200](json& r) { r["notes"] = notes1200; }, ""},
        {"notesTooLong", [notes1200](json& r) { r["notes"] = notes1200 + "n"; },
         "invalid_proforma: Le champ « Observations » est invalide ou trop long."},
        {"notesFormFeed", [](json& r) { r["notes"] = "page\fdeux"; },
         "invalid_proforma: Le champ « Observations » est invalide ou trop long."},
        {"addressNotText", [](json& r) { r["customer_address"] = 12; },
         "invalid_proforma: Le champ « Adresse du client » est invalide ou trop long."},
        {"subjectTooLong", [](json& r) { r["subject"] = std::string(201, 's'); },
         "invalid_proforma: Le champ « Objet » est invalide ou trop long."},
        {"referenceVerticalTab", [](json& r) { r["reference"] = "a\vb"; },
         "invalid_proforma: Le champ « Référence client » est invalide ou trop long."},
        {"paymentTermsDelete", [](json& r) { r["payment_terms"] = "a\x7f"; },
         "invalid_proforma: Le champ « Conditions de paiement » est invalide ou trop long."},
        {"deliveryTermsTooLong", [](json& r) { r["delivery_terms"] = std::string(601, 'd'); },
         "invalid_proforma: Le champ « Conditions de livraison » est invalide ou trop long."},
        {"requestNotObject", [](json& r) { r = json::array(); },
         "invalid_json: Les données reçues sont dans un format incorrect."},
    };
    for (const auto& row : rows) {
        json r = request();
        row.change(r);
        EXPECT_EQ(outcome([&r] {
                      proformaData(r);
                      return std::string();
                  }),
                  row.expected)
            << row.name;
    }
}

TEST(Proforma, TextFieldRule) {
    EXPECT_EQ(proformaText(nullptr, "Objet", 10), "");
    // The limit counts UTF-16 code units before trimming.
    EXPECT_EQ(proformaText("  éé  ", "Objet", 6), "éé");
    EXPECT_THROW(proformaText("  ééé  ", "Objet", 6), DomainError);
    EXPECT_EQ(proformaText("\tligne 1\nligne 2\r", "Objet", 20), "ligne 1\nligne 2");
}
