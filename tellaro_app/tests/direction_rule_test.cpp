// Labels and text fields place their text by the interface's direction: a French server text in the Arabic
// interface sits on the right like the Arabic labels around it, an Arabic name in the French interface on the
// left, and each follows a change of language. Read from the drawn pixels, as a shop sees the window.

#include "tellaro_app/base/widgets/direction_rule.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tlr;

namespace {

// Draws labels and text fields in a window, finds their dark pixels and checks which third of the
// widget they fall in. The table from kinds() pairs each widget with the side expected in either
// direction. The first test opens one window per starting direction, flips the application's
// layout direction and compares inkSide() with that table. The second changes the alignment of
// labels already on display, and the last checks the alignment flags alone, without a widget. The
// layout direction belongs to the whole application, so the fixture puts it back after each test.
enum class Side { left, centre, right, none };

// Turns a side into a word so that a failed comparison prints "left" against "right" instead of
// two numbers.
const char* name(Side side) {
    switch (side) {
    case Side::left:
        return "left";
    case Side::centre:
        return "centre";
    case Side::right:
        return "right";
    case Side::none:
        break;
    }
    return "nowhere";
}

// Where the text's ink lies across the widget.
Side inkSide(QWidget* widget) {
    const QImage picture = widget->grab().toImage();
    // Both bounds start outside the picture, so the first dark pixel sets them both; if none is
    // found, last stays at -1 and the answer is none.
    int first = picture.width();
    int last = -1;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // Dark pixels count as text, which holds only while the background is light and
            // nothing else dark is drawn in the widget.
            if (picture.pixelColor(x, y).lightness() < 110) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    if (last < 0) {
        return Side::none;
    }
    // The middle of the ink decides, not its edges. In a picture 600 wide, ink from 0 to 150 has
    // its middle at 75, below 200, so left; ink from 450 to 599 has it at 524, above 400, so
    // right. A text nearly as wide as the widget would read as centre, so the samples must stay
    // short beside the window.
    const int middle = (first + last) / 2;
    if (middle < picture.width() / 3) {
        return Side::left;
    }
    return middle > picture.width() * 2 / 3 ? Side::right : Side::centre;
}

const QString french = QStringLiteral("Forfait Pro · 5 000 FCFA");
const QString arabic = QStringLiteral("الخطة الشهرية");

// One widget to try: make builds it as a child of the given parent, and the two sides say where
// its ink must lie when the interface runs right to left and left to right.
struct Kind {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    Side inArabic;
    Side inFrench;
};

// Without an alignment the label keeps Qt's default untouched, so the rule is also tried on labels
// whose screen asked for nothing.
QLabel* label(QWidget* parent, const QString& text, Qt::Alignment alignment = Qt::Alignment()) {
    auto* made = new QLabel(text, parent);
    if (alignment) {
        made->setAlignment(alignment);
    }
    return made;
}

// A plain left or right here means leading or trailing, so "trailing" expects the left in Arabic.
// Only centring and AlignAbsolute keep one side in both directions.
std::vector<Kind> kinds() {
    return {
        {"plain French label", [](QWidget* p) { return label(p, french); }, Side::right, Side::left},
        {"wrapped French label",
         [](QWidget* p) {
             auto* made = label(p, french);
             made->setWordWrap(true);
             return made;
         },
         Side::right, Side::left},
        {"rich French label",
         [](QWidget* p) {
             auto* made = label(p, QStringLiteral("<b>Forfait</b> Pro"));
             made->setTextFormat(Qt::RichText);
             return made;
         },
         Side::right, Side::left},
        {"selectable French label",
         [](QWidget* p) {
             auto* made = label(p, french);
             made->setTextInteractionFlags(Qt::TextSelectableByMouse);
             return made;
         },
         Side::right, Side::left},
        {"plain Arabic label", [](QWidget* p) { return label(p, arabic); }, Side::right, Side::left},
        {"trailing French label", [](QWidget* p) { return label(p, french, Qt::AlignRight | Qt::AlignVCenter); },
         Side::left, Side::right},
        {"centred French label", [](QWidget* p) { return label(p, french, Qt::AlignCenter); }, Side::centre,
         Side::centre},
        {"French label on the absolute left",
         [](QWidget* p) { return label(p, french, Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter); }, Side::left,
         Side::left},
        {"French line field",
         [](QWidget* p) {
             auto* field = new QLineEdit(french, p);
             // A frame's dark lines would count as ink across the full width and pull the measured
             // middle to the centre.
             field->setFrame(false);
             return field;
         },
         Side::right, Side::left},
        {"amount field written left to right",
         [](QWidget* p) {
             auto* field = new QLineEdit(QStringLiteral("20 000"), p);
             field->setFrame(false);
             // The field's own direction is fixed, yet its text must still move to the right in
             // Arabic: the side comes from the interface, not from the widget.
             field->setLayoutDirection(Qt::LeftToRight);
             return field;
         },
         Side::right, Side::left},
        {"French text field",
         [](QWidget* p) {
             auto* edit = new QTextEdit(p);
             edit->setFrameShape(QFrame::NoFrame);
             edit->setPlainText(french);
             return edit;
         },
         Side::right, Side::left},
        {"French plain text field",
         [](QWidget* p) {
             auto* edit = new QPlainTextEdit(french, p);
             edit->setFrameShape(QFrame::NoFrame);
             return edit;
         },
         Side::right, Side::left},
    };
}

class DirectionRule : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the rule is installed repeatedly in one process.
    void SetUp() override { installInterfaceDirectionRule(); }
    void TearDown() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
};

