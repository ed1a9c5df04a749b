/*
 * Lets a shop browse its categories, create or rename the local ones, and choose which categories
 * a product carries. The page, the selection field and the chooser read the list held by
 * StoreController and redraw from it on its changed signal. A write runs the other way: a dialog
 * yields a name or a set of ids, a JSON body is built around an operation id, and the body goes
 * through the controller's action() and command(). Dialogs open without blocking and coroutines
 * await their end, so widgets and the controller are held by QPointer and looked at again after a
 * wait.
 */
#include "tellaro_app/screens/catalog/categories_screen.h"

#include "base/dialog_wait.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_attributes.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QToolButton>

#include <algorithm>
#include <exception>

namespace tlr {

namespace {

// Caps the editor's input and is shown in its counter. Both count UTF-16 units, as QLineEdit and
// QString do, so an emoji outside the basic plane takes two of the 200.
constexpr int kMaxCategoryName = 200;
// The chooser and the page find a category again through the id stored under this role. The page's
// rows also use UserRole + 2 for the bare name, + 3 for the subtitle and + 4 for the local flag,
// so a new role has to start at + 5.
constexpr int kIdRole = Qt::UserRole + 1;

// A string id is returned as it is, because dump() would add JSON quotes around it. A number goes
// through dump(), so 42 becomes "42", and null gives an empty string.
QString platformNumber(const nlohmann::json& category) {
    const nlohmann::json& id = member(category, "platform_category_id");
    return id.is_string() ? toQString(id.get<std::string>()) : id.is_null() ? QString() : toQString(id.dump());
}

// An origin other than exactly "local" counts as a marketplace category, which gets the globe sign
// and is not editable.
bool isLocal(const nlohmann::json& category) {
    return textMember(category, "origin") == "local";
}

// Plain text format matters because category names pass through here: QLabel's default would
// detect markup and render a name such as "<b>x</b>" instead of showing it literally.
QLabel* plain(const QString& text, QWidget* parent, int size = 14) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(corvelFont(size));
    return label;
}

// The label starts out explicitly hidden, so it takes no room in the layout until a message is set
// and show() is called. CategoryEditorDialog::errorText() relies on that hidden flag.
QLabel* errorLine(QWidget* parent, const QString& name) {
    QLabel* label = plain(QString(), parent, 12);
    label->setObjectName(name);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->hide();
    return label;
}

// Sends one create or rename body. A controller that has gone gives nullopt, the same as a command
// without an answer, so the caller handles both as a save that did not happen.
QCoro::Task<std::optional<nlohmann::json>> runCategoryCommand(QPointer<StoreController> controller,
                                                              nlohmann::json body) {
    if (!controller) {
        co_return std::nullopt;
    }
    std::optional<nlohmann::json> answer =
        co_await unowned(controller->command(QStringLiteral("/catalog/categories"), body));
    co_return answer;
}

// Gives startProductCategories() a task to return when there is no controller; being a plain
// function, it cannot co_return a value itself.
QCoro::Task<std::optional<nlohmann::json>> noAnswer() {
    co_return std::nullopt;
}

// The plain JSON result leaves no room for "no answer", so a missing controller is reported by
// throwing, unlike in runCategoryCommand().
QCoro::Task<nlohmann::json> runProductCategories(QPointer<StoreController> controller, nlohmann::json body) {
    if (!controller) {
        throw DomainError("server_required", TLR_TR("Cette opération nécessite le serveur local."));
    }
    co_return co_await unowned(controller->command(QStringLiteral("/catalog/products/categories"), std::move(body)));
}

// The actions are started from plain functions: a lambda made inside a coroutine's await expression has its
// captures freed twice by GCC 12.
QCoro::Task<std::optional<std::optional<nlohmann::json>>> startCategorySave(QPointer<StoreController> controller,
                                                                            nlohmann::json body) {
    // The controller is used here without a check, so callers must test it first, as saveOf()
    // does. The lambda captures copies of the pointer and the body because the parameters are gone
    // once this function returns its task.
    return controller->action([controller, body] { return runCategoryCommand(controller, body); });
}

QCoro::Task<std::optional<nlohmann::json>> startProductCategories(QPointer<StoreController> controller,
                                                                  nlohmann::json body) {
    if (!controller) {
        return noAnswer();
    }
    return controller->action([controller, body] { return runProductCategories(controller, body); });
}

constexpr int kSubtitleRole = Qt::UserRole + 3;
constexpr int kLocalRole = Qt::UserRole + 4;
// Leaves 48 pixels for text after the 8 pixel margins at top and bottom, which paint() splits into
// 24 for the name and 24 for the subtitle.
constexpr int kCardHeight = 64;

// Paints a category card: its icon, name and subtitle, and at the end the edit button of a local category
// (when the user may rename it) or the marketplace sign of a marketplace category.
class CategoryCardDelegate : public QStyledItemDelegate {
public:
    // Both callbacks are asked again at each paint, so a change of rights or server state shows at
    // the next repaint without a new delegate. The first decides whether a local card has a
    // pencil, the second whether that pencil is dimmed.
    CategoryCardDelegate(std::function<bool()> manager, std::function<bool()> editable, QObject* parent)
        : QStyledItemDelegate(parent), _manager(std::move(manager)), _editable(std::move(editable)) {}

