// The product editor's pickers: media, cover and gallery, category and terms; and its dialogs.

#include "tellaro_app/workspace/catalog/qvo_product_editor.h"

#include "../turn_wait.h"
#include "tlr_contracts/qvo_json_rules.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_command.h"

#include "base/dialog_wait.h"
#include "product_editor_parts.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

using namespace product_editor_parts;

// ---- Pickers ----

QCoro::Task<std::optional<json>> _pickMedia(QPointer<QWidget> context, QPointer<StoreController> controller,
                                            std::string filter) {
    // A store controller that is already gone yields the same empty answer as a cancelled dialog,
    // and no window is built.
    if (!controller) {
        co_return std::nullopt;
    }
    // The dialog deletes itself on close, so nothing after the wait may touch it. What the caller
    // needs leaves through the awaited result and the shared chosen value.
    QPointer<QDialog> dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("qvo-media-picker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    const QString title = filter == "image"   ? t("Choisir une image")
                          : filter == "video" ? t("Choisir une vidéo")
                                              : t("Choisir un fichier");
    dialog->setWindowTitle(title);
    const QWidget* window = context ? context->window() : nullptr;
    // The height is taken from the window behind the dialog, or without one from the screen's free
    // area, or 800 when there is no screen. The dialog gets 82 % of that but at least 320: a
    // 1000-pixel window gives 820, while a 350-pixel one would give 287 and is raised to 320.
    const int height =
        window ? window->height()
               : (QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry().height() : 800);
    dialog->resize(800, std::max(320, height * 82 / 100));
    auto* column = new QVBoxLayout(dialog);
    auto* header = new QHBoxLayout();
    auto* heading = plainTextLabel(title, dialog, 18, QFont::DemiBold);
    heading->setObjectName(QStringLiteral("qvo-media-picker-title"));
    header->addWidget(heading, 1);
    auto* close = new QToolButton(dialog);
    close->setObjectName(QStringLiteral("qvo-media-picker-close"));
    close->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 20));
    close->setToolTip(plainToolTip(t("Fermer")));
    QObject::connect(close, &QToolButton::clicked, dialog.data(), &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);
    // "all" lists every kind of file: the workspace takes no filter for it.
    const std::optional<std::string> kind = filter == "all" ? std::nullopt : std::optional<std::string>(filter);
    auto* workspace = new QvoCatalogWorkspace(*controller, true, true, kind, dialog);
    column->addWidget(workspace, 1);
    // Held by both this coroutine and the handler below, so the picked object can still be read
    // after the dialog and its workspace have been deleted.
    auto chosen = std::make_shared<std::optional<json>>();
    // The pick is copied out before accept(), because accepting ends the dialog and with it the
    // workspace that holds the state.
    QObject::connect(workspace, &QvoCatalogWorkspace::picked, dialog.data(), [dialog, workspace, chosen] {
        *chosen = workspace->state().picked();
        if (dialog) {
            dialog->accept();
        }
    });
    // The wait is set up before open(), so an end of the dialog cannot slip by unheard. open()
    // returns at once and the coroutine resumes when the dialog ends.
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    // Closing by the button, by Escape or by the window frame is not an acceptance and returns
    // nothing. Callers read an empty answer as no change of choice.
    if (result != QDialog::Accepted) {
        co_return std::nullopt;
    }
    auto copy = *chosen;
    co_return copy;
}

