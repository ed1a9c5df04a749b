// The command identity, the receipt rules, the resume answers, the pending operations' labels and the query
// encoder of the marketplace workspace.

#include "tlr_workspace/qvo_command.h"

#include "tellaro_controller/app_strings.h"
#include "test_support/printers.h"
#include "test_support/test_clock.h"
#include "tlr_domain/domain_error.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// Checks the exact strings and JSON that the command helpers build and the error codes they throw
// on malformed answers. Both the plain tests and the parameterised label test run on this fixture.
// The language chosen through AppStrings outlives a single test, so it is set to French before and
// after each one; the expected texts are French, and a test that switches to English would
// otherwise affect the next. Receipts that throw go through failureOf, which turns the exception
// into a value to inspect.
class QvoCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
    void TearDown() override { AppStrings::select(AppLanguage::fr); }
};

// Returns the thrown error by value so that a test can check code, message and retryable
// separately. When nothing is thrown it records a non-fatal failure with the answer's JSON and
// returns a dummy error, so the caller's own comparisons still run.
DomainError failureOf(const nlohmann::json& answer) {
    try {
        (void)qvoReceipt(answer);
    } catch (const DomainError& failure) {
        return failure;
    }
    ADD_FAILURE() << "no failure for " << answer.dump();
    return DomainError("none", "none");
}