    // The size is the same whatever the row holds, which the list's setUniformItemSizes(true)
    // depends on: Qt measures one row and reuses the result.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {100, kCardHeight}; }

    // The 32 by 32 square at the end of a card. paint() draws in it and the page's click handler
    // tests against it, so the two cannot drift apart. For a cell at 0,0 of 400 by 64, right() is
    // 399 and the centre is at y 31, giving x 357 to 388 and y 15 to 46; right to left it starts
    // at x 10.
    static QRect trailing(const QRect& cell, bool rtl) {
        return {rtl ? cell.left() + 10 : cell.right() - 10 - 32, cell.center().y() - 16, 32, 32};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const CorvelTheme& theme = currentTheme();
        QPainter& p = *painter;
        const bool rtl = option.direction == Qt::RightToLeft;
        // The painter is shared by the rows of the view, so the pen, brush, font and antialiasing
        // set below must be undone by restore() before the next row is drawn.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        // A one pixel pen is centred on its path. The half pixel inset puts the border on whole
        // pixels, so it stays sharp under antialiasing and inside the cell.
        const QRectF card = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(option.state & QStyle::State_HasFocus ? theme.primary : theme.outlineVariant, 1));
        p.setBrush(theme.surface);
        p.drawRoundedRect(card, 12, 12);
        const QRect icon(rtl ? option.rect.right() - 14 - 24 : option.rect.left() + 14, option.rect.center().y() - 12,
                         24, 24);
        appIcon(AppIcon::inbox, theme.onSurfaceVariant, 24).paint(&p, icon);
        // Taking 104 from the width keeps the text clear of the icon on one side and the trailing
        // square on the other. In a 400 wide cell the text is 296 wide: left to right it covers x
        // 49 to 344, before the square at 357; right to left it covers 52 to 347, between the
        // square ending at 41 and the icon starting at 361.
        const QRect text =
            rtl ? QRect(option.rect.left() + 52, option.rect.top() + 8, option.rect.width() - 104,
                        option.rect.height() - 16)
                : QRect(icon.right() + 12, option.rect.top() + 8, option.rect.width() - 104, option.rect.height() - 16);
        const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
        const QFont title = corvelFont(14, QFont::DemiBold);
        p.setFont(title);
        p.setPen(theme.onSurface);
        // The bare name comes from its own role because the display text also holds the subtitle.
        // Eliding keeps a long name from running under the trailing button.
        p.drawText(
            QRect(text.left(), text.top(), text.width(), text.height() / 2), start | Qt::AlignVCenter,
            QFontMetrics(title).elidedText(index.data(Qt::UserRole + 2).toString(), Qt::ElideRight, text.width()));
        const QFont small = corvelFont(12);
        p.setFont(small);
        p.setPen(theme.onSurfaceVariant);
        p.drawText(QRect(text.left(), text.center().y(), text.width(), text.height() / 2), start | Qt::AlignVCenter,
                   QFontMetrics(small).elidedText(index.data(kSubtitleRole).toString(), Qt::ElideRight, text.width()));
        const bool local = index.data(kLocalRole).toBool();
        // Three outcomes: a marketplace card gets the globe for any user, a local card gets the
        // pencil for a user who may manage the catalogue, and a local card gets nothing for
        // others. The pencil is dimmed when the right exists but editing is not possible at the
        // moment, for example while the controller is busy.
        if (!local || _manager()) {
            QColor color = theme.onSurfaceVariant;
            if (local && !_editable()) {
                color.setAlphaF(0.4);
            }
            // Six pixels off each side of the 32 pixel square leave exactly the 20 pixels of the
            // icon, while the whole square stays clickable.
            appIcon(local ? AppIcon::edit : AppIcon::globe, color, 20)
                .paint(&p, trailing(option.rect, rtl).adjusted(6, 6, -6, -6));
        }
        p.restore();
    }

private:
    std::function<bool()> _manager;
    std::function<bool()> _editable;
};

} // namespace

// Filters by origin, then by a case-insensitive match anywhere in the name: "boi" finds
// "Boissons". An empty query matches each name, since a string contains the empty string. The
// controller's order is kept and the entries are copies, so the result survives a refresh of the
// controller's list.
std::vector<nlohmann::json> selectCategories(const std::vector<nlohmann::json>& categories, const QString& origin,
                                             const QString& search) {
    const QString query = trimmedText(search).toLower();
    std::vector<nlohmann::json> out;
    for (const auto& category : categories) {
        if (origin != QStringLiteral("all") && toQString(textMember(category, "origin")) != origin) {
            continue;
        }
        if (!toQString(textMember(category, "name")).toLower().contains(query)) {
            continue;
        }
        out.push_back(category);
    }
    return out;
}

// ---- The editor ----

