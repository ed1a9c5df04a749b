#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/receipt_contract.h"
#include "tlr_domain/domain_error.h"

#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

constexpr auto failureOf = &test::finalFailureOf;

const char* kPhoneLength = "Numéro de téléphone invalide (40 caractères maximum).";
const char* kPhoneDigits = "Saisissez un numéro de téléphone de 6 à 20 chiffres.";

} // namespace

TEST(ReceiptContract, ModesAndWidths) {
    EXPECT_EQ(stockReceiptMode("standard", 1), "standard");
    EXPECT_EQ(stockReceiptMode("grocery", 4), "grocery");
    const auto grocery3 = failureOf([] { stockReceiptMode("grocery", 3); });
    EXPECT_EQ(grocery3.code, "invalid_receipt_mode");
    EXPECT_EQ(grocery3.message, "Format de reçu non pris en charge.");
    EXPECT_EQ(failureOf([] { stockReceiptMode("Standard", 3); }).code, "invalid_receipt_mode");
    EXPECT_EQ(receiptPaperWidth(58), 58);
    EXPECT_EQ(receiptPaperWidth(80), 80);
    for (const int width : {57, 0, 81, -58}) {
        const auto f = failureOf([&] { receiptPaperWidth(width); });
        EXPECT_EQ(f.code, "receipt_width") << width;
        EXPECT_EQ(f.message, "Choisissez un ticket de 58 ou 80 mm.");
    }
}

TEST(ReceiptContract, StockSaleCustomerByModeAndVersion) {
    struct Row {
        const char* name;
        std::int64_t version;
        json customerName;
        json phone;
        const char* mode;
        SaleCustomer expected;
        const char* code;
    };
    const Row rows[] = {
        {"standardV1Anonymous", 1, nullptr, nullptr, "standard", {"", ""}, ""},
        {"standardV3NoName", 3, nullptr, "70123456", "standard", {}, "customer_required"},
        {"standardV3BlankName", 3, "   ", nullptr, "standard", {}, "customer_required"},
        {"standardV3Named", 3, "  Awa  ", "", "standard", {"Awa", ""}, ""},
        {"groceryV4Anonymous", 4, nullptr, "", "grocery", {"", ""}, ""},
        {"groceryV4PhoneOnly", 4, nullptr, "70123456", "grocery", {}, "grocery_anonymous"},
        {"groceryV4NameOnly", 4, "Awa", nullptr, "grocery", {}, "grocery_anonymous"},
        {"groceryV5PhoneOnly", 5, nullptr, "70123456", "grocery", {}, "customer_required"},
        {"groceryV5NameOnly", 5, "Awa", nullptr, "grocery", {"Awa", ""}, ""},
        {"groceryV5Both", 5, "Awa", " 70 12 34 56 ", "grocery", {"Awa", "70 12 34 56"}, ""},
        {"groceryV3", 3, nullptr, nullptr, "grocery", {}, "invalid_receipt_mode"},
        {"unknownMode", 3, "Awa", nullptr, "ticket", {}, "invalid_receipt_mode"},
        {"badPhoneStandard", 3, "Awa", "12345", "standard", {}, "invalid_customer_phone"},
    };
    for (const auto& row : rows) {
        SaleCustomer got;
        const auto f = failureOf([&] { got = stockSaleCustomer(row.version, row.customerName, row.phone, row.mode); });
        EXPECT_EQ(f.code, row.code) << row.name;
        if (f.code.empty()) {
            EXPECT_EQ(got, row.expected) << row.name;
        }
    }
    EXPECT_EQ(failureOf([] { stockSaleCustomer(3, nullptr, nullptr, "standard"); }).message,
              "Le nom du client est obligatoire.");
    EXPECT_EQ(failureOf([] { stockSaleCustomer(4, "Awa", nullptr, "grocery"); }).message,
              "Ce format de ticket de caisse ne comporte pas de coordonnées client.");
}

