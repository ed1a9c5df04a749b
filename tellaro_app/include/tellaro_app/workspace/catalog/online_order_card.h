#pragma once

#include <QColor>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QFont;
class QPainter;

namespace tlr {

class Clock;
class StoreController;
class StoredProductImage;

// What the folded row of one imported order shows, already translated. A deleted order and an order whose
// data cannot be drawn get a plain row: their title and `note` only.
struct OnlineOrderRow {
    enum Kind { order, deleted, malformed };
    Kind kind = order;
    QString title;
    // The chip of a sub-order ("Groupe nº …"), none for a single order.
    std::optional<QString> group;
    QString status;
    QColor statusColor;
    QString date;
    QString articles;
    QString total;
    // Why a plain row shows no more.
    QString note;

    // The status, date, article count and total joined with " • ", as one line of text.
    QString subtitle() const;
};

// The read-only card of one imported marketplace order, unfolded: its header (the folded row, which folds the
// card again when clicked), the customer and payment blocks, the shop's lines with their covers from the
// register's image store, and the totals. The folded row alone is painted by the orders list (`paintRow`);
// only an unfolded order holds this widget. The card records and sends nothing, and never asks the server for
// a picture.
class OnlineOrderCard : public QWidget {
    Q_OBJECT

public:
    // The space the card's box and padding take on each side, and at the top and bottom.
    static constexpr int kInsetX = 6;
    static constexpr int kInsetY = 4;
    static constexpr int kPadding = 12;
    // From this content width on, the customer and payment blocks stand side by side.
    static constexpr int kSideBySide = 850;
    static constexpr int kTotalsWidth = 520;
    static constexpr int kLinesMinWidth = 640;

    OnlineOrderCard(StoreController& controller, nlohmann::json order, QWidget* parent = nullptr);
    ~OnlineOrderCard() override;

    // "order-" + "order_id": the key of the order's row in the list.
    static QString key(const nlohmann::json& order);
    // "online-order-" + "order_id": where the row's unfolding is remembered.
    static QString expansionKey(const nlohmann::json& order);
    // Whether the order's data cannot be drawn: "lines" neither absent nor a list of objects, a line's
    // "variation_attributes" neither absent, an empty list nor an object (or holding a value that is neither a
    // text nor a number), or a "parent_order_id" present but not an integer.
    static bool malformed(const nlohmann::json& order);
    // The amount of `base` in `map` (the order or one of its lines) in the order's currency: `fcfa` of an
    // integer base + "_xof" for XOF, the base + "_amount" as it arrives followed by the currency code for any
    // other; "Non renseigné" when missing, and also for an "_xof" value that is not an integer.
    static QString amount(const nlohmann::json& order, const nlohmann::json& map, const std::string& base);
    static QColor statusColor(const std::string& status);
    static OnlineOrderRow row(const nlohmann::json& order, const Clock& clock);

    // The height of the header's content (icon, title, wrapped subtitle) at the given content width.
    static int headerHeight(const OnlineOrderRow& row, const QFont& font, int width);
    // The header's content in `content` (the box's inside, padding excluded), right to left when asked.
    static void paintHeader(QPainter& painter, const QRect& content, const OnlineOrderRow& row, const QFont& font,
                            bool rightToLeft);
    // A folded row: its box in `rect` (insets included) and its header.
    static int rowHeight(const OnlineOrderRow& row, const QFont& font, int width);
    static void paintRow(QPainter& painter, const QRect& rect, const OnlineOrderRow& row, const QFont& font,
                         bool rightToLeft);

    const nlohmann::json& order() const { return _order; }
    // The width the customer and payment blocks share.
    int availableWidth() const;
    bool sideBySide() const;
    // The totals box as shown: each row's label and value.
    QList<QPair<QString, QString>> totals() const;
    QList<StoredProductImage*> thumbnails() const { return _thumbnails; }

    // Measured with the fonts the card is shown with, also before it is first shown.
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The header was clicked: the list folds the card.
    void collapseRequested();
    // The card needs another height at its width than the one it was given (fonts settled, texts changed).
    void heightChanged();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* _section(QWidget* context, const QString& title, const QList<QWidget*>& lines);
    QWidget* _total(const QString& label, const QString& value, bool strong = false);
    QWidget* _client(QWidget* context);
    QWidget* _payment(QWidget* context);
    QWidget* _lines(QWidget* context);
    QWidget* _totals(QWidget* context);
    void _openCover(const nlohmann::json& line);
    void _checkHeight();

    StoreController& _controller;
    nlohmann::json _order;
    QWidget* _blocks = nullptr;
    QWidget* _totalsBox = nullptr;
    QList<StoredProductImage*> _thumbnails;
    bool _heightCheck = false;
};

// An ISO-8601 time text in the clock's local zone: day/month/year à hour:minute, the year unpadded
// (05/03/2026 à 09:07); "Date non renseignée" when missing or unreadable. A time without an offset is UTC.
QString onlineOrderDate(const nlohmann::json& value, const Clock& clock);

} // namespace tlr
