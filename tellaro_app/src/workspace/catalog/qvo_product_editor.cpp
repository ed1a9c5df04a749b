// The marketplace product editor: the draft's state, closing with unsaved changes, its options and the guard of
// its tasks. The form is drawn in qvo_product_editor_view.cpp and qvo_product_editor_fields.cpp; the pickers
// are in qvo_product_pickers.cpp, the commands (product.save with its receipt) in qvo_product_editor_commands.cpp.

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

namespace {

Q_LOGGING_CATEGORY(editorLog, "tlr.ui")

} // namespace

// ---- Editor ----

namespace {

// JSON object keys come out sorted, so equal texts give an equal dump whatever order they were
// typed in.
nlohmann::json textsState(const std::map<std::string, QString>& texts) {
    nlohmann::json state = nlohmann::json::object();
    for (const auto& [key, value] : texts) {
        state[key] = value.toStdString();
    }
    return state;
}

// Every value the form lets the user change, as one comparable text.
std::string draftState(const QvoProductDraft& d) {
    // The text is compared with _openedState and never parsed back. Arrays keep their order, so a
    // gallery going from [3,5] to [5,3] counts as a change. A field the form can edit but that is
    // left out here would be lost on closing without a question.
    nlohmann::json state = nlohmann::json::object();
    state["type"] = d._type;
    state["status"] = d._status;
    state["cover"] = d._cover;
    state["gallery"] = d._gallery;
    // An unset id is written as null, which keeps it distinct from an id of 0.
    state["category"] = d.categoryId ? nlohmann::json(*d.categoryId) : nlohmann::json();
    state["brand"] = d.brandId ? nlohmann::json(*d.brandId) : nlohmann::json();
    state["flags"] = {d.virtual_,     d.downloadable,       d.manageStock,      d.enableReviews,
                      d.promoEnabled, d.lotDiscountEnabled, d._downloadsChanged};
    state["video"] = d.videoAttachmentId;
    state["downloads"] = d.downloads;
    state["stock_status"] = d._stockStatus;
    state["visibility"] = d.visibility;
    state["tax"] = {d.taxStatus, d.taxClass};
    state["shipping_class"] = d.shippingClass;
    state["texts"] = textsState(d._texts);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : d._attributeRows) {
        rows.push_back({row.name.toStdString(), row.values.toStdString()});
    }
    state["attributes"] = rows;
    // Removed rows enter as a number, not by content, and that is enough to make the text differ
    // from the one taken at opening.
    state["removed_attributes"] = d._removedAttributeRows.size();
    nlohmann::json variations = nlohmann::json::array();
    for (const auto& v : d._variations) {
        if (!v) {
            continue;
        }
        nlohmann::json one = nlohmann::json::object();
        one["title"] = v->title.toStdString();
        one["attributes"] = v->attributes;
        one["image"] = v->imageId;
        one["shipping_class"] = v->shippingClass;
        one["texts"] = textsState(v->texts);
        one["flags"] = {v->manageStock, v->downloadsChanged, v->promoEnabled};
        one["stock_status"] = v->stockStatus;
        one["downloads"] = v->downloads;
        variations.push_back(std::move(one));
    }
    state["variations"] = variations;
    state["removed_variations"] = d._removedVariations.size();
    return state.dump();
}

} // namespace

