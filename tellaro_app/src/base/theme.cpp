/*
 * Builds the light and dark colour sets and puts them on a window as a style sheet, a palette, a
 * font and an application-wide style. applyCorvelTheme stores the theme in one process-wide slot;
 * the style, currentTheme and the theme button read their colours from it, so it has to be set
 * before widgets are drawn or built. corvelTheme also adjusts the primary colour until text in it
 * is legible, using the contrast functions further down. Fonts are registered separately, once,
 * under the two family names that corvelFont asks for.
 */
#include "tellaro_app/base/theme.h"

#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcTheme, "tlr.ui.theme")

namespace tlr {

namespace {

CorvelTheme& appliedTheme() {
    // Light until a theme is applied, so currentTheme always has usable colours.
    static CorvelTheme theme = corvelTheme(Brightness::light);
    return theme;
}

QString css(const QColor& color) {
    // Written as #AARRGGBB, which style sheets accept, so translucent fills keep their alpha: the
    // light primary at 8 % becomes #1445871c.
    return color.name(QColor::HexArgb);
}

} // namespace

// Colours are picked by brightness, then primaryStrong is derived from primary. Code that draws
// text, rings or fills uses primaryStrong, so changing any of background, surface, onPrimary or
// primary can shift it.
CorvelTheme corvelTheme(Brightness brightness) {
    CorvelTheme theme;
    theme.brightness = brightness;
    theme.seed = QColor::fromRgba(0xFF62B02A);
    if (brightness == Brightness::light) {
        theme.primary = QColor::fromRgba(0xFF45871C);
        theme.onPrimary = QColor::fromRgba(0xFFFFFFFF);
        theme.surface = QColor::fromRgba(0xFFFFFFFF);
        theme.onSurface = QColor::fromRgba(0xFF1A1C18);
        theme.onSurfaceVariant = QColor::fromRgba(0xFF43483E);
        theme.outlineVariant = QColor::fromRgba(0xFFC3C8BB);
        theme.surfaceContainerHigh = QColor::fromRgba(0xFFE8E9E1);
        theme.background = QColor::fromRgba(0xFFF5F7F3);
        theme.error = QColor::fromRgba(0xFFBA1A1A);
    } else {
        theme.primary = QColor::fromRgba(0xFFA0D875);
        theme.onPrimary = QColor::fromRgba(0xFF1A3700);
        theme.surface = QColor::fromRgba(0xFF1B211A);
        theme.onSurface = QColor::fromRgba(0xFFE2E3DC);
        theme.onSurfaceVariant = QColor::fromRgba(0xFFC3C8BB);
        theme.outlineVariant = QColor::fromRgba(0xFF43483E);
        theme.surfaceContainerHigh = QColor::fromRgba(0xFF292D26);
        theme.background = QColor::fromRgba(0xFF111710);
        theme.error = QColor::fromRgba(0xFFFFB4AB);
    }
    // Text needs 4.5 : 1: the light primary (4.4 : 1 on white) is darkened just enough.
    theme.primaryStrong = theme.primary;
    // primaryStrong is used both as text on the two surfaces and as a fill under onPrimary text,
    // so it must pass against all three. The limit of 4.6 leaves a small margin over 4.5.
    const auto legible = [&theme](const QColor& color) {
        return contrastRatio(color, theme.background) >= 4.6 && contrastRatio(color, theme.surface) >= 4.6 &&
               contrastRatio(color, theme.onPrimary) >= 4.6;
    };
    // Each step changes the brightness by 3 %, away from the background. The light primary starts
    // near 4.1 : 1 on the grey background, the strictest of the three, and needs a few steps; the
    // dark one passes as it is. The cap of 40 guarantees an end for colours that can never pass.
    for (int step = 0; step < 40 && !legible(theme.primaryStrong); ++step) {
        theme.primaryStrong = theme.dark() ? theme.primaryStrong.lighter(103) : theme.primaryStrong.darker(103);
    }
    return theme;
}

namespace {

// Undoes the sRGB curve for one channel of 0 to 255. Channels up to 10 (10 / 255 = 0.0392) fall on
// the straight part, the rest on the power curve; 255 gives 1.
double linear(int channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
    // The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored: a translucent
    // colour is measured as if opaque.
    return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green()) + 0.0722 * linear(color.blue());
}

} // namespace

