/*
 * Provides the shared parts of the delivery windows: a modal dialog base that answers once,
 * coroutines that open a dialog and wait for that answer, notice frames, and a list of painted
 * cards. A caller hands a dialog to the seam, which opens it, waits for its closing signal and
 * returns the result. For lists, the model keeps JSON rows and turns a row into a card through a
 * callback, the delegate paints that card and measures it, and clicks come back as signals with
 * the row number. Painting, measuring and hit testing share the same pixel figures, so they have
 * to change together.
 */
#include "tellaro_app/workspace/delivery/qvo_delivery_dialogs.h"
#include "base/dialog_wait.h"
#include "tlr_domain/lifetime.h"

#include "../turn_wait.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/qvo_confirm.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QAbstractItemView>
#include <QCoro/QCoroSignal>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tlr {

namespace {

// Height in pixels counted for a line of text. Painting steps down by kLine + 4, that is 22, and
// sizeHint multiplies by the same sum; changing one alone would cut or spread the cards.
constexpr int kLine = 18;

} // namespace

// ---- Dialog base ----

_DeliveryDialog::_DeliveryDialog(QWidget* parent) : QDialog(parent) {
    setModal(true);
}

// A dialog destroyed before it answered counts as refused: the waiter in run still receives false
// instead of waiting for a signal that can no longer come.
_DeliveryDialog::~_DeliveryDialog() {
    if (!_answered) {
        _answered = true;
        Q_EMIT closedWith(false);
    }
}

// Fits the dialog to the window it belongs to, or to the screen when it has no parent. The size it
// was built with is kept at the first show, so a later show starts from that size and not from one
// already shrunk.
void _DeliveryDialog::showEvent(QShowEvent* event) {
    if (!_made.isValid()) {
        _made = size();
    }
    const QWidget* over = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    const QSize room = over != nullptr ? over->size() : screen()->availableGeometry().size();
    // The minimum wins over the fit. A 900x700 dialog over an 800x600 window has room for 776x576
    // and takes that; over a 300x300 window the room is 276x276 and it still gets 360x320.
    const QSize fitted = _made.boundedTo(room - QSize(24, 24)).expandedTo(QSize(360, 320));
    if (fitted != size()) {
        setFixedSize(fitted);
    }
    QDialog::showEvent(event);
}

// Gives the answer at most once. The flag is set before hiding and emitting, so a second close
// triggered by either of them, or the destructor later, emits nothing more.
void _DeliveryDialog::closeWith(bool result) {
    if (_answered) {
        return;
    }
    _answered = true;
    hide();
    Q_EMIT closedWith(result);
}

// QDialog brings Escape and the window's close button here. When the dialog is not dismissible the
// call does nothing and the window stays open; otherwise the refusal goes through closeWith like
// the other answers.
void _DeliveryDialog::reject() {
    if (dismissible()) {
        closeWith(false);
    }
}

// ---- Seam ----

QCoro::Task<bool> QvoDeliveryDialogs::confirm(QPointer<QWidget> parent, QString text) {
    return qvoConfirmBox(std::move(parent), QStringLiteral("qvo-delivery-confirm"), std::move(text));
}

// Asks for an hour and a minute and returns nothing when cancelled. An invalid initial time has
// hour and minute -1, which the ranges of the spin boxes bring to 0.
QCoro::Task<std::optional<QTime>> QvoDeliveryDialogs::pickTime(QPointer<QWidget> parent, QTime initial) {
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("qvo-delivery-time-picker"));
    // The dialog deletes itself once closed, so nothing after the wait may read its widgets.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    auto* row = new QHBoxLayout();
    auto* hour = new QSpinBox(dialog);
    hour->setRange(0, 23);
    hour->setValue(initial.hour());
    auto* minute = new QSpinBox(dialog);
    minute->setRange(0, 59);
    minute->setValue(initial.minute());
    for (QSpinBox* box : {hour, minute}) {
        // Stepping up from 23 hours or 59 minutes goes round to 0, and stepping down from 0 goes
        // to the top value.
        box->setWrapping(true);
        // Two digits whatever the system's setting: a 24-hour clock.
        box->setDisplayIntegerBase(10);
    }
    row->addWidget(hour);
    row->addWidget(new QLabel(QStringLiteral(":"), dialog));
    row->addWidget(minute);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(t("Annuler"), QDialogButtonBox::RejectRole);
    buttons->addButton(t("Valider"), QDialogButtonBox::AcceptRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Read as it is accepted, so that the time holds even when the window goes before the waiter resumes.
    auto chosen = std::make_shared<std::optional<QTime>>();
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [chosen, hour, minute] { *chosen = QTime(hour->value(), minute->value()); });
    // The wait is set up before the dialog opens, so its end cannot come before there is something
    // listening.
    DialogWait doneWait(dialog.data());
    auto done = qCoro(&doneWait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    // The value comes from the shared holder filled on acceptance, not from the spin boxes, which
    // may be gone by now.
    std::optional<QTime> picked = result == QDialog::Accepted ? *chosen : std::nullopt;
    co_return picked;
}

