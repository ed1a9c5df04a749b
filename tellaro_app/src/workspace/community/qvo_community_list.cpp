// The community screen's list: its model and the delegate that paints the review, badge and notification cards.

#include "tellaro_app/workspace/community/qvo_community_screen.h"

#include "tellaro_app/workspace/community/qvo_badge_dialog.h"

#include "tellaro_app/workspace/community/qvo_followers_area.h"
#include "tellaro_app/workspace/community/qvo_verification_editor.h"

#include "../turn_wait.h"
#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/workspace/community/qvo_review_dialog.h"
#include "tellaro_app/workspace/community/qvo_review_image.h"
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "tellaro_app/workspace/qvo_confirm.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_community_data.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/lifetime.h"
#include "tlr_local_database/local_store.h"
#include "tlr_pos_offline/messaging_cache.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"
#include "tlr_workspace/qvo_community_media.h"
#include "tlr_workspace/qvo_community_rules.h"
#include "tlr_workspace/qvo_review_binding.h"
#include "tlr_workspace/review_media_downloader.h"
#include "tlr_workspace/reviews_cache.h"
#include "tlr_workspace/workspace_url.h"
#include "community_parts.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

using namespace community_parts;

// ---- List model and delegate ----

QvoCommunityListModel::QvoCommunityListModel(CardOf cardOf, QObject* parent)
    : QAbstractListModel(parent), _cardOf(std::move(cardOf)) {}

// Picks the mildest signal that fits. Equal rows signal nothing; the same number of rows is
// announced as changed data, which lets the view keep its indexes and with them an open text;
// another number resets the model. Going from 20 rows to 20 others reports rows 0 to 19, while
// going to 21 resets.
void QvoCommunityListModel::setRows(std::vector<json> rows) {
    if (rows == _rows) {
        return;
    }
    if (rows.size() == _rows.size() && !rows.empty()) {
        _rows = std::move(rows);
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
        return;
    }
    // The rows may change only between the two reset calls. A reset also invalidates persistent
    // indexes, including the one the delegate holds for its open text.
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

// Builds the card anew at each call, for painting and for mouse handling alike, so _cardOf should
// stay cheap. A row out of range or an exception in _cardOf gives an empty card, so one bad row
// does not stop the others from being drawn.
QvoCommunityCard QvoCommunityListModel::card(int row) const {
    if (row < 0 || row >= rowCount()) {
        return {};
    }
    try {
        return _cardOf(_rows[static_cast<std::size_t>(row)]);
    } catch (...) {
        return {};
    }
}

// The layout signals make the view ask sizeHint() again. The rows keep their places, so no
// persistent index has to be moved.
void QvoCommunityListModel::setCardHeight(int height) {
    if (height == _cardHeight) {
        return;
    }
    Q_EMIT layoutAboutToBeChanged();
    _cardHeight = height;
    Q_EMIT layoutChanged();
}

void QvoCommunityListModel::repaint() {
    // With no rows the last index would be row -1, which is not valid in the signal.
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
    }
}

int QvoCommunityListModel::rowCount(const QModelIndex& parent) const {
    // Qt expects a flat list to report no children under a valid index.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant QvoCommunityListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    // Serves accessibility and plain text uses; the delegate paints from card() and does not read
    // this role.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        const QvoCommunityCard c = card(index.row());
        return c.title + QLatin1Char('\n') + c.subtitle;
    }
    return {};
}

// Places a button for painting and for the click test alike, so both agree. Button 0 is the
// outermost one and the next ones follow inwards. Were kButtonWidth 100 and the card 400 wide from
// x 0, button 0 would span 292 to 391, or 8 to 107 from right to left. A number out of range gives
// an empty rectangle, which contains no point.
QRect QvoCommunityCardDelegate::buttonRect(const QRect& cardRect, const QvoCommunityCard& card, int button, bool rtl) {
    if (button < 0 || button >= static_cast<int>(card.buttons.size())) {
        return {};
    }
    // Buttons are centred in the upper band and not in the whole card, so they stay level with the
    // picture when a strip makes the card taller. The 8 is the margin of 4 above and below that
    // callers have already taken off the row.
    const int band = std::min(cardRect.height(), kCardHeight - 8);
    const int top = cardRect.top() + (band - 32) / 2;
    const int offset = (button + 1) * (kButtonWidth + 8);
    // QRect::right() is the last pixel inside the rectangle, one less than left plus width, hence
    // the added 1.
    const int left = rtl ? cardRect.left() + offset - kButtonWidth : cardRect.right() - offset + 1;
    return {left, top, kButtonWidth, 32};
}

