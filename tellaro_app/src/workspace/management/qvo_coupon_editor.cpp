// The coupon form of the management pane and its chooser of products and categories.

#include "tellaro_app/workspace/management/qvo_coupon_editor.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/management/qvo_management_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"

#include "../turn_wait.h"
#include "base/dialog_wait.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Shows the dialogs for editing a coupon and lets a caller await their outcome as coroutines. The
// form loads a coupon from the store client and keeps it in three places: the JSON object, a map
// of field texts and a map of product titles. It redraws itself from that state after changes such
// as a load, a pick or a save. The chooser and date picker are reached through the shared
// QvoCouponDialogs seam, and their results are written back before the next redraw. Saving builds
// one request and holds on to it until the answer settles it, so an unconfirmed save is repeated
// with the same content. Dialog code runs between waits, so state is checked again after the inner
// dialogs return.
Q_LOGGING_CATEGORY(couponLog, "tlr.ui")

using nlohmann::json;

// Wraps the tasks that button and timer handlers start and then drop, where no caller is left to
// take an exception. Standard exceptions end here as a log line. Anything else first passes
// through rethrowIfStopped, so the order inside the second handler matters: logging first would
// report a stop as a failure.
QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(couponLog) << "coupon:" << failure.what();
    } catch (...) {
        rethrowIfStopped();
        qCWarning(couponLog) << "coupon: unknown failure";
    }
}

// Turns a JSON value into text for a field or label. A string is taken without its quotes, null
// gives an empty text, and other values use their JSON form, so the number 10 becomes "10".
QString textOf(const json& value) {
    if (value.is_string()) {
        return toQString(value.get<std::string>());
    }
    return value.is_null() ? QString() : toQString(value.dump());
}

// The label gets a name so it can be looked up, and the error colour is set on its own palette.
// With `error` false the palette is left alone and the same card serves as a neutral notice.
QLabel* errorNotice(const QString& text, QWidget* parent, const QString& name, bool error = true) {
    auto* label = plainTextLabel(text, parent, 13);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(12);
    if (error) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, currentTheme().error);
        label->setPalette(palette);
    }
    return label;
}

// Refuses typing beyond the limit; a longer loaded text stays whole.
void limitTyping(QLineEdit* edit, int limit) {
    // The last accepted text lives in a shared pointer held by the lambda, so it lasts as long as
    // the connection. It starts from the edit's present text, which means the field must be filled
    // before this function is called.
    auto previous = std::make_shared<QString>(edit->text());
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, limit, previous](const QString& text) {
        // Both conditions are needed. With a limit of 150 and a loaded text of 180 characters,
        // deleting down to 179 is accepted although it is still too long, while growing back to
        // 180 is refused.
        if (text.size() > limit && text.size() > previous->size()) {
            // Puts the cursor back where it was before the refused insertion. With "abc" at a
            // limit of 3, typing x after the a gives "axbc" with the cursor at 2; one character
            // too many moves it back to 1. It is read before setText, which moves the cursor.
            const int cursor = edit->cursorPosition() - int(text.size() - previous->size());
            edit->setText(*previous);
            edit->setCursorPosition(std::max(0, cursor));
            return;
        }
        *previous = text;
    });
}

// Coupon members edited as plain text. _load copies them into _values, and couponToSend writes
// them back as strings, so a key added here takes part in both directions.
const char* const kTextKeys[] = {"title",       "description",          "amount", "min_amount",
                                 "usage_limit", "usage_limit_per_user", "expire"};

// Coupon members that hold lists of ids. _load checks them, and couponToSend rewrites them as
// arrays of integers, turning a missing or non-array member into an empty array.
const char* const kIdKeys[] = {"product_ids", "product_categories", "exclude_product_ids",
                               "excluded_product_categories"};

// Tells which id lists refer to categories. nameOf needs this because category names come from the
// loaded form, while product names come from _titles.
bool categoryKey(const std::string& key) {
    return key == "product_categories" || key == "excluded_product_categories";
}

std::int64_t idPart(const json& value) {
    return qvoIntegerPart(value);
}

} // namespace

// Accepts one to ten digits, then optionally a point or comma with one or two digits. "12", "12,5"
// and "12.50" pass; "-3", ".5", "12.505" and an empty text do not. The pattern is static so it is
// built once.
bool qvoCouponNumber(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,10}(?:[.,][0-9]{1,2})?$"));
    return pattern.match(text).hasMatch();
}

// ---- Seam ----