CategoryEditorDialog::CategoryEditorDialog(StoreController& controller, std::optional<nlohmann::json> category,
                                           QWidget* parent)
    : QDialog(parent), _controller(controller), _category(std::move(category)), _operationId(newId()) {
    setObjectName(QStringLiteral("category-editor"));
    const QString title =
        _category ? AppStrings::text("Renommer la catégorie") : AppStrings::text("Nouvelle catégorie locale");
    setWindowTitle(title);
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    auto* heading = plain(title, this, 18);
    heading->setFont(corvelFont(18, QFont::DemiBold));
    layout->addWidget(heading);
    auto* label = plain(AppStrings::text("Nom de la catégorie"), this);
    layout->addWidget(label);
    _name = new QLineEdit(this);
    _name->setObjectName(QStringLiteral("category-name"));
    _name->setMaxLength(kMaxCategoryName);
    _name->setAccessibleName(AppStrings::text("Nom de la catégorie"));
    label->setBuddy(_name);
    // A category turns the dialog into a rename and fills in its present name; without one the
    // field stays blank for a new category.
    if (_category) {
        _name->setText(toQString(textMember(*_category, "name")));
    }
    // Records which name the current operation id stands for. It must be read after the field is
    // filled and in the same trimmed UTF-8 form that save() compares, or an unchanged name would
    // look like a new one.
    _idName = toUtf8(trimmedText(_name->text()));
    layout->addWidget(_name);
    auto* counter = plain(QString(), this, 12);
    counter->setObjectName(QStringLiteral("category-name-counter"));
    counter->setAlignment(Qt::AlignTrailing);
    // Set by hand once, because the field was filled before textChanged was connected. The count
    // is of the raw text, including outer spaces that save() trims off.
    counter->setText(QStringLiteral("%1 / %2").arg(_name->text().size()).arg(kMaxCategoryName));
    connect(_name, &QLineEdit::textChanged, counter, [counter](const QString& text) {
        counter->setText(QStringLiteral("%1 / %2").arg(text.size()).arg(kMaxCategoryName));
    });
    layout->addWidget(counter);
    _fieldError = errorLine(this, QStringLiteral("category-name-error"));
    layout->addWidget(_fieldError);
    layout->addWidget(plain(AppStrings::text("Cette catégorie est partagée avec les caisses de la boutique. Elle ne "
                                             "sera pas créée sur Solbury."),
                            this, 12));
    layout->addSpacing(12);
    _error = errorLine(this, QStringLiteral("category-error"));
    layout->addWidget(_error);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(AppStrings::text("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("category-cancel"));
    // Push buttons in a dialog are auto-default, so without this a focused Cancel would take the
    // Enter key from Save.
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(_cancel);
    _save = new QPushButton(AppStrings::text("Enregistrer"), this);
    _save->setObjectName(QStringLiteral("category-save"));
    _save->setDefault(true);
    connect(_save, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(_save);
    layout->addLayout(buttons);
    _name->setFocus();
}

// Tests the label's own hidden flag instead of isVisible(), which would also be false whenever the
// dialog itself is not on screen. The blank-name message is in another label and is not reported
// here.
QString CategoryEditorDialog::errorText() const {
    return _error->isHidden() ? QString() : _error->text();
}

// Validates the name, locks the form and starts saveOf(), which either closes the dialog or
// unlocks the form with an error. The _saving flag stops a second click or Enter from sending the
// command twice while the first is under way.
void CategoryEditorDialog::save() {
    if (_saving) {
        return;
    }
    const QString name = trimmedText(_name->text());
    if (name.isEmpty()) {
        _fieldError->setText(AppStrings::text("Saisissez un nom."));
        _fieldError->show();
        return;
    }
    _fieldError->hide();
    // One id per body: a server that remembers a refused id would refuse a corrected name under it for good.
    if (toUtf8(name) != _idName) {
        // Saving "Boissons" again after a failure reuses the id, so the server can recognise the
        // repeat. Changing the name to "Boisson" draws a new id, and going back to "Boissons"
        // draws a third, since just the last name is remembered.
        _operationId = newId();
        _idName = toUtf8(name);
    }
    nlohmann::json body = nlohmann::json::object();
    body["operation_id"] = _operationId;
    body["name"] = toUtf8(name);
    // Only a rename carries category_id; without it the body describes a new category.
    if (_category) {
        body["category_id"] = textMember(*_category, "id");
    }
    _saving = true;
    _error->hide();
    _name->setEnabled(false);
    _cancel->setEnabled(false);
    _save->setEnabled(false);
    _save->setText(AppStrings::text("Enregistrement…"));
    (void)saveOf(QPointer<CategoryEditorDialog>(this), std::move(body));
}

// Runs detached from save(), so the guarded pointer and the body are taken by value and live in
// the coroutine frame after save() has returned.
QCoro::Task<> CategoryEditorDialog::saveOf(QPointer<CategoryEditorDialog> self, nlohmann::json body) {
    try {
        // The dialog holds the controller by reference, which cannot tell when it is destroyed.
        // This guarded pointer can, and it is tested again after the wait before the error is
        // read.
        QPointer<StoreController> controller(&self->_controller);
        if (!controller) {
            co_return;
        }
        const auto answer = co_await self->_lifetime.wait(startCategorySave(controller, body));
        // A dialog that was hidden during the wait is neither accepted nor given an error. The
        // command had already been sent by then, so its effect on the server is not undone.
        if (!self->isVisible()) {
            co_return;
        }
        // The result is an optional within an optional: the outer one comes from action(), the
        // inner one from runCategoryCommand(). Both must hold a value before the save counts as
        // done.
        if (answer && *answer) {
            self->accept();
            co_return;
        }
        self->_saving = false;
        self->_name->setEnabled(true);
        self->_cancel->setEnabled(true);
        self->_save->setEnabled(true);
        self->_save->setText(AppStrings::text("Enregistrer"));
        // The controller's message is shown when there is one. Without a controller, or with no
        // text or a blank one, a general message asks the user to take up the save again; the same
        // name then goes out under the same operation id.
        const std::optional<QString> error = controller ? controller->error() : std::nullopt;
        self->_error->setText(error && !error->isEmpty() ? AppStrings::text(*error)
                                                         : AppStrings::text("Enregistrement à reprendre."));
        self->_error->show();
    } catch (...) {
        // The catch-all also receives what ends this coroutine when its wait is stopped. That has
        // to be passed on before self is used, since the dialog may be gone by then.
        rethrowIfStopped();
        self->_saving = false;
        self->_save->setEnabled(true);
    }
}

// Completes when the dialog has closed, whether the save succeeded or was cancelled, and does not
// tell the two apart. Without a context widget the dialog opens as a window of its own.
QCoro::Task<> categoryEditor(QPointer<QWidget> context, QPointer<StoreController> controller,
                             std::optional<nlohmann::json> category) {
    if (!controller) {
        co_return;
    }
    QPointer<CategoryEditorDialog> dialog =
        new CategoryEditorDialog(*controller, std::move(category), context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The wait is set up before open(), so the dialog's end is already being listened for when it
    // can first be closed. open() returns at once, unlike exec(), and no nested event loop is run.
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(ended));
}

// ---- The chooser ----

ProductCategoryChooser::ProductCategoryChooser(StoreController& controller, std::set<std::string> current,
                                               QWidget* parent)
    : QDialog(parent), _controller(controller), _selected(current.begin(), current.end()) {
    setObjectName(QStringLiteral("product-categories-chooser"));
    setWindowTitle(AppStrings::text("Catégories du produit"));
    auto* layout = new QVBoxLayout(this);
    auto* heading = plain(AppStrings::text("Catégories du produit"), this, 18);
    heading->setFont(corvelFont(18, QFont::DemiBold));
    layout->addWidget(heading);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("product-categories-search"));
    _search->setPlaceholderText(AppStrings::text("Rechercher une catégorie"));
    _search->setAccessibleName(AppStrings::text("Rechercher une catégorie"));
    connect(_search, &QLineEdit::textChanged, this, [this] { rebuild(); });
    layout->addWidget(_search);
    _model = new QStandardItemModel(this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("product-categories-list"));
    _list->setModel(_model);
    _list->setUniformItemSizes(true);
    _list->setFixedSize(480, 360);
    // itemChanged fires for a change to any of an item's data, not just its tick. Comparing the
    // tick with _selected lets through only a real change by the user: a ticked row whose id is
    // not yet selected, or the reverse.
    connect(_model, &QStandardItemModel::itemChanged, this, [this](QStandardItem* item) {
        const std::string id = toUtf8(item->data(kIdRole).toString());
        const bool ticked = item->checkState() == Qt::Checked;
        const bool selected = std::find(_selected.begin(), _selected.end(), id) != _selected.end();
        if (ticked != selected) {
            toggle(id);
        }
    });
    layout->addWidget(_list);
    _count = plain(QString(), this, 12);
    _count->setObjectName(QStringLiteral("product-categories-count"));
    layout->addWidget(_count);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(AppStrings::text("Annuler"), this);
    cancel->setObjectName(QStringLiteral("product-categories-cancel"));
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* clear = new QPushButton(AppStrings::text("Tout décocher"), this);
    clear->setObjectName(QStringLiteral("product-categories-clear"));
    clear->setAutoDefault(false);
    connect(clear, &QPushButton::clicked, this, [this] { clearAll(); });
    buttons->addWidget(clear);
    buttons->addStretch(1);
    _confirm = new QPushButton(AppStrings::text("Valider les catégories"), this);
    _confirm->setObjectName(QStringLiteral("product-categories-confirm"));
    // With auto-default off on the three buttons and no default set, Enter in the search field
    // does not confirm or close the chooser.
    _confirm->setAutoDefault(false);
    connect(_confirm, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_confirm);
    layout->addLayout(buttons);
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
    _search->setFocus();
}

// At the limit, unticked rows are disabled while ticked ones stay enabled, so the user can still
// free a place.
bool ProductCategoryChooser::rowEnabled(const std::string& id) const {
    return std::find(_selected.begin(), _selected.end(), id) != _selected.end() || _selected.size() < kMaxCategories;
}

// An id beyond the limit is dropped without a message. The rebuild then resets the ticks from
// _selected, which is the source of truth, so a refused tick does not stay on screen.
void ProductCategoryChooser::toggle(const std::string& id) {
    const auto found = std::find(_selected.begin(), _selected.end(), id);
    if (found != _selected.end()) {
        _selected.erase(found);
    } else if (_selected.size() < kMaxCategories) {
        _selected.push_back(id);
    }
    rebuild();
}

// Clears ids hidden by the search as well. The rebuild then disables the confirm button, so an
// empty choice cannot be confirmed.
void ProductCategoryChooser::clearAll() {
    _selected.clear();
    rebuild();
}

// Sorting a copy makes the result independent of the order of ticking: b then a gives a, b.
std::vector<std::string> ProductCategoryChooser::result() const {
    std::vector<std::string> sorted = _selected;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

void ProductCategoryChooser::rebuild() {
    // Setting ticks below would otherwise come back through itemChanged and toggle() into this
    // method. The blocker also silences the model's messages to the view, so the viewport is asked
    // to repaint further down.
    const QSignalBlocker quiet(_model);
    const std::vector<nlohmann::json> listed =
        selectCategories(_controller.categories(), QStringLiteral("all"), _search->text());
    // Existing items are reused instead of cleared. A tick reaches this method from inside that
    // item's own change notification, by way of toggle(), so deleting it here would pull it away
    // while Qt is still using it.
    if (_model->rowCount() != static_cast<int>(listed.size())) {
        _model->setRowCount(static_cast<int>(listed.size()));
    }
    for (std::size_t row = 0; row < listed.size(); ++row) {
        const nlohmann::json& category = listed[row];
        const std::string id = textMember(category, "id");
        QStandardItem* item = _model->item(static_cast<int>(row));
        if (!item) {
            item = new QStandardItem;
            _model->setItem(static_cast<int>(row), item);
        }
        const QString subtitle = isLocal(category) ? AppStrings::text("Locale")
                                                   : AppStrings::format("Solbury · n° {0}", {platformNumber(category)});
        item->setText(toQString(textMember(category, "name")) + QStringLiteral("\n") + subtitle);
        item->setData(toQString(id), kIdRole);
        item->setCheckable(true);
        item->setEditable(false);
        const bool selected = std::find(_selected.begin(), _selected.end(), id) != _selected.end();
        item->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
        item->setEnabled(rowEnabled(id));
    }
    _list->viewport()->update();
    // Counts the whole selection, including ids the search hides at the moment. The maximum is
    // written into the text, so a change to kMaxCategories needs this string changed as well.
    _count->setText(AppStrings::format("{0} sélectionnée(s) · 50 maximum", {_selected.size()}));
    _confirm->setEnabled(!_selected.empty());
}

// Gives the sorted ids on confirmation, and nullopt when the user cancels or there is no
// controller.
QCoro::Task<std::optional<std::vector<std::string>>> chooseProductCategories(QPointer<QWidget> context,
                                                                             QPointer<StoreController> controller,
                                                                             std::set<std::string> current) {
    if (!controller) {
        co_return std::nullopt;
    }
    QPointer<ProductCategoryChooser> dialog =
        new ProductCategoryChooser(*controller, std::move(current), context ? context->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog deletes itself on close, so its result has to be copied out while accepted is
    // being handled. Shared ownership keeps the slot valid for both the handler and this
    // coroutine; it stays nullopt if accepted is not emitted.
    auto chosen = std::make_shared<std::optional<std::vector<std::string>>>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, chosen] {
        if (dialog) {
            *chosen = dialog->result();
        }
    });
    DialogWait wait(dialog.data());
    auto ended = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    co_await unowned(std::move(ended));
    std::optional<std::vector<std::string>> answer = *chosen;
    co_return answer;
}

// Has the user choose a product's categories and sends the choice. A chooser passed in takes the
// place of the dialog but must follow the same contract: nullopt for a cancelled choice.
QCoro::Task<> editProductCategories(QPointer<QWidget> context, QPointer<StoreController> controller,
                                    nlohmann::json product, CategoryChooser choose) {
    if (!controller) {
        co_return;
    }
    // If the product's categories cannot be read, the exception is swallowed and the chooser opens
    // with the ids gathered so far, none if reading failed at the start.
    std::set<std::string> current;
    try {
        for (const auto& category : productCategories(product)) {
            current.insert(textMember(category, "id"));
        }
    } catch (const std::exception&) {
    }
    std::optional<std::vector<std::string>> chosen;
    if (choose) {
        chosen = co_await unowned(choose(context, controller, current));
    } else {
        chosen = co_await unowned(chooseProductCategories(context, controller, current));
    }
    // An empty choice is treated like a cancelled one, as a product needs at least one category.
    // The controller is tested again because it may have gone while the chooser was open.
    if (!chosen || chosen->empty() || !controller) {
        co_return;
    }
    // category_ids holds the complete new set, not the difference from the old one. Each confirmed
    // choice gets its own operation id.
    nlohmann::json body = nlohmann::json::object();
    body["operation_id"] = newId();
    body["variant_id"] = textMember(product, "variant_id");
    body["category_ids"] = *chosen;
    co_await unowned(startProductCategories(controller, body));
}

// ---- The selection field ----

ProductCategorySelection::ProductCategorySelection(StoreController& controller, std::set<std::string> selected,
                                                   OnChanged onChanged, bool enabled, CategoryChooser choose,
                                                   QWidget* parent)
    : QWidget(parent), _controller(controller), _selected(std::move(selected)), _onChanged(std::move(onChanged)),
      _enabled(enabled), _chooser(std::move(choose)) {
    setObjectName(QStringLiteral("product-category-selection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plain(AppStrings::text("Catégories * (au moins une)"), this));
    _chips = new QWidget(this);
    _chips->setObjectName(QStringLiteral("product-category-chips"));
    auto* chips = new QVBoxLayout(_chips);
    chips->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_chips);
    _choose = new QPushButton(AppStrings::text("Choisir les catégories"), this);
    _choose->setObjectName(QStringLiteral("choose-product-categories"));
    _choose->setAutoDefault(false);
    connect(_choose, &QPushButton::clicked, this, [this] { openChooser(); });
    layout->addWidget(_choose, 0, Qt::AlignLeading);
    _none = plain(AppStrings::text("Ajoutez une catégorie depuis le menu Catégories."), this, 12);
    _none->setObjectName(QStringLiteral("product-category-none"));
    layout->addWidget(_none);
    _error = errorLine(this, QStringLiteral("product-category-error"));
    layout->addWidget(_error);
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
}

// Clicks do not change _selected themselves: removing a chip or confirming the chooser just
// reports the new set through _onChanged. The owner has to pass it back here for the field to show
// it. An equal set returns early, which also leaves a displayed error in place.
void ProductCategorySelection::setSelected(std::set<std::string> selected) {
    if (selected == _selected) {
        return;
    }
    _selected = std::move(selected);
    _error->hide();
    rebuild();
}

// The chips must be built again because their remove buttons exist only while the field is
// enabled.
void ProductCategorySelection::setFieldEnabled(bool enabled) {
    if (enabled != _enabled) {
        _enabled = enabled;
        _shown.clear();
        rebuild();
    }
}

// Returns the message it shows, or nullopt when at least one id is selected. The message stays
// until the selection changes or a later call passes.
std::optional<QString> ProductCategorySelection::validate() {
    if (_selected.empty()) {
        _error->setText(AppStrings::text("Sélectionnez au moins une catégorie."));
        _error->show();
        return _error->text();
    }
    _error->hide();
    return std::nullopt;
}

// Names follow the controller's order, not the order of selection. An id the controller does not
// list has no name to show and is left out, so the result can be shorter than the selection.
QStringList ProductCategorySelection::chipNames() const {
    QStringList names;
    for (const auto& category : _controller.categories()) {
        if (_selected.count(textMember(category, "id"))) {
            names << toQString(textMember(category, "name"));
        }
    }
    return names;
}

void ProductCategorySelection::openChooser() {
    if (!_enabled || _controller.categories().empty()) {
        return;
    }
    (void)chooseOf(QPointer<ProductCategorySelection>(this));
}

QCoro::Task<> ProductCategorySelection::chooseOf(QPointer<ProductCategorySelection> self) {
    try {
        QPointer<StoreController> controller(&self->_controller);
        // The chooser, the selection and the parent pointer are copied into the coroutine frame,
        // so the awaited call does not depend on members that may change or disappear while the
        // dialog is open.
        const CategoryChooser chooser = self->_chooser;
        const std::set<std::string> current = self->_selected;
        const QPointer<QWidget> where(self.data());
        std::optional<std::vector<std::string>> chosen;
        if (chooser) {
            chosen = co_await self->_lifetime.wait(chooser(where, controller, current));
        } else {
            chosen = co_await self->_lifetime.wait(chooseProductCategories(where, controller, current));
        }
        // An answer after the field left the screen is dropped (the wait ends this coroutine then).
        if (!chosen) {
            co_return;
        }
        // Turning the answer into a set drops duplicates and order, so a custom chooser may return
        // its ids in any order.
        const std::set<std::string> ids(chosen->begin(), chosen->end());
        if (self->_onChanged) {
            // The owner may replace or destroy this field in response. Calling a copy keeps the
            // running function alive even if the member it came from is destroyed.
            const OnChanged onChanged = self->_onChanged;
            onChanged(ids);
        }
    } catch (...) {
        rethrowIfStopped();
    }
}

// Runs on each change of the controller, so the chips are built again only when a text snapshot of
// their inputs differs. Enabled with a and b selected, the snapshot is "1a,b," followed by the
// dump of each category. The visibility and enabled states at the end are refreshed on every call.
void ProductCategorySelection::rebuild() {
    std::string shown = _enabled ? "1" : "0";
    for (const auto& id : _selected) {
        shown += id + ',';
    }
    for (const auto& category : _controller.categories()) {
        shown += category.dump();
    }
    if (shown != _shown) {
        _shown = shown;
        QLayout* chips = _chips->layout();
        while (QLayoutItem* item = chips->takeAt(0)) {
            if (item->widget()) {
                // A chip's own remove button can lead here through _onChanged and setSelected().
                // Deleting at once would destroy the button while its clicked signal is still
                // being emitted. The layout item is separate from the widget and belongs to the
                // caller after takeAt().
                item->widget()->deleteLater();
            }
            delete item;
        }
        for (const auto& category : _controller.categories()) {
            const std::string id = textMember(category, "id");
            if (!_selected.count(id)) {
                continue;
            }
            auto* chip = new QWidget(_chips);
            auto* row = new QHBoxLayout(chip);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(plain(toQString(textMember(category, "name")), chip, 13));
            if (_enabled) {
                auto* remove = new QToolButton(chip);
                remove->setObjectName(QStringLiteral("remove-product-category"));
                remove->setText(QStringLiteral("×"));
                connect(remove, &QToolButton::clicked, this, [this, id] {
                    // Works on a copy because the field's own selection changes only when the
                    // owner sends the new set back.
                    std::set<std::string> copy = _selected;
                    copy.erase(id);
                    if (_onChanged) {
                        const OnChanged onChanged = _onChanged;
                        onChanged(copy);
                    }
                });
                row->addWidget(remove);
            }
            row->addStretch(1);
            chips->addWidget(chip);
        }
    }
    const bool any = !_controller.categories().empty();
    _chips->setVisible(!_selected.empty());
    _choose->setEnabled(_enabled && any);
    _none->setVisible(!any);
}

// ---- The categories page ----

CategoriesScreen::CategoriesScreen(StoreController& controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("categories-screen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 12);
    auto* heading = new QHBoxLayout;
    _title = plain(QString(), this, 20);
    _title->setObjectName(QStringLiteral("categories-title"));
    _title->setFont(corvelFont(20, QFont::DemiBold));
    heading->addWidget(_title, 1);
    _add = new QPushButton(AppStrings::text("Ajouter une catégorie"), this);
    _add->setObjectName(QStringLiteral("categories-add"));
    connect(_add, &QPushButton::clicked, this, [this] { openEditor(); });
    heading->addWidget(_add);
    layout->addLayout(heading);
    layout->addWidget(plain(AppStrings::text("Créez vos catégories locales et retrouvez les catégories directement "
                                             "attribuées aux produits Solbury. Les variantes partagent les catégories "
                                             "de leur produit."),
                            this, 13));
    _update = plain(AppStrings::text("Mettez à jour le serveur local en 0.11.0 puis actualisez cette caisse pour "
                                     "activer les catégories."),
                    this, 13);
    _update->setObjectName(QStringLiteral("categories-update"));
    layout->addWidget(_update);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("categories-search"));
    _search->setPlaceholderText(AppStrings::text("Rechercher une catégorie"));
    _search->setAccessibleName(AppStrings::text("Rechercher une catégorie"));
    connect(_search, &QLineEdit::textChanged, this, [this] { rebuild(); });
    layout->addWidget(_search);
    auto* chips = new QHBoxLayout;
    _chips = new QButtonGroup(this);
    for (const auto& [value, label] :
         std::vector<std::pair<QString, QString>>{{QStringLiteral("all"), AppStrings::text("Toutes")},
                                                  {QStringLiteral("local"), AppStrings::text("Locales")},
                                                  {QStringLiteral("platform"), AppStrings::text("Solbury")}}) {
        auto* chip = new QPushButton(label, this);
        chip->setObjectName(QStringLiteral("categories-origin-") + value);
        chip->setCheckable(true);
        chip->setChecked(value == _origin);
        // These values are compared directly with a category's origin in selectCategories(), apart
        // from "all", which switches that test off. They are data, not labels, and must not be
        // translated.
        chip->setProperty("origin", value);
        _chips->addButton(chip);
        chips->addWidget(chip);
    }
    connect(_chips, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* chip) { setOrigin(chip->property("origin").toString()); });
    chips->addStretch(1);
    layout->addLayout(chips);
    _model = new QStandardItemModel(this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("categories-list"));
    _list->setModel(_model);
    _list->setUniformItemSizes(true);
    _list->setSpacing(4);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // In a scroll area the mouse events go to the viewport, so a filter on the list itself would
    // not see the release position.
    _list->viewport()->installEventFilter(this);
    _list->setItemDelegate(new CategoryCardDelegate(
        [this] { return _controller.can(QStringLiteral("catalog.manage")); }, [this] { return canEdit(); }, _list));
    // clicked carries the index but not the position, so the point noted by eventFilter() is used.
    // The filter sees the release before the view turns it into clicked. The point and
    // visualRect() are both in viewport coordinates, and a click elsewhere on the card does
    // nothing.
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        // The edit button at the end of a local category's card.
        const QPoint at = _releasedAt;
        if (!CategoryCardDelegate::trailing(_list->visualRect(index), layoutDirection() == Qt::RightToLeft)
                 .contains(at)) {
            return;
        }
        const std::string id = toUtf8(index.data(kIdRole).toString());
        // The category is looked up again by id, so the editor starts from the controller's
        // current data, and a category that has since disappeared opens nothing.
        for (const auto& category : _controller.categories()) {
            if (textMember(category, "id") == id && isLocal(category) && canEdit()) {
                openEditor(category);
            }
        }
    });
    // Covers the keyboard and the platform's activation gesture, such as Enter or a double click.
    // No position is tested here, since activation applies to the whole card.
    connect(_list, &QListView::activated, this, [this](const QModelIndex& index) {
        const std::string id = toUtf8(index.data(kIdRole).toString());
        for (const auto& category : _controller.categories()) {
            if (textMember(category, "id") == id && isLocal(category) && canEdit()) {
                openEditor(category);
            }
        }
    });
    layout->addWidget(_list, 1);
    _empty = plain(AppStrings::text("Aucune catégorie dans cette sélection."), this);
    _empty->setObjectName(QStringLiteral("categories-empty"));
    _empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(_empty, 1);
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
    rebuild();
}