// The strip starts where the upper band ends, so it fits only when the model's card height is
// above kCardHeight. Its inset is a margin of 12, the picture and a gap of 12, which lines it up
// with the text; from right to left the same space is left free on the other side.
QRect QvoCommunityCardDelegate::stripRect(const QRect& cardRect, bool rtl) {
    const int top = cardRect.top() + kCardHeight - 8;
    const int inset = 24 + kPicture;
    const int width = std::max(0, cardRect.width() - inset - 12);
    return {rtl ? cardRect.left() + 12 : cardRect.left() + inset, top, width, QvoReviewMedia::kPreview};
}

void QvoCommunityCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    // Exceptions are held inside the method, since Qt does not support them passing through its
    // event handling.
    try {
        const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
        if (model == nullptr) {
            return;
        }
        const QvoCommunityCard card = model->card(index.row());
        const CorvelTheme& theme = currentTheme();
        const bool rtl = option.direction == Qt::RightToLeft;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // This margin of 4 is repeated in editorEvent(), eventFilter() and updateEditorGeometry();
        // changing it in one place would shift clicks or the selectable text away from what is
        // drawn.
        const QRect box = option.rect.adjusted(4, 4, -4, -4);
        QPainterPath path;
        path.addRoundedRect(box, 12, 12);
        painter->fillPath(path, card.marked ? theme.surfaceContainerHigh : theme.surface);
        painter->setPen(theme.outlineVariant);
        painter->drawPath(path);
        const int picture = kPicture;
        const int band = std::min(box.height(), kCardHeight - 8);
        const QRect pictureRect(rtl ? box.right() - 12 - picture : box.left() + 12, box.top() + (band - picture) / 2,
                                picture, picture);
        // A card without its own picture painter gets its initial on a rounded square.
        if (card.picture) {
            card.picture(*painter, pictureRect);
        } else {
            QPainterPath round;
            round.addRoundedRect(pictureRect, 12, 12);
            painter->fillPath(round, theme.outlineVariant);
            QFont letterFont = option.font;
            letterFont.setPixelSize(static_cast<int>(picture * 0.45));
            painter->setFont(letterFont);
            painter->setPen(theme.onSurface);
            painter->drawText(pictureRect, Qt::AlignCenter, card.initial);
        }
        if (card.strip) {
            card.strip(*painter, stripRect(box, rtl), rtl);
        }
        painter->setPen(theme.onSurface);
        // Each button takes its width and a gap of 8, the same step as in buttonRect(), so the
        // text ends before the innermost button.
        const int buttonsWidth = static_cast<int>(card.buttons.size()) * (kButtonWidth + 8);
        const QRect bandRect(box.left(), box.top(), box.width(), band);
        QRect textRect = bandRect.adjusted(24 + picture, 8, -12 - buttonsWidth, -8);
        if (rtl) {
            textRect = bandRect.adjusted(12 + buttonsWidth, 8, -24 - picture, -8);
        }
        // The side is already chosen for the reading direction. Without AlignAbsolute, Qt would
        // mirror it once more when painting from right to left.
        const Qt::Alignment side = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
        QFont titleFont = option.font;
        titleFont.setPixelSize(15);
        titleFont.setWeight(QFont::DemiBold);
        painter->setFont(titleFont);
        const QFontMetrics titleMetrics(titleFont);
        painter->drawText(QRect(textRect.left(), textRect.top(), textRect.width(), titleMetrics.height()),
                          side | Qt::AlignVCenter,
                          titleMetrics.elidedText(card.title, Qt::ElideRight, textRect.width()));
        QFont lineFont = option.font;
        lineFont.setPixelSize(13);
        painter->setFont(lineFont);
        const QFontMetrics lineMetrics(lineFont);
        // The title's height and the gap of 2 are computed again in textRect(); both must agree
        // for the selectable label to lie exactly over the painted line.
        int y = textRect.top() + titleMetrics.height() + 2;
        // The open label shows the selectable text of its row.
        const bool textOpen = _selectable.isValid() && _selectable.row() == index.row();
        // Goes over addresses and not copies, so the review text can be recognised below by
        // comparing pointers.
        for (const QString* line : {&card.subtitle, &card.text, &card.detail}) {
            if (line->isEmpty()) {
                // An empty line takes no room, and the following ones move up.
                continue;
            }
            painter->setPen(line == &card.text ? theme.onSurface : theme.onSurfaceVariant);
            if (line != &card.text || !textOpen) {
                painter->drawText(QRect(textRect.left(), y, textRect.width(), lineMetrics.height()),
                                  side | Qt::AlignVCenter,
                                  lineMetrics.elidedText(line->simplified(), Qt::ElideRight, textRect.width()));
            }
            // Advances also when the text was left to the open label, so the detail line keeps its
            // place.
            y += lineMetrics.height() + 2;
        }
        for (int i = 0; i < static_cast<int>(card.buttons.size()); ++i) {
            const QRect button = buttonRect(box, card, i, rtl);
            QPainterPath shape;
            shape.addRoundedRect(button, 16, 16);
            // An enabled button uses this colour for its outline and its label; a disabled one
            // changes to another before the label is drawn.
            painter->setPen(card.enabled(i) ? theme.primary : theme.outlineVariant);
            painter->drawPath(shape);
            if (!card.enabled(i)) {
                painter->setPen(theme.onSurfaceVariant);
            }
            painter->drawText(
                button, Qt::AlignCenter,
                lineMetrics.elidedText(card.buttons[static_cast<std::size_t>(i)], Qt::ElideRight, button.width() - 12));
        }
        painter->restore();
    } catch (...) {
    }
}