// Builds either a working form or an error page. When the draft or its options cannot be read,
// _failure is set and _draft stays null, and the dialog gets the message and a close button but no
// scroll area and no save button.
QvoProductEditor::QvoProductEditor(StoreController& controller, json form, json capabilities, QWidget* parent,
                                   std::shared_ptr<QvoEditorDialogs> dialogs)
    : QDialog(parent), _controller(controller), _capabilities(std::move(capabilities)),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QvoEditorDialogs>()) {
    setObjectName(QStringLiteral("qvo-product-editor"));
    setModal(true);
    // Shared by every thumbnail of every redraw: a redraw downloads nothing it had.
    _previews = new QvoPreviewStore(_controller, this);
    try {
        _draft = std::make_unique<QvoProductDraft>(std::move(form));
        // Needs the draft, whose form holds the options. Checking here turns malformed lists into
        // the error page before anything is drawn, and the opening state is taken once they have
        // passed.
        checkOptions();
        _openedState = draftState(*_draft);
    } catch (const std::exception& failure) {
        // The draft may already exist when checkOptions throws; dropping it lets the other methods
        // rely on a null _draft to mean that there is nothing to edit.
        _draft.reset();
        _failure = friendlyError(failure);
    }
    const QWidget* window = parent ? parent->window() : nullptr;
    // The dialog takes 88% of the parent window's height, with a floor of 400: a window 1000 high
    // gives 880, one 300 high gives 264 and so 400. Without a parent, or with a window of 200 or
    // less, 900 is assumed, which gives 792.
    const int height = window && window->height() > 200 ? window->height() : 900;
    resize(900, std::max(400, height * 88 / 100));

    auto* outer = new QVBoxLayout(this);
    addTitleRow(outer);
    if (_failure) {
        auto* label = plainTextLabel(t(*_failure), this, 15);
        label->setObjectName(QStringLiteral("qvo-editor-failure"));
        label->setWordWrap(true);
        setErrorColour(label);
        outer->addWidget(label, 1, Qt::AlignTop);
    } else {
        _scroll = new QScrollArea(this);
        _scroll->setObjectName(QStringLiteral("qvo-editor-scroll"));
        _scroll->setWidgetResizable(true);
        _scroll->setFrameShape(QFrame::NoFrame);
        outer->addWidget(_scroll, 1);
    }
    auto* actions = new QHBoxLayout();
    actions->addStretch();
    _closeButton = new QPushButton(t("Fermer"), this);
    _closeButton->setObjectName(QStringLiteral("qvo-editor-close"));
    connect(_closeButton, &QPushButton::clicked, this, &QvoProductEditor::reject);
    actions->addWidget(_closeButton);
    if (!_failure) {
        _saveButton = new QPushButton(this);
        _saveButton->setObjectName(QStringLiteral("qvo-editor-save"));
        _saveButton->setDefault(true);
        connect(_saveButton, &QPushButton::clicked, this, [this] { spawn(_save()); });
        actions->addWidget(_saveButton);
    }
    outer->addLayout(actions);
    rebuild();
}

QvoProductEditor::~QvoProductEditor() {
    // Set before the waits are ended, so that a changed() reached from there does not rebuild a
    // form that is being destroyed.
    _closed = true;
    _lifetime.end();
}

void QvoProductEditor::addTitleRow(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout();
    // Without a draft the heading falls back to the one for a new product.
    const bool isNew = !_draft || _draft->_new();
    _heading = plainTextLabel(isNew ? t("Ajouter un produit sur Solbury") : t("Modifier le produit sur Solbury"), this,
                              18, QFont::DemiBold);
    _heading->setObjectName(QStringLiteral("qvo-editor-heading"));
    setWindowTitle(_heading->text());
    row->addWidget(_heading, 1);
    _closeIcon = new QToolButton(this);
    _closeIcon->setObjectName(QStringLiteral("qvo-editor-close-icon"));
    _closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 20));
    _closeIcon->setToolTip(plainToolTip(t("Fermer")));
    connect(_closeIcon, &QToolButton::clicked, this, &QvoProductEditor::reject);
    row->addWidget(_closeIcon);
    outer->addLayout(row);
    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("qvo-editor-progress"));
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar instead of a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(2);
    _progress->setVisible(false);
    outer->addWidget(_progress);
}

// During a save any result but Accepted is refused, so the dialog stays until the answer is known.
// _save clears _saving before it calls this with Accepted.
void QvoProductEditor::done(int result) {
    if (_saving && result != QDialog::Accepted) {
        return;
    }
    _closed = true;
    // Whatever the editor still waits for (a question, a picker, a save) ends with it.
    _lifetime.end();
    QDialog::done(result);
}

// The close button, the title icon and the Escape key arrive here. While the discard question is
// open, further attempts are dropped, so it is not asked twice.
void QvoProductEditor::reject() {
    if (_saving || _askingToDiscard) {
        return;
    }
    if (unsavedChanges()) {
        spawn(closeAsked());
        return;
    }
    QDialog::reject();
}

