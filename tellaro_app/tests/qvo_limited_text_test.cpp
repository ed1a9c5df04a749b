// Typing limits of the verification fields: typing beyond the limit is refused, a longer loaded value is
// kept whole and may be shortened.

#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "widget_input.h"

#include "test_support/printers.h"

#include <gtest/gtest.h>

namespace tlr {
namespace {

TEST(QvoLimitedText, ALineRefusesTypingPastItsLimitButKeepsALongerLoadedValue) {
    QvoLimitedLineEdit field(8);
    field.show();
    // Ten keys against a limit of 8: the first eight stay, and "I" and "J" are dropped.
    test::typeText(&field, QStringLiteral("ABCDEFGHIJ"));
    EXPECT_EQ(field.text(), "ABCDEFGH");

    field.load(QStringLiteral("0123456789AB"));
    EXPECT_EQ(field.text(), "0123456789AB");
    // The caret goes to the end of the 12 loaded characters, so the next key would make 13.
    field.setCursorPosition(int(field.text().size()));
    test::typeText(&field, QStringLiteral("X"));
    EXPECT_EQ(field.text(), "0123456789AB");
    test::pressKey(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.text(), "0123456789A");
    // Deleting one character leaves 11, still over 8, so an insert is refused whole instead of
    // being cut to fit.
    field.insert(QStringLiteral("pasted"));
    EXPECT_EQ(field.text(), "0123456789A");
}

TEST(QvoLimitedText, NotesKeepAValueOfSevenHundredUnitsAndRefuseMore) {
    QvoLimitedTextEdit notes(600);
    int edits = 0;
    // Counts the edits reported to listeners. Loading a value and a refused insert must leave it
    // at 0; the accepted deletion makes it 1.
    QObject::connect(&notes, &QvoLimitedTextEdit::edited, &notes, [&edits](const QString&) { ++edits; });
    const QString loaded(700, QLatin1Char('n'));
    notes.load(loaded);
    EXPECT_EQ(notes.toPlainText(), loaded);
    EXPECT_EQ(edits, 0);
    // insertPlainText() works at the cursor, so the cursor is first moved behind the loaded text.
    notes.moveCursor(QTextCursor::End);
    notes.insertPlainText(QStringLiteral("x"));
    EXPECT_EQ(notes.toPlainText(), loaded);
    EXPECT_EQ(edits, 0);
    notes.moveCursor(QTextCursor::End);
    notes.textCursor().deletePreviousChar();
    EXPECT_EQ(notes.toPlainText().size(), 699);
    EXPECT_EQ(edits, 1);

    notes.load(QString());
    // One insert may fill the notes to exactly 600; the single character after it would make 601
    // and is refused.
    notes.insertPlainText(QString(600, QLatin1Char('a')));
    EXPECT_EQ(notes.toPlainText().size(), 600);
    notes.insertPlainText(QStringLiteral("b"));
    EXPECT_EQ(notes.toPlainText().size(), 600);
}

} // namespace
} // namespace tlr