QSize QvoCommunityCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // As wide as the view's viewport: a card never needs a horizontal scroll bar.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    // The width of 320 is the floor, and it is used as it is when the option names no item view.
    // The height comes from the model, so all rows are equally tall.
    return {view != nullptr ? std::max(view->viewport()->width(), 320) : 320,
            model != nullptr ? model->cardHeight() : kCardHeight};
}

QRect QvoCommunityCardDelegate::textRect(const QRect& cardRect, const QvoCommunityCard& card, const QFont& font,
                                         bool rtl) {
    if (card.text.isEmpty()) {
        return {};
    }
    const int band = std::min(cardRect.height(), kCardHeight - 8);
    const int buttonsWidth = static_cast<int>(card.buttons.size()) * (kButtonWidth + 8);
    const QRect bandRect(cardRect.left(), cardRect.top(), cardRect.width(), band);
    const QRect area = rtl ? bandRect.adjusted(12 + buttonsWidth, 8, -24 - kPicture, -8)
                           : bandRect.adjusted(24 + kPicture, 8, -12 - buttonsWidth, -8);
    QFont titleFont = font;
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    QFont lineFont = font;
    lineFont.setPixelSize(13);
    const int lineHeight = QFontMetrics(lineFont).height();
    int y = area.top() + QFontMetrics(titleFont).height() + 2;
    if (!card.subtitle.isEmpty()) {
        y += lineHeight + 2;
    }
    return {area.left(), y, area.width(), lineHeight};
}

// Starts watching the view's mouse events and needs a view that is not null. It does not install
// the delegate on the view; that is left to the caller. The viewport is stored as well, so
// eventFilter() can compare it without going through the view.
void QvoCommunityCardDelegate::attach(QListView* view) {
    _view = view;
    _viewport = view->viewport();
    view->viewport()->installEventFilter(this);
}

// The editor is a label for reading: painted text cannot be selected, so the pressed row gets a
// real widget over its text line. Nothing is edited.
QWidget* QvoCommunityCardDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                                const QModelIndex&) const {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("qvo-community-card-text"));
    // Plain text: a customer's review that looks like markup is shown as written.
    label->setTextFormat(Qt::PlainText);
    // AlignLeading follows the label's layout direction, so the text starts on the same side as
    // the painted line.
    label->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFocusPolicy(Qt::ClickFocus);
    QFont lineFont = option.font;
    // The same size as the painted line, and no margins below, so the text does not jump when the
    // label takes its place.
    lineFont.setPixelSize(13);
    label->setFont(lineFont);
    label->setContentsMargins(0, 0, 0, 0);
    label->setMargin(0);
    // Lets the card painted beneath show through, whether it is marked or not.
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setStyleSheet(
        QStringLiteral("QLabel{background:transparent;color:%1;}").arg(currentTheme().onSurface.name()));
    return label;
}

// The view calls this when the label opens and again when the model reports changed data, so an
// open label follows new rows.
void QvoCommunityCardDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* label = qobject_cast<QLabel*>(editor);
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    if (label != nullptr && model != nullptr) {
        // One line, as painted; the whole text is selected and copied.
        label->setText(model->card(index.row()).text.simplified());
    }
}

// Goes through the same textRect() as the press test. If the card's text has become empty, the
// rectangle is empty too and the label shrinks to nothing.
void QvoCommunityCardDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                    const QModelIndex& index) const {
    const auto* model = qobject_cast<const QvoCommunityListModel*>(index.model());
    if (model == nullptr) {
        return;
    }
    editor->setGeometry(textRect(option.rect.adjusted(4, 4, -4, -4), model->card(index.row()), option.font,
                                 option.direction == Qt::RightToLeft));
}