TEST(CustomerContract, Names) {
    struct Row {
        const char* name;
        json value;
        const char* expected;
        const char* code;
    };
    const std::string name160(160, 'a');
    const Row rows[] = {
        {"null", nullptr, "", ""},
        {"trimmed", " \u00a0Awa Traoré\u2003", "Awa Traoré", ""},
        {"trailingTab", "Awa\t", "", "invalid_customer_name"},
        {"exactly160", name160, name160.c_str(), ""},
        // Counted before trimming, in UTF-16 units.
        {"161WithBlank", name160 + " ", "", "invalid_customer_name"},
        {"emojiCountsTwo", std::string(79, 'a') + "\xF0\x9F\x98\x80" + std::string(80, 'a'), "",
         "invalid_customer_name"},
        {"lineFeedInside", "Awa\nTraoré", "", "invalid_customer_name"},
        {"delete", "Awa\x7f", "", "invalid_customer_name"},
        {"number", 12, "", "invalid_customer_name"},
        {"list", json::array({"Awa"}), "", "invalid_customer_name"},
    };
    for (const auto& row : rows) {
        std::string got;
        const auto f = failureOf([&] { got = customerName(row.value); });
        EXPECT_EQ(f.code, row.code) << row.name;
        if (f.code.empty()) {
            EXPECT_EQ(got, row.expected) << row.name;
        } else {
            EXPECT_EQ(f.message, "Le nom du client doit contenir au maximum 160 caractères.") << row.name;
        }
    }
    EXPECT_EQ(failureOf([] { requiredCustomerName(""); }).code, "customer_required");
    EXPECT_EQ(requiredCustomerName(" Awa "), "Awa");
}

TEST(CustomerContract, Phones) {
    struct Row {
        const char* name;
        json value;
        const char* expected;
        const char* message;
    };
    const std::string twenty(20, '9');
    const Row rows[] = {
        {"formatted", "+226 (70) 12-34.56", "+226 (70) 12-34.56", nullptr},
        {"trimmed", "  70123456\t", "70123456", nullptr},
        {"null", nullptr, "", nullptr},
        {"empty", "", "", nullptr},
        {"blank", "   ", "", nullptr},
        {"sixDigits", "123456", "123456", nullptr},
        {"twentyDigits", twenty, twenty.c_str(), nullptr},
        {"fiveDigits", "12345", "", kPhoneDigits},
        {"twentyOneDigits", std::string(21, '9'), "", kPhoneDigits},
        {"letter", "70 12 34 5a", "", kPhoneDigits},
        {"plusInside", "70+123456", "", kPhoneDigits},
        {"plusOnly", "+", "", kPhoneDigits},
        {"arabicDigits", "\xD9\xA7\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", "", kPhoneDigits},
        {"nbspInside", "70\u00a012\u00a034\u00a056", "", kPhoneDigits},
        // 41 characters: refused for its length even though trimming would shorten it.
        {"fortyOneWithBlanks", "    " + std::string(37, '1'), "", kPhoneLength},
        {"number", 70123456, "", kPhoneLength},
    };
    for (const auto& row : rows) {
        std::string got;
        const auto f = failureOf([&] { got = customerPhone(row.value); });
        if (row.message) {
            EXPECT_EQ(f.code, "invalid_customer_phone") << row.name;
            EXPECT_EQ(f.message, row.message) << row.name;
        } else {
            EXPECT_EQ(f.code, "") << row.name;
            EXPECT_EQ(got, row.expected) << row.name;
        }
    }
    EXPECT_EQ(phoneDigits("+226 (70) 12-34.56"), "22670123456");
    EXPECT_EQ(phoneDigits("abc"), "");
}