// Editing needs the right, a reachable server, an idle controller and a server that knows
// categories. The add button, the pencil's dimming, the row handlers and openEditor() share this
// one test.
bool CategoriesScreen::canEdit() const {
    return _controller.can(QStringLiteral("catalog.manage")) && _controller.serverOk() && !_controller.busy() &&
           _controller.supportsCategories();
}

// Can be called without a click, so the chips are brought in line here. setChecked() does not emit
// buttonClicked, so this does not loop back.
void CategoriesScreen::setOrigin(const QString& origin) {
    _origin = origin;
    for (QAbstractButton* chip : _chips->buttons()) {
        chip->setChecked(chip->property("origin").toString() == origin);
    }
    rebuild();
}

void CategoriesScreen::openEditor(std::optional<nlohmann::json> category) {
    // Tested again here because the state may have changed since the button was last enabled.
    // Without a category the editor creates a new one.
    if (!canEdit()) {
        return;
    }
    (void)categoryEditor(QPointer<QWidget>(this), QPointer<StoreController>(&_controller), std::move(category));
}

// Reads the name role, as the display text has the subtitle on a second line.
QStringList CategoriesScreen::listedNames() const {
    QStringList names;
    for (int row = 0; row < _model->rowCount(); ++row) {
        names << _model->item(row)->data(Qt::UserRole + 2).toString();
    }
    return names;
}

