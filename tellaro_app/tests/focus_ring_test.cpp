// Whatever holds the keyboard focus shows it: dialog buttons, the themed buttons, the form fields of the
// invoice screens, in the light and the dark theme, each wears a ring that differs from its unfocused look
// all around and stands out from the page by at least 3 : 1; and a focused button keeps the room of its label.

#include "window_fit_check.h"

#include "tellaro_app/base/theme.h"
#include "test_support/screen_test.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace tlr;

namespace {

// Turns one 0 to 255 colour component into linear light, as the relative luminance formula wants
// it: up to 10 (10 / 255 = 0.0392) the value is divided by 12.92, from 11 on the power curve
// applies. 0 gives 0 and 255 gives 1.
double channel(double c) {
    c /= 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The order of the two colours does not matter, since the lighter one is always put on top. The
// result runs from 1 (same luminance) to 21: white on black gives (1 + 0.05) / (0 + 0.05) = 21.
// The 0.05 also keeps the division defined for pure black.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The defaults describe a control that shows no focus at all: no changed pixel, and a contrast of
// 1, the lowest there can be. Returned untouched, they fail both expectations of the caller, since
// 0 > 0 / 2 is false and 1.0 is under 3.0.
struct Ring {
    int changedOnEdges = 0; // of the pixels within 3 px of the widget's edges
    int edgePixels = 0;
    double strongest = 1.0; // the best contrast of a changed pixel against the page
};

// What focusing `widget` changes near its edges (those of its inscribed circle when it is `round`), against the
// page colour `page`.
Ring ringOf(QWidget* widget, QWidget* other, const QColor& page, bool round) {
    // The focus is parked on `other` first, so that the first picture shows `widget` without it
    // even if showing the window had focused it. `other` must therefore be a focusable control of
    // the same window.
    other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    // Both pictures are brought to one format, so that pixel values can be compared directly with
    // ==.
    const QImage before = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    widget->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage after = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    Ring ring;
    // Pictures of different sizes cannot be compared point by point, and reading `before` with the
    // coordinates of `after` could leave the image. The empty ring makes the caller's expectations
    // fail instead.
    if (before.size() != after.size()) {
        return ring;
    }
    for (int y = 0; y < after.height(); ++y) {
        for (int x = 0; x < after.width(); ++x) {
            const double radius = std::min(after.width(), after.height()) / 2.0;
            // The 0.5 measures from the centre of the pixel. For a round button drawn 44 px wide
            // the radius is 22, so the band holds distances from 19 up to, but not including, 22;
            // the corners outside the circle are not counted.
            const double distance = std::hypot(x + 0.5 - after.width() / 2.0, y + 0.5 - after.height() / 2.0);
            const bool edge = round ? distance < radius && distance >= radius - 3
                                    : x < 3 || y < 3 || x >= after.width() - 3 || y >= after.height() - 3;
            if (!edge) {
                continue;
            }
            ++ring.edgePixels;
            // Any difference counts here, however faint; whether the ring can be seen is judged
            // apart, by the strongest contrast. Keeping the maximum means that softened pixels
            // along the ring's border do not lower the result.
            if (before.pixel(x, y) != after.pixel(x, y)) {
                ++ring.changedOnEdges;
                ring.strongest = std::max(ring.strongest, contrast(QColor(after.pixel(x, y)), page));
            }
        }
    }
    return ring;
}

// `make` builds the control inside the window it is given and returns the widget that takes the
// focus, which may sit deeper than a direct child. The window owns whatever is built.
struct Case {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    bool round = false;
};

std::vector<Case> cases() {
    return {
        {"dialog button",
         [](QWidget* parent) {
             // The button returned belongs to the box, not to the window, so the test has to put
             // the box in its layout.
             auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, parent);
             return box->button(QDialogButtonBox::Cancel);
         }},
        {"filled button",
         [](QWidget* parent) {
             auto* button = new QPushButton(QStringLiteral("Enregistrer"), parent);
             button->setProperty("tlrFilled", true);
             return button;
         }},
        {"text button",
         [](QWidget* parent) {
             auto* button = new QPushButton(QStringLiteral("Ajouter une ligne"), parent);
             button->setProperty("tlrText", true);
             return button;
         }},
        {"chosen chip",
         [](QWidget* parent) {
             auto* chip = new QPushButton(QStringLiteral("Acompte reçu"), parent);
             chip->setCheckable(true);
             chip->setChecked(true);
             return chip;
         }},
        {"round tool button",
         [](QWidget* parent) {
             auto* button = new QToolButton(parent);
             button->setProperty("tlrRound", true);
             button->setFixedSize(44, 44);
             // A tool button takes the focus by Tab alone by default; this adds the click.
             button->setFocusPolicy(Qt::StrongFocus);
             return button;
         },
         true},
        {"text field",
         [](QWidget* parent) { return new QLineEdit(QStringLiteral("Awa Traoré"), parent); }},
        {"choice",
         [](QWidget* parent) {
             auto* combo = new QComboBox(parent);
             combo->addItems({QStringLiteral("Espèces"), QStringLiteral("Mobile money")});
             return combo;
         }},
        {"number field",
         [](QWidget* parent) {
             auto* spin = new QSpinBox(parent);
             spin->setValue(3);
             return spin;
         }},
        {"notes",
         [](QWidget* parent) {
             auto* notes = new QPlainTextEdit(parent);
             notes->setFixedHeight(60);
             return notes;
         }},
    };
}

TEST(FocusRing, EveryFocusableControlShowsItsFocusInBothThemes) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
        const CorvelTheme theme = corvelTheme(brightness);
        for (const Case& row : cases()) {
            SCOPED_TRACE(row.name);
            // A fresh window for each case, on the stack: the controls are its children and go
            // with it at the end of the turn.
            QDialog window;
            applyCorvelTheme(&window, theme);
            auto* column = new QVBoxLayout(&window);
            auto* other = new QLineEdit(&window);
            column->addWidget(other);
            QWidget* widget = row.make(&window);
            // A control nested in a container, such as the dialog button in its box, is laid out
            // through that container; taking the button itself would pull it out of the box.
            column->addWidget(widget->parentWidget() == &window ? widget : widget->parentWidget());
            window.resize(320, 200);
            window.show();
            // A widget only has the keyboard focus while its window is the active one.
            QApplication::setActiveWindow(&window);
            QApplication::processEvents();
            const Ring ring = ringOf(widget, other, theme.background, row.round);
            // Without the focus the two pictures would say nothing about the ring, so the case
            // stops here.
            ASSERT_TRUE(widget->hasFocus());
            // More than half of the band must change. A 100 × 30 control has 744 edge pixels, so
            // 373 are needed: a mere underline of 3 rows changes 300 and fails.
            EXPECT_GT(ring.changedOnEdges, ring.edgePixels / 2) << "the focus shows all around";
            EXPECT_GE(ring.strongest, 3.0) << "the ring stands out from the page";
        }
    }
    // The light theme again for whatever runs next in this process.
    QWidget restore;
    applyCorvelTheme(&restore, corvelTheme(Brightness::light));
}