TEST(CustomerContract, SearchKeys) {
    const std::pair<const char*, const char*> rows[] = {
        {"  ÉLODIE   Kaboré\t\u00a0Sanou ", "elodie kabore sanou"},
        {"Œuvre", "oeuvre"},
        {"ÀÁÂÄÃÅ ÈÉÊË ÌÍÎÏ ÒÓÔÖÕ ÙÚÛÜ Ç Ñ Ý Ÿ", "aaaaaa eeee iiii ooooo uuuu c n y y"},
        // Decomposed e + combining acute folds like the composed letter.
        {"Ame\xCC\x81lie", "amelie"},
        // Lower-casing keeps ß; letters outside the list keep their accents.
        {"STRAßE Ø", "straße ø"},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(customerSearch(text), expected) << text;
    }
}

TEST(CustomerContract, PublicStoreUrl) {
    struct Row {
        const char* name;
        json value;
        std::optional<std::string> expected;
        bool fails;
    };
    const Row rows[] = {
        {"null", nullptr, std::nullopt, false},
        {"empty", "", std::nullopt, false},
        {"http", "http://Boutique.Example.com/shop/../awa", "http://boutique.example.com/awa", false},
        {"httpsWithPathAndQuery", "https://example.com/store/awa?ref=qr", "https://example.com/store/awa?ref=qr",
         false},
        {"defaultPortDropped", "HTTPS://example.com:443/awa", "https://example.com/awa", false},
        {"atInPath", "https://example.com/@awa", "https://example.com/@awa", false},
        {"blankInPath", "https://example.com/awa shop", std::nullopt, true},
        {"leadingBlank", " https://example.com/", std::nullopt, true},
        {"tab", "https://example.com/\t", std::nullopt, true},
        {"ftp", "ftp://example.com/awa", std::nullopt, true},
        {"noHost", "https:///awa", std::nullopt, true},
        {"relative", "example.com/awa", std::nullopt, true},
        {"userInfo", "https://awa:secret@example.com/", std::nullopt, true},
        {"number", 3, std::nullopt, true},
        {"tooLong", "https://example.com/" + std::string(981, 'a'), std::nullopt, true},
    };
    for (const auto& row : rows) {
        std::optional<std::string> got;
        const auto f = failureOf([&] { got = publicStoreUrl(row.value); });
        if (row.fails) {
            EXPECT_EQ(f.code, "invalid_store_url") << row.name;
            EXPECT_EQ(f.message, "Lien de boutique invalide.") << row.name;
        } else {
            EXPECT_EQ(f.code, "") << row.name;
            EXPECT_EQ(got, row.expected) << row.name;
        }
    }
    EXPECT_TRUE(publicStoreUrl("https://example.com/" + std::string(980, 'a')).has_value());
}

TEST(BusinessProfile, Normalisation) {
    const json empty = businessProfile(nullptr);
    EXPECT_EQ(empty.size(), 9u);
    for (const auto& field : kBusinessProfileFields) {
        EXPECT_EQ(empty.at(std::string(field.key)), "") << field.key;
    }
    EXPECT_EQ(businessProfile(json::object()), empty);
    EXPECT_EQ(failureOf([] { businessProfile(json::array()); }).code, "invalid_json");
    EXPECT_EQ(failureOf([] { businessProfile("x"); }).code, "invalid_json");

    const json profile = businessProfile(json{{"legal_name", " Awa SARL "},
                                              {"address", "Rue 12\r\nOuagadougou\tBF"},
                                              {"phone", nullptr},
                                              {"unknown", "dropped"}});
    EXPECT_EQ(profile.at("legal_name"), "Awa SARL");
    EXPECT_EQ(profile.at("address"), "Rue 12\r\nOuagadougou\tBF");
    EXPECT_EQ(profile.at("phone"), "");
    EXPECT_FALSE(profile.contains("unknown"));
    EXPECT_EQ(profile.size(), 9u);

    struct Row {
        const char* name;
        const char* key;
        json value;
        bool fails;
    };
    const Row rows[] = {
        {"legalName200", "legal_name", std::string(200, 'a'), false},
        {"legalName201WithBlank", "legal_name", std::string(200, 'a') + " ", true},
        {"footer600", "footer", std::string(600, 'a'), false},
        {"footer601", "footer", std::string(601, 'a'), true},
        {"verticalTab", "address", "Rue\x0bOuaga", true},
        {"nul", "email", std::string("a\0b", 3), true},
        {"delete", "rccm", "BF\x7f", true},
        {"phoneNumber", "phone", 70123456, true},
        {"ifuBool", "ifu", false, true},
    };
    for (const auto& row : rows) {
        const auto f = failureOf([&] { businessProfile(json{{row.key, row.value}}); });
        EXPECT_EQ(f.code, row.fails ? "invalid_business_profile" : "") << row.name;
        if (row.fails) {
            EXPECT_EQ(f.message, "Coordonnée de boutique invalide ou trop longue.") << row.name;
        }
    }
}

