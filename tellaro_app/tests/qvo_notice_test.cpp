// The marketplace screens' notice card: translated, plain, selectable text with its 16 px margin, unchanged
// by the same text given again.

#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"

#include "test_support/printers.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <gtest/gtest.h>

namespace tlr {
namespace {

// Checks that the notice card keeps the text it was given apart from the text it shows. The shown
// text is looked up in the current language, so retranslate() can redo it after a switch, while
// text marked as translated skips the lookup. Setting an equal text must leave the label alone.
class QvoNoticeTest : public ::testing::Test {
protected:
    void SetUp() override { AppStrings::loadNow(); }
    // The language is shared by the whole process, so the switch to English must not reach the
    // next test.
    void TearDown() override { AppStrings::select(AppLanguage::fr); }
};

TEST_F(QvoNoticeTest, ShowsTheTranslatedTextAsSelectablePlainTextInsideItsMargin) {
    QvoNotice notice(QStringLiteral("Données de cette commande indisponibles"));
    auto* label = notice.findChild<QLabel*>(QStringLiteral("qvo-notice-text"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(notice.layout()->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(notice.shown(), "Données de cette commande indisponibles");

    AppStrings::select(AppLanguage::en);
    // Works from the given French text, which is why given() is unchanged after it.
    notice.retranslate();
    EXPECT_EQ(notice.shown(), "Data of this order unavailable");
    EXPECT_EQ(notice.given(), "Données de cette commande indisponibles");

    // Server text and markup are shown as given; a text already translated is not translated again.
    notice.setText(QStringLiteral("<b>Client</b>"), QvoNotice::Text::translated);
    EXPECT_EQ(notice.shown(), "<b>Client</b>");
    notice.setText(QStringLiteral("Client"), QvoNotice::Text::translated);
    EXPECT_EQ(notice.shown(), "Client");
    // The same word without the marker is looked up, and English is still selected, so "Client"
    // becomes "Customer".
    notice.setText(QStringLiteral("Client"));
    EXPECT_EQ(notice.shown(), "Customer");
}

TEST_F(QvoNoticeTest, TheSameTextAgainKeepsTheSelection) {
    QvoNotice notice(QStringLiteral("Commande absente du dernier import"));
    notice.show();
    auto* label = notice.findChild<QLabel*>(QStringLiteral("qvo-notice-text"));
    // Eight characters select the word "Commande". QLabel drops its selection when its text is
    // set, so a selection that survives shows that the equal text did not reach the label.
    label->setSelection(0, 8);
    ASSERT_TRUE(label->hasSelectedText());
    notice.setText(QStringLiteral("Commande absente du dernier import"));
    EXPECT_TRUE(label->hasSelectedText());
    notice.setText(QStringLiteral("Commande introuvable sur le site"));
    EXPECT_EQ(notice.shown(), "Commande introuvable sur le site");
}

} // namespace
} // namespace tlr