namespace {

// The platform's style with the theme's own check boxes, round choices and chosen buttons: the platform
// draws them from the window colours, which leaves a box, its tick or a chosen period button nearly
// invisible on the dark theme's surfaces.
class CorvelStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    // Takes over three elements and leaves everything else to the platform. The theme is read at
    // each draw, so a theme change needs a repaint and no new style.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const CorvelTheme& theme = currentTheme();
        const bool enabled = option->state & State_Enabled;
        const bool on = option->state & State_On;
        const bool partly = option->state & State_NoChange;
        // Disabled parts are the text colour at 38 % opacity, the same value that palette() gives
        // to disabled text.
        QColor edge = enabled ? theme.onSurfaceVariant : theme.onSurface;
        if (!enabled) {
            edge.setAlphaF(0.38f);
        }
        QColor fill = theme.primaryStrong;
        if (!enabled) {
            fill = theme.onSurface;
            fill.setAlphaF(0.38f);
        }
        if (element == PE_IndicatorCheckBox) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
            // Checked and partly checked share the filled box; "on" is tested first below, so it
            // wins if both flags are set.
            if (on || partly) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(fill);
                painter->drawRoundedRect(box, 2.5, 2.5);
                // The stroke grows with the box but stays at least 1.6 wide: an 18 px box gets
                // about 2.6.
                painter->setPen(QPen(theme.onPrimary, std::max(1.6, box.width() / 7), Qt::SolidLine, Qt::RoundCap,
                                     Qt::RoundJoin));
                painter->setBrush(Qt::NoBrush);
                if (on) {
                    // The tick's points are fractions of the box. In an 18 px box it runs from
                    // (4.0, 9.4) down to (7.6, 13.0) and up to (14.0, 5.4).
                    QPainterPath tick;
                    tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
                    tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
                    tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
                    painter->drawPath(tick);
                } else {
                    painter->drawLine(QPointF(box.left() + box.width() * 0.25, box.center().y()),
                                      QPointF(box.right() - box.width() * 0.25, box.center().y()));
                }
            } else {
                painter->setPen(QPen(edge, 1.6));
                painter->setBrush(theme.surface);
                // Inset by half the 1.6 pen, so the outline ends where the filled box would and a
                // box does not change size when checked.
                painter->drawRoundedRect(box.adjusted(0.8, 0.8, -0.8, -0.8), 2.5, 2.5);
            }
            painter->restore();
            return;
        }
        if (element == PE_IndicatorRadioButton) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QRectF circle = QRectF(option->rect).adjusted(1.8, 1.8, -1.8, -1.8);
            painter->setPen(QPen(on ? fill : edge, 1.6));
            painter->setBrush(theme.surface);
            painter->drawEllipse(circle);
            if (on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(fill);
                // The dot keeps 46 % of the circle's width, 27 % being taken off on each side.
                const qreal inset = circle.width() * 0.27;
                painter->drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
            }
            painter->restore();
            return;
        }
        // Only buttons that are on are painted here. A null widget fails the cast and falls
        // through to the platform's drawing.
        if (element == PE_PanelButtonCommand && on && qobject_cast<const QAbstractButton*>(widget) != nullptr) {
            // A chosen button of a set (a period, a list): filled with the primary colour.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
            painter->restore();
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_PushButtonBevel && (option->state & State_HasFocus) &&
            qobject_cast<const QAbstractButton*>(widget) != nullptr) {
            // A button the theme's style sheet leaves to the platform wears its ring over the platform's own
            // frame, inside its edges: the focus changes nothing of its size or of the room its label has (a
            // focused look with a border and padding of its own cut the middle of long labels).
            QProxyStyle::drawControl(element, option, painter, widget);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            // A chosen button is filled with the primary colour: its ring takes the text colour, as a filled one's.
            const CorvelTheme& theme = currentTheme();
            painter->setPen(QPen((option->state & State_On) ? theme.onSurface : theme.primaryStrong, 2));
            painter->setBrush(Qt::NoBrush);
            // A 2 px pen centred 1 px inside reaches exactly to the button's edge, so nothing is
            // clipped.
            painter->drawRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), 4, 4);
            painter->restore();
            return;
        }
        // Goes with the filled panel of drawPrimitive: the label must take onPrimary to be
        // readable on it. A disabled button keeps the faded text of its palette.
        if (element == CE_PushButtonLabel && (option->state & State_On) && (option->state & State_Enabled)) {
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                // The option is const and belongs to the caller, so the new text colour is set on
                // a copy.
                QStyleOptionButton chosen = *button;
                chosen.palette.setColor(QPalette::ButtonText, currentTheme().onPrimary);
                QProxyStyle::drawControl(element, &chosen, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

} // namespace

// The result does not depend on the order of the colours. It runs from 1 for equal colours to 21
// for black on white (1.05 / 0.05).
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette CorvelTheme::palette() const {
    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, onSurface);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, surfaceContainerHigh);
    p.setColor(QPalette::Text, onSurface);
    p.setColor(QPalette::PlaceholderText, onSurfaceVariant);
    p.setColor(QPalette::Button, surfaceContainerHigh);
    p.setColor(QPalette::ButtonText, onSurface);
    // Item delegates draw from this role too: the catalogue tiles take their add sign and focus
    // ring from Highlight.
    p.setColor(QPalette::Highlight, primaryStrong);
    p.setColor(QPalette::HighlightedText, onPrimary);
    // Tooltips swap text and surface colours, so they stand out in both themes.
    p.setColor(QPalette::ToolTipBase, onSurface);
    p.setColor(QPalette::ToolTipText, surface);
    p.setColor(QPalette::Link, primaryStrong);
    QColor disabled = onSurface;
    disabled.setAlphaF(0.38f);
    // Setting a role without a group fills all the groups, so the disabled colours must be written
    // after the general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    return p;
}