bool QvoProductEditor::unsavedChanges() const {
    // Once a save went out, what was typed travels with it: the pending request is followed up elsewhere.
    return _draft && !_closed && !_request && draftState(*_draft) != _openedState;
}

QCoro::Task<> QvoProductEditor::closeAsked() {
    if (!unsavedChanges()) {
        QDialog::reject();
        co_return;
    }
    // Raised before the wait and lowered right after it, because reject() can be called again
    // while the question is on screen.
    _askingToDiscard = true;
    QvoConfirmation question;
    question.title = t("Fermer sans enregistrer ?");
    question.text = t("Les modifications de ce produit n’ont pas été enregistrées sur Solbury. Elles seront "
                      "perdues si vous fermez maintenant.");
    question.cancel = t("Continuer la modification");
    question.accept = t("Fermer sans enregistrer");
    // The coroutine holds its own shared pointer, which keeps the dialogs object alive during the
    // wait without going through the editor's member.
    const auto dialogs = _dialogs;
    const bool discard = co_await _lifetime.wait(dialogs->confirm(QPointer<QWidget>(this), std::move(question)));
    _askingToDiscard = false;
    // Calls the base class directly: the editor's own reject() would find the same unsaved changes
    // and ask again.
    if (discard && !_saving) {
        QDialog::reject();
    }
}

void QvoProductEditor::closeEvent(QCloseEvent* event) {
    if (_saving) {
        event->ignore();
        return;
    }
    // QDialog's handler calls the virtual reject(), so closing the window also goes through the
    // unsaved changes question, and the event is ignored if the dialog stays visible.
    QDialog::closeEvent(event);
}

bool QvoProductEditor::mediaAllowed() const {
    // Compares with the JSON boolean, so a number such as 1 does not grant access.
    return qvoMember(qvoMember(_capabilities, "scopes"), "media_read") == true;
}

bool QvoProductEditor::stockAllowed() const {
    // The local stock right is required in both cases. With it, an existing product also needs the
    // stock_write scope, while a new one does without.
    return _controller.can(QStringLiteral("stock.manage")) &&
           (qvoMember(qvoMember(_capabilities, "scopes"), "stock_write") == true || (_draft && _draft->_new()));
}

// The draft must exist. The result is a reference rather than a copy, so it must not be kept
// beyond the draft.
const json& QvoProductEditor::options() const {
    const json& value = qvoMember(_draft->form(), "options");
    if (!value.is_object()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    return value;
}

std::vector<json> QvoProductEditor::optionList(const char* key) const {
    const json& list = qvoMember(options(), key);
    std::vector<json> out;
    // A null list counts as empty, whereas another value that is not an array is an error. The
    // entries are copied, so callers may extend the result without touching the form.
    if (list.is_null()) {
        return out;
    }
    if (!list.is_array()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    for (const json& entry : list) {
        out.push_back(objectMap(entry));
    }
    return out;
}

void QvoProductEditor::checkOptions() const {
    (void)options();
    // The results are thrown away: these calls are made for the exception they raise on malformed
    // data.
    for (const char* key :
         {"product_categories", "product_brands", "tax_classes", "shipping_classes", "attribute_taxonomies"}) {
        (void)optionList(key);
    }
    (void)qvoOptionalObject(qvoMember(options(), "product_types"));
    (void)qvoOptionalObject(qvoMember(options(), "shipping_units"));
}

// Lets plain signal handlers start a coroutine. A QCoro task begins running at once and goes on
// after its task object is dropped, so nothing has to be kept here.
void QvoProductEditor::spawn(QCoro::Task<> task) {
    guarded(std::move(task));
}

QCoro::Task<> QvoProductEditor::guarded(QCoro::Task<> task) {
    try {
        // Nobody awaits the outer task, so a failure that the operation did not turn into a
        // message ends in the log.
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(editorLog) << "product editor:" << failure.what();
    } catch (...) {
        // Comes before the warning, so that what it rethrows is not logged as an unknown failure.
        rethrowIfStopped();
        qCWarning(editorLog) << "product editor: unknown failure";
    }
}

// Operations call this after altering the draft or the message. Some finish after the dialog has
// closed, when there is no form left to redraw.
void QvoProductEditor::changed() {
    if (!_closed) {
        rebuild();
    }
}

} // namespace tlr
