/*
 * Checks the text shown to the user for each kind of failure, and which failures count as a lost
 * connection. Each table row makes an exception_ptr that friendlyError() turns into French, and a
 * separate test does the same once in English. The chosen language is shared by the whole process,
 * so the fixture selects French before each row and the English test selects it again at its end.
 */
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace tlr;

namespace {

// Takes the place of a raw transport failure's own text: the rows whose message is "timeout" or
// "tls" expect this sentence.
const char* const kUnreachable = "Serveur local inaccessible. Reconnectez le serveur pour ouvrir la caisse.";
// The fallback for a failure without a text for the user: a FormatError, a std::runtime_error, a
// thrown int and a null pointer.
const char* const kGeneral = "L’opération n’a pas abouti. Consultez le journal avant de la relancer.";

struct Row {
    const char* name;
    // A function and not a ready pointer, so the failure is made inside the test body and not
    // while the parameters are built.
    std::function<std::exception_ptr()> failure;
    const char* french;
};

// For failures raised by a function that throws by itself. If run() threw nothing, the null
// pointer would give kGeneral and the row would fail.
std::exception_ptr thrownBy(const std::function<void()>& run) {
    try {
        run();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class FriendlyError : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
};

TEST_P(FriendlyError, GivesTheFrenchText) {
    EXPECT_EQ(friendlyError(GetParam().failure()), QString::fromUtf8(GetParam().french));
}

// A message is rebuilt only when it has the whole form of sentence, field name and final dot.
// "unit_price." becomes "Prix unitaire.", "color." has no label and reads "Données reçues.", and
// "unit_price" without its dot passes through as it is.
INSTANTIATE_TEST_SUITE_P(
    Failures, FriendlyError,
    ::testing::Values(
        Row{"FieldLabelOfAValue",
            [] { return std::make_exception_ptr(DomainError("invalid_unit_price", "Valeur invalide : unit_price.")); },
            "Valeur invalide : Prix unitaire."},
        Row{"FieldLabelOfARequiredField", [] { return thrownBy([] { failRequiredText("customer_phone"); }); },
            "Champ obligatoire ou invalide : Téléphone du client."},
        Row{"FieldLabelOfAnIdentifier", [] { return thrownBy([] { failInvalidIdentifier("variant_id"); }); },
            "Identifiant invalide : Produit."},
        Row{"AccentedFieldName",
            [] { return std::make_exception_ptr(DomainError("x", "Valeur invalide : quantité.")); },
            "Valeur invalide : Quantité."},
        Row{"UnknownFieldReadsReceivedData",
            [] { return std::make_exception_ptr(DomainError("invalid_color", "Valeur invalide : color.")); },
            "Valeur invalide : Données reçues."},
        Row{"AnotherFormStaysAsItIs",
            [] {
                // Not a sentence about a named field, so no label is looked up.
                return std::make_exception_ptr(DomainError("receipt_width", "Choisissez un ticket de 58 ou 80 mm."));
            },
            "Choisissez un ticket de 58 ou 80 mm."},
        Row{"WithoutTheFinalDotItIsNotRebuilt",
            [] { return std::make_exception_ptr(DomainError("x", "Valeur invalide : unit_price")); },
            "Valeur invalide : unit_price"},
        Row{"ApiFailureShowsItsMessage",
            [] { return std::make_exception_ptr(ApiFailure("stock_short", "Stock insuffisant.", false, 409)); },
            "Stock insuffisant."},
        Row{"ConnectionFailureShowsItsMessage",
            [] {
                // This type carries a sentence for the user and shows it, whereas a raw
                // TransportFailure of the timeout kind gives kUnreachable.
                return std::make_exception_ptr(
                    StoreConnectionFailure("server_timeout", "Le serveur local ne répond pas.", true));
            },
            "Le serveur local ne répond pas."},
        Row{"RawTimeOut",
            [] { return std::make_exception_ptr(TransportFailure(TransportFailure::Kind::timeout, "timeout")); },
            kUnreachable},
        Row{"RawTlsHandshake",
            [] { return std::make_exception_ptr(TransportFailure(TransportFailure::Kind::tlsHandshake, "tls")); },
            kUnreachable},
        Row{"PlatformFormatError", [] { return std::make_exception_ptr(FormatError("bad date")); }, kGeneral},
        Row{"AnyOtherException", [] { return std::make_exception_ptr(std::runtime_error("boom")); }, kGeneral},
        Row{"NotAnException", [] { return std::make_exception_ptr(42); }, kGeneral},
        Row{"NoFailure", [] { return std::exception_ptr(); }, kGeneral}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

TEST(FriendlyErrorLanguage, TheRebuiltMessageAndItsLabelAreTranslated) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::en);
    // The exception is passed directly here, not through an exception_ptr. Its text is French, yet
    // both the sentence and the label come out in English.
    EXPECT_EQ(friendlyError(DomainError("invalid_unit_price", "Valeur invalide : unit_price.")),
              QStringLiteral("Invalid value: Unit price."));
    AppStrings::select(AppLanguage::fr);
}

// The type decides, not the code: a DomainError with the code server_protocol is no connection
// failure. Nor is a 401 answer, since a server had to be reached to give it, nor a null pointer.
TEST(ConnectionFailures, AreTheStoreAndRawTransportFailuresOnly) {
    EXPECT_TRUE(isConnectionFailure(StoreConnectionFailure("server_unreachable", "x", true)));
    EXPECT_TRUE(isConnectionFailure(TransportFailure(TransportFailure::Kind::socket, "reset")));
    EXPECT_FALSE(isConnectionFailure(ApiFailure("device_unauthorized", "x", false, 401)));
    EXPECT_FALSE(isConnectionFailure(DomainError("server_protocol", "x")));
    EXPECT_FALSE(isConnectionFailure(std::exception_ptr()));
}

} // namespace