TEST(BusinessProfile, PaymentFigures) {
    struct Row {
        const char* name;
        json document;
        std::int64_t paid;
        std::int64_t due;
        bool fullyPaid;
        const char* code;
    };
    const Row rows[] = {
        {"paidWinsOverCollected",
         {{"total_xof", 10000}, {"paid_xof", 4000}, {"collected_xof", 10000}},
         4000,
         6000,
         false,
         ""},
        {"collectedWhenNoPaid", {{"total_xof", 10000}, {"collected_xof", 10000}}, 10000, 0, true, ""},
        {"nullPaidIsAbsent",
         {{"total_xof", 10000}, {"paid_xof", nullptr}, {"collected_xof", 2500}},
         2500,
         7500,
         false,
         ""},
        {"neither", {{"total_xof", 10000}}, 0, 10000, false, ""},
        {"awaitingServer", {{"total_xof", 500}, {"paid_xof", 500}, {"status", "awaiting_server"}}, 500, 0, false, ""},
        {"localStatusWhenNoStatus",
         {{"total_xof", 500}, {"paid_xof", 500}, {"local_status", "rejected"}},
         500,
         0,
         false,
         ""},
        {"statusWinsOverLocal",
         {{"total_xof", 500}, {"paid_xof", 500}, {"status", "consolidated"}, {"local_status", "conflict_review"}},
         500,
         0,
         true,
         ""},
        {"pendingVerification",
         {{"total_xof", 500}, {"paid_xof", 500}, {"payment_status", "pending_verification"}},
         500,
         0,
         false,
         ""},
        {"overpaid", {{"total_xof", 10000}, {"paid_xof", 12000}}, 12000, 0, false, "invalid_balance"},
        {"paidFloat", {{"total_xof", 10000}, {"paid_xof", 10.0}}, 0, 0, false, "invalid_paid"},
        {"paidNegative", {{"total_xof", 10000}, {"paid_xof", -1}}, 0, 0, false, "invalid_paid"},
        {"totalText", {{"total_xof", "10000"}}, 0, 0, false, "invalid_total"},
    };
    for (const auto& row : rows) {
        const auto f = failureOf([&] {
            EXPECT_EQ(documentPaid(row.document), row.paid) << row.name;
            EXPECT_EQ(documentDue(row.document), row.due) << row.name;
            EXPECT_EQ(documentFullyPaid(row.document), row.fullyPaid) << row.name;
        });
        EXPECT_EQ(f.code, row.code) << row.name;
    }
    EXPECT_EQ(failureOf([] {
                  documentDue(json{{"total_xof", 1}, {"paid_xof", 2}});
              }).message,
              "Solde de facture incohérent.");
    EXPECT_EQ(failureOf([] { documentDue(json{{"total_xof", "1"}}); }).message, "Valeur invalide : total.");
    EXPECT_EQ(failureOf([] { documentPaid(json{{"paid_xof", "1"}}); }).message, "Valeur invalide : paid.");
}
