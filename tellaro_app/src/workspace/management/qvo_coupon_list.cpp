// The coupons of the marketplace management pane: the list model and its delegate.

#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/review_media_downloader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "management_parts.h"

namespace tlr {

using nlohmann::json;
using namespace management_parts;

namespace {

// Strings come out without JSON quotes, null as an empty string, and other values as their JSON
// text, so the number 15 shows as "15". cardLines relies on the empty result to drop a line or to
// show a missing usage limit as unlimited.
QString shownAsReceived(const json& value) {
    if (value.is_string()) {
        return toQString(value.get<std::string>());
    }
    return value.is_null() ? QString() : toQString(value.dump());
}

// A listed coupon is edited and deleted by its id: one without a number for it would open in the form as a new
// coupon, and saving would make a second one.
bool listedId(const json& id) {
    // The type test comes first, so an id sent as the string "12" is refused like a missing one.
    if (!id.is_number()) {
        return false;
    }
    try {
        // Zero is refused too, because _editCoupon passes 0 to the dialog when there is no coupon
        // to edit.
        return qvoIntegerPart(id) > 0;
    } catch (const std::exception&) {
        // A number qvoIntegerPart can't convert counts as no id, so the caller sees one kind of
        // refusal.
        return false;
    }
}

} // namespace

// One bad item refuses the whole page. _load calls this before it stores the answer, so a page
// that fails here never replaces the one on screen. An empty items array passes.
void management_parts::checkCouponPage(const json& page) {
    const json& items = qvoMember(page, "items");
    const json& next = qvoMember(page, "next_before");
    // A null next_before marks the last page; a string is the cursor that next() pushes for the
    // following one.
    bool ok = page.is_object() && items.is_array() && (next.is_null() || next.is_string());
    if (ok) {
        for (const json& item : items) {
            // The limit has to be null (no limit) or text; a bare number such as 50 is refused,
            // although shownAsReceived could show it.
            const json& limit = qvoMember(item, "usage_limit");
            if (!item.is_object() || !qvoMember(item, "title").is_string() || !(limit.is_null() || limit.is_string()) ||
                !listedId(qvoMember(item, "id"))) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
}

int QvoCouponModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a coupon, and coupons have no children.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant QvoCouponModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    // _lines runs parallel to _rows, one entry per coupon, and setRows replaces both together.
    const QStringList& lines = _lines[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return lines.value(0);
    }
    // The delegate reads all the lines through this role, to paint the card and to compute its
    // height.
    if (role == linesRole) {
        return lines;
    }
    return {};
}

QStringList QvoCouponModel::cardLines(const json& coupon) {
    QStringList lines;
    lines << shownAsReceived(qvoMember(coupon, "title"));
    const json& status = qvoMember(coupon, "status");
    // Any status other than active or expired, even a missing one, reads as limit reached.
    const QString state = status == "active" ? t("Actif") : status == "expired" ? t("Expiré") : t("Limite atteinte");
    const bool percent = qvoMember(coupon, "discount_type") == "percent";
    // The amount and the expiry as the marketplace holds them: a fixed amount is in the shop's own currency,
    // which the page does not know.
    lines << shownAsReceived(qvoMember(coupon, "amount")) + QLatin1Char(' ') +
                 (percent ? QStringLiteral("%") : t("par produit")) + QStringLiteral(" · ") + state;
    const QString description = shownAsReceived(qvoMember(coupon, "description"));
    if (!description.isEmpty()) {
        lines << description;
    }
    const QString limit = shownAsReceived(qvoMember(coupon, "usage_limit"));
    // A usage_count of 3 gives "3 / 50" with a limit of "50", and "3 / Illimité" with a null
    // limit.
    lines << t("Utilisations") + labelColon() + shownAsReceived(qvoMember(coupon, "usage_count")) +
                 QStringLiteral(" / ") + (limit.isEmpty() ? t("Illimité") : limit);
    const QString expire = shownAsReceived(qvoMember(coupon, "expire"));
    if (!expire.isEmpty()) {
        lines << t("Expiration") + labelColon() + expire;
    }
    return lines;
}

// The lines are built before anything is compared, because they hold translated words: after a
// language change the JSON is the same but the lines differ, and the cards have to be redrawn.
void QvoCouponModel::setRows(std::vector<json> rows) {
    std::vector<QStringList> lines;
    lines.reserve(rows.size());
    for (const json& row : rows) {
        lines.push_back(cardLines(row));
    }
    // refreshView calls this on every refresh. Leaving early spares the view a model reset, which
    // would drop its selection and current row.
    if (rows == _rows && lines == _lines) {
        return;
    }
    // Both vectors change between the begin and end calls, so no view reads a row count from one
    // state and lines from the other.
    beginResetModel();
    _rows = std::move(rows);
    _lines = std::move(lines);
    endResetModel();
}

void QvoCouponDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The view uses one painter for all its rows, so the pen, brush, font and render hint are put
    // back at the end.
    painter->save();
    const auto& theme = currentTheme();
    // deleteButton uses the same 4 pixel inset; changing one alone would move the buttons off the
    // card's corner.
    const QRect card = option.rect.adjusted(4, 4, -4, -4);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(theme.outlineVariant);
    painter->setBrush(theme.surface);
    painter->drawRoundedRect(card, 8, 8);
    const bool rtl = option.direction == Qt::RightToLeft;
    const QRect mark =
        rtl ? QRect(card.right() - 44, card.top() + 12, 32, 32) : QRect(card.left() + 12, card.top() + 12, 32, 32);
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme.primary);
    painter->drawEllipse(mark);
    painter->setPen(theme.onPrimary);
    painter->drawText(mark, Qt::AlignCenter, QStringLiteral("%"));
    const QStringList lines = index.data(QvoCouponModel::linesRole).toStringList();
    // The 56 on the mark's side is 12 of margin, 32 of circle and 12 of gap. The 44 on the other
    // side is the 28 pixel button with 8 on each side of it.
    QRect text = rtl ? card.adjusted(44, 10, -56, -10) : card.adjusted(56, 10, -44, -10);
    // Absolute: the right-to-left painter would otherwise flip the edge a second time.
    const Qt::Alignment edge = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    QFont font = option.font;
    for (int i = 0; i < lines.size(); ++i) {
        font.setBold(i == 0);
        painter->setFont(font);
        painter->setPen(i == 0 ? theme.onSurface : theme.onSurfaceVariant);
        // The height is measured after the bold flag is set, since the title's font can have other
        // metrics than the rest.
        const int height = QFontMetrics(font).height();
        painter->drawText(QRect(text.left(), text.top(), text.width(), height), edge | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(lines[i], Qt::ElideRight, text.width()));
        text.setTop(text.top() + height + 2);
    }
    // Without an _enabled callback the buttons are drawn as disabled, and editorEvent ignores
    // clicks in the same case.
    const bool enabled = _enabled && _enabled();
    painter->setPen(enabled ? theme.error : theme.outlineVariant);
    painter->setFont(option.font);
    painter->drawText(deleteButton(option), Qt::AlignCenter, QStringLiteral("✕"));
    painter->setPen(enabled ? theme.primary : theme.outlineVariant);
    painter->drawText(editButton(option), Qt::AlignCenter, QStringLiteral("✎"));
    painter->restore();
}