// Focused, a button keeps the room its label asked for: the ring takes nothing from the text, whether the button is
// left to the platform (a dialog's, a page's plain button, a chip) or themed, with an icon or without.
TEST(FocusRing, AFocusedButtonKeepsTheRoomOfItsLabel) {
    const tlr::test::ScreenShots shots("focus");
    const std::vector<std::function<QAbstractButton*(QWidget*)>> buttons{
        [](QWidget* parent) { return new QPushButton(QStringLiteral("Ajouter un article local"), parent); },
        [](QWidget* parent) {
            auto* chip = new QPushButton(QStringLiteral("Acompte reçu"), parent);
            chip->setCheckable(true);
            chip->setChecked(true);
            return chip;
        },
        [](QWidget* parent) {
            auto* withIcon = new QPushButton(QStringLiteral("Toutes les rubriques"), parent);
            // The icon comes from the running style, so the test needs no image file.
            withIcon->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowBack));
            return withIcon;
        },
        [](QWidget* parent) {
            auto* filled = new QPushButton(QStringLiteral("Enregistrer la facture"), parent);
            filled->setProperty("tlrFilled", true);
            return filled;
        },
        [](QWidget* parent) {
            auto* text = new QPushButton(QStringLiteral("Charger les factures suivantes"), parent);
            text->setProperty("tlrText", true);
            return text;
        },
    };
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            const auto& make = buttons[i];
            QDialog window;
            applyCorvelTheme(&window, corvelTheme(brightness));
            auto* row = new QHBoxLayout(&window);
            auto* other = new QLineEdit(&window);
            row->addWidget(other);
            QAbstractButton* button = make(&window);
            row->addWidget(button);
            // The stretch takes the spare width of the 700 px window, which leaves the button at
            // its size hint, as asserted below.
            row->addStretch(1);
            window.resize(700, 80);
            window.show();
            QApplication::setActiveWindow(&window);
            button->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            ASSERT_TRUE(button->hasFocus());
            // A wider button would have room to spare and could hide a ring that eats into the
            // label, so the check only means something at this exact width.
            ASSERT_EQ(button->width(), button->sizeHint().width()) << "the button has the width it asked for";
            EXPECT_EQ(tlr::test::focusRingFaults(&window), QStringList()) << button->text().toStdString();
            // The picture is named by the button's place in the list and the theme, such as
            // focused-button-2-dark for the one with an icon: reordering the list renames the
            // pictures.
            shots(&window,
                  QStringLiteral("focused-button-%1-%2")
                      .arg(i)
                      .arg(brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark")));
        }
    }
    QWidget restore;
    // The loop ends on the dark theme and its windows are gone, hence a throwaway widget to apply
    // the light one last.
    applyCorvelTheme(&restore, corvelTheme(Brightness::light));
}

} // namespace