QCoro::Task<bool> QvoCouponDialogs::editCoupon(QPointer<QWidget> parent, QPointer<StoreController> controller,
                                               std::int64_t couponId) {
    if (!parent || !controller) {
        co_return false;
    }
    // shared_from_this() requires this object to be owned by a shared_ptr already. The editor
    // keeps that pointer, so the seam stays alive while the form can still open a chooser or date
    // picker.
    QPointer<_CouponEditor> dialog = new _CouponEditor(*controller, couponId, shared_from_this(), parent->window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    DialogWait wait(dialog.data());
    // The wait for the end is prepared before open(), so the signal is already being listened for
    // when the dialog can first be closed.
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<std::vector<json>>>
QvoCouponDialogs::select(QPointer<QWidget> parent, QPointer<StoreController> controller, QString title,
                         std::optional<std::vector<json>> categories, std::vector<json> initial) {
    if (!parent || !controller) {
        co_return std::nullopt;
    }
    QPointer<_SelectionDialog> dialog =
        new _SelectionDialog(*controller, std::move(title), std::move(categories), std::move(initial), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto chosen = std::make_shared<std::optional<std::vector<json>>>();
    // The selection is copied while the accepted signal is running, when the dialog still exists.
    // It deletes itself on close, so reading it after the wait would be too late; the shared
    // pointer outlives it.
    QObject::connect(dialog, &QDialog::accepted, dialog, [chosen, dialog] { *chosen = dialog->selection(); });
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    co_return *chosen;
}

// Builds a small calendar dialog on the spot and returns the chosen day, or nullopt when it is
// cancelled or there is no parent. The caller must pass a range that contains `initial`.
QCoro::Task<std::optional<QDate>> QvoCouponDialogs::pickDate(QPointer<QWidget> parent, QDate initial, QDate first,
                                                             QDate last, QString help) {
    if (!parent) {
        co_return std::nullopt;
    }
    QPointer<QDialog> dialog = new QDialog(parent->window());
    dialog->setObjectName(QStringLiteral("qvo-coupon-date-picker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(help);
    auto* column = new QVBoxLayout(dialog);
    auto* calendar = new QCalendarWidget(dialog);
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    column->addWidget(calendar);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(t("Annuler"), QDialogButtonBox::RejectRole);
    buttons->addButton(t("Valider"), QDialogButtonBox::AcceptRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    auto picked = std::make_shared<std::optional<QDate>>();
    // Like the chooser's selection, the date is taken during the accepted signal, because the
    // calendar is destroyed together with its dialog.
    QObject::connect(dialog, &QDialog::accepted, dialog, [picked, calendar] { *picked = calendar->selectedDate(); });
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    co_return *picked;
}

// ---- Chooser ----

int QvoChoiceModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

// Gives the view two lines per row, for example "Mug" over "#12". The tick is not stored in the
// model but asked from the `_ticked` callback by id, so a product stays ticked when another search
// brings it back in a different row.
QVariant QvoChoiceModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const json& row = _rows[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return textOf(qvoMember(row, "title")) + QStringLiteral("\n#") + textOf(qvoMember(row, "id"));
    }
    if (role == Qt::CheckStateRole) {
        std::int64_t id = 0;
        // An id that cannot be read must not throw into the view while it paints; such a row
        // simply shows as unticked.
        try {
            id = idPart(qvoMember(row, "id"));
        } catch (const std::exception&) {
            return Qt::Unchecked;
        }
        return _ticked && _ticked(id) ? Qt::Checked : Qt::Unchecked;
    }
    return {};
}

// Passes the tick on to the `_toggle` callback and reports whether it was taken.
bool QvoChoiceModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || !_toggle) {
        return false;
    }
    const bool changed = _toggle(index.row(), value.toInt() == Qt::Checked);
    // Sent even when the toggle was refused, so that the view asks for the state again and shows
    // the tick the selection really holds.
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    return changed;
}

Qt::ItemFlags QvoChoiceModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}

// Replaces the rows with the smallest change the view can be told about. Equal rows do nothing,
// and rows that extend the present ones are announced as an insertion, which spares the view a
// reset when a further page arrives. Anything else resets the model.
void QvoChoiceModel::setRows(std::vector<json> rows) {
    if (rows == _rows) {
        return;
    }
    // Appended rows keep the rows before them.
    if (rows.size() > _rows.size() && std::equal(_rows.begin(), _rows.end(), rows.begin())) {
        // Row numbers are inclusive: going from 50 rows to 75 announces rows 50 to 74. The begin
        // call must come before the vector changes and the end call after it.
        beginInsertRows({}, int(_rows.size()), int(rows.size()) - 1);
        _rows = std::move(rows);
        endInsertRows();
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

// Asks the view to read the ticks of the whole list again after the selection changed from
// outside. The check for emptiness avoids building an index for row -1.
void QvoChoiceModel::ticksChanged() {
    if (!_rows.empty()) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
    }
}

_SelectionDialog::_SelectionDialog(StoreController& controller, QString title,
                                   std::optional<std::vector<json>> categories, std::vector<json> initial,
                                   QWidget* parent)
    : QDialog(parent), _controller(controller), _categories(std::move(categories)) {
    setObjectName(QStringLiteral("qvo-coupon-chooser"));
    setModal(true);
    setWindowTitle(t(title));
    for (json& entry : initial) {
        const std::int64_t id = idPart(qvoMember(entry, "id"));
        // Duplicate ids in the initial list are dropped and the first entry wins, so the selection
        // holds one entry per id. Erasing by id in tick() relies on this.
        if (std::none_of(_selection.begin(), _selection.end(), [id](const auto& pair) { return pair.first == id; })) {
            _selection.emplace_back(id, std::move(entry));
        }
    }
    auto* column = new QVBoxLayout(this);
    auto* heading = plainTextLabel(t(title), this, 18, QFont::DemiBold);
    column->addWidget(heading);
    column->addWidget(plainTextLabel(t("Rechercher"), this, 13));
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("qvo-chooser-search"));
    _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    connect(_search, &QLineEdit::textEdited, this, &_SelectionDialog::setSearchText);
    column->addWidget(_search);
    _progress = new QProgressBar(this);
    // A range from 0 to 0 makes Qt show a busy bar without a percentage, as the length of a load
    // is not known.
    _progress->setRange(0, 0);
    _progress->setFixedHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    auto* errorRow = new QHBoxLayout();
    _errorLabel = errorNotice(QString(), this, QStringLiteral("qvo-chooser-error"));
    errorRow->addWidget(_errorLabel, 1);
    _retry = new QPushButton(t("Réessayer"), this);
    _retry->setObjectName(QStringLiteral("qvo-chooser-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { guarded(_load()); });
    errorRow->addWidget(_retry);
    column->addLayout(errorRow);
    _count = plainTextLabel(QString(), this, 13);
    _count->setObjectName(QStringLiteral("qvo-chooser-count"));
    column->addWidget(_count);
    _empty = plainTextLabel(t("Aucun résultat."), this, 14);
    _empty->setObjectName(QStringLiteral("qvo-chooser-empty"));
    _empty->setAlignment(Qt::AlignCenter);
    column->addWidget(_empty);
    // The two callbacks work on _selection of this dialog. The model is its child, so they do not
    // outlive the data they use.
    _model = new QvoChoiceModel(
        [this](std::int64_t id) {
            return std::any_of(_selection.begin(), _selection.end(),
                               [id](const auto& pair) { return pair.first == id; });
        },
        [this](int row, bool on) { return tick(row, on); }, this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("qvo-chooser-list"));
    _list->setModel(_model);
    _list->setUniformItemSizes(true);
    column->addWidget(_list, 1);
    _more = new QPushButton(t("Charger la suite"), this);
    _more->setObjectName(QStringLiteral("qvo-chooser-more"));
    connect(_more, &QPushButton::clicked, this, [this] { guarded(_load(true)); });
    column->addWidget(_more, 0, Qt::AlignCenter);
    auto* buttons = new QHBoxLayout();
    auto* clear = new QPushButton(t("Tout désélectionner"), this);
    clear->setObjectName(QStringLiteral("qvo-chooser-clear"));
    connect(clear, &QPushButton::clicked, this, &_SelectionDialog::clearSelection);
    buttons->addWidget(clear);
    buttons->addStretch();
    auto* cancel = new QPushButton(t("Annuler"), this);
    cancel->setObjectName(QStringLiteral("qvo-chooser-cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* accept = new QPushButton(t("Valider"), this);
    accept->setObjectName(QStringLiteral("qvo-chooser-accept"));
    connect(accept, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(accept);
    column->addLayout(buttons);
    resize(650, 470);
    // Single shot, and started again on each change of the search text, so a load follows 350 ms
    // after the last one. Changes at 0, 100 and 200 ms give one load at about 550 ms.
    _timer.setSingleShot(true);
    _timer.setInterval(350);
    connect(&_timer, &QTimer::timeout, this, [this] { guarded(_load()); });
    _search->setFocus();
    refresh();
    guarded(_load());
}

_SelectionDialog::~_SelectionDialog() = default;

// Returns the entries in the order they were ticked, after those given at the start. Entries
// hidden by the present search are included.
std::vector<json> _SelectionDialog::selection() const {
    std::vector<json> entries;
    entries.reserve(_selection.size());
    for (const auto& [id, entry] : _selection) {
        entries.push_back(entry);
    }
    return entries;
}

// Serves both typing and a call from code. The edit is written only when its text differs, and
// since setText does not emit textEdited, this method is not entered again.
void _SelectionDialog::setSearchText(const QString& text) {
    _searchText = text;
    if (_search->text() != text) {
        _search->setText(text);
    }
    _timer.start();
}

// Changes the selection for a shown row and returns false when nothing could be done: a row out of
// range, an unreadable id, or a full selection. Ticking something already ticked, or unticking
// something not selected, counts as success and changes nothing.
bool _SelectionDialog::tick(int row, bool on) {
    if (row < 0 || std::size_t(row) >= _shown.size()) {
        return false;
    }
    const json& entry = _shown[std::size_t(row)];
    std::int64_t id = 0;
    try {
        id = idPart(qvoMember(entry, "id"));
    } catch (const std::exception&) {
        return false;
    }
    const auto found =
        std::find_if(_selection.begin(), _selection.end(), [id](const auto& pair) { return pair.first == id; });
    if (!on) {
        if (found != _selection.end()) {
            _selection.erase(found);
        }
    } else if (found == _selection.end()) {
        // The limit is checked only when adding an entry, so a full selection can still be
        // reduced.
        if (_selection.size() >= limit) {
            refresh();
            return false;
        }
        // A copy of the entry is kept, not the row number, because _shown is replaced by the next
        // search.
        _selection.emplace_back(id, entry);
    }
    refresh();
    return true;
}

void _SelectionDialog::clearSelection() {
    _selection.clear();
    _model->ticksChanged();
    refresh();
}

// Both buttons end here, since QDialog's accept and reject call done. Pending waits and the search
// timer are stopped before the base class closes the dialog and emits its signals.
void _SelectionDialog::done(int result) {
    // A closed chooser shows no later answer.
    _lifetime.end();
    _timer.stop();
    QDialog::done(result);
}

// Sets the visibility of the surrounding controls from _loading, _error, _shown and _cursor. Call
// it after changing one of them; it is cheap and starts no load.
void _SelectionDialog::refresh() {
    _progress->setVisible(_loading);
    _errorLabel->setVisible(_error.has_value());
    _retry->setVisible(_error.has_value());
    if (_error) {
        _errorLabel->setText(*_error);
    }
    _count->setText(QString::number(_selection.size()) + QStringLiteral(" / 200 ") + t("sélectionnés"));
    _empty->setVisible(_shown.empty() && !_loading && !_error);
    _more->setVisible(_cursor.has_value());
    _more->setEnabled(!_loading);
}

// Fills the list, either from the given categories or page by page from the server. `more` appends
// the next page; without it the first page replaces the rows. Closing the dialog ends the wait
// through _lifetime, so the code after it does not touch the list.
QCoro::Task<> _SelectionDialog::_load(bool more) {
    // A newer search makes the wait of this one end.
    _generation.advance();
    // Categories were handed over complete, so they are filtered locally by name, ignoring case.
    // An empty search matches all of them, and no cursor is set, which keeps the button for more
    // rows hidden.
    if (_categories) {
        const QString wanted = _searchText.toLower();
        std::vector<json> shown;
        for (const json& category : *_categories) {
            if (textOf(qvoMember(category, "name")).toLower().contains(wanted)) {
                json entry = category;
                // Categories carry "name" where products carry "title"; adding a title lets the
                // model and the selection treat both alike.
                entry["title"] = qvoMember(category, "name");
                shown.push_back(std::move(entry));
            }
        }
        _shown = std::move(shown);
        _model->setRows(_shown);
        refresh();
        co_return;
    }
    _loading = true;
    _error.reset();
    refresh();
    std::optional<QString> failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        qvo::QueryParameters query{{"q", toUtf8(_searchText.trimmed())}};
        // The cursor is sent back as the server gave it. Without `more` it is left out, so a new
        // search or a retry begins at the first page.
        if (more && _cursor) {
            query.emplace_back("before", *_cursor);
        }
        const json answer = co_await _lifetime.wait(client->get(qvo::workspacePath(QStringLiteral("coupon-products?")) +
                                                                QString::fromStdString(qvo::encodeQuery(query))),
                                                    _generation);
        std::vector<json> items = QvoManagementScreen::_rows(qvoMember(answer, "items"));
        const json& next = qvoMember(answer, "next_before");
        // The cursor is checked before _shown is touched, so an answer with a wrong type leaves
        // the list and the old cursor as they were. Null means there is no further page.
        if (!next.is_null() && !next.is_string()) {
            throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
        }
        if (more) {
            std::vector<json> joined = _shown;
            joined.insert(joined.end(), items.begin(), items.end());
            _shown = std::move(joined);
        } else {
            _shown = std::move(items);
        }
        // Without a cursor refresh() hides the button for more rows, so the end of the results
        // needs no flag of its own.
        _cursor = next.is_string() ? std::optional<std::string>(next.get<std::string>()) : std::nullopt;
        _model->setRows(_shown);
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    if (failure) {
        _error = failure;
    }
    _loading = false;
    refresh();
}

// ---- Coupon form ----

_CouponEditor::_CouponEditor(StoreController& controller, std::int64_t couponId,
                             std::shared_ptr<QvoCouponDialogs> dialogs, QWidget* parent)
    : QDialog(parent), _controller(controller), _couponId(couponId),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QvoCouponDialogs>()) {
    setObjectName(QStringLiteral("qvo-coupon-editor"));
    setModal(true);
    const QString title = couponId != 0 ? t("Modifier un coupon") : t("Créer un coupon");
    setWindowTitle(title);
    auto* outer = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    auto* heading = plainTextLabel(title, this, 18, QFont::DemiBold);
    heading->setObjectName(QStringLiteral("qvo-coupon-editor-title"));
    header->addWidget(heading, 1);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("qvo-coupon-close"));
    _close->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 18));
    _close->setToolTip(t("Fermer"));
    _close->setFlat(true);
    connect(_close, &QPushButton::clicked, this, &_CouponEditor::reject);
    header->addWidget(_close);
    outer->addLayout(header);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    _body = new QVBoxLayout(inner);
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);
    // The footer stays in sight under the form, however far the form scrolls.
    auto* actions = new QHBoxLayout();
    actions->addStretch();
    _footerClose = new QPushButton(t("Fermer"), this);
    _footerClose->setObjectName(QStringLiteral("qvo-coupon-footer-close"));
    connect(_footerClose, &QPushButton::clicked, this, &_CouponEditor::reject);
    actions->addWidget(_footerClose);
    _saveButton = new QPushButton(this);
    _saveButton->setObjectName(QStringLiteral("qvo-coupon-save"));
    connect(_saveButton, &QPushButton::clicked, this, [this] { guarded(_save()); });
    actions->addWidget(_saveButton);
    outer->addLayout(actions);
    // The height follows the parent window at 88 percent, but not below 400. A window of 1000
    // gives 880, one of 440 would give 387 and is raised to 400; without a parent it is 700.
    int height = 700;
    if (parent && parent->window()) {
        height = std::max(400, int(parent->window()->height() * 0.88));
    }
    resize(820, height);
    rebuild();
    guarded(_load());
}

_CouponEditor::~_CouponEditor() {}

QString _CouponEditor::value(const std::string& key) const {
    const auto found = _values.find(key);
    return found == _values.end() ? QString() : found->second;
}

// A locked form ignores the change silently. The widgets are not redrawn here, so a caller who
// wants to see the new text has to call rebuild().
void _CouponEditor::setValue(const std::string& key, const QString& text) {
    if (!locked()) {
        _values[key] = text;
    }
}

// Writes a check box into the coupon itself, not into _values. Ticking "all_products" also turns
// on "apply_new_products"; unticking it leaves that member as it is.
void _CouponEditor::_check(const std::string& key, bool on) {
    if (!_coupon || locked()) {
        return;
    }
    (*_coupon)[key] = on;
    if (key == "all_products" && on) {
        (*_coupon)["apply_new_products"] = true;
    }
    if (key == "all_products") {
        // The included lists are shown only while this flag is off, so the form must be drawn
        // again. The check box being toggled is part of the old content, which is why rebuild()
        // defers the deletion.
        rebuild();
    }
}

void _CouponEditor::setDiscountType(const std::string& type) {
    if (_coupon && !locked()) {
        (*_coupon)["discount_type"] = type;
    }
}

// A coupon not yet loaded, a missing list and a value that is not an array all give an empty
// result, so callers need no checks of their own.
std::vector<std::int64_t> _CouponEditor::_ids(const std::string& key) const {
    std::vector<std::int64_t> ids;
    if (!_coupon) {
        return ids;
    }
    const json& list = qvoMember(*_coupon, key.c_str());
    if (!list.is_array()) {
        return ids;
    }
    for (const json& id : list) {
        ids.push_back(idPart(id));
    }
    return ids;
}

// Finds a readable name for an id, from the loaded categories or from _titles. An id without a
// known name is shown as "#" and its number, such as "#42", so the user still sees that it is
// selected.
QString _CouponEditor::nameOf(const std::string& key, std::int64_t id) const {
    if (categoryKey(key)) {
        const json& categories = _form ? qvoMember(*_form, "categories") : json();
        if (categories.is_array()) {
            for (const json& category : categories) {
                const json& candidate = qvoMember(category, "id");
                if (candidate.is_number()) {
                    try {
                        if (idPart(candidate) == id) {
                            return textOf(qvoMember(category, "name"));
                        }
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    } else if (const auto found = _titles.find(id); found != _titles.end()) {
        return found->second;
    }
    return QStringLiteral("#") + QString::number(id);
}

// Builds the coupon for the request on a copy of the loaded one, so members the form does not edit
// are sent back as they came. The id is taken out because _save puts it beside the coupon as
// "coupon_id".
json _CouponEditor::couponToSend() const {
    json coupon = _coupon.value_or(json::object());
    coupon.erase("id");
    for (const char* key : kTextKeys) {
        QString text = value(key).trimmed();
        // The form accepts a decimal comma, but the amounts are sent with a point: " 12,50 "
        // becomes "12.50".
        if (std::string_view(key) == "amount" || std::string_view(key) == "min_amount") {
            text.replace(QLatin1Char(','), QLatin1Char('.'));
        }
        coupon[key] = toUtf8(text);
    }
    for (const char* key : kIdKeys) {
        coupon[key] = _ids(key);
    }
    return coupon;
}

void _CouponEditor::done(int result) {
    // While a save is running the form cannot be closed, so its answer still finds the form. _save
    // must therefore clear _busy before it calls done().
    if (_busy) {
        return;
    }
    // A closed form shows no later answer.
    _lifetime.end();
    QDialog::done(result);
}

void _CouponEditor::reject() {
    if (_busy) {
        return;
    }
    // A request still held means the save may have been carried out without a confirmed answer.
    // Reporting it as accepted tells the caller that the coupon may have changed.
    done(_request ? QDialog::Accepted : QDialog::Rejected);
}

// Fetches the form and replaces the whole state at once, or leaves it untouched and shows the
// error. It also serves the retry button of a failed first load.
QCoro::Task<> _CouponEditor::_load() {
    // A newer load makes the wait of this one end.
    _loadGeneration.advance();
    _error.reset();
    rebuild();
    std::optional<QString> failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        const std::string query = qvo::encodeQuery({{"coupon_id", std::to_string(_couponId)}, {"refresh", "1"}});
        const json answer = co_await _lifetime.wait(
            client->get(qvo::workspacePath(QStringLiteral("coupon-form?")) + QString::fromStdString(query)),
            _loadGeneration);
        // Data marked as stale is refused, so that editing does not start from an outdated coupon
        // and revision.
        if (qvoMember(answer, "stale") == true) {
            throw DomainError("qvo_stale", TLR_TR("Reconnectez Solbury pour obtenir le formulaire à jour."));
        }
        const json& coupon = qvoMember(answer, "coupon");
        if (!coupon.is_object()) {
            throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
        }
        // Every id list is read here, where a malformed id becomes the form's error: drawing the form and its
        // check boxes read them again and must find nothing that throws.
        for (const char* key : kIdKeys) {
            const json& list = qvoMember(coupon, key);
            if (list.is_array()) {
                for (const json& id : list) {
                    (void)idPart(id);
                }
            }
        }
        // Titles and texts are collected in local maps first. If a product id further down cannot
        // be read, the members still hold their former, matching state.
        std::map<std::int64_t, QString> titles;
        for (const json& product : QvoManagementScreen::_rows(qvoMember(answer, "selected_products"))) {
            titles[idPart(qvoMember(product, "id"))] = textOf(qvoMember(product, "title"));
        }
        std::map<std::string, QString> values;
        for (const char* key : kTextKeys) {
            values[key] = textOf(qvoMember(coupon, key));
        }
        _titles = std::move(titles);
        _values = std::move(values);
        // _coupon and _form are set together and after everything that can fail in the parsing.
        // Code that finds _coupon set relies on this when it reads *_form without a check.
        _coupon = coupon;
        _form = answer;
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    _error = failure;
    rebuild();
}

// Adds a labelled text field bound to _values under `key`, followed by its problem from the last
// save attempt, if there is one. A `max` of 0 means no limit on typing.
QLineEdit* _CouponEditor::_text(QVBoxLayout* column, const char* key, const char* label, int max, bool number) {
    column->addWidget(plainTextLabel(t(QString::fromUtf8(label)), _content, 13));
    auto* edit = new QLineEdit(_content);
    edit->setObjectName(QStringLiteral("qvo-coupon-") + QString::fromLatin1(key));
    edit->setText(value(key));
    if (number) {
        edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    }
    if (max > 0) {
        // Comes after setText, because limitTyping takes the text present at this moment as its
        // starting point.
        limitTyping(edit, max);
    }
    const std::string name = key;
    // The new text goes into _values at once, so rebuild() can throw the widget away and draw the
    // same text again. The key is captured as a string of its own.
    connect(edit, &QLineEdit::textChanged, this, [this, name](const QString& text) { _values[name] = text; });
    _lockable.push_back(edit);
    column->addWidget(edit);
    if (const auto found = _problems.find(key); found != _problems.end()) {
        auto* problem = errorNotice(t(found->second), _content, QStringLiteral("qvo-coupon-problem-") + key);
        problem->setFrameShape(QFrame::NoFrame);
        problem->setMargin(0);
        column->addWidget(problem);
    }
    return edit;
}

// Adds a button with the number of selected ids, for example "(3)", and below it their names. The
// names are capped at four lines so that a long list does not push the rest of the form away.
void _CouponEditor::_selection(QVBoxLayout* column, const char* key, const char* label, bool categories) {
    const std::vector<std::int64_t> ids = _ids(key);
    auto* button = new QPushButton(
        t(QString::fromUtf8(label)) + QStringLiteral(" (") + QString::number(ids.size()) + QLatin1Char(')'), _content);
    button->setObjectName(QStringLiteral("qvo-coupon-") + QString::fromLatin1(key));
    const std::string name = key;
    connect(button, &QPushButton::clicked, this,
            [this, name, label, categories] { guarded(_select(name, label, categories)); });
    _lockable.push_back(button);
    column->addWidget(button, 0, Qt::AlignLeading);
    if (!ids.empty()) {
        QStringList names;
        for (const std::int64_t id : ids) {
            names << nameOf(key, id);
        }
        auto* line = plainTextLabel(names.join(QStringLiteral(", ")), _content, 12);
        line->setObjectName(QStringLiteral("qvo-coupon-names-") + QString::fromLatin1(key));
        line->setWordWrap(true);
        line->setMaximumHeight(4 * line->fontMetrics().lineSpacing());
        column->addWidget(line);
    }
}

// Draws the form anew from _coupon, _values, _problems, _error and _request. Widgets hold nothing
// that is not in those members, so it can be called after any change to them. Pointers to the old
// widgets are invalid afterwards, and keyboard focus in the old content is lost.
void _CouponEditor::rebuild() {
    if (_content) {
        // Out of the tree at once (a control of it may be the one calling); deleted on the next turn.
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    // Must be emptied before new fields are added, because refreshState() would otherwise reach
    // widgets that are about to be deleted.
    _lockable.clear();
    _saveButton->setText(_request ? t("Reprendre la même demande") : t("Enregistrer"));
    _saveButton->setVisible(_coupon.has_value());
    _content = new QWidget(_body->parentWidget());
    _body->addWidget(_content);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    if (!_coupon) {
        if (!_error) {
            auto* progress = new QProgressBar(_content);
            progress->setObjectName(QStringLiteral("qvo-coupon-loading"));
            progress->setRange(0, 0);
            column->addWidget(progress);
        } else {
            column->addWidget(errorNotice(*_error, _content, QStringLiteral("qvo-coupon-error")));
            auto* retry = new QPushButton(t("Réessayer"), _content);
            retry->setObjectName(QStringLiteral("qvo-coupon-retry"));
            connect(retry, &QPushButton::clicked, this, [this] { guarded(_load()); });
            column->addWidget(retry, 0, Qt::AlignCenter);
        }
        column->addStretch();
        // Also needed on this short path: the frame's buttons take their enabled state from here,
        // even when there are no fields.
        refreshState();
        return;
    }
    if (_error) {
        column->addWidget(errorNotice(*_error, _content, QStringLiteral("qvo-coupon-error")));
    }
    if (_request) {
        column->addWidget(errorNotice(t("Réponse non confirmée. Reprenez la même demande ou fermez pour vérifier son "
                                        "résultat."),
                                      _content, QStringLiteral("qvo-coupon-unconfirmed"), false));
    }
    _text(column, "title", TLR_TR("Code du coupon"), 150, false);
    column->addWidget(plainTextLabel(t("Description"), _content, 13));
    auto* description = new QPlainTextEdit(_content);
    description->setObjectName(QStringLiteral("qvo-coupon-description"));
    description->setPlainText(value("description"));
    description->setFixedHeight(3 * description->fontMetrics().lineSpacing() + 16);
    auto previous = std::make_shared<QString>(value("description"));
    connect(description, &QPlainTextEdit::textChanged, this, [this, description, previous] {
        const QString text = description->toPlainText();
        if (text.size() > 4000 && text.size() > previous->size()) {
            // Putting the old text back would emit textChanged and run this handler again. The
            // blocker prevents that, and _values still holds the accepted text, so nothing needs
            // to be written.
            const QSignalBlocker blocker(description);
            description->setPlainText(*previous);
            return;
        }
        *previous = text;
        _values["description"] = text;
    });
    _lockable.push_back(description);
    column->addWidget(description);
    column->addWidget(plainTextLabel(t("Type de réduction"), _content, 13));
    auto* type = new QComboBox(_content);
    type->setObjectName(QStringLiteral("qvo-coupon-discount_type"));
    type->addItem(t("Pourcentage"), QStringLiteral("percent"));
    type->addItem(t("Montant par produit"), QStringLiteral("fixed_product"));
    // Any type other than "fixed_product" is shown as a percentage. This only sets the display;
    // the coupon changes when the user picks an entry, since `activated` is not emitted for
    // changes made by code.
    type->setCurrentIndex(qvoMember(*_coupon, "discount_type") == "fixed_product" ? 1 : 0);
    connect(type, &QComboBox::activated, this,
            [this, type](int index) { setDiscountType(toUtf8(type->itemData(index).toString())); });
    _lockable.push_back(type);
    column->addWidget(type);
    _text(column, "amount", TLR_TR("Valeur de la réduction"), 0, true);
    _text(column, "min_amount", TLR_TR("Minimum de commande"), 0, true);
    _text(column, "usage_limit", TLR_TR("Limite totale d’utilisation (vide : illimitée)"), 0, true);
    _text(column, "usage_limit_per_user", TLR_TR("Limite par client (vide : illimitée)"), 0, true);

    column->addWidget(plainTextLabel(t("Date d’expiration (facultatif)"), _content, 13));
    auto* dateRow = new QHBoxLayout();
    auto* expire = new QLineEdit(_content);
    expire->setObjectName(QStringLiteral("qvo-coupon-expire"));
    // The date can be changed through the picker or the clear button but not typed, so _save does
    // not check its format.
    expire->setReadOnly(true);
    expire->setPlaceholderText(t("Choisir une date"));
    expire->setText(value("expire"));
    _lockable.push_back(expire);
    dateRow->addWidget(expire, 1);
    if (!value("expire").isEmpty()) {
        auto* clear = new QToolButton(_content);
        clear->setObjectName(QStringLiteral("qvo-coupon-expire-clear"));
        clear->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 16));
        clear->setToolTip(t("Retirer la date d’expiration"));
        connect(clear, &QToolButton::clicked, this, [this] {
            if (!locked()) {
                // Rebuilding also removes this clear button, which is shown only while a date is
                // set.
                _values["expire"] = QString();
                rebuild();
            }
        });
        _lockable.push_back(clear);
        dateRow->addWidget(clear);
    }
    auto* calendar = new QToolButton(_content);
    calendar->setObjectName(QStringLiteral("qvo-coupon-expire-pick"));
    calendar->setText(QStringLiteral("…"));
    calendar->setToolTip(t("Choisir la date d’expiration"));
    connect(calendar, &QToolButton::clicked, this, [this] { guarded(_pickExpiration()); });
    _lockable.push_back(calendar);
    dateRow->addWidget(calendar);
    column->addLayout(dateRow);

    const auto check = [this, column](const char* key, const char* label) {
        auto* box = new QCheckBox(t(QString::fromUtf8(label)), _content);
        box->setObjectName(QStringLiteral("qvo-coupon-") + QString::fromLatin1(key));
        // Set before the signal is connected. Otherwise drawing a ticked "all_products" box would
        // call _check, which calls rebuild() and would start the drawing again from within itself.
        box->setChecked(qvoMember(*_coupon, key) == true);
        const std::string name = key;
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) { _check(name, on); });
        _lockable.push_back(box);
        column->addWidget(box);
    };
    check("all_products", TLR_TR("Tous les produits de ma boutique"));
    if (qvoMember(*_coupon, "all_products") != true) {
        _selection(column, "product_ids", TLR_TR("Produits inclus"), false);
        _selection(column, "product_categories", TLR_TR("Catégories incluses"), true);
    }
    _selection(column, "exclude_product_ids", TLR_TR("Produits exclus"), false);
    _selection(column, "excluded_product_categories", TLR_TR("Catégories exclues"), true);
    check("exclude_sale_items", TLR_TR("Exclure les produits déjà en promotion"));

    column->addStretch();
    // Tab goes from the form's last field to the save button under it.
    orderTabStops({_close, _content, _footerClose, _saveButton});
    refreshState();
}

// Fields follow locked(), while the save and close buttons follow _busy alone. With an unconfirmed
// request the user can therefore still repeat it or close the form.
void _CouponEditor::refreshState() {
    for (QWidget* widget : _lockable) {
        widget->setEnabled(!locked());
    }
    if (_saveButton) {
        _saveButton->setEnabled(!_busy);
    }
    _close->setEnabled(!_busy);
    _footerClose->setEnabled(!_busy);
}

// Lets the user choose the ids of one list and writes them into the coupon. `label` is kept as a
// bare pointer across the wait, so it must be text that lives as long as the program, such as a
// literal.
QCoro::Task<> _CouponEditor::_select(std::string key, const char* label, bool categories) {
    if (!_coupon || locked()) {
        co_return;
    }
    // Left empty for products, which makes the chooser search on the server; categories are passed
    // in full from the loaded form.
    std::optional<std::vector<json>> offered;
    if (categories) {
        offered = QvoManagementScreen::_rows(qvoMember(*_form, "categories"));
    }
    std::vector<json> current;
    for (const std::int64_t id : _ids(key)) {
        // The chooser gets the present ids with the names known here, so that entries survive even
        // if no search shows them.
        current.push_back({{"id", id}, {"title", toUtf8(nameOf(key, id))}});
    }
    const auto dialogs = _dialogs;
    const auto chosen = co_await _lifetime.wait(
        dialogs->select(this, &_controller, QString::fromUtf8(label), std::move(offered), std::move(current)));
    // The form's state may have changed while the chooser was open, so the conditions are checked
    // a second time. A cancelled chooser leaves the list as it was.
    if (!chosen || locked() || !_coupon) {
        co_return;
    }
    json ids = json::array();
    for (const json& entry : *chosen) {
        ids.push_back(qvoMember(entry, "id"));
        if (!categories) {
            // Newly chosen products may be unknown to _titles; without this the rebuilt form would
            // show them as "#" and a number.
            _titles[idPart(qvoMember(entry, "id"))] = textOf(qvoMember(entry, "title"));
        }
    }
    (*_coupon)[key] = std::move(ids);
    rebuild();
}

QCoro::Task<> _CouponEditor::_pickExpiration() {
    if (!_coupon || locked()) {
        co_return;
    }
    const QString text = value("expire").trimmed();
    // Starts the calendar at the stored date. A text that is not a date is tried as date and time,
    // and if that fails too, or the field is empty, the calendar opens on today.
    QDate start = QDate::fromString(text, Qt::ISODate);
    if (!start.isValid()) {
        start = QDateTime::fromString(text, Qt::ISODate).date();
    }
    if (!start.isValid()) {
        start = QDate::currentDate();
    }
    // The usual range of 1900 to 2100 is stretched to include the stored year, so the calendar can
    // select it. A date in 2150 gives 1900-01-01 to 2150-12-31.
    const QDate first(std::min(start.year(), 1900), 1, 1);
    const QDate last(std::max(start.year(), 2100), 12, 31);
    const auto dialogs = _dialogs;
    const std::optional<QDate> picked =
        co_await _lifetime.wait(dialogs->pickDate(this, start, first, last, t("Date d’expiration")));
    if (!picked || locked()) {
        co_return;
    }
    _values["expire"] = picked->toString(QStringLiteral("yyyy-MM-dd"));
    rebuild();
}

// Checks the fields, sends the coupon and closes the form once the result is confirmed. With a
// request already held, the checks are skipped and that same request is sent again.
QCoro::Task<> _CouponEditor::_save() {
    if (_busy || !_coupon) {
        co_return;
    }
    if (!_request) {
        std::map<std::string, QString> problems;
        if (value("title").trimmed().isEmpty()) {
            problems["title"] = QString::fromUtf8(TLR_TR("Ce champ est obligatoire."));
        }
        if (value("amount").trimmed().isEmpty()) {
            problems["amount"] = QString::fromUtf8(TLR_TR("Ce champ est obligatoire."));
        }
        for (const char* key : {"amount", "min_amount", "usage_limit", "usage_limit_per_user"}) {
            // The first condition keeps the message about a required field from being replaced.
            // Optional fields may stay empty; a limit of "abc" is reported, an empty one is not.
            if (!problems.count(key) && !value(key).isEmpty() && !qvoCouponNumber(value(key))) {
                problems[key] = QString::fromUtf8(TLR_TR("Saisissez un nombre positif."));
            }
        }
        _problems = std::move(problems);
        if (!_problems.empty()) {
            rebuild();
            co_return;
        }
    }
    // Set before the first wait, so a second click finds _busy and returns. The rebuild that
    // follows shows the disabled buttons and removes old messages.
    _busy = true;
    _error.reset();
    _problems.clear();
    rebuild();
    std::optional<QString> failure;
    bool applied = false;
    try {
        // Done before the request is made: if the local server is not available, no request is
        // held because of it and the user can go on editing.
        co_await _lifetime.wait(_controller.requireLocalServer());
        // The operation, revision and coupon are fixed once. A repeat posts this same object, not
        // a new operation built from the form.
        if (!_request) {
            json request = qvoOperation(_controller.clock());
            request["coupon_id"] = _couponId;
            request["revision"] = qvoMember(*_form, "revision");
            request["coupon"] = couponToSend();
            _request = std::move(request);
        }
        const QPointer<StoreClient> client = QvoManagementScreen::_reachedClient(_controller);
        json body = qvoCommandBody("coupon.save", *_request);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        // A rejection is a definite answer, so the request is dropped and a later save builds a
        // new one. This comes before _confirmResult because an exception from there would skip the
        // reset below it. Other failures keep the request, and the form then offers to repeat it.
        if (qvoMember(answer, "state") == "rejected") {
            _request.reset();
        }
        QvoManagementScreen::_confirmResult(answer);
        _request.reset();
        applied = true;
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    // Must come before done(), which returns without closing while _busy is set.
    _busy = false;
    _error = failure;
    if (applied) {
        done(QDialog::Accepted);
        co_return;
    }
    rebuild();
}

} // namespace tlr
