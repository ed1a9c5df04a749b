// The marketplace screens' pending-operation card: each screen's own names and texts, the second button only for an
// operation to check on the site, rebuilt only when something shown changed, and safe to rebuild from its own
// buttons.

#include "tellaro_app/workspace/qvo_pending_card.h"

#include "test_support/await_task.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tlr {
namespace {

using json = nlohmann::json;

// Checks the card that lists unfinished operations and lets the user check or close them. Each
// test builds a card from object names, functions that turn an operation into text, and a
// callback, then feeds it operations through setOperations(). The resulting widgets are found by
// object name or type, and clicks are followed back to the callback. Old widgets may be deleted
// later than the rebuild that drops them, so tests that look at replaced widgets first call
// settleEvents().
const json kPending{{"operation_id", "op-1"}, {"action", "store.save"}, {"state", "pending"}};
const json kUncertain{{"operation_id", "op-2"}, {"action", "coupon.delete"}, {"state", "uncertain"}};

// The two lines use different fields, so a headline can't be mistaken for a detail: the first
// shows the action, the second the operation's id.
const QvoPendingCard::Lines kLines{
    .headline = [](const json& operation) { return QString::fromStdString(operation.value("action", "")); },
    .detail =
        [](const json& operation) {
            return QString::fromStdString(operation.value("operation_id", ""));
        }};

// Has no title text, which makes a card show separate frames even when a title name is given.
const QvoPendingCard::Texts kTexts{.check = QStringLiteral("Vérifier"), .verified = QStringLiteral("Résultat vérifié")};

// Collects the names of the named descendants of a type, at any depth. Unnamed widgets are
// skipped, duplicates stay, and sorting makes the result independent of the order of creation.
// Matching by inheritance means that "QFrame" would also return labels.
QStringList namesOf(const QWidget& card, const char* type) {
    QStringList names;
    for (const QWidget* widget : card.findChildren<QWidget*>()) {
        if (widget->inherits(type) && !widget->objectName().isEmpty()) {
            names << widget->objectName();
        }
    }
    names.sort();
    return names;
}

TEST(QvoPendingCardTest, EachScreenNamesItsPartsItsOwnWayAndOnlyAnUncertainOperationCanBeClosed) {
    struct Case {
        const char* what;
        QvoPendingCard::Names names;
        QStringList buttons;
        // Expected label names. Headlines have no name here, so they don't appear.
        QStringList details;
    };
    // The %1 in a name becomes the row's position. The second button exists only for row 1, so it
    // is called s-dismiss-1 and not s-dismiss-0. Names without %1 repeat, which is why m-check is
    // expected twice.
    const std::vector<Case> cases{
        {"indexed names",
         {.card = QStringLiteral("s-pending"),
          .detail = QStringLiteral("s-pending-id-%1"),
          .check = QStringLiteral("s-verify-%1"),
          .verified = QStringLiteral("s-dismiss-%1")},
         {QStringLiteral("s-dismiss-1"), QStringLiteral("s-verify-0"), QStringLiteral("s-verify-1")},
         {QStringLiteral("s-pending-id-0"), QStringLiteral("s-pending-id-1")}},
        {"one name for every row",
         {.row = QStringLiteral("m-pending"),
          .check = QStringLiteral("m-check"),
          .verified = QStringLiteral("m-verified")},
         {QStringLiteral("m-check"), QStringLiteral("m-check"), QStringLiteral("m-verified")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, bool>> resumed;
        QvoPendingCard card(c.names, kLines, [&resumed](const json& operation, bool dismiss) {
            resumed.emplace_back(operation.at("operation_id").get<std::string>(), dismiss);
        });
        card.setOperations({kPending, kUncertain}, true, kTexts);
        // The second case sets no card name, so the object name has to stay empty.
        EXPECT_EQ(card.objectName(), c.names.card);
        EXPECT_EQ(namesOf(card, "QPushButton"), c.buttons);
        EXPECT_EQ(namesOf(card, "QLabel"), c.details);
        const auto buttons = card.findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 3);
        // The callback only records and never rebuilds, so the button pointers collected above
        // stay valid during the loop.
        for (QPushButton* button : buttons) {
            button->click();
        }
        // Closing passes true and checking passes false, so op-2 appears twice and op-1 once.
        EXPECT_EQ(resumed,
                  (std::vector<std::pair<std::string, bool>>{{"op-1", false}, {"op-2", false}, {"op-2", true}}));
    }
}

TEST(QvoPendingCardTest, RebuildsOnlyWhenTheEntriesTheButtonsStateOrTheTextsChanged) {
    QvoPendingCard card({.check = QStringLiteral("check-%1")}, kLines, [](const json&, bool) {});
    card.setOperations({kPending}, true, kTexts);
    // Becomes null when the button is destroyed, which tells a rebuilt button from a kept one even
    // if the new one reuses the name.
    QPointer<QPushButton> check = card.findChild<QPushButton*>(QStringLiteral("check-0"));
    ASSERT_NE(check, nullptr);

    card.setOperations({kPending}, true, kTexts);
    test::settleEvents();
    EXPECT_EQ(card.findChild<QPushButton*>(QStringLiteral("check-0")), check.data());

    // Same entries, but the buttons are now disabled; that alone must replace the row.
    card.setOperations({kPending}, false, kTexts);
    test::settleEvents();
    EXPECT_TRUE(check.isNull());
    ASSERT_NE(card.findChild<QPushButton*>(QStringLiteral("check-0")), nullptr);
    EXPECT_FALSE(card.findChild<QPushButton*>(QStringLiteral("check-0"))->isEnabled());

    // Here entries and button state match the previous call, so the new texts are the sole reason
    // to rebuild.
    card.setOperations({kPending}, false, {.check = QStringLiteral("Check"), .verified = QStringLiteral("Verified")});
    test::settleEvents();
    EXPECT_EQ(card.findChild<QPushButton*>(QStringLiteral("check-0"))->text(), "Check");
}

TEST(QvoPendingCardTest, WithATitleTheRowsShareOneFrameAndWithoutOneEachIsACard) {
    QvoPendingCard titled({.title = QStringLiteral("title"), .row = QStringLiteral("row-%1")}, kLines,
                          [](const json&, bool) {});
    titled.setOperations(
        {kPending, kUncertain}, true,
        {.title = QStringLiteral("Demandes en attente"), .check = kTexts.check, .verified = kTexts.verified});
    ASSERT_NE(titled.findChild<QLabel*>(QStringLiteral("title")), nullptr);
    EXPECT_EQ(titled.findChild<QLabel*>(QStringLiteral("title"))->text(), "Demandes en attente");
    // The frame moves between levels: with a title the card has it and the rows have none, without
    // one it is the reverse.
    EXPECT_EQ(titled.frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(titled.findChild<QFrame*>(QStringLiteral("row-1"))->frameShape(), QFrame::NoFrame);

    QvoPendingCard cards({.title = QStringLiteral("title"), .row = QStringLiteral("row-%1")}, kLines,
                         [](const json&, bool) {});
    cards.setOperations({kPending, kUncertain}, true, kTexts);
    // The name was configured but the text is empty, so it is the text that decides whether a
    // title exists.
    EXPECT_EQ(cards.findChild<QLabel*>(QStringLiteral("title")), nullptr);
    EXPECT_EQ(cards.frameShape(), QFrame::NoFrame);
    EXPECT_EQ(cards.findChild<QFrame*>(QStringLiteral("row-1"))->frameShape(), QFrame::StyledPanel);
    // The detail is the text the user copies into a message to the support.
    for (const QLabel* label : cards.findChildren<QLabel*>()) {
        // Plain text shows markup characters in an operation's fields literally instead of
        // interpreting them.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    // Takes the last label found as the detail of the second row; a label added after the details
    // would change what is tested here.
    EXPECT_TRUE(cards.findChildren<QLabel*>().back()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// A screen that settles an operation synchronously rebuilds the card from inside the button's click.
TEST(QvoPendingCardTest, AButtonMayRebuildTheCardFromItsOwnClick) {
    // The callback needs the card before the card exists, so it captures this pointer by
    // reference; it must be set before the first click.
    QvoPendingCard* self = nullptr;
    QvoPendingCard card({.check = QStringLiteral("check-%1"), .verified = QStringLiteral("dismiss-%1")}, kLines,
                        [&self](const json&, bool) { self->setOperations({}, true, kTexts); });
    self = &card;
    card.setOperations({kUncertain}, true, kTexts);
    // The callback empties the card while this button's click is still running, so the button must
    // survive until the click returns. After events settle, no button may remain.
    card.findChild<QPushButton*>(QStringLiteral("dismiss-0"))->click();
    test::settleEvents();
    EXPECT_TRUE(card.findChildren<QPushButton*>().isEmpty());
}

} // namespace
} // namespace tlr
