#pragma once

#include "tellaro_app/base/widgets/icons.h"

#include <QFont>
#include <QFrame>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QAbstractScrollArea;
class QLabel;

namespace tlr {

// The brand block: the brand image, "Tellaro" over "DESKTOP".
class Brand : public QWidget {
    Q_OBJECT

public:
    explicit Brand(QWidget* parent = nullptr);
};

// An error that belongs to a form: dark amber text on a pale amber box. The message is French, translated
// here, and always shown as plain text.
class ErrorNotice : public QFrame {
    Q_OBJECT

public:
    explicit ErrorNotice(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    // The translated text as shown.
    QString text() const;

    static constexpr QRgb textColor = 0xFF805013;
    static constexpr QRgb fillColor = 0xFFFFF1DD;

private:
    QLabel* _label;
};

// The pill that tells whether the register is locked, connected to its local server, or on its own.
class NetworkBadge : public QFrame {
    Q_OBJECT

public:
    NetworkBadge(bool connected, bool locked, QWidget* parent = nullptr);

    // The French text of the state (as given to the translation).
    QString stateText() const { return _stateText; }
    QColor color() const { return _color; }

    static constexpr QRgb autonomousColor = 0xFF956217;
    static constexpr QRgb lockedColor = 0xFFC62828;

private:
    QString _stateText;
    QColor _color;
};

// The placeholder of an empty list: an icon, a title and a message (French texts, translated here).
class EmptyState : public QWidget {
    Q_OBJECT

public:
    EmptyState(AppIcon icon, const QString& title, const QString& message, QWidget* parent = nullptr);

    static constexpr QRgb iconColor = 0xFFABB7A5;
};

// The small turning ring shown while something is read. It turns only while it can be seen: a page kept
// hidden by the shell costs nothing.
class ProgressRing final : public QWidget {
public:
    // `diameter` in logical pixels, `stroke` the ring's width.
    ProgressRing(int diameter, int stroke, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class QTimer* _timer = nullptr;
    int _stroke;
    int _angle = 0;
};

// An amount of whole CFA francs, digits in groups of three, " FCFA" appended; none counts as 0. Isolated
// left to right in Arabic.
QString fcfa(std::optional<std::int64_t> amount);
// An amount text of the marketplace with its currency text, both as received, a space between: "5000.00 XOF".
// The marketplace writes these in its own currency and form, so the register neither regroups the digits nor
// renames the currency. Empty without an amount. Isolated left to right in Arabic, so the amount stays before its
// currency.
QString amountAsReceived(const QString& amount, const QString& currency);
// The parts that are not blank, joined by " · ": a missing part leaves no dangling separator.
QString dotted(const QStringList& parts);
// A quantity in thousandths of a unit: "0", or "1.5", "2", "0.125" for 1 to 9 000 000 000; any other value
// fails "invalid_quantity".
QString quantityLabel(std::int64_t milli);

// A list inside a page that scrolls keeps most of the page's visible height (`least` pixels at the fewest): once
// the page is scrolled to it, it fills the window instead of a band under the page's header.
void keepListRoomInPage(QWidget* list, QAbstractScrollArea* page, int least);

// A word-wrapped label of plain text (never read as markup) in the application's font.
QLabel* plainTextLabel(const QString& text, QWidget* parent, int pixelSize = 14, QFont::Weight weight = QFont::Normal);

// A tooltip that shows the text exactly as given. Qt renders a tooltip that looks like markup as rich text, so
// a name holding "<b>" or "<img …>" from the server or the user would turn into formatting or an image; such a
// text is handed over escaped inside a paragraph, any other text unchanged.
QString plainToolTip(const QString& text);

// The start edge of the interface as an absolute alignment: the right of a mirrored Arabic screen. A label or a
// field would otherwise align a French name by its own direction, at the left of an Arabic screen.
Qt::Alignment startEdge();

// The arrow of a back button: it points to the start edge, so to the right in a mirrored Arabic screen.
QString backArrow();

// Makes Tab walk the keyboard stops of `blocks` in that order (a stop belongs to the nearest block that holds
// it), each block's own stops in their present order: a form whose parts are made in another order than they
// read (a card added later, a field rebuilt) is walked as it reads. All blocks are in one window.
void orderTabStops(const std::vector<QWidget*>& blocks);

// Gives a box that opens over another dialog (a confirmation) an outline of its own: where the desktop draws
// no window frame, it would otherwise read as part of the fields under it. The box must have its object name.
void outlineOverDialog(QWidget* box);

} // namespace tlr
