// The price editor and the text prompt: what they return, what they refuse.

#include "tellaro_controller/app_strings.h"
#include "tellaro_app/screens/catalog/price_editor.h"
#include "tellaro_app/screens/sale/sale_dialogs.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// The cost is 900 but cost_known is false, so the editor must open with the cost field empty.
// Another test flips the flag on a copy and expects 900 to show.
const nlohmann::json kProduct{{"name", "Savon"},
                              {"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                              {"unit_price_xof", 1500},
                              {"unit_cost_xof", 900},
                              {"cost_known", false}};

// Each row types a price and a cost, clicks save and compares the message; a row without a message
// must also produce a result. Zero is refused as a price but accepted as a cost, and a leading
// plus sign passes.
TEST(PriceEditor, RefusesWhatIsNotAWholeFieldInteger) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::en);
    struct Row {
        const char* price;
        const char* cost;
        const char* error;
    };
    const Row rows[] = {{"0", "0", "Saisissez un prix positif."},
                        {"-3", "0", "Saisissez un prix positif."},
                        {"1 500", "0", "Saisissez un prix positif."},
                        {"99999999999999999999", "0", "Saisissez un prix positif."},
                        {"1500", "", "Saisissez un coût positif ou nul."},
                        {"1500", "-1", "Saisissez un coût positif ou nul."},
                        {"1500", "0", ""},
                        {"+1500", "700", ""}};
    for (const auto& row : rows) {
        // A fresh editor for each row keeps the error or result of one row out of the next.
        PriceEditor editor(kProduct);
        // A cost not recorded opens empty and must be filled.
        EXPECT_TRUE(editor.costField()->text().isEmpty());
        EXPECT_EQ(editor.priceField()->text(), QStringLiteral("1500"));
        editor.priceField()->setText(QString::fromLatin1(row.price));
        editor.costField()->setText(QString::fromLatin1(row.cost));
        editor.findChild<QPushButton*>(QStringLiteral("priceEditorSave"))->click();
        // The messages hold accents, as in "coût", so they are decoded as UTF-8, while the typed
        // values are plain ASCII.
        EXPECT_EQ(editor.errorText(), QString::fromUtf8(row.error)) << row.price << " / " << row.cost;
        EXPECT_EQ(editor.result().has_value(), std::string(row.error).empty());
    }
    // The selection is static and outlives this test, so French is put back. The checks above are
    // EXPECT, not ASSERT, so a failing row still reaches this line.
    AppStrings::select(AppLanguage::fr);
}

TEST(PriceEditor, ResultCarriesAFreshOperationId) {
    nlohmann::json known = kProduct;
    known["cost_known"] = true;
    PriceEditor first(known);
    EXPECT_EQ(first.costField()->text(), QStringLiteral("900"));
    first.save();
    PriceEditor second(known);
    second.save();
    // Stops the test before the lines below dereference an empty result.
    ASSERT_TRUE(first.result() && second.result());
    EXPECT_EQ(first.result()->at("unit_price_xof"), 1500);
    EXPECT_EQ(first.result()->at("unit_cost_xof"), 900);
    EXPECT_EQ(first.result()->at("variant_id"), kProduct.at("variant_id"));
    EXPECT_NE(first.result()->at("operation_id"), second.result()->at("operation_id"));
    PriceEditor cancelled(known);
    cancelled.reject();
    EXPECT_FALSE(cancelled.result());
}

TEST(TextPrompt, ReturnsTheTextAsTypedOrNothing) {
    QWidget parent;
    // Opens a prompt, lets act close it, then awaits the answer. The dialog is looked up before
    // the await, so textPrompt() must have created it under the parent by the time it returns.
    auto answer = [&](std::function<void(TextPromptDialog*)> act) {
        auto task = textPrompt(QPointer<QWidget>(&parent), QStringLiteral("Quantité"), QStringLiteral("Champ"),
                               QStringLiteral("1"));
        auto* dialog = parent.findChild<TextPromptDialog*>();
        EXPECT_NE(dialog, nullptr);
        act(dialog);
        auto result = test::awaitTask(std::move(task));
        // The closed dialog deletes itself; the next prompt must be the only one found.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return result;
    };
    // Accepting an empty field gives an empty string, which callers can tell apart from the
    // nullopt of a cancelled prompt.
    EXPECT_EQ(answer([](TextPromptDialog* d) {
                  d->field()->clear();
                  d->accept();
              }),
              std::optional<QString>(QString()));
    // Return accepts the dialog as well, and the spaces around "2,5" come back untrimmed.
    EXPECT_EQ(answer([](TextPromptDialog* d) {
                  d->field()->setText(QStringLiteral(" 2,5 "));
                  Q_EMIT d->field()->returnPressed();
              }),
              std::optional<QString>(QStringLiteral(" 2,5 ")));
    EXPECT_EQ(answer([](TextPromptDialog* d) { d->reject(); }), std::nullopt);
    // The parent going away answers nothing rather than leaving the caller waiting.
    auto* owner = new QWidget(&parent);
    auto task = textPrompt(QPointer<QWidget>(owner), QStringLiteral("Quantité"), QStringLiteral("Champ"), {});
    delete owner;
    EXPECT_EQ(test::awaitTask(std::move(task)), std::nullopt);
}

} // namespace
} // namespace tlr