// Builds the search field, the list and the cancel button, then fills the list through redraw().
// The picker keeps its own options, and the preselected term serves to mark a row: it does not
// become the choice unless the user clicks it. A click on a row both chooses and closes, so there
// is no confirm button.
_TermPicker::_TermPicker(std::vector<json> options, std::optional<std::int64_t> selected, QWidget* parent)
    : QDialog(parent), _options(std::move(options)), _selected(selected) {
    setObjectName(QStringLiteral("qvo-term-picker"));
    setWindowTitle(t("Choisir une catégorie"));
    auto* column = new QVBoxLayout(this);
    auto* heading = plainTextLabel(t("Choisir une catégorie"), this, 18, QFont::DemiBold);
    column->addWidget(heading);
    auto* content = new QWidget(this);
    content->setFixedSize(480, 400);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(0, 0, 0, 0);
    _search = new QLineEdit(content);
    _search->setObjectName(QStringLiteral("qvo-term-search"));
    _search->setPlaceholderText(t("Rechercher"));
    _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
    inner->addWidget(_search);
    _list = new QListView(content);
    _list->setObjectName(QStringLiteral("qvo-term-list"));
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setUniformItemSizes(true);
    _model = new QStandardItemModel(this);
    _list->setModel(_model);
    inner->addWidget(_list, 1);
    column->addWidget(content);
    auto* cancel = new QPushButton(t("Annuler"), this);
    cancel->setObjectName(QStringLiteral("qvo-term-cancel"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* actions = new QHBoxLayout();
    actions->addStretch();
    actions->addWidget(cancel);
    column->addLayout(actions);
    // Each edit of the search text rebuilds the whole list, which also renumbers the rows that the
    // click handler below looks up.
    connect(_search, &QLineEdit::textChanged, this, [this] { redraw(); });
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        // The row number indexes _shown, the filtered options, and not _options. With a filter
        // that leaves the options 2 and 5, a click on row 1 must give option 5.
        if (index.isValid() && std::size_t(index.row()) < _shown.size()) {
            // The id is stored before accept(), because pickTerm reads chosen() while the accepted
            // signal is being delivered.
            _chosen = idOf(_shown[std::size_t(index.row())], "term_id");
            accept();
        }
    });
    // Comes after the field, the list and the model exist, as redraw() uses the search text and
    // the model.
    redraw();
    _search->setFocus();
}

// Rebuilds the visible rows from the search text. _shown and the model are emptied and filled
// together, so row n of the list is _shown[n]; a change that adds, skips or sorts rows in one must
// do so in the other.
void _TermPicker::redraw() {
    const QString needle = _search->text().toLower();
    _shown.clear();
    _model->clear();
    for (const json& option : _options) {
        const QString name = qvoTextForm(qvoMember(option, "name"));
        // An empty search keeps each option. Otherwise the lower-cased name must contain the
        // lower-cased text anywhere: "SSU" finds "Chaussures". Spaces typed around the text count
        // as part of it.
        if (!needle.isEmpty() && !name.toLower().contains(needle)) {
            continue;
        }
        _shown.push_back(option);
        auto* item = new QStandardItem(name);
        // Without a preselected term no row is marked. The mark is worked out anew on each redraw,
        // so it returns when a filter that hid the row is cleared.
        const bool selected = _selected && qvoMember(option, "term_id") == json(*_selected);
        if (selected) {
            item->setData(currentTheme().primary.lighter(170), Qt::BackgroundRole);
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
            // A flag beside the bold face and the colour, so that the marked row can be recognised
            // from the model's data and not from its looks.
            item->setData(true, Qt::UserRole + 1);
        }
        _model->appendRow(item);
    }
}

// The prompts object is a local of the coroutine, so it lives in its frame until the answer has
// come.
QCoro::Task<bool> QvoEditorDialogs::confirm(QPointer<QWidget> parent, QvoConfirmation confirmation) {
    QvoWidgetPrompts prompts(parent);
    const bool yes = co_await unowned(prompts.confirm(std::move(confirmation)));
    co_return yes;
}

QCoro::Task<std::optional<json>> QvoEditorDialogs::pickMedia(QPointer<QWidget> parent,
                                                             QPointer<StoreController> controller, std::string filter) {
    auto chosen = co_await unowned(_pickMedia(parent, controller, std::move(filter)));
    co_return chosen;
}

// Runs the term picker as a window-modal dialog and returns the clicked id, or nothing when it is
// cancelled. As in _pickMedia, the dialog may be gone by the time the coroutine resumes, so the
// result is read from the shared value.
QCoro::Task<std::optional<std::int64_t>> QvoEditorDialogs::pickTerm(QPointer<QWidget> parent, std::vector<json> options,
                                                                    std::optional<std::int64_t> selected) {
    QPointer<_TermPicker> dialog = new _TermPicker(std::move(options), selected, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    // Read as it is accepted, so that the choice holds even when the window goes before the waiter resumes.
    auto chosen = std::make_shared<std::optional<std::int64_t>>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [chosen, dialog] {
        if (dialog) {
            *chosen = dialog->chosen();
        }
    });
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    // The result code decides first. The stored id counts when the dialog was accepted and is
    // ignored otherwise.
    std::optional<std::int64_t> picked = result == QDialog::Accepted ? *chosen : std::nullopt;
    co_return picked;
}

} // namespace tlr
