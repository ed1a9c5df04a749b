// The mouse wheel over a combo box or a spin box: it changes the value only once the field has the keyboard
// focus; otherwise the page under the pointer scrolls and the value stays.

#include "tellaro_app/base/widgets/wheel_rule.h"

#include "widget_input.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tlr;
using namespace tlr::test;

namespace {

// Runs one wheel notch against a table of input widgets, once without and once with keyboard
// focus, and compares both the field's value and the page's scroll position. Each table entry
// pairs a factory with a reader that turns the value into text, so one loop body serves every
// widget class. For each entry a new scrolling page is built around the field, focus is placed,
// both readings are taken, and the wheel is turned. The rule must be installed before the wheel
// turns.
struct Field {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    // Casts statically to the class that make built, so both functions of an entry must name the
    // same widget type.
    std::function<QString(QWidget*)> value;
};

// Starting values sit away from both ends of their range, so a notch has room to change them:
// index 1 of three items can go to 2, and 50 within 0 to 100 can go to 49.
std::vector<Field> fields() {
    return {
        {"combo box",
         [](QWidget* parent) {
             auto* combo = new QComboBox(parent);
             combo->addItems({QStringLiteral("Français"), QStringLiteral("English"), QStringLiteral("العربية")});
             combo->setCurrentIndex(1);
             return combo;
         },
         [](QWidget* w) { return static_cast<QComboBox*>(w)->currentText(); }},
        {"editable combo box",
         [](QWidget* parent) {
             auto* combo = new QComboBox(parent);
             combo->setEditable(true);
             combo->addItems({QStringLiteral("Alimentation"), QStringLiteral("Quincaillerie"), QStringLiteral("Pharmacie")});
             combo->setCurrentIndex(1);
             return combo;
         },
         [](QWidget* w) { return static_cast<QComboBox*>(w)->currentText(); }},
        {"spin box",
         [](QWidget* parent) {
             auto* spin = new QSpinBox(parent);
             spin->setRange(0, 100);
             spin->setValue(50);
             return spin;
         },
         [](QWidget* w) { return QString::number(static_cast<QSpinBox*>(w)->value()); }},
        {"decimal spin box",
         [](QWidget* parent) {
             auto* spin = new QDoubleSpinBox(parent);
             spin->setRange(0, 100);
             spin->setValue(50);
             return spin;
         },
         [](QWidget* w) { return QString::number(static_cast<QDoubleSpinBox*>(w)->value()); }},
        {"date field",
         [](QWidget* parent) {
             // Mid-month and mid-year, so stepping the day or the month by one meets no calendar
             // limit.
             auto* date = new QDateEdit(QDate(2026, 6, 15), parent);
             return date;
         },
         [](QWidget* w) { return static_cast<QDateEdit*>(w)->date().toString(Qt::ISODate); }},
    };
}

// A page taller than its window, the field half-way down, as on the settings pages.
struct Page {
    explicit Page(const Field& field) {
        area.resize(400, 300);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        // The page's first field holds the focus, as a search or name field does.
        first = new QLineEdit(content);
        column->addWidget(first);
        column->addSpacing(600);
        widget = field.make(content);
        column->addWidget(widget);
        column->addSpacing(600);
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.show();
        // A scroll bar clamps to its range, so this waits until the content is set and shown. With
        // a window 300 high, content from 450 to about 750 is in view, which takes in the field
        // just below 600, and there is still room to scroll down.
        area.verticalScrollBar()->setValue(450);
        QApplication::processEvents();
    }
    // Owns the whole widget tree through its content; the two pointers below are valid only as
    // long as this Page.
    QScrollArea area;
    QLineEdit* first = nullptr;
    QWidget* widget = nullptr;
};

TEST(WheelRule, AFieldWithoutTheFocusLetsThePageScrollAndKeepsItsValue) {
    installFocusedWheelRule();
    ASSERT_TRUE(focusedWheelRuleInstalled());
    for (const Field& field : fields()) {
        SCOPED_TRACE(field.name);
        Page page(field);
        // A widget reports focus only while its window is the active one.
        QApplication::setActiveWindow(&page.area);
        page.first->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(page.widget->isVisible());
        ASSERT_FALSE(page.widget->hasFocus());
        const QString before = field.value(page.widget);
        const int scrolled = page.area.verticalScrollBar()->value();

        // A negative notch gives an angle delta of -120, which scrolls down. The event starts at
        // the child under the field's centre, such as an editable field's inner line edit, and
        // climbs to the page only if nothing on the way takes it.
        turnWheel(page.widget, -1);
        EXPECT_EQ(field.value(page.widget), before);
        EXPECT_GT(page.area.verticalScrollBar()->value(), scrolled) << "the page scrolls down";
        EXPECT_FALSE(page.widget->hasFocus()) << "the wheel does not give the focus";
    }
}

TEST(WheelRule, AFieldWithTheFocusTakesTheWheelAndThePageStays) {
    // Installed here too so this test can run alone; when both run in one process, the call is
    // repeated.
    installFocusedWheelRule();
    for (const Field& field : fields()) {
        SCOPED_TRACE(field.name);
        Page page(field);
        page.area.activateWindow();
        QApplication::setActiveWindow(&page.area);
        page.widget->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        // Stops here if focus was not obtained, since the checks below would then exercise the
        // other case.
        ASSERT_TRUE(page.widget->hasFocus());
        const QString before = field.value(page.widget);
        const int scrolled = page.area.verticalScrollBar()->value();

        turnWheel(page.widget, -1);
        EXPECT_NE(field.value(page.widget), before);
        EXPECT_EQ(page.area.verticalScrollBar()->value(), scrolled);
    }
}

} // namespace