QString CorvelTheme::styleSheet() const {
    QColor disabledFill = onSurface;
    disabledFill.setAlphaF(0.12f);
    QColor disabledText = onSurface;
    disabledText.setAlphaF(0.38f);
    QColor hover = primary;
    hover.setAlphaF(0.08f);
    // A theme whose outlineVariant was not set falls back to the text colour, as an invalid colour
    // would have no useful name.
    const QString outline = css(outlineVariant.isValid() ? outlineVariant : onSurface);
    // The first arg() call fills %1 to %9 and the second %10 to %19, in the order of their
    // arguments. A new value therefore goes at the end with the next number; inserted in the
    // middle, it would shift the ones after it. The focus paddings %18 and %19 are the normal ones
    // less the 2 px border, never below 0, so a focused button keeps its size.
    return QStringLiteral(
               "QWidget#tlr-page { background: %1; }"
               "QFrame[tlrCard=\"true\"] { background: %2; border: 1px solid %3; border-radius: %4px; }"
               "QLineEdit { background: %2; color: %5; border: 1px solid %3; border-radius: %6px;"
               " padding: %7px %8px; }"
               "QLineEdit:focus { border: 2px solid %9; }"
               "QPushButton[tlrFilled=\"true\"] { background: %9; color: %10; border: none; border-radius: %11px;"
               " padding: %12px %13px; font-weight: 600; }"
               "QPushButton[tlrFilled=\"true\"]:disabled { background: %14; color: %15; }"
               "QPushButton[tlrText=\"true\"] { background: transparent; color: %9; border: none;"
               " border-radius: %11px; padding: 8px 12px; text-align: left; }"
               "QPushButton[tlrText=\"true\"]:hover { background: %16; }"
               "QPushButton[tlrText=\"true\"]:disabled { color: %15; }"
               "QToolButton[tlrRound=\"true\"] { background: %17; border: none; border-radius: 22px; }"
               "QToolButton[tlrRound=\"true\"]:disabled { background: %14; }"
               "QToolButton[tlrRound=\"true\"]::menu-indicator { image: none; width: 0px; }"
               "QScrollArea { background: transparent; border: none; }"
               "QScrollArea > QWidget > QWidget { background: transparent; }"
               // Whatever has the keyboard focus wears a ring of the primary colour (a filled button, of the
               // text colour around its fill), in both themes. The themed buttons trade as much padding for their
               // ring as it takes; the others keep the platform's frame, and the style draws their ring in it.
               "QPushButton[tlrFilled=\"true\"]:focus { background: %9; color: %10; border: 2px solid %5;"
               " padding: %18px %19px; }"
               "QPushButton[tlrText=\"true\"]:focus { background: transparent; color: %9; border: 2px solid %9;"
               " padding: 6px 10px; }"
               "QToolButton:focus { border: 2px solid %9; border-radius: 8px; }"
               "QToolButton[tlrRound=\"true\"]:focus { border: 2px solid %9; border-radius: 22px; }"
               "QComboBox:focus, QAbstractSpinBox:focus, QTextEdit:focus, QPlainTextEdit:focus {"
               " border: 2px solid %9; border-radius: %6px; background: %2; color: %5; }")
        .arg(css(background), css(surface), outline, QString::number(cardRadius), css(onSurface),
             QString::number(fieldRadius), QString::number(fieldPaddingVertical / 2),
             QString::number(fieldPaddingHorizontal), css(primaryStrong))
        .arg(css(onPrimary), QString::number(buttonRadius), QString::number(buttonPaddingVertical / 2),
             QString::number(buttonPaddingHorizontal), css(disabledFill), css(disabledText), css(hover),
             css(surfaceContainerHigh), QString::number(std::max(0, buttonPaddingVertical / 2 - 2)),
             QString::number(std::max(0, buttonPaddingHorizontal - 2)));
}