TEST_F(QvoCommandTest, OperationIdentityWritesMillisecondsOrMicrosecondsInUtc) {
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 15, 30), QTimeZone::utc());
    // The base falls on a whole second, so the amount added is the entire fraction: 123'000 gives
    // .123, 123'456 needs six digits, and zero still writes .000.
    const std::int64_t micros = toUtcMicros(base);
    EXPECT_EQ(qvoOperationTime(micros + 123'000), "2026-03-01T09:15:30.123Z");
    EXPECT_EQ(qvoOperationTime(micros + 123'456), "2026-03-01T09:15:30.123456Z");
    EXPECT_EQ(qvoOperationTime(micros), "2026-03-01T09:15:30.000Z");

    // A local zone far from UTC still gives the UTC instant.
    test::TestClock clock(micros + 123'000, QTimeZone("Asia/Tokyo"));
    // Local time in Tokyo would read 18:15:30, nine hours ahead. Nothing advances the clock
    // between the two calls, so the differing ids cannot come from the time.
    const nlohmann::json first = qvoOperation(clock);
    const nlohmann::json second = qvoOperation(clock);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first["created_at"], "2026-03-01T09:15:30.123Z");
    EXPECT_NE(first["operation_id"], second["operation_id"]);
    // The text form of a UUID is 32 hex digits and 4 hyphens. Index 14, just after the second
    // hyphen, holds the version digit, here 4 for a random one.
    EXPECT_EQ(first["operation_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(first["operation_id"].get<std::string>()[14], '4');
}

TEST_F(QvoCommandTest, ReceiptStates) {
    // With neither code nor message in the receipt, both fall back to defaults.
    const DomainError bare = failureOf({{"state", "rejected"}});
    EXPECT_EQ(bare.code(), "qvo_rejected");
    EXPECT_EQ(bare.message(), "Demande refusée.");
    EXPECT_FALSE(bare.retryable());

    const DomainError own =
        failureOf({{"state", "rejected"}, {"code", "media_in_use"}, {"message", "Fichier utilisé."}});
    EXPECT_EQ(own.code(), "media_in_use");
    EXPECT_EQ(own.message(), "Fichier utilisé.");

    // A state that is undecided, not a string or absent must not read as a refusal, since the
    // operation may have gone through; the message sends the user to the pending requests.
    for (const nlohmann::json& undecided :
         {nlohmann::json{{"state", "uncertain"}}, nlohmann::json{{"state", 3}}, nlohmann::json::object()}) {
        const DomainError failure = failureOf(undecided);
        EXPECT_EQ(failure.code(), "qvo_unconfirmed") << undecided.dump();
        EXPECT_EQ(failure.message(), "Résultat à vérifier dans les demandes en attente.");
    }

    EXPECT_EQ(qvoReceipt({{"state", "applied"}, {"data", {{"message", "Média supprimé du site."}}}}),
              QStringLiteral("Média supprimé du site."));
    EXPECT_EQ(qvoReceipt({{"state", "applied"}}), QStringLiteral("Opération enregistrée."));
    // An empty array counts as having no message, while a number in the same place is rejected
    // further down.
    EXPECT_EQ(qvoReceipt({{"state", "applied"}, {"data", nlohmann::json::array()}}),
              QStringLiteral("Opération enregistrée."));
    AppStrings::select(AppLanguage::en);
    // The fallback sentence doubles as the lookup key. The inequality below proves a translation
    // exists, since comparing with the lookup alone would also pass if the French came back
    // unchanged.
    EXPECT_EQ(qvoReceipt({{"state", "applied"}}), AppStrings::text("Opération enregistrée."));
    EXPECT_NE(qvoReceipt({{"state", "applied"}}), QStringLiteral("Opération enregistrée."));
    // The server's own text is never translated.
    EXPECT_EQ(qvoReceipt({{"state", "applied"}, {"data", {{"message", "Opération enregistrée."}}}}),
              QStringLiteral("Opération enregistrée."));

    // An applied state does not excuse data of the wrong type. The answer itself must be an object
    // too: an array is invalid, whereas an empty object is merely unconfirmed.
    EXPECT_EQ(failureOf({{"state", "applied"}, {"data", 3}}).code(), "invalid_json");
    EXPECT_EQ(failureOf(nlohmann::json::array()).code(), "invalid_json");
}

TEST_F(QvoCommandTest, ResumeAnswersAndRequest) {
    EXPECT_EQ(qvoResumeKind({{"need_file", true}}), QvoResumeKind::needFile);
    // Only the boolean true asks for the file; the number 1 falls through to the ordinary receipt.
    EXPECT_EQ(qvoResumeKind({{"need_file", 1}}), QvoResumeKind::receipt);
    EXPECT_EQ(qvoResumeKind({{"state", "dismissed"}}), QvoResumeKind::dismissed);
    EXPECT_EQ(qvoResumeKind({{"state", "applied"}}), QvoResumeKind::receipt);
    // Without dismissal the key is left out altogether, not sent as false.
    EXPECT_EQ(qvoResumeRequest("op-1", false), nlohmann::json({{"operation_id", "op-1"}}));
    EXPECT_EQ(qvoResumeRequest("op-1", true),
              nlohmann::json({{"operation_id", "op-1"}, {"dismiss_after_verification", true}}));
    EXPECT_EQ(qvoCommandBody("media.delete", {{"id", 4}}),
              nlohmann::json({{"action", "media.delete"}, {"request", {{"id", 4}}}}));
}

TEST_F(QvoCommandTest, PendingOperationsMustBeObjects) {
    const auto items = qvoPendingOperations({{"items", {{{"operation_id", "a"}}, {{"operation_id", "b"}}}}});
    // Stops the test here on a wrong count, because the next line indexes the second item.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["operation_id"], "b");
    // In order: an array holding a number, an object where the array belongs, no items key, and a
    // null.
    for (const nlohmann::json& bad : {nlohmann::json{{"items", {1}}}, nlohmann::json{{"items", {{"a", 1}}}},
                                      nlohmann::json::object(), nlohmann::json{{"items", nullptr}}}) {
        try {
            (void)qvoPendingOperations(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const DomainError& failure) {
            EXPECT_EQ(failure.code(), "invalid_json");
        }
    }
}

// The name becomes the test's suffix, so it must be unique and hold only letters and digits; the
// action cannot serve, as it has dots and may be empty.
struct LabelCase {
    const char* name;
    const char* action;
    const char* label;
};

// WithParamInterface adds the parameter to the existing fixture, which keeps the French setup.
class QvoActionLabelTest : public QvoCommandTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(QvoActionLabelTest, LabelOfEachAction) {
    EXPECT_EQ(qvoActionLabel(GetParam().action), QString::fromUtf8(GetParam().label));
}

// The last two rows cover actions without a label: the raw action follows the prefix, so an empty
// one leaves the prefix alone.
INSTANTIATE_TEST_SUITE_P(
    Actions, QvoActionLabelTest,
    ::testing::Values(LabelCase{"upload", "media.upload", "Ajouter un média"},
                      LabelCase{"coupon", "coupon.save", "Enregistrer un coupon"},
                      LabelCase{"couponDelete", "coupon.delete", "Supprimer un coupon"},
                      LabelCase{"store", "store.save", "Modifier le magasin"},
                      LabelCase{"delivery", "delivery.save", "Délai de livraison"},
                      LabelCase{"partner", "partner.save", "Partenaire de livraison"},
                      LabelCase{"shipping", "shipping.save", "Paramètre d’expédition"},
                      LabelCase{"chat", "chat.send", "Messagerie"},
                      LabelCase{"mediaDelete", "media.delete", "Supprimer un fichier"},
                      LabelCase{"productSave", "product.save", "Enregistrer un produit"},
                      LabelCase{"deleteRequest", "product.delete_request", "Demander une suppression"},
                      LabelCase{"publishPaused", "product.publish_paused", "Publier le produit en pause"},
                      LabelCase{"otherArea", "wallet.request", "Autre demande : wallet.request"},
                      LabelCase{"empty", "", "Autre demande : "}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(QvoCommandTest, PendingRowTexts) {
    const nlohmann::json operation{{"operation_id", "0b7c"},
                                   {"action", "media.delete"},
                                   {"state", "uncertain"},
                                   {"created_at", "2026-03-01T09:15:30.123Z"},
                                   {"request", {{"name", "riz.png"}}}};
    // The creation time is shown exactly as received, not reformatted or moved to a local zone.
    EXPECT_EQ(qvoPendingTitle(operation), QStringLiteral("Supprimer un fichier · 2026-03-01T09:15:30.123Z"));
    EXPECT_EQ(qvoPendingSubtitle(operation), QStringLiteral("riz.png\n0b7c"));
    EXPECT_TRUE(qvoPendingUncertain(operation));
    // A request that is not an object yields an empty name, but the line break stays, so the id
    // remains on the second line.
    EXPECT_EQ(qvoPendingSubtitle({{"operation_id", "x"}, {"request", 3}}), QStringLiteral("\nx"));
    EXPECT_FALSE(qvoPendingUncertain({{"state", "pending"}}));
}

TEST_F(QvoCommandTest, QueryKeepsOnlyUnreservedCharacters) {
    // A space becomes %20 and a literal plus %2B, so the two stay distinct. The é is escaped as
    // its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(qvo::encodeQueryValue("a+b c/é~-._"), "a%2Bb%20c%2F%C3%A9~-._");
    EXPECT_EQ(qvo::encodeQueryValue("&=?#%"), "%26%3D%3F%23%25");
    // Pairs keep the order given rather than being sorted, and an empty value keeps its equals
    // sign.
    EXPECT_EQ(qvo::encodeQuery({{"q", ""}, {"before", "123"}, {"known_ids", "4,5"}}), "q=&before=123&known_ids=4%2C5");
    EXPECT_EQ(qvo::encodeQuery({}), "");
}

} // namespace
} // namespace tlr