// Painting, clicks and tooltips all take the rectangle from here, so what is drawn and what reacts
// coincide. For a left-to-right row 300 wide at x 0, the card's right edge is 295 and the button
// covers 259 to 286.
QRect QvoCouponDelegate::deleteButton(const QStyleOptionViewItem& option) {
    const QRect card = option.rect.adjusted(4, 4, -4, -4);
    return option.direction == Qt::RightToLeft ? QRect(card.left() + 8, card.top() + 8, 28, 28)
                                               : QRect(card.right() - 36, card.top() + 8, 28, 28);
}

QRect QvoCouponDelegate::editButton(const QStyleOptionViewItem& option) {
    const QRect remove = deleteButton(option);
    // The shift of 36 is the delete button's height of 28 plus a gap of 8, in both text
    // directions.
    return remove.translated(0, 36);
}

bool QvoCouponDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    // _enabled is asked again at the click, as the state can have changed since the row was
    // painted.
    if (event->type() == QEvent::MouseButtonRelease && _enabled && _enabled() && _remove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (deleteButton(option).contains(mouse->position().toPoint())) {
            // Only the row number leaves the delegate; the screen's callback looks up the coupon.
            // Returning true tells the view that the event is used up.
            _remove(index.row());
            return true;
        }
        if (_edit && editButton(option).contains(mouse->position().toPoint())) {
            _edit(index.row());
            return true;
        }
    }
    return false;
}

bool QvoCouponDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    if (event && event->type() == QEvent::ToolTip) {
        if (deleteButton(option).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), t("Supprimer"), view);
            return true;
        }
        if (editButton(option).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), t("Modifier"), view);
            return true;
        }
    }
    // Elsewhere on the card, and for other help events, the standard handling applies.
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QSize QvoCouponDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The height follows paint(): each line takes the font height plus 2, and the 28 is twice the
    // card inset of 4 plus twice the text padding of 10. Three lines in a font 16 high give 28 + 3
    // × 18 = 82.
    const int lines = int(index.data(QvoCouponModel::linesRole).toStringList().size());
    // No width of its own: a list row spans the viewport, so the list never needs a sideways scroll bar (a
    // width read from the option can be the one before the vertical bar appeared).
    return {0, 28 + lines * (QFontMetrics(option.font).height() + 2)};
}

} // namespace tlr