TEST_F(DirectionRule, EveryTextFollowsTheInterfaceAndItsChanges) {
    ASSERT_TRUE(interfaceDirectionRuleInstalled());
    for (const Qt::LayoutDirection start : {Qt::RightToLeft, Qt::LeftToRight}) {
        QGuiApplication::setLayoutDirection(start);
        QWidget window;
        window.resize(640, 40);
        auto* column = new QVBoxLayout(&window);
        std::vector<std::pair<const Kind*, QWidget*>> shown;
        // Kept in a variable because shown holds pointers into it; the table must live as long as
        // the checks below.
        const std::vector<Kind> all = kinds();
        for (const Kind& kind : all) {
            QWidget* widget = kind.make(&window);
            // With one height for all twelve widgets, the text editors cannot take the room of the
            // others; the layout then makes the window taller than the 40 px asked.
            widget->setFixedHeight(36);
            column->addWidget(widget);
            shown.emplace_back(&kind, widget);
        }
        window.show();
        QApplication::processEvents();
        // Opened in one language, then switched to the other and back, as the language button does.
        for (const Qt::LayoutDirection now :
             {start, start == Qt::RightToLeft ? Qt::LeftToRight : Qt::RightToLeft, start}) {
            QGuiApplication::setLayoutDirection(now);
            // The change reaches the widgets through events, which must be handled before the
            // pixels are read.
            QApplication::processEvents();
            for (const auto& [kind, widget] : shown) {
                const Side expected = now == Qt::RightToLeft ? kind->inArabic : kind->inFrench;
                EXPECT_STREQ(name(inkSide(widget)), name(expected))
                    << kind->name << " in the " << (now == Qt::RightToLeft ? "Arabic" : "French")
                    << " interface, opened in the " << (start == Qt::RightToLeft ? "Arabic" : "French") << " one";
            }
        }
    }
}

TEST_F(DirectionRule, AnAlignmentTheScreenSetsLaterIsKeptThroughAChangeOfLanguage) {
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    QWidget window;
    window.resize(640, 80);
    auto* column = new QVBoxLayout(&window);
    QLabel* centred = label(&window, french);
    QLabel* trailing = label(&window, french);
    column->addWidget(centred);
    column->addWidget(trailing);
    window.show();
    QApplication::processEvents();
    // Proves the label was at the leading edge first, so the centre seen later comes from the new
    // alignment.
    ASSERT_STREQ(name(inkSide(centred)), name(Side::right));

    // Set after the labels were shown and placed. A rule that went back to the alignment it first
    // met would put both labels on the left once the interface turns French.
    centred->setAlignment(Qt::AlignCenter);
    trailing->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QApplication::processEvents();
    EXPECT_STREQ(name(inkSide(centred)), name(Side::centre));
    EXPECT_STREQ(name(inkSide(trailing)), name(Side::right));
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    QApplication::processEvents();
    EXPECT_STREQ(name(inkSide(centred)), name(Side::centre));
    EXPECT_STREQ(name(inkSide(trailing)), name(Side::left));
}

TEST(DirectionRuleAlignment, LeadingAndTrailingBecomeEdgesOthersStay) {
    struct Row {
        Qt::Alignment asked;
        Qt::LayoutDirection direction;
        Qt::Alignment placed;
    };
    // AlignAbsolute stops Qt from mirroring left and right itself in a right-to-left widget.
    // Leading text under Arabic thus becomes right plus absolute; without the flag Qt would turn
    // it back to the left. A row with only a vertical flag counts as leading, while centred,
    // justified and already absolute rows come back unchanged.
    const Qt::Alignment abs = Qt::AlignAbsolute;
    const std::vector<Row> rows{
        {Qt::AlignLeft | Qt::AlignVCenter, Qt::RightToLeft, Qt::AlignRight | Qt::AlignVCenter | abs},
        {Qt::AlignLeft | Qt::AlignTop, Qt::LeftToRight, Qt::AlignLeft | Qt::AlignTop | abs},
        {Qt::AlignRight, Qt::RightToLeft, Qt::AlignLeft | abs},
        {Qt::AlignRight | Qt::AlignBottom, Qt::LeftToRight, Qt::AlignRight | Qt::AlignBottom | abs},
        {Qt::AlignCenter, Qt::RightToLeft, Qt::AlignCenter},
        {Qt::AlignJustify, Qt::RightToLeft, Qt::AlignJustify},
        {Qt::AlignLeft | abs, Qt::RightToLeft, Qt::AlignLeft | abs},
        {Qt::AlignVCenter, Qt::RightToLeft, Qt::AlignRight | Qt::AlignVCenter | abs},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(int(placedByInterface(row.asked, row.direction)), int(row.placed))
            << "asked " << int(row.asked) << " under " << int(row.direction);
    }
}

} // namespace
