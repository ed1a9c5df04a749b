// The payout and social fields' limit: it stops typing, never cuts a value loaded into the field.

#include "widget_input.h"

#include "tellaro_app/workspace/finance/qvo_limited_field.h"

#include "test_support/await_task.h"
#include "test_support/printers.h"

#include <QApplication>
#include <QClipboard>
#include <gtest/gtest.h>

using namespace tlr;
using namespace tlr::test;

namespace {

TEST(QvoLimitedField, ALongerLoadedValueStaysWholeAndTypingStopsAtTheLimit) {
    // Both limits run through the same steps, so the field has to follow the number it is given
    // instead of a fixed one.
    for (int limit : {250, 500}) {
        QvoLimitedField field(limit);
        field.show();
        field.setFocus();
        const QString loaded(limit + 50, QLatin1Char('a'));
        field.setText(loaded);
        EXPECT_EQ(field.text(), loaded) << "a loaded value is never cut";

        field.end(false);
        typeText(&field, QStringLiteral("b"));
        EXPECT_EQ(field.text(), loaded) << "typing onto a value over the limit is refused";
        pressKey(&field, Qt::Key_Backspace);
        // With a limit of 250 the loaded value has 300 characters and 299 after the key: still
        // over the limit, yet the shortening is accepted.
        EXPECT_EQ(field.text().size(), limit + 49) << "deleting stays possible";

        field.clear();
        typeText(&field, QString(limit - 1, QLatin1Char('c')));
        // There is room for one character, so "d" goes in and the four keys after it are refused.
        typeText(&field, QStringLiteral("defgh"));
        EXPECT_EQ(field.text(), QString(limit - 1, QLatin1Char('c')) + QLatin1Char('d'))
            << "every key past the limit is refused, not every other one";
        // A paste that would pass the limit is refused whole.
        field.setText(QString(limit - 2, QLatin1Char('c')));
        field.end(false);
        QApplication::clipboard()->setText(QStringLiteral("xyz"));
        field.paste();
        EXPECT_EQ(field.text(), QString(limit - 2, QLatin1Char('c')));
        // Two characters fit exactly, 248 + 2 = 250, so the limit itself can be reached; the
        // three-character paste just before would have made 251.
        field.insert(QStringLiteral("xy"));
        EXPECT_EQ(field.text().size(), limit);
    }
}

} // namespace