QString CategoriesScreen::titleText() const {
    return _title->text();
}

// The title, buttons and notices are refreshed on each call, but rows are replaced only when the
// snapshot differs, so an unrelated change of the controller leaves the list's items in place.
void CategoriesScreen::rebuild() {
    const std::vector<nlohmann::json> listed = selectCategories(_controller.categories(), _origin, _search->text());
    const bool manager = _controller.can(QStringLiteral("catalog.manage"));
    _title->setText(AppStrings::format("{0} catégorie(s)", {listed.size()}));
    _add->setVisible(manager);
    _add->setEnabled(canEdit());
    _update->setVisible(!_controller.supportsCategories());
    // The management right is part of the snapshot because it decides the tooltip of local rows.
    // The dumps cover the rest, including product counts, and as they come from the filtered list,
    // a changed search or origin alters them too.
    std::string shown = manager ? "m" : "-";
    for (const auto& c : listed) {
        shown += c.dump();
    }
    if (shown != _shown) {
        _shown = shown;
        _model->setRowCount(static_cast<int>(listed.size()));
        for (std::size_t row = 0; row < listed.size(); ++row) {
            const nlohmann::json& c = listed[row];
            const nlohmann::json& count = member(c, "product_count");
            const QString origin = isLocal(c) ? AppStrings::text("Catégorie locale")
                                              : AppStrings::format("Solbury · catégorie n° {0}", {platformNumber(c)});
            // A count that is missing or not an integer is shown as 0.
            const QString subtitle =
                AppStrings::format("{0} · {1} produit(s) actif(s)",
                                   {origin, count.is_number_integer() ? count.get<std::int64_t>() : std::int64_t{0}});
            // The delegate paints from the roles set below, not from this text. Qt uses the
            // display text for type-ahead search and as the row's accessible name.
            auto* item = new QStandardItem(toQString(textMember(c, "name")) + QStringLiteral("\n") + subtitle);
            item->setData(toQString(textMember(c, "id")), kIdRole);
            item->setData(toQString(textMember(c, "name")), Qt::UserRole + 2);
            item->setData(subtitle, kSubtitleRole);
            item->setData(isLocal(c), kLocalRole);
            item->setToolTip(isLocal(c)
                                 ? (manager ? plainToolTip(AppStrings::text("Renommer la catégorie")) : QString())
                                 : plainToolTip(AppStrings::text("Catégorie récupérée depuis Solbury")));
            item->setEditable(false);
            // The model takes ownership of the new item and deletes the one that was in that row.
            _model->setItem(static_cast<int>(row), item);
        }
    }
    _list->setVisible(!listed.empty());
    _empty->setVisible(listed.empty());
}

// Only notes where the button was released. The event is passed on and not consumed, because the
// view still needs it to emit clicked.
bool CategoriesScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        _releasedAt = static_cast<QMouseEvent*>(event)->position().toPoint();
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tlr