// Null when no text is open, when the view is gone, or when the row's persistent index was
// invalidated, as by a model reset. Callers must check it.
QLabel* QvoCommunityCardDelegate::selectableText() const {
    if (!_view || !_selectable.isValid()) {
        return nullptr;
    }
    return qobject_cast<QLabel*>(_view->indexWidget(_selectable));
}

// Can be called with nothing open: the state is cleared either way. The viewport is redrawn
// because paint() left the line out while the label covered it.
void QvoCommunityCardDelegate::closeSelectable() {
    if (_view && _selectable.isValid()) {
        _view->closePersistentEditor(_selectable);
        _view->viewport()->update();
    }
    _selectable = QPersistentModelIndex();
    _dragInto = nullptr;
}

bool QvoCommunityCardDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Only mouse events are looked at: the others reach the viewport also while the view is being destroyed.
    const QEvent::Type type = event->type();
    if ((type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) ||
        watched != _viewport.data() || !_view) {
        return QStyledItemDelegate::eventFilter(watched, event);
    }
    try {
        // The press began on the viewport, so Qt keeps sending the moves and the release there.
        // They are passed to the label as copies with the position converted to its coordinates;
        // otherwise the drag would select nothing.
        const auto forward = [this, event](QLabel* label) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPointF at = label->mapFrom(_view->viewport(), mouse->position().toPoint());
            QMouseEvent copy(mouse->type(), at, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                             mouse->modifiers());
            QCoreApplication::sendEvent(label, &copy);
        };
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            const QModelIndex index = _view->indexAt(at);
            const auto* model = qobject_cast<const QvoCommunityListModel*>(_view->model());
            bool overText = false;
            // Other mouse buttons count as a press beside the text, so they close an open one.
            if (mouse->button() == Qt::LeftButton && index.isValid() && model != nullptr) {
                const QRect box = _view->visualRect(index).adjusted(4, 4, -4, -4);
                overText =
                    textRect(box, model->card(index.row()), _view->font(), _view->layoutDirection() == Qt::RightToLeft)
                        .contains(at);
            }
            // The event is let through, so the view handles the press as usual and editorEvent()
            // can turn the release into a click.
            if (!overText) {
                closeSelectable();
                return false;
            }
            // Opens a label unless this row already has a live one. The former is closed first, so
            // at most one text is open at a time.
            if (_selectable != QPersistentModelIndex(index) || selectableText() == nullptr) {
                closeSelectable();
                _selectable = QPersistentModelIndex(index);
                // Makes the view call createEditor(), setEditorData() and updateEditorGeometry()
                // for the row.
                _view->openPersistentEditor(index);
                _view->viewport()->update();
            }
            if (QLabel* label = selectableText()) {
                // The press that opened the text starts its selection: the drag goes on inside it.
                label->setFocus(Qt::MouseFocusReason);
                forward(label);
                _dragInto = label;
            }
            // The view does not get this press: a press on the text starts a selection, not a
            // click on the card.
            return true;
        }
        // Without a drag begun in the text, moves go on to the view unchanged.
        if (event->type() == QEvent::MouseMove && _dragInto) {
            forward(_dragInto);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease && _dragInto) {
            forward(_dragInto);
            // Ends the drag. The release is consumed as well, so selecting text does not reach
            // editorEvent() and opens nothing.
            _dragInto = nullptr;
            return true;
        }
    } catch (...) {
    }
    return false;
}

// Turns a release into one clicked() signal with the row and a target: the number of a button,
// kStrip, or -1 for the rest of the card. Buttons are tested first, then the strip. Both use the
// rectangles that paint() draws with.
bool QvoCommunityCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const auto* list = qobject_cast<QvoCommunityListModel*>(model);
    if (list == nullptr) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QvoCommunityCard card = list->card(index.row());
    const QRect box = option.rect.adjusted(4, 4, -4, -4);
    for (int i = 0; i < static_cast<int>(card.buttons.size()); ++i) {
        if (buttonRect(box, card, i, option.direction == Qt::RightToLeft).contains(mouse->position().toPoint())) {
            // A disabled button swallows the click without a signal, so that it is not taken for a
            // click on the card behind it.
            if (card.enabled(i)) {
                Q_EMIT clicked(index.row(), i);
            }
            return true;
        }
    }
    // The rectangle can be computed for cards without a strip too, hence the test of card.strip
    // first.
    if (card.strip && stripRect(box, option.direction == Qt::RightToLeft).contains(mouse->position().toPoint())) {
        Q_EMIT clicked(index.row(), kStrip);
        return true;
    }
    Q_EMIT clicked(index.row(), -1);
    return true;
}

} // namespace tlr
