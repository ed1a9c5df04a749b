// The catalogue's default price dialog as its caller receives its answer, and what happens when the window under
// it goes: the editor deletes itself on closing, so the answer must survive that deletion, and a window closed
// around the editor must end the wait on a later turn of the event loop, with nothing read from the freed editor.

#include "widget_input.h"

#include "tellaro_app/screens/catalog/price_editor.h"
#include "tellaro_app/screens/catalog/product_dialogs.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>

namespace tlr::test {
namespace {

using nlohmann::json;

const json kProduct{{"name", "Savon"},
                    {"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                    {"unit_price_xof", 1500},
                    {"unit_cost_xof", 900},
                    {"cost_known", true}};

enum class Answer { save, cancel, none };
enum class WindowGoes { never, whileOpen, rightAfterTheAnswer };

struct AnswerRow {
    const char* name;
    Answer answer;
    WindowGoes window;
    // The price the caller receives; none when it receives no answer.
    std::optional<std::int64_t> price;
};

std::ostream& operator<<(std::ostream& out, const AnswerRow& row) {
    return out << row.name;
}

class PriceDialogAnswer : public ::testing::TestWithParam<AnswerRow> {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
    }
};

TEST_P(PriceDialogAnswer, TheCallerReceivesWhatTheUserSaved) {
    const AnswerRow& row = GetParam();
    auto* window = new QWidget;
    QPointer<QWidget> host(window);
    window->resize(800, 600);
    window->show();
    ProductDialogs dialogs;
    auto task = dialogs.editPrice(host, kProduct);
    QPointer<PriceEditor> editor = window->findChild<PriceEditor*>(QStringLiteral("priceEditor"));
    ASSERT_NE(editor, nullptr) << "no price editor opened";
    ASSERT_TRUE(editor->isVisible());

    auto* price = editor->findChild<QLineEdit*>(QStringLiteral("priceEditorPrice"));
    price->selectAll();
    price->del();
    typeText(price, QStringLiteral("1750"));
    if (row.answer != Answer::none) {
        const bool save = row.answer == Answer::save;
        editor->findChild<QPushButton*>(save ? QStringLiteral("priceEditorSave") : QStringLiteral("priceEditorCancel"))
            ->click();
    }
    if (row.window != WindowGoes::never) {
        delete window;
        // Never resumed inside the window's destruction: the caller would run on a half-destroyed screen.
        EXPECT_FALSE(task.isReady()) << "the caller resumed inside the destruction of its window";
    }
    const std::optional<json> body = awaitTask(std::move(task));
    ASSERT_EQ(body.has_value(), row.price.has_value()) << (body ? body->dump() : std::string("no answer"));
    if (body) {
        EXPECT_EQ(body->at("unit_price_xof"), *row.price);
        EXPECT_EQ(body->at("unit_cost_xof"), 900);
        EXPECT_EQ(body->at("variant_id"), kProduct.at("variant_id"));
    }
    // Once the answer is taken, the editor goes: nothing hidden is left under the window.
    settleEvents();
    EXPECT_TRUE(editor.isNull()) << "the editor is left behind once answered";
    delete host.data();
}

INSTANTIATE_TEST_SUITE_P(WhenTheWindowGoes, PriceDialogAnswer,
                         ::testing::Values(AnswerRow{"saved", Answer::save, WindowGoes::never, 1750},
                                           AnswerRow{"cancelled", Answer::cancel, WindowGoes::never, std::nullopt},
                                           AnswerRow{"window_closed_while_open", Answer::none, WindowGoes::whileOpen,
                                                     std::nullopt},
                                           AnswerRow{"window_closed_right_after_saving", Answer::save,
                                                     WindowGoes::rightAfterTheAnswer, std::nullopt}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tlr::test