const CorvelTheme& currentTheme() {
    return appliedTheme();
}

void applyCorvelTheme(QWidget* window, const CorvelTheme& theme) {
    // Stored first, because the style sheet and palette calls below can cause drawing, which reads
    // this slot.
    appliedTheme() = theme;
    // Once per application: the style reads the theme applied when it draws.
    if (qApp != nullptr && dynamic_cast<CorvelStyle*>(QApplication::style()) == nullptr) {
        // The new style wraps a fresh instance of the current platform style, created by name.
        // QApplication takes ownership. The check above keeps a later theme change from wrapping
        // it again.
        QApplication::setStyle(new CorvelStyle(QApplication::style()->name()));
    }
    // The style sheet first: setting one re-polishes the window, which would drop a palette set before it.
    window->setStyleSheet(theme.styleSheet());
    window->setPalette(theme.palette());
    // Dialogs are windows of their own and style-sheet colours such as palette(highlight) resolve against the
    // application: both take the theme too, or they stay light in the dark theme.
    QApplication::setPalette(theme.palette());
    // Lets the palette and font reach child windows such as dialogs, which do not inherit them by
    // default.
    window->setAttribute(Qt::WA_WindowPropagation);
    window->setAutoFillBackground(true);
    window->setFont(corvelFont());
}

bool registerCorvelFonts() {
    // The static runs the lambda on the first call only; later calls return the same answer, a
    // failure included.
    static const bool registered = [] {
        bool ok = true;
        QStringList latin;
        QStringList arabic;
        for (const char* file : {"NotoSans-Regular.ttf", "NotoSans-Bold.ttf"}) {
            const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/") + QLatin1String(file));
            // A missing file makes the result false but does not stop the rest: with only the
            // regular weight loaded, its family is still registered.
            if (id < 0) {
                qCWarning(lcTheme) << "bundled font missing:" << file;
                ok = false;
                continue;
            }
            latin << QFontDatabase::applicationFontFamilies(id);
        }
        for (const char* file : {"NotoSansArabic-Regular.ttf", "NotoSansArabic-Bold.ttf"}) {
            const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/") + QLatin1String(file));
            if (id < 0) {
                qCWarning(lcTheme) << "bundled font missing:" << file;
                ok = false;
                continue;
            }
            arabic << QFontDatabase::applicationFontFamilies(id);
        }
        // Regular and bold files usually report the same family, which should be listed once.
        latin.removeDuplicates();
        arabic.removeDuplicates();
        // The files carry their own family names; the window asks for its own two names, which resolve to them.
        if (!latin.isEmpty()) {
            QFont::insertSubstitutions(QLatin1String(corvelSansFamily), latin);
        }
        if (!arabic.isEmpty()) {
            QFont::insertSubstitutions(QLatin1String(corvelArabicFamily), arabic);
        }
        return ok && !latin.isEmpty() && !arabic.isEmpty();
    }();
    return registered;
}

QFont corvelFont(int pixelSize, QFont::Weight weight) {
    QFont font;
    // Qt tries families in order for each character, so Latin text takes the first and Arabic
    // letters fall to the second. The names resolve to the bundled files only after
    // registerCorvelFonts has run.
    font.setFamilies({QLatin1String(corvelSansFamily), QLatin1String(corvelArabicFamily)});
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The icon and tooltip announce the theme a press leads to, not the current one. The icon colour
// is taken once, here, so a button built before a theme change keeps the old ink.
ThemeToggle::ThemeToggle(bool dark, std::function<void()> onPressed, QWidget* parent)
    : QToolButton(parent), _dark(dark), _onPressed(std::move(onPressed)) {
    setObjectName(QStringLiteral("theme-toggle"));
    // Matches the tlrRound rules of the style sheet, whose 22 px radius turns this 44 px square
    // into a circle.
    setProperty("tlrRound", true);
    setFixedSize(44, 44);
    setIconSize(QSize(20, 20));
    const QColor ink = currentTheme().onSurface;
    if (dark) {
        setIcon(appIcon(AppIcon::sun, ink));
        setToolTip(t("Activer le thème clair"));
    } else {
        setIcon(appIcon(AppIcon::moon, ink));
        setToolTip(t("Activer le thème sombre"));
    }
    // The button shows only an icon, so screen readers need the tooltip's text as its name.
    setAccessibleName(toolTip());
    connect(this, &QToolButton::clicked, this, [this] {
        // An empty callback is allowed; calling it unchecked would throw.
        if (_onPressed) {
            _onPressed();
        }
    });
}

} // namespace tlr