// Opens a dialog and returns its answer, then takes care of deleting it; the caller must not
// delete it or use it again. A null dialog is answered with false.
QCoro::Task<bool> QvoDeliveryDialogs::run(QPointer<_DeliveryDialog> dialog) {
    if (!dialog) {
        co_return false;
    }
    // Deletion is left to the deleteLater below, after the answer has arrived.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // The answer a dialog gives from its destructor reaches the waiter, which outlives it.
    DialogWait answer(dialog.data(), &_DeliveryDialog::closedWith);
    auto done = qCoro(&answer, &DialogWait::ended);
    dialog->open();
    const bool result = co_await unowned(std::move(done)) == QDialog::Accepted;
    // The dialog may have been destroyed during the wait, for example with its parent; the guarded
    // pointer is null then.
    if (dialog) {
        // The answer is emitted from within the dialog's own closeWith, so deletion waits for the
        // event loop and does not pull the object from under that call.
        dialog->deleteLater();
    }
    co_await unowned(nextTurn());
    co_return result;
}

QCoro::Task<bool> _confirm(QvoDeliveryDialogs& dialogs, QPointer<QWidget> parent, QString text) {
    return dialogs.confirm(parent, text);
}

// ---- Small pieces ----

QFrame* _notice(const QString& text, QWidget* parent, const QString& objectName) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* label = new QLabel(text, frame);
    // The label's name follows from the frame's: qvo-delivery-held gives qvo-delivery-held-text.
    // An unnamed frame leaves its label unnamed too.
    label->setObjectName(objectName.isEmpty() ? QString() : objectName + QStringLiteral("-text"));
    // Plain text, so that angle brackets in a message show as characters and are not read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    return frame;
}

// Shows the notice exactly when there is a text, even an empty one. Without a text the frame is
// hidden and the label keeps its last words unseen.
void setNoticeText(QFrame* notice, const std::optional<QString>& text) {
    notice->setVisible(text.has_value());
    if (auto* label = notice->findChild<QLabel*>(); label != nullptr && text && label->text() != *text) {
        label->setText(*text);
    }
}

QString _deliveryText(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// This is not a coroutine itself, so a missing client throws at the call, before there is a task
// to await. A caller that handles the error needs the call itself inside its try block.
QCoro::Task<nlohmann::json> _deliveryGet(StoreController& controller, QString path) {
    StoreClient* client = controller.client();
    if (client == nullptr) {
        throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
    }
    return client->get(path);
}

std::vector<nlohmann::json> _rows(const nlohmann::json& value) {
    std::vector<nlohmann::json> rows;
    // Null counts as a list without rows, unlike a value of another type.
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        // A list sent as another type is malformed data, shown as such (as an element that is not an object is).
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    for (const auto& element : value) {
        rows.push_back(objectMap(element));
    }
    return rows;
}

// Keeps a reference to the mutation, which therefore has to outlive this widget. The widgets are
// filled by refresh, here for the first time.
QvoMutationFeedback::QvoMutationFeedback(_Mutation& mutation, QWidget* parent) : QWidget(parent), _mutation(mutation) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-delivery-progress"));
    // An empty range makes the bar run without a percentage, since the length of the request is
    // unknown.
    _progress->setRange(0, 0);
    _progress->setMaximumHeight(4);
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _message = _notice(QString(), this, QStringLiteral("qvo-delivery-message"));
    layout->addWidget(_message);
    _held = _notice(QString(), this, QStringLiteral("qvo-delivery-held"));
    layout->addWidget(_held);
    refresh();
}

