#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QToolButton>

#include <functional>

class QWidget;

namespace tlr {

enum class Brightness { light, dark };

// The register's one visual theme, in its light or dark form. The scheme colours follow a tonal palette of
// the seed 0xFF62B02A; primary, surface and page background are fixed values.
struct CorvelTheme {
    Brightness brightness = Brightness::light;
    QColor seed;
    QColor primary;
    QColor onPrimary;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant; // muted text
    QColor outlineVariant;
    QColor surfaceContainerHigh;
    QColor background;
    QColor error;
    // The primary colour where it carries text (text buttons, and fills under onPrimary text): the primary
    // itself when it reads at 4.5 : 1 or more against the page and the surfaces, a shade darker otherwise.
    QColor primaryStrong;
    int cardRadius = 14;
    int fieldRadius = 10;
    int buttonRadius = 10;
    int fieldPaddingHorizontal = 14;
    int fieldPaddingVertical = 16;
    int buttonPaddingHorizontal = 20;
    int buttonPaddingVertical = 18;

    bool dark() const { return brightness == Brightness::dark; }
    QPalette palette() const;
    // The style sheet of the whole window: cards, outlined fields and filled buttons with the theme's radii.
    QString styleSheet() const;
};

CorvelTheme corvelTheme(Brightness brightness = Brightness::light);

// The contrast ratio of two colours (1 to 21), by their relative luminance.
double contrastRatio(const QColor& a, const QColor& b);

// Colours of the theme currently applied to the window; the light form before any is applied.
const CorvelTheme& currentTheme();
// Makes this the window's theme: palette, style sheet and font of the widget and its children.
void applyCorvelTheme(QWidget* window, const CorvelTheme& theme);

inline constexpr char corvelSansFamily[] = "CorvelSans";
inline constexpr char corvelArabicFamily[] = "CorvelArabic";

// Registers the bundled Noto Sans and Noto Sans Arabic files and makes "CorvelSans" and "CorvelArabic" name
// them. Idempotent; false when a bundled font could not be loaded (the window then uses the system's fonts).
bool registerCorvelFonts();
// "CorvelSans", falling back to "CorvelArabic" for the characters it lacks.
QFont corvelFont(int pixelSize = 14, QFont::Weight weight = QFont::Normal);

// The small round button that switches between the light and the dark form.
class ThemeToggle : public QToolButton {
    Q_OBJECT

public:
    ThemeToggle(bool dark, std::function<void()> onPressed, QWidget* parent = nullptr);

    bool dark() const { return _dark; }

private:
    bool _dark;
    std::function<void()> _onPressed;
};

} // namespace tlr
