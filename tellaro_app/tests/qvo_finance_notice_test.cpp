// The finance screen's notice card.

#include "tellaro_app/workspace/finance/qvo_finance_notice.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QLabel>
#include <QLayout>
#include <gtest/gtest.h>

using namespace tlr;

namespace {

// Builds the notice card twice and reads its text back. Through the factory, a known French
// sentence comes out in the selected English on a plain-text, mouse-selectable label; through the
// constructor, a text with tags keeps them unchanged.
TEST(QvoFinanceNotice, ShowsTheTranslatedTextAsSelectablePlainText) {
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::en);
    std::unique_ptr<QvoFinanceNotice> notice(qvoFinanceNotice(
        QStringLiteral("Les données de paiement reçues sont invalides. Actualisez pour réessayer."), nullptr));
    EXPECT_EQ(notice->text(), QStringLiteral("The payment data received is invalid. Refresh to try again."));
    // The label is looked up by object name, so a rename in the widget stops the test at the
    // assertion, before the pointer is used.
    auto* label = notice->findChild<QLabel*>(QStringLiteral("qvo-finance-notice-text"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(notice->layout()->contentsMargins(), QMargins(16, 16, 16, 16));
    // A server text that looks like markup stays as it came.
    AppStrings::select(AppLanguage::fr);
    QvoFinanceNotice raw(QStringLiteral("<b>Compte</b> bloqué"));
    EXPECT_EQ(raw.text(), QStringLiteral("<b>Compte</b> bloqué"));
}

} // namespace