// Copies the mutation's state into the widgets. Nothing here listens to the mutation, so refresh
// has to be called after a change of its state.
void QvoMutationFeedback::refresh() {
    _progress->setVisible(_mutation.busy());
    setNoticeText(_message, _mutation.message());
    // A request still held while nothing is running is one whose result is not known, hence the
    // hint to check it; during the run the progress bar stands alone.
    setNoticeText(_held, _mutation.request() && !_mutation.busy()
                             ? std::optional<QString>(t("Résultat à vérifier dans les demandes en attente."))
                             : std::nullopt);
}

// ---- Cards ----

QvoDeliveryRowsModel::QvoDeliveryRowsModel(Painter painter, QObject* parent)
    : QAbstractListModel(parent), _painter(std::move(painter)) {}

// Equal rows do not reset the model, which would make the view lose its place. They are still
// repainted, because the callback may build other texts from the same row, as after a change of
// language.
void QvoDeliveryRowsModel::setRows(std::vector<nlohmann::json> rows) {
    if (rows == _rows) {
        repaint();
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

void QvoDeliveryRowsModel::repaint() {
    // With no rows the last index would be -1, so there is nothing to announce.
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
    }
}

// Builds the card anew at each call, so it follows what the callback sees at that moment. A row
// out of range gives an empty card.
QvoDeliveryCard QvoDeliveryRowsModel::card(int row) const {
    if (row < 0 || row >= static_cast<int>(_rows.size())) {
        return {};
    }
    return _painter(_rows[static_cast<std::size_t>(row)]);
}

int QvoDeliveryRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

// Only the title is given as a role, for generic users of the model; the delegate asks card() for
// the rest.
QVariant QvoDeliveryRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) {
        return {};
    }
    return card(index.row()).title;
}

QvoDeliveryCardDelegate::QvoDeliveryCardDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Place of the remove mark, shared by painting and click testing so that the area that reacts is
// the one drawn. A card starting at x 4 and 300 wide has right() at 303: the mark starts at 263
// and ends at 290. In right-to-left it starts at 16.
QRect QvoDeliveryCardDelegate::removeRect(const QRect& card, bool rightToLeft) {
    const int x = rightToLeft ? card.left() + 12 : card.right() - 40;
    return QRect(x, card.top() + (card.height() - 28) / 2, 28, 28);
}

void QvoDeliveryCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    // The card is not reachable through the roles, so the view must use this model directly:
    // behind a proxy the cast fails and nothing is painted.
    const auto* model = qobject_cast<const QvoDeliveryRowsModel*>(index.model());
    if (model == nullptr) {
        return;
    }
    const QvoDeliveryCard card = model->card(index.row());
    const CorvelTheme& theme = currentTheme();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // This margin makes the gaps between cards. editorEvent repeats the same four numbers to find
    // the remove mark again.
    const QRect box = option.rect.adjusted(4, 3, -4, -3);
    painter->setPen(QPen(card.chosen ? theme.primary : theme.outlineVariant, card.chosen ? 2 : 1));
    // A chosen card is tinted with the primary colour over the surface (the text on it keeps its contrast in
    // both forms of the theme); a lighter primary was a glaring green.
    const auto tint = [&theme](double amount) {
        // Mixes each channel by the given share: a surface of 1.0 and a primary of 0.5 at 0.14
        // give 0.93.
        return QColor::fromRgbF(theme.surface.redF() + (theme.primary.redF() - theme.surface.redF()) * amount,
                                theme.surface.greenF() + (theme.primary.greenF() - theme.surface.greenF()) * amount,
                                theme.surface.blueF() + (theme.primary.blueF() - theme.surface.blueF()) * amount);
    };
    painter->setBrush(card.chosen ? tint(0.14) : theme.surface);
    painter->drawRoundedRect(box, 8, 8);
    // Mirrored in right-to-left: the mark on the right, the remove mark on the left, the text against the mark.
    const bool rtl = option.direction == Qt::RightToLeft;
    // left and right bound the text; each mark drawn below moves the bound on its own side.
    int left = box.left() + 14;
    int right = box.right() - 14;
    if (card.radio) {
        const QRect mark(rtl ? right - 16 : left, box.top() + 12, 16, 16);
        painter->setPen(QPen(theme.primary, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(mark);
        if (card.chosen) {
            painter->setBrush(theme.primary);
            painter->drawEllipse(mark.adjusted(4, 4, -4, -4));
        }
        // The text gives up 28 pixels: 16 for the mark and 12 of gap.
        if (rtl) {
            right -= 28;
        } else {
            left += 28;
        }
    }
    if (card.removable) {
        const QRect mark = removeRect(box, rtl);
        if (rtl) {
            left = mark.right() + 8;
        } else {
            right = mark.left() - 8;
        }
    }
    // The side is already chosen from the direction, and AlignAbsolute keeps Qt from mirroring it
    // a second time.
    const Qt::Alignment align = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    QFont font = option.font;
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    painter->setFont(font);
    painter->setPen(theme.onSurface);
    int y = box.top() + 8;
    const auto line = [&](const QString& text) {
        // Each text stays on a single line and is cut with an ellipsis, which keeps the height
        // foreseen by sizeHint true.
        const QRect place(left, y, right - left, kLine + 2);
        painter->drawText(place, align, painter->fontMetrics().elidedText(text, Qt::ElideRight, place.width()));
        y += kLine + 4;
    };
    line(card.title);
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    painter->setFont(font);
    painter->setPen(theme.onSurfaceVariant);
    if (!card.subtitle.isEmpty()) {
        line(card.subtitle);
    }
    for (const QString& text : card.lines) {
        line(text);
    }
    if (card.removable) {
        const QRect mark = removeRect(box, rtl);
        painter->setPen(QPen(enabled ? theme.error : theme.outlineVariant, 2));
        painter->drawLine(mark.topLeft() + QPoint(8, 8), mark.bottomRight() - QPoint(8, 8));
        painter->drawLine(mark.topRight() + QPoint(-8, 8), mark.bottomLeft() + QPoint(8, -8));
    }
    painter->restore();
}

QSize QvoDeliveryCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const QvoDeliveryRowsModel*>(index.model());
    const QvoDeliveryCard card = model != nullptr ? model->card(index.row()) : QvoDeliveryCard{};
    // The title takes a line even when empty. With a subtitle and one extra line that makes 3, so
    // 22 + 3 * 22 = 88; less the margins the box is 82 high, with 8 above the text.
    const int lines = 1 + (card.subtitle.isEmpty() ? 0 : 1) + static_cast<int>(card.lines.size());
    // As wide as the list shows (its scroll bar left out): never a sideways scroll.
    int width = option.rect.width();
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        width = std::min(width, view->viewport()->width());
    }
    return {width, 22 + lines * (kLine + 4)};
}

// Turns a mouse release into a signal. Other events, and a disabled delegate, go to the base class
// and emit neither signal.
bool QvoDeliveryCardDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || !enabled) {
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* rows = qobject_cast<const QvoDeliveryRowsModel*>(model);
    // On a removable card only the mark reacts. A release elsewhere on it is consumed without a
    // signal, so such a card is never activated.
    if (rows != nullptr && rows->card(index.row()).removable) {
        if (removeRect(option.rect.adjusted(4, 3, -4, -3), option.direction == Qt::RightToLeft)
                .contains(mouse->position().toPoint())) {
            Q_EMIT removed(index.row());
        }
        return true;
    }
    Q_EMIT activated(index.row());
    return true;
}

// The view takes ownership of neither the model nor the delegate; both need an owner of their own
// that outlives it.
QListView* deliveryListView(QvoDeliveryRowsModel* model, QvoDeliveryCardDelegate* delegate, const QString& name,
                            QWidget* parent) {
    auto* view = new QListView(parent);
    view->setObjectName(name);
    view->setModel(model);
    view->setItemDelegate(delegate);
    // Card heights depend on the number of lines, so each row has to be measured by itself.
    view->setUniformItemSizes(false);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The chosen state is part of the card and is painted by the delegate; the view's own
    // selection would be a second one.
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFrameShape(QFrame::NoFrame);
    view->setMouseTracking(true);
    // Laid out again when the width shown changes: the first layout, made before the vertical scroll bar
    // appears, counts the bar's width in and leaves the cards wider than the list (a sideways scroll). A list
    // wrapping its texts is laid out again on any change of size.
    view->setResizeMode(QListView::Adjust);
    view->setWordWrap(true);
    return view;
}

} // namespace tlr
