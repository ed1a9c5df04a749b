// The marketplace product editor: the draft drawn as one form, its pickers (media, cover and gallery,
// category) and the product.save command with its receipt.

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

namespace {

Q_LOGGING_CATEGORY(editorLog, "tlr.ui")

using nlohmann::json;

std::int64_t idOf(const json& entry, const char* key = "id") {
    const json& id = qvoMember(entry, key);
    return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

QString nameOf(const std::string& name) {
    return QString::fromStdString(name);
}

void setErrorColour(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
}

QString variationField(std::size_t index, const std::string& key) {
    return QStringLiteral("qvo-variation-%1-%2").arg(index).arg(QString::fromStdString(key));
}

// A 52 × 52 media thumbnail.
class ThumbView : public QWidget {
public:
    ThumbView(StoreController& controller, QvoPreviewStore* previews, std::int64_t mediaId, bool previewable,
              QWidget* parent)
        : QWidget(parent), _thumbnail(controller, mediaId, previewable, this, previews) {
        setFixedSize(kThumbnailBox, kThumbnailBox);
        connect(&_thumbnail, &QvoMediaThumbnail::changed, this, [this] { update(); });
    }

protected:
    // The preview is asked for when the view is painted (inside the scrolled form's viewport) and given up
    // when it is hidden, as the old form is at a rebuild.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        _thumbnail.paint(&painter, rect(), devicePixelRatioF());
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        _thumbnail.unshown();
    }

private:
    QvoMediaThumbnail _thumbnail;
};

const std::vector<std::pair<QString, QString>>& stockStatuses() {
    static const std::vector<std::pair<QString, QString>> entries{
        {QStringLiteral("instock"), QString::fromUtf8(TLR_TR("En stock"))},
        {QStringLiteral("outofstock"), QString::fromUtf8(TLR_TR("Rupture de stock"))},
        {QStringLiteral("onbackorder"), QString::fromUtf8(TLR_TR("Disponible sur commande"))}};
    return entries;
}

} // namespace

// ---- Pickers ----

QCoro::Task<std::optional<json>> _pickMedia(QPointer<QWidget> context, QPointer<StoreController> controller,
                                            std::string filter) {
    if (!controller) {
        co_return std::nullopt;
    }
    QPointer<QDialog> dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("qvo-media-picker"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    const QString title = filter == "image"   ? t("Choisir une image")
                          : filter == "video" ? t("Choisir une vidéo")
                                              : t("Choisir un fichier");
    dialog->setWindowTitle(title);
    const QWidget* window = context ? context->window() : nullptr;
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
    auto chosen = std::make_shared<std::optional<json>>();
    QObject::connect(workspace, &QvoCatalogWorkspace::picked, dialog.data(), [dialog, workspace, chosen] {
        *chosen = workspace->state().picked();
        if (dialog) {
            dialog->accept();
        }
    });
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    co_await unowned(nextTurn());
    if (result != QDialog::Accepted) {
        co_return std::nullopt;
    }
    auto copy = *chosen;
    co_return copy;
}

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
    connect(_search, &QLineEdit::textChanged, this, [this] { redraw(); });
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && std::size_t(index.row()) < _shown.size()) {
            _chosen = idOf(_shown[std::size_t(index.row())], "term_id");
            accept();
        }
    });
    redraw();
    _search->setFocus();
}

void _TermPicker::redraw() {
    const QString needle = _search->text().toLower();
    _shown.clear();
    _model->clear();
    for (const json& option : _options) {
        const QString name = qvoTextForm(qvoMember(option, "name"));
        if (!needle.isEmpty() && !name.toLower().contains(needle)) {
            continue;
        }
        _shown.push_back(option);
        auto* item = new QStandardItem(name);
        const bool selected = _selected && qvoMember(option, "term_id") == json(*_selected);
        if (selected) {
            item->setData(currentTheme().primary.lighter(170), Qt::BackgroundRole);
            QFont font = item->font();
            font.setBold(true);
            item->setFont(font);
            item->setData(true, Qt::UserRole + 1);
        }
        _model->appendRow(item);
    }
}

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

QCoro::Task<std::optional<std::int64_t>> QvoEditorDialogs::pickTerm(QPointer<QWidget> parent, std::vector<json> options,
                                                                    std::optional<std::int64_t> selected) {
    QPointer<_TermPicker> dialog = new _TermPicker(std::move(options), selected, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    DialogWait wait(dialog.data());
    auto done = qCoro(&wait, &DialogWait::ended);
    dialog->open();
    const int result = co_await unowned(std::move(done));
    std::optional<std::int64_t> chosen;
    if (result == QDialog::Accepted && dialog) {
        chosen = dialog->chosen();
    }
    co_await unowned(nextTurn());
    co_return chosen;
}

// ---- Editor ----

namespace {

nlohmann::json textsState(const std::map<std::string, QString>& texts) {
    nlohmann::json state = nlohmann::json::object();
    for (const auto& [key, value] : texts) {
        state[key] = value.toStdString();
    }
    return state;
}

// Every value the form lets the user change, as one comparable text.
std::string draftState(const QvoProductDraft& d) {
    nlohmann::json state = nlohmann::json::object();
    state["type"] = d._type;
    state["status"] = d._status;
    state["cover"] = d._cover;
    state["gallery"] = d._gallery;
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
        checkOptions();
        _openedState = draftState(*_draft);
    } catch (const std::exception& failure) {
        _draft.reset();
        _failure = friendlyError(failure);
    }
    const QWidget* window = parent ? parent->window() : nullptr;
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
    _closed = true;
    _lifetime.end();
}

void QvoProductEditor::addTitleRow(QVBoxLayout* outer) {
    auto* row = new QHBoxLayout();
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
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(2);
    _progress->setVisible(false);
    outer->addWidget(_progress);
}

void QvoProductEditor::done(int result) {
    if (_saving && result != QDialog::Accepted) {
        return;
    }
    _closed = true;
    // Whatever the editor still waits for (a question, a picker, a save) ends with it.
    _lifetime.end();
    QDialog::done(result);
}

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
    _askingToDiscard = true;
    QvoConfirmation question;
    question.title = t("Fermer sans enregistrer ?");
    question.text = t("Les modifications de ce produit n’ont pas été enregistrées sur Solbury. Elles seront "
                      "perdues si vous fermez maintenant.");
    question.cancel = t("Continuer la modification");
    question.accept = t("Fermer sans enregistrer");
    const auto dialogs = _dialogs;
    const bool discard = co_await _lifetime.wait(dialogs->confirm(QPointer<QWidget>(this), std::move(question)));
    _askingToDiscard = false;
    if (discard && !_saving) {
        QDialog::reject();
    }
}

void QvoProductEditor::closeEvent(QCloseEvent* event) {
    if (_saving) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool QvoProductEditor::mediaAllowed() const {
    return qvoMember(qvoMember(_capabilities, "scopes"), "media_read") == true;
}

bool QvoProductEditor::stockAllowed() const {
    return _controller.can(QStringLiteral("stock.manage")) &&
           (qvoMember(qvoMember(_capabilities, "scopes"), "stock_write") == true || (_draft && _draft->_new()));
}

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
    for (const char* key :
         {"product_categories", "product_brands", "tax_classes", "shipping_classes", "attribute_taxonomies"}) {
        (void)optionList(key);
    }
    (void)qvoOptionalObject(qvoMember(options(), "product_types"));
    (void)qvoOptionalObject(qvoMember(options(), "shipping_units"));
}

void QvoProductEditor::spawn(QCoro::Task<> task) {
    guarded(std::move(task));
}

QCoro::Task<> QvoProductEditor::guarded(QCoro::Task<> task) {
    try {
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(editorLog) << "product editor:" << failure.what();
    } catch (...) {
        rethrowIfStopped();
        qCWarning(editorLog) << "product editor: unknown failure";
    }
}

void QvoProductEditor::changed() {
    if (!_closed) {
        rebuild();
    }
}

// ---- Drawing ----

std::string QvoProductEditor::formKey() const {
    const QvoProductDraft& d = *_draft;
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(_draft.get())) + "|";
    for (const bool flag : {locked(), mediaAllowed(), stockAllowed(), d.extended(), d._new(), _request.has_value()}) {
        key.push_back(flag ? '1' : '0');
    }
    key += "|" + d._type + "|" + _message.value_or(QString()).toStdString();
    for (const auto& [field, text] : _problems) {
        key += "|" + field + "=" + text.toStdString();
    }
    return key;
}

void QvoProductEditor::rebuild() {
    const bool busy = _saving;
    _progress->setVisible(busy);
    _closeIcon->setEnabled(!busy);
    _closeButton->setEnabled(!busy);
    _closeButton->setText(t("Fermer"));
    const bool isNew = !_draft || _draft->_new();
    _heading->setText(isNew ? t("Ajouter un produit sur Solbury") : t("Modifier le produit sur Solbury"));
    setWindowTitle(_heading->text());
    if (!_draft) {
        return;
    }
    _saveButton->setEnabled(!busy);
    _saveButton->setIcon(appIcon(AppIcon::update, currentTheme().onPrimary, 18));
    _saveButton->setText(_request                     ? t("Reprendre la même demande")
                         : _draft->_status == "draft" ? t("Enregistrer le brouillon")
                                                      : t("Envoyer pour vérification"));

    QString focused;
    int cursor = -1;
    QPointer<QWidget> focusBefore;
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) {
        focusBefore = focus;
        focused = focus->objectName();
        if (auto* line = qobject_cast<QLineEdit*>(focus)) {
            cursor = line->cursorPosition();
        }
    }
    // A change that leaves the form's frame as it was (a switch, a chosen picture or category) builds again only
    // the sections it touched: the others keep their widgets, and with them what is typed, the focus, the cursor
    // and the pictures shown.
    const std::string key = formKey();
    bool inPlace = _body != nullptr && !_sections.empty() && key == _formKey;
    if (inPlace) {
        try {
            buildSections(false);
            // A section built again shows with all it holds (the fields it sets the focus on among them).
            for (const Section& part : _sections) {
                if (!part.widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
                    part.widget->show();
                }
            }
        } catch (const std::exception&) {
            inPlace = false;
        }
    }
    if (!inPlace) {
        const int scroll = _scroll->verticalScrollBar()->value();
        if (QWidget* old = _scroll->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        _description = nullptr;
        _descriptionChips = nullptr;
        _chipIds.clear();
        _sections.clear();
        _body = new QWidget();
        _body->setObjectName(QStringLiteral("qvo-editor-body"));
        try {
            buildSections(true);
        } catch (const std::exception& failure) {
            _sections.clear();
            _description = nullptr;
            _descriptionChips = nullptr;
            delete _body;
            _body = new QWidget();
            auto* column = new QVBoxLayout(_body);
            auto* label = plainTextLabel(t(friendlyError(failure)), _body, 15);
            label->setObjectName(QStringLiteral("qvo-editor-failure"));
            setErrorColour(label);
            column->addWidget(label);
            column->addStretch();
        }
        _scroll->setWidget(_body);
        _scroll->verticalScrollBar()->setValue(scroll);
    }
    _formKey = key;
    // Focus in a kept section stays where it is; in a section built again it goes to the field of the same name
    // (the old one, hidden, waits for its deletion).
    if (!focused.isEmpty() && !(focusBefore && focusBefore->isVisible())) {
        for (QWidget* target : _body->findChildren<QWidget*>(focused)) {
            if (target->isVisible()) {
                target->setFocus();
                if (auto* line = qobject_cast<QLineEdit*>(target); line && cursor >= 0) {
                    line->setCursorPosition(cursor);
                }
                break;
            }
        }
    }
}

QLabel* QvoProductEditor::problemLabel(QWidget* parent, const std::string& field) {
    auto* label = plainTextLabel(QString(), parent, 12);
    label->setObjectName(nameOf("qvo-problem-" + field));
    setErrorColour(label);
    const auto found = _problems.find(field);
    label->setVisible(found != _problems.end());
    if (found != _problems.end()) {
        label->setText(t(found->second));
    }
    return label;
}

QWidget* QvoProductEditor::_text(QWidget* parent, const std::string& key, const QString& label, int lines,
                                 bool number) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainTextLabel(t(label), box, 13));
    const QString name = nameOf("qvo-editor-" + key);
    if (lines > 1) {
        auto* edit = new QPlainTextEdit(box);
        edit->setObjectName(name);
        edit->setPlainText(_draft->text(key));
        edit->setFixedHeight(edit->fontMetrics().lineSpacing() * lines + 14);
        edit->setReadOnly(locked());
        edit->setEnabled(!locked());
        connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, key] {
            if (_draft) {
                _draft->setText(key, edit->toPlainText());
            }
        });
        column->addWidget(edit);
    } else {
        auto* edit = new QLineEdit(box);
        edit->setObjectName(name);
        edit->setText(_draft->text(key));
        edit->setEnabled(!locked());
        if (number) {
            edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        }
        connect(edit, &QLineEdit::textEdited, this, [this, key](const QString& text) {
            if (_draft) {
                _draft->setText(key, text);
            }
        });
        column->addWidget(edit);
    }
    column->addWidget(problemLabel(box, key));
    return box;
}

QWidget* QvoProductEditor::_variationText(QWidget* parent, const QvoVariationPtr& variation, std::size_t index,
                                          const std::string& key, const QString& label) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainTextLabel(t(label), box, 13));
    auto* edit = new QLineEdit(box);
    edit->setObjectName(variationField(index, key));
    edit->setText(variation->texts[key]);
    edit->setReadOnly(locked());
    edit->setEnabled(!locked());
    std::weak_ptr<QvoVariation> weak = variation;
    connect(edit, &QLineEdit::textEdited, this, [weak, key](const QString& text) {
        if (auto v = weak.lock()) {
            v->texts[key] = text;
        }
    });
    column->addWidget(edit);
    column->addWidget(problemLabel(box, "variation:" + std::to_string(index) + ":" + key));
    return box;
}

QWidget* QvoProductEditor::_choice(QWidget* parent, const QString& name, const QString& label, const QString& current,
                                   const std::vector<std::pair<QString, QString>>& entries,
                                   std::function<void(const QString&)> change, bool disabled) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (!label.isEmpty()) {
        column->addWidget(plainTextLabel(t(label), box, 13));
    }
    auto* combo = new QComboBox(box);
    combo->setObjectName(name);
    bool found = false;
    for (const auto& [key, text] : entries) {
        combo->addItem(t(text), key);
        found = found || key == current;
    }
    if (!found) {
        combo->addItem(current, current);
    }
    combo->setCurrentIndex(combo->findData(current));
    combo->setEnabled(!disabled);
    connect(combo, &QComboBox::activated, this, [this, combo, change](int index) {
        if (!_draft || _closed) {
            return;
        }
        change(combo->itemData(index).toString());
        changed();
    });
    column->addWidget(combo);
    return box;
}

QWidget* QvoProductEditor::chip(QWidget* parent, const QString& name, const QString& label,
                                std::optional<std::int64_t> mediaId, std::function<void()> remove) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(4, 2, 4, 2);
    if (mediaId) {
        row->addWidget(new ThumbView(_controller, _previews, *mediaId, mediaAllowed(), frame));
    }
    auto* text = plainTextLabel(label, frame, 13);
    text->setObjectName(QStringLiteral("qvo-chip-label"));
    row->addWidget(text);
    if (remove && !locked()) {
        auto* button = new QToolButton(frame);
        button->setObjectName(QStringLiteral("qvo-chip-delete"));
        button->setIcon(appIcon(AppIcon::close, currentTheme().onSurfaceVariant, 14));
        connect(button, &QToolButton::clicked, this, [this, remove] {
            if (_draft && !_closed && !locked()) {
                remove();
                changed();
            }
        });
        row->addWidget(button);
    }
    return frame;
}

void QvoProductEditor::buildSections(bool all) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    const bool media = mediaAllowed();
    const bool stock = stockAllowed();
    QVBoxLayout* root = nullptr;
    if (all) {
        _sections.clear();
        root = new QVBoxLayout(_body);
    } else {
        root = static_cast<QVBoxLayout*>(_body->layout());
    }
    // The section being built: the helpers below add to it.
    QWidget* body = nullptr;
    QVBoxLayout* column = nullptr;
    std::size_t next = 0;
    // Whether section `name` must be built now: always on a whole build, else only when its key moved. A section
    // built again takes the place of its old widget, which goes on the next turn (its own switch may be the one
    // being toggled).
    const auto section = [&](const char* name, std::string key) {
        const std::size_t at = next++;
        if (!all && at < _sections.size() && _sections[at].name == name && _sections[at].key == key) {
            return false;
        }
        auto* box = new QWidget(_body);
        box->setObjectName(QStringLiteral("qvo-editor-section-") + QString::fromLatin1(name));
        auto* inner = new QVBoxLayout(box);
        inner->setContentsMargins(0, 0, 0, 0);
        if (at < _sections.size()) {
            QWidget* old = _sections[at].widget;
            delete root->replaceWidget(old, box);
            // Out of the form at once, as a whole old form is: nothing finds its fields any more.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
            _sections[at] = Section{name, std::move(key), box};
        } else {
            root->addWidget(box);
            _sections.push_back(Section{name, std::move(key), box});
        }
        body = box;
        column = inner;
        return true;
    };
    // The keys: what each section shows that can change from outside its own fields (a switch, a dialog, a
    // removed chip). What is typed into a field stays in that field and needs no key.
    const auto flags = [](std::initializer_list<bool> values) {
        std::string text;
        for (const bool value : values) {
            text.push_back(value ? '1' : '0');
        }
        return text;
    };
    const auto dump = [](const json& value) {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    const auto picturesKey = [](const QvoProductDraft& draft) {
        std::string key = std::to_string(draft._cover);
        for (const std::int64_t id : draft._gallery) {
            key += "," + std::to_string(id);
        }
        return key;
    };
    const auto digitalKey = [&](const QvoProductDraft& draft) {
        return flags({draft.virtual_, draft.downloadable}) + draft._type + "|" + dump(draft.downloads) + "|" +
               std::to_string(draft.videoAttachmentId);
    };
    const auto variationsKey = [&](const QvoProductDraft& draft) {
        std::string key = flags({draft.attributesPrepared()}) + std::to_string(draft._attributeRows.size()) + "|" +
                          std::to_string(draft._removedAttributeRows.size());
        for (const QvoAttributeRow& row : draft._attributeRows) {
            key += "|" + row.name.toStdString();
        }
        for (const QvoVariationPtr& v : draft._variations) {
            key += "|" + std::to_string(reinterpret_cast<std::uintptr_t>(v.get())) + v->title.toStdString() + ":" +
                   std::to_string(v->imageId) + ":" + std::to_string(v->shippingClass) +
                   flags({v->manageStock, v->promoEnabled, _openShipping.contains(v.get())}) + v->stockStatus +
                   dump(v->downloads) + dump(v->attributes);
        }
        return key;
    };
    // The description is built again only when its text was changed from outside the field (an inserted image,
    // a removed chip).
    const auto descriptionKey = [&]() {
        if (_description == nullptr || _description->toPlainText() != d.text("description")) {
            ++_descriptionVersion;
        }
        return std::to_string(_descriptionVersion);
    };
    const auto note = [&](const char* name, const QString& text, bool error = false) {
        auto* label = plainTextLabel(t(text), body, 13);
        label->setObjectName(QString::fromLatin1(name));
        label->setWordWrap(true);
        if (error) {
            setErrorColour(label);
        }
        column->addWidget(label);
        return label;
    };
    const auto toggle = [&](QWidget* parent, const char* name, const QString& text, bool on, bool enabled,
                            std::function<void(bool)> set) {
        auto* box = new QCheckBox(t(text), parent);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked(on);
        box->setEnabled(enabled);
        connect(box, &QCheckBox::toggled, this, [this, set](bool value) {
            if (_draft && !_closed && !locked()) {
                set(value);
                changed();
            }
        });
        return box;
    };

    // 1–4: messages and notes.
    if (section("notes", std::string())) {
        if (_message) {
            note("qvo-editor-message", *_message, true);
        }
        if (_request) {
            note("qvo-editor-unconfirmed",
                 QString::fromUtf8(TLR_TR("Demande non confirmée : reprenez la même demande ou vérifiez-la dans la "
                                          "liste des demandes en attente.")));
        }
        note("qvo-editor-intro", QString::fromUtf8(TLR_TR("Les produits sont enregistrés en brouillon ou soumis à la "
                                                          "validation de la plateforme. Les réglages avancés non "
                                                          "affichés sont conservés.")));
        if (!d.extended()) {
            note(
                "qvo-editor-upgrade",
                QString::fromUtf8(TLR_TR("Mettez à jour le connecteur de la plateforme pour activer toutes les options "
                                         "produit.")));
        }
    }

    // 5: title.
    if (section("title", std::string())) {
        column->addWidget(_text(body, "title", QString::fromUtf8(TLR_TR("Nom du produit"))));
    }

    // 6: type and status.
    if (section("type", d._type + "|" + d._status)) {
        {
            auto* row = new QHBoxLayout();
            std::vector<std::pair<QString, QString>> types;
            const json& offered = qvoOptionalObject(qvoMember(options(), "product_types"));
            for (const auto& [key, label] : {std::pair<const char*, const char*>{"simple", TLR_TR("Produit simple")},
                                             {"variable", TLR_TR("Produit variable")}}) {
                if (offered.empty() || offered.contains(key) || d._type == key) {
                    types.emplace_back(QString::fromLatin1(key), QString::fromUtf8(label));
                }
            }
            row->addWidget(_choice(
                body, QStringLiteral("qvo-editor-type"), QString(), toQString(d._type), types,
                [this](const QString& value) { _draft->_type = toUtf8(value); }, lock || !d._new()));
            row->addWidget(_choice(
                body, QStringLiteral("qvo-editor-status"), QString(), toQString(d._status),
                {{QStringLiteral("pending"), QString::fromUtf8(TLR_TR("En attente de vérification"))},
                 {QStringLiteral("draft"), QString::fromUtf8(TLR_TR("Brouillon"))}},
                [this](const QString& value) { _draft->_status = toUtf8(value); }, lock));
            column->addLayout(row);
        }
    }

    // 7: category.
    if (section("category", std::to_string(d.categoryId.value_or(-1)))) {
        {
            QString name = t("Choisir");
            if (d.categoryId) {
                name = QStringLiteral("#") + QString::number(*d.categoryId);
                for (const json& option : optionList("product_categories")) {
                    if (qvoMember(option, "term_id") == json(*d.categoryId) && qvoMember(option, "name").is_string() &&
                        !qvoTextForm(qvoMember(option, "name")).isEmpty()) {
                        name = qvoTextForm(qvoMember(option, "name"));
                        break;
                    }
                }
            }
            auto* button = new QPushButton(t("Catégorie obligatoire") + labelColon() + name, body);
            button->setObjectName(QStringLiteral("qvo-editor-category"));
            button->setIcon(appIcon(AppIcon::inbox, currentTheme().onSurface, 18));
            button->setEnabled(!lock);
            connect(button, &QPushButton::clicked, this, [this] { spawn(_chooseCategory()); });
            column->addWidget(button, 0, Qt::AlignLeading);
            column->addWidget(problemLabel(body, "category_id"));
        }
    }

    // 8–9: cover and gallery.
    if (section("pictures", picturesKey(d))) {
        {
            auto* row = new QHBoxLayout();
            auto* cover = new ThumbView(_controller, _previews, d._cover, media, body);
            cover->setObjectName(QStringLiteral("qvo-editor-cover-thumbnail"));
            row->addWidget(cover);
            auto* coverButton = new QPushButton(t("Image de couverture obligatoire"), body);
            coverButton->setObjectName(QStringLiteral("qvo-editor-cover"));
            coverButton->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
            coverButton->setEnabled(!lock && media);
            connect(coverButton, &QPushButton::clicked, this, [this] { spawn(_chooseCover(false)); });
            row->addWidget(coverButton);
            auto* galleryButton = new QPushButton(t("Ajouter une image à la galerie"), body);
            galleryButton->setObjectName(QStringLiteral("qvo-editor-gallery-add"));
            galleryButton->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
            galleryButton->setEnabled(!lock && media && d._gallery.size() < 12);
            connect(galleryButton, &QPushButton::clicked, this, [this] { spawn(_chooseCover(true)); });
            row->addWidget(galleryButton);
            row->addStretch();
            column->addLayout(row);
            auto* chips = new QHBoxLayout();
            std::vector<std::int64_t> seen;
            for (const std::int64_t id : d._gallery) {
                if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
                    continue;
                }
                seen.push_back(id);
                const auto position = std::find(d._gallery.begin(), d._gallery.end(), id) - d._gallery.begin() + 1;
                chips->addWidget(chip(body, QStringLiteral("qvo-gallery-chip"),
                                      t("Image") + QLatin1Char(' ') + QString::number(position), id, [this, id] {
                                          auto& gallery = _draft->_gallery;
                                          gallery.erase(std::remove(gallery.begin(), gallery.end(), id), gallery.end());
                                      }));
            }
            chips->addStretch();
            column->addLayout(chips);
        }
    }

    // 10–11: reference and brand.
    if (section("brand", std::to_string(d.brandId.value_or(-1)))) {
        column->addWidget(_text(body, "sku", QString::fromUtf8(TLR_TR("Référence du produit"))));
        {
            std::vector<std::pair<QString, QString>> brands{
                {QStringLiteral("0"), QString::fromUtf8(TLR_TR("Aucune marque"))}};
            for (const json& brand : optionList("product_brands")) {
                brands.emplace_back(qvoTextForm(qvoMember(brand, "term_id")), qvoTextForm(qvoMember(brand, "name")));
            }
            column->addWidget(_choice(
                body, QStringLiteral("qvo-editor-brand"), QString::fromUtf8(TLR_TR("Marque")),
                QString::number(d.brandId.value_or(0)), brands,
                [this](const QString& value) { _draft->brandId = value.toLongLong(); }, lock));
        }
    }

    // 12–14: digital switch, files, video.
    if (section("digital", digitalKey(d))) {
        column->addWidget(toggle(body, "qvo-editor-digital",
                                 QString::fromUtf8(TLR_TR("Produit virtuel téléchargeable")), d.digital(), !lock,
                                 [this](bool on) {
                                     _draft->virtual_ = on;
                                     _draft->downloadable = on;
                                 }));
        note("qvo-editor-digital-subtitle", QString::fromUtf8(TLR_TR("Fichiers à télécharger, sans expédition.")));
        if (d.downloadable && d._type == "simple") {
            column->addWidget(_downloadFiles(body, nullptr, QStringLiteral("qvo-editor-files")));
        }
        {
            auto* row = new QHBoxLayout();
            auto* video = new QPushButton(t("Choisir une vidéo"), body);
            video->setObjectName(QStringLiteral("qvo-editor-video"));
            video->setEnabled(!lock && media);
            connect(video, &QPushButton::clicked, this, [this] { spawn(chooseVideo()); });
            row->addWidget(video);
            if (d.videoAttachmentId > 0) {
                row->addWidget(chip(body, QStringLiteral("qvo-editor-video-chip"), t("Vidéo sélectionnée"),
                                    std::nullopt, [this] { _draft->videoAttachmentId = 0; }));
            }
            row->addStretch();
            column->addLayout(row);
        }
    }

    // 15–16: prices and wholesale of a simple product.
    if (section("prices", flags({d.promoEnabled, d.lotDiscountEnabled}))) {
        if (d._type == "simple") {
            column->addWidget(
                _text(body, "vendor_regular_amount", QString::fromUtf8(TLR_TR("Montant vendeur (FCFA)")), 1, true));
            column->addWidget(toggle(body, "qvo-editor-promo", QString::fromUtf8(TLR_TR("Activer une promotion")),
                                     d.promoEnabled, !lock, [this](bool on) { _draft->promoEnabled = on; }));
            if (d.promoEnabled) {
                column->addWidget(_text(body, "vendor_sale_amount",
                                        QString::fromUtf8(TLR_TR("Montant vendeur promotionnel (FCFA)")), 1, true));
                column->addWidget(
                    _text(body, "sale_from", QString::fromUtf8(TLR_TR("Début de promotion (AAAA-MM-JJ)"))));
                column->addWidget(_text(body, "sale_to", QString::fromUtf8(TLR_TR("Fin de promotion (AAAA-MM-JJ)"))));
            }
            note("qvo-editor-price-note",
                 QString::fromUtf8(
                     TLR_TR("La plateforme calcule le prix client avec ses règles de commission. Le montant "
                            "vendeur correspond à ce que vous recevez.")));
            if (d.extended()) {
                column->addWidget(_wholesaleEditor(body));
            }
        }
    }

    // 17: attributes and variations.
    if (section("variations", variationsKey(d))) {
        if (d._type == "variable") {
            if (d._new() || d.extended()) {
                column->addWidget(_attributeEditor(body));
            }
            auto* count = plainTextLabel(t("Variantes") + labelColon() + QString::number(d._variations.size()) +
                                             QStringLiteral(" / 50"),
                                         body, 15, QFont::DemiBold);
            count->setObjectName(QStringLiteral("qvo-variation-count"));
            column->addWidget(count);
            for (std::size_t i = 0; i < d._variations.size(); ++i) {
                column->addWidget(_variationCard(body, d._variations[i], i));
            }
        }
    }

    // 18: stock.
    if (section("stock", flags({d.manageStock}) + d._stockStatus)) {
        column->addWidget(toggle(body, "qvo-editor-manage_stock", QString::fromUtf8(TLR_TR("Gérer le stock")),
                                 d.manageStock, !lock && stock, [this](bool on) { _draft->manageStock = on; }));
        if (d.manageStock) {
            auto* quantity = _text(body, "stock_quantity", QString::fromUtf8(TLR_TR("Quantité en stock")), 1, true);
            if (auto* edit = quantity->findChild<QLineEdit*>()) {
                edit->setEnabled(!lock && stock);
            }
            column->addWidget(quantity);
        }
        column->addWidget(_choice(
            body, QStringLiteral("qvo-editor-stock_status"), QString(), toQString(d._stockStatus), stockStatuses(),
            [this](const QString& value) { _draft->_stockStatus = toUtf8(value); }, lock || !stock));
        if (!stock) {
            note("qvo-editor-stock-note",
                 QString::fromUtf8(
                     TLR_TR("La modification du stock nécessite l’autorisation de publication du stock.")));
        }
    }

    // 19–20: descriptions.
    if (section("descriptions", descriptionKey())) {
        _description = nullptr;
        _descriptionChips = nullptr;
        _chipIds.clear();
        column->addWidget(_text(body, "short_description", QString::fromUtf8(TLR_TR("Description courte")), 3));
        column->addWidget(_descriptionEditor(body));
    }

    // 21: shipping.
    if (section("shipping", flags({d.digital()}) + std::to_string(d.shippingClass))) {
        {
            auto* heading = plainTextLabel(t("Expédition"), body, 15, QFont::DemiBold);
            column->addWidget(heading);
            if (d.digital()) {
                note("qvo-editor-no-shipping",
                     QString::fromUtf8(TLR_TR("Aucune expédition pour un produit virtuel téléchargeable.")));
            } else {
                column->addWidget(_shippingFields(body, nullptr, 0));
            }
        }
    }

    // 22: more information, closed at first.
    if (section("more", flags({_moreOpen, d.enableReviews}) + d.visibility + "|" + d.taxStatus + "|" + d.taxClass)) {
        {
            auto* more = new QToolButton(body);
            more->setObjectName(QStringLiteral("qvo-editor-more"));
            more->setText(t("Informations complémentaires"));
            more->setCheckable(true);
            more->setChecked(_moreOpen);
            more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            more->setArrowType(_moreOpen ? Qt::DownArrow : Qt::RightArrow);
            connect(more, &QToolButton::toggled, this, [this](bool open) {
                _moreOpen = open;
                changed();
            });
            column->addWidget(more, 0, Qt::AlignLeading);
            if (_moreOpen) {
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-visibility"), QString::fromUtf8(TLR_TR("Visibilité")),
                    toQString(d.visibility),
                    {{QStringLiteral("visible"), QString::fromUtf8(TLR_TR("Visible"))},
                     {QStringLiteral("catalog"), QString::fromUtf8(TLR_TR("Catalogue"))},
                     {QStringLiteral("search"), QString::fromUtf8(TLR_TR("Recherche"))},
                     {QStringLiteral("hidden"), QString::fromUtf8(TLR_TR("Masqué"))}},
                    [this](const QString& value) { _draft->visibility = toUtf8(value); }, lock));
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-tax_status"), QString::fromUtf8(TLR_TR("Régime de taxe")),
                    toQString(d.taxStatus),
                    {{QStringLiteral("taxable"), QString::fromUtf8(TLR_TR("Taxable"))},
                     {QStringLiteral("shipping"), QString::fromUtf8(TLR_TR("Livraison uniquement"))},
                     {QStringLiteral("none"), QString::fromUtf8(TLR_TR("Non taxable"))}},
                    [this](const QString& value) { _draft->taxStatus = toUtf8(value); }, lock));
                std::vector<std::pair<QString, QString>> taxClasses;
                for (const json& entry : optionList("tax_classes")) {
                    taxClasses.emplace_back(qvoTextForm(qvoMember(entry, "slug")),
                                            qvoTextForm(qvoMember(entry, "label")));
                }
                column->addWidget(_choice(
                    body, QStringLiteral("qvo-editor-tax_class"), QString::fromUtf8(TLR_TR("Classe de taxe")),
                    toQString(d.taxClass), taxClasses,
                    [this](const QString& value) { _draft->taxClass = toUtf8(value); }, lock));
                column->addWidget(toggle(body, "qvo-editor-enable_reviews",
                                         QString::fromUtf8(TLR_TR("Autoriser les avis")), d.enableReviews, !lock,
                                         [this](bool on) { _draft->enableReviews = on; }));
                column->addWidget(
                    _text(body, "tags_text", QString::fromUtf8(TLR_TR("Étiquettes séparées par des virgules"))));
                column->addWidget(_text(body, "purchase_note", QString::fromUtf8(TLR_TR("Note d’achat")), 2));
            }
        }
    }
    if (all) {
        root->addStretch();
    }
}

QWidget* QvoProductEditor::_wholesaleEditor(QWidget* parent) {
    QvoProductDraft& d = *_draft;
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("qvo-editor-wholesale-block"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* on = new QCheckBox(t("Vente en gros"), box);
    on->setObjectName(QStringLiteral("qvo-editor-wholesale"));
    on->setChecked(d.lotDiscountEnabled);
    on->setEnabled(!locked());
    connect(on, &QCheckBox::toggled, this, [this](bool value) {
        if (_draft && !locked()) {
            _draft->lotDiscountEnabled = value;
            changed();
        }
    });
    column->addWidget(on);
    if (d.lotDiscountEnabled) {
        column->addWidget(_text(box, "lot_discount_quantity",
                                QString::fromUtf8(TLR_TR("Quantité minimale pour la vente en gros")), 1, true));
        column->addWidget(_text(box, "lot_discount_amount", QString::fromUtf8(TLR_TR("Remise en gros (%)")), 1, true));
        auto* label = plainTextLabel(t("La remise s’applique au prix client à partir de cette quantité. Le montant est "
                                       "enregistré en pourcentage."),
                                     box, 13);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    return box;
}

QWidget* QvoProductEditor::_shippingFields(QWidget* parent, const QvoVariationPtr& variation, std::size_t index) {
    QvoProductDraft& d = *_draft;
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    std::vector<std::pair<QString, QString>> classes{
        {QStringLiteral("0"), variation ? QString::fromUtf8(TLR_TR("Même classe que le produit"))
                                        : QString::fromUtf8(TLR_TR("Aucune classe"))}};
    for (const json& entry : optionList("shipping_classes")) {
        classes.emplace_back(qvoTextForm(qvoMember(entry, "term_id")), qvoTextForm(qvoMember(entry, "name")));
    }
    std::weak_ptr<QvoVariation> weak = variation;
    const QString name =
        variation ? variationField(index, "shipping_class") : QStringLiteral("qvo-editor-shipping_class");
    column->addWidget(_choice(
        box, name, QString::fromUtf8(TLR_TR("Classe d’expédition")),
        QString::number(variation ? variation->shippingClass : d.shippingClass), classes,
        [this, weak, isVariation = bool(variation)](const QString& value) {
            if (!isVariation) {
                _draft->shippingClass = value.toLongLong();
            } else if (auto v = weak.lock()) {
                v->shippingClass = value.toLongLong();
            }
        },
        locked()));
    const json& units = qvoOptionalObject(qvoMember(options(), "shipping_units"));
    const QString weightUnit =
        qvoMember(units, "weight").is_string() ? qvoTextForm(units.at("weight")) : QStringLiteral("kg");
    const QString sizeUnit =
        qvoMember(units, "dimensions").is_string() ? qvoTextForm(units.at("dimensions")) : QStringLiteral("cm");
    auto* row = new QHBoxLayout();
    const std::vector<std::tuple<const char*, const char*, const QString*>> fields{
        {"weight", TLR_TR("Poids"), &weightUnit},
        {"length", TLR_TR("Longueur"), &sizeUnit},
        {"width", TLR_TR("Largeur"), &sizeUnit},
        {"height", TLR_TR("Hauteur"), &sizeUnit}};
    for (const auto& [key, label, unit] : fields) {
        const QString text = t(QString::fromUtf8(label)) + QStringLiteral(" (") + *unit + QStringLiteral(")");
        QWidget* field = variation ? _variationText(box, variation, index, key, text) : _text(box, key, text, 1, true);
        field->setFixedWidth(175);
        row->addWidget(field);
    }
    row->addStretch();
    column->addLayout(row);
    return box;
}

QWidget* QvoProductEditor::_downloadFiles(QWidget* parent, const QvoVariationPtr& variation, const QString& name) {
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    const json& entries = variation ? variation->downloads : _draft->downloads;
    std::weak_ptr<QvoVariation> weak = variation;
    const bool isVariation = bool(variation);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QString label = qvoTextForm(qvoMember(entries[i], "name")).trimmed();
        row->addWidget(chip(box, QStringLiteral("qvo-file-chip"), label.isEmpty() ? t("Fichier") : label, std::nullopt,
                            [this, weak, isVariation, i] {
                                if (!isVariation) {
                                    _draft->downloads.erase(i);
                                    _draft->_downloadsChanged = true;
                                } else if (auto v = weak.lock()) {
                                    v->downloads.erase(i);
                                    v->downloadsChanged = true;
                                }
                            }));
    }
    auto* add = new QPushButton(t("Ajouter un fichier téléchargeable"), box);
    add->setObjectName(name + QStringLiteral("-add"));
    add->setEnabled(!locked() && mediaAllowed() && entries.size() < 12);
    connect(add, &QPushButton::clicked, this, [this, weak, isVariation] {
        auto v = weak.lock();
        if (isVariation && !v) {
            return;
        }
        spawn(addFile(v));
    });
    row->addWidget(add);
    row->addStretch();
    return box;
}

QWidget* QvoProductEditor::_attributeEditor(QWidget* parent) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("qvo-attributes"));
    box->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(box);
    column->addWidget(plainTextLabel(t("Attributs et variantes"), box, 15, QFont::DemiBold));
    const bool none = optionList("attribute_taxonomies").empty();
    if (none) {
        auto* label = plainTextLabel(t("Aucun attribut disponible. Ajoutez les attributs dans la plateforme, puis "
                                       "actualisez le formulaire."),
                                     box, 13);
        label->setObjectName(QStringLiteral("qvo-attributes-none"));
        label->setWordWrap(true);
        column->addWidget(label);
    }
    for (std::size_t i = 0; i < d._attributeRows.size(); ++i) {
        const QvoAttributeRow& row = d._attributeRows[i];
        auto* card = new QFrame(box);
        card->setObjectName(QStringLiteral("qvo-attribute-card"));
        card->setFrameShape(QFrame::StyledPanel);
        auto* inner = new QVBoxLayout(card);
        auto* top = new QHBoxLayout();
        top->addWidget(plainTextLabel(t("Attribut"), card, 13));
        auto* combo = new QComboBox(card);
        combo->setObjectName(QStringLiteral("qvo-attribute-%1").arg(i));
        for (const auto& [taxonomy, label] : d._attributeOptions(i)) {
            combo->addItem(label, taxonomy);
        }
        combo->setCurrentIndex(row.name.isEmpty() ? -1 : combo->findData(row.name));
        combo->setEnabled(!lock);
        connect(combo, &QComboBox::activated, this, [this, combo, i](int index) {
            if (!_draft || locked() || i >= _draft->_attributeRows.size()) {
                return;
            }
            _draft->_attributeRows[i].name = combo->itemData(index).toString();
            _draft->_attributeRows[i].values.clear();
            changed();
        });
        top->addWidget(combo, 1);
        auto* remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("qvo-attribute-%1-remove").arg(i));
        remove->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 18));
        remove->setToolTip(plainToolTip(t("Retirer l’attribut")));
        remove->setEnabled(!lock);
        connect(remove, &QToolButton::clicked, this, [this, i] {
            if (_draft && !locked()) {
                _draft->removeAttribute(i);
                changed();
            }
        });
        top->addWidget(remove);
        inner->addLayout(top);
        inner->addWidget(problemLabel(card, "attribute:" + std::to_string(i)));
        inner->addWidget(plainTextLabel(t("Valeurs : une par ligne"), card, 13));
        auto* values = new QPlainTextEdit(card);
        values->setObjectName(QStringLiteral("qvo-attribute-%1-values").arg(i));
        values->setPlainText(row.values);
        const int lines = std::clamp(int(row.values.count(QLatin1Char('\n'))) + 1, 2, 5);
        values->setFixedHeight(values->fontMetrics().lineSpacing() * lines + 14);
        values->setReadOnly(lock);
        values->setEnabled(!lock);
        connect(values, &QPlainTextEdit::textChanged, this, [this, values, i] {
            if (_draft && i < _draft->_attributeRows.size()) {
                _draft->_attributeRows[i].values = values->toPlainText();
            }
        });
        inner->addWidget(values);
        if (qvoMember(row.original, "variation") == false) {
            auto* label = plainTextLabel(t("Attribut descriptif, conservé sans créer de variantes."), card, 12);
            label->setObjectName(QStringLiteral("qvo-attribute-descriptive"));
            inner->addWidget(label);
        }
        column->addWidget(card);
    }
    auto* buttons = new QHBoxLayout();
    auto* add = new QPushButton(t("Ajouter un attribut"), box);
    add->setObjectName(QStringLiteral("qvo-attribute-add"));
    add->setEnabled(!lock && d._attributeRows.size() < 8 && !none);
    connect(add, &QPushButton::clicked, this, [this] {
        if (_draft && !locked()) {
            _draft->_addAttribute();
            changed();
        }
    });
    buttons->addWidget(add);
    auto* generate = new QPushButton(t("Préparer les variantes"), box);
    generate->setObjectName(QStringLiteral("qvo-attribute-generate"));
    generate->setEnabled(!lock);
    connect(generate, &QPushButton::clicked, this, [this] { spawn(_generate()); });
    buttons->addWidget(generate);
    buttons->addStretch();
    column->addLayout(buttons);
    return box;
}

QWidget* QvoProductEditor::_variationCard(QWidget* parent, const QvoVariationPtr& variation, std::size_t index) {
    QvoProductDraft& d = *_draft;
    const bool lock = locked();
    const bool stock = stockAllowed();
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("qvo-variation-%1").arg(index));
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    std::weak_ptr<QvoVariation> weak = variation;
    const auto toggle = [&](const std::string& key, const QString& label, bool on, bool enabled,
                            std::function<void(QvoVariation&, bool)> set) {
        auto* box = new QCheckBox(t(label), card);
        box->setObjectName(variationField(index, key));
        box->setChecked(on);
        box->setEnabled(enabled);
        connect(box, &QCheckBox::toggled, this, [this, weak, set](bool value) {
            auto v = weak.lock();
            if (v && _draft && !locked()) {
                set(*v, value);
                changed();
            }
        });
        column->addWidget(box);
    };

    auto* header = new QHBoxLayout();
    if (d.extended()) {
        header->addWidget(new ThumbView(_controller, _previews, variation->imageId, mediaAllowed(), card));
    }
    auto* title = plainTextLabel(variation->title, card, 15, QFont::DemiBold);
    title->setObjectName(variationField(index, "title"));
    header->addWidget(title, 1);
    if (d.extended()) {
        auto* remove = new QToolButton(card);
        remove->setObjectName(variationField(index, "remove"));
        remove->setIcon(appIcon(AppIcon::close, currentTheme().onSurface, 18));
        remove->setToolTip(plainToolTip(t("Retirer la variante")));
        remove->setEnabled(!lock);
        connect(remove, &QToolButton::clicked, this, [this, weak] {
            if (auto v = weak.lock()) {
                spawn(_removeVariation(v));
            }
        });
        header->addWidget(remove);
    }
    column->addLayout(header);
    if (d.extended()) {
        auto* row = new QHBoxLayout();
        auto* image = new QPushButton(t("Image de la variante"), card);
        image->setObjectName(variationField(index, "image"));
        image->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
        image->setEnabled(!lock && mediaAllowed());
        connect(image, &QPushButton::clicked, this, [this, weak] {
            if (auto v = weak.lock()) {
                spawn(chooseVariationImage(v));
            }
        });
        row->addWidget(image);
        if (variation->imageId != 0) {
            auto* clear = new QPushButton(t("Retirer l’image"), card);
            clear->setObjectName(variationField(index, "image-remove"));
            clear->setEnabled(!lock);
            connect(clear, &QPushButton::clicked, this, [this, weak] {
                auto v = weak.lock();
                if (v && !locked()) {
                    v->imageId = 0;
                    changed();
                }
            });
            row->addWidget(clear);
        }
        row->addStretch();
        column->addLayout(row);
        if (!d.digital()) {
            const bool open = _openShipping.contains(variation.get());
            auto* section = new QToolButton(card);
            section->setObjectName(variationField(index, "shipping"));
            section->setText(t("Expédition de cette variante"));
            section->setCheckable(true);
            section->setChecked(open);
            section->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            section->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            const QvoVariation* key = variation.get();
            connect(section, &QToolButton::toggled, this, [this, key](bool on) {
                if (on) {
                    _openShipping.insert(key);
                } else {
                    _openShipping.erase(key);
                }
                changed();
            });
            column->addWidget(section, 0, Qt::AlignLeading);
            if (open) {
                column->addWidget(_shippingFields(card, variation, index));
            }
        }
    }
    column->addWidget(_variationText(card, variation, index, "vendor_regular_amount",
                                     QString::fromUtf8(TLR_TR("Montant vendeur (FCFA)"))));
    toggle("promo_enabled", QString::fromUtf8(TLR_TR("Activer une promotion")), variation->promoEnabled, !lock,
           [](QvoVariation& v, bool on) { v.promoEnabled = on; });
    if (variation->promoEnabled) {
        column->addWidget(_variationText(card, variation, index, "vendor_sale_amount",
                                         QString::fromUtf8(TLR_TR("Montant vendeur promotionnel (FCFA)"))));
        column->addWidget(_variationText(card, variation, index, "sale_from",
                                         QString::fromUtf8(TLR_TR("Début de promotion (AAAA-MM-JJ)"))));
        column->addWidget(_variationText(card, variation, index, "sale_to",
                                         QString::fromUtf8(TLR_TR("Fin de promotion (AAAA-MM-JJ)"))));
    }
    if (d.downloadable) {
        column->addWidget(_downloadFiles(card, variation, variationField(index, "files")));
    }
    toggle("manage_stock", QString::fromUtf8(TLR_TR("Gérer le stock")), variation->manageStock, !lock && stock,
           [](QvoVariation& v, bool on) { v.manageStock = on; });
    if (qvoMember(variation->original, "stock_shared_parent") == true) {
        column->addWidget(plainTextLabel(t("Stock actuellement partagé avec le produit parent."), card, 12));
    }
    if (variation->manageStock) {
        QWidget* quantity =
            _variationText(card, variation, index, "stock_quantity", QString::fromUtf8(TLR_TR("Quantité en stock")));
        if (auto* edit = quantity->findChild<QLineEdit*>()) {
            edit->setEnabled(!lock && stock);
        }
        column->addWidget(quantity);
    }
    column->addWidget(_choice(
        card, variationField(index, "stock_status"), QString(), toQString(variation->stockStatus), stockStatuses(),
        [weak](const QString& value) {
            if (auto v = weak.lock()) {
                v->stockStatus = toUtf8(value);
            }
        },
        lock || !stock));
    return card;
}

QWidget* QvoProductEditor::_descriptionEditor(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainTextLabel(t("Description complète"), box, 13));
    _description = new QPlainTextEdit(box);
    _description->setObjectName(QStringLiteral("qvo-editor-description"));
    _description->setPlainText(_draft->text("description"));
    _description->setFixedHeight(_description->fontMetrics().lineSpacing() * 6 + 14);
    _description->setReadOnly(locked());
    _description->setEnabled(!locked());
    if (_descriptionFocused) {
        QTextCursor cursor = _description->textCursor();
        const int length = int(_description->toPlainText().size());
        cursor.setPosition(std::clamp(_selectionStart, 0, length));
        cursor.setPosition(std::clamp(_selectionEnd, 0, length), QTextCursor::KeepAnchor);
        _description->setTextCursor(cursor);
    }
    _description->installEventFilter(this);
    QPlainTextEdit* field = _description;
    connect(field, &QPlainTextEdit::textChanged, this, [this, field] {
        if (_draft && field == _description) {
            _draft->setText("description", field->toPlainText());
            refreshDescriptionChips();
        }
    });
    connect(field, &QPlainTextEdit::cursorPositionChanged, this, [this, field] {
        if (_descriptionFocused && field == _description) {
            const QTextCursor cursor = field->textCursor();
            _selectionStart = cursor.selectionStart();
            _selectionEnd = cursor.selectionEnd();
        }
    });
    connect(field, &QPlainTextEdit::selectionChanged, this, [this, field] {
        if (_descriptionFocused && field == _description) {
            const QTextCursor cursor = field->textCursor();
            _selectionStart = cursor.selectionStart();
            _selectionEnd = cursor.selectionEnd();
        }
    });
    column->addWidget(field);
    if (_draft->extended()) {
        auto* insert = new QPushButton(t("Ajouter une image dans la description"), box);
        insert->setObjectName(QStringLiteral("qvo-editor-description-image"));
        insert->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
        insert->setEnabled(!locked() && mediaAllowed());
        connect(insert, &QPushButton::clicked, this, [this] { spawn(_insertDescriptionImage()); });
        column->addWidget(insert, 0, Qt::AlignLeading);
        _descriptionChips = new QWidget(box);
        _descriptionChips->setObjectName(QStringLiteral("qvo-description-chips"));
        new QHBoxLayout(_descriptionChips);
        column->addWidget(_descriptionChips);
        refreshDescriptionChips();
    }
    return box;
}

void QvoProductEditor::refreshDescriptionChips() {
    if (!_descriptionChips || !_draft) {
        return;
    }
    std::vector<std::int64_t> ids = qvoDescriptionImageIds(_draft->text("description"));
    if (!_chipIds.empty() && ids == _chipIds) {
        // A keystroke that leaves the images as they were changes nothing here.
        return;
    }
    _chipIds = ids;
    auto* row = static_cast<QHBoxLayout*>(_descriptionChips->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        // Only the description's own text changes come here, never a chip's button: the chips can go at once.
        delete item->widget();
        delete item;
    }
    for (const std::int64_t id : ids) {
        row->addWidget(chip(_descriptionChips, QStringLiteral("qvo-description-chip"),
                            t("Image") + QStringLiteral(" #") + QString::number(id), id, [this, id] {
                                _draft->setText("description",
                                                qvoRemoveDescriptionImage(_draft->text("description"), id));
                            }));
    }
    row->addStretch();
}

bool QvoProductEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _description && _description && event->type() == QEvent::FocusIn) {
        _descriptionFocused = true;
        const QTextCursor cursor = _description->textCursor();
        _selectionStart = cursor.selectionStart();
        _selectionEnd = cursor.selectionEnd();
    }
    return QDialog::eventFilter(watched, event);
}

// ---- Operations ----

QCoro::Task<> QvoProductEditor::_generate() {
    if (!_draft || locked()) {
        co_return;
    }
    QvoPreparation plan;
    try {
        plan = _draft->planPreparation();
    } catch (const DomainError& failure) {
        _message = QString::fromStdString(failure.message());
        changed();
        co_return;
    }
    if (plan.dropsSome) {
        const auto dialogs = _dialogs;
        QvoConfirmation question{
            QString::fromUtf8(TLR_TR("Retirer des variantes ?")), QString(),
            QString::fromUtf8(TLR_TR("Les variantes retirées ne seront plus proposées après l’enregistrement. Les "
                                     "combinaisons conservées gardent leurs prix, images et stocks.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Retirer"))};
        const bool yes = co_await _lifetime.wait(dialogs->confirm(this, std::move(question)));
        if (!yes) {
            co_return;
        }
    }
    _draft->applyPreparation(plan);
    _message.reset();
    changed();
}

QCoro::Task<> QvoProductEditor::_removeVariation(QvoVariationPtr variation) {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    QvoConfirmation question{
        QString::fromUtf8(TLR_TR("Retirer des variantes ?")), QString(),
        QString::fromUtf8(TLR_TR("Les variantes retirées ne seront plus proposées après l’enregistrement. Les "
                                 "combinaisons conservées gardent leurs prix, images et stocks.")),
        QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Retirer"))};
    const bool yes = co_await _lifetime.wait(dialogs->confirm(this, std::move(question)));
    if (!yes) {
        co_return;
    }
    _draft->removeVariation(variation);
    changed();
}

QCoro::Task<> QvoProductEditor::_insertDescriptionImage() {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "image"));
    if (!entry || locked()) {
        co_return;
    }
    const std::int64_t id = idOf(*entry);
    QString text = _draft->text("description");
    const auto ids = qvoDescriptionImageIds(text);
    if (id < 1 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
        co_return;
    }
    if (ids.size() >= kQvoDescriptionImageLimit) {
        _message = QString::fromUtf8(TLR_TR("Vingt-quatre images de description maximum."));
        changed();
        co_return;
    }
    const int length = int(text.size());
    int start = length;
    int end = length;
    if (_descriptionFocused) {
        start = std::clamp(std::min(_selectionStart, _selectionEnd), 0, length);
        end = std::clamp(std::max(_selectionStart, _selectionEnd), 0, length);
    }
    const QString inserted = QStringLiteral("\n") + qvoDescriptionImageHtml(id) + QStringLiteral("\n");
    text.replace(start, end - start, inserted);
    _draft->setText("description", text);
    // The cursor goes right after the inserted markup, collapsed.
    _descriptionFocused = true;
    _selectionStart = _selectionEnd = start + int(inserted.size());
    changed();
}

QCoro::Task<> QvoProductEditor::_chooseCover(bool gallery) {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "image"));
    if (!entry || locked()) {
        co_return;
    }
    const std::int64_t id = idOf(*entry);
    if (gallery) {
        auto& list = _draft->_gallery;
        if (std::find(list.begin(), list.end(), id) == list.end()) {
            list.push_back(id);
        }
    } else {
        _draft->_cover = id;
    }
    changed();
}

QCoro::Task<> QvoProductEditor::_chooseCategory() {
    if (!_draft || locked()) {
        co_return;
    }
    std::vector<json> list = optionList("product_categories");
    const auto selected = _draft->categoryId;
    if (selected && std::none_of(list.begin(), list.end(),
                                 [&](const json& option) { return qvoMember(option, "term_id") == json(*selected); })) {
        list.push_back({{"term_id", *selected}, {"name", "#" + std::to_string(*selected)}});
    }
    const auto dialogs = _dialogs;
    const std::optional<std::int64_t> chosen =
        co_await _lifetime.wait(dialogs->pickTerm(this, std::move(list), selected));
    if (!chosen || locked()) {
        co_return;
    }
    _draft->categoryId = *chosen;
    changed();
}

QCoro::Task<> QvoProductEditor::chooseVideo() {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "video"));
    if (!entry || locked()) {
        co_return;
    }
    _draft->videoAttachmentId = idOf(*entry);
    changed();
}

QCoro::Task<> QvoProductEditor::chooseVariationImage(QvoVariationPtr variation) {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "image"));
    if (!entry || locked()) {
        co_return;
    }
    variation->imageId = idOf(*entry);
    changed();
}

QCoro::Task<> QvoProductEditor::addFile(QvoVariationPtr variation) {
    if (!_draft || locked()) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "all"));
    if (!entry || locked()) {
        co_return;
    }
    json file{{"attachment_id", idOf(*entry)}, {"name", qvoMember(*entry, "name")}};
    json& list = variation ? variation->downloads : _draft->downloads;
    if (list.size() >= 12) {
        co_return;
    }
    list.push_back(std::move(file));
    if (variation) {
        variation->downloadsChanged = true;
    } else {
        _draft->_downloadsChanged = true;
    }
    changed();
}

QCoro::Task<> QvoProductEditor::_save() {
    if (_saving || !_draft || _closed) {
        co_return;
    }
    QvoProductDraft& d = *_draft;
    if (!_request) {
        _problems.clear();
        for (const auto& problem : d.problems(stockAllowed())) {
            _problems.emplace(problem.field, problem.message);
        }
        if (!_problems.empty()) {
            changed();
            co_return;
        }
        if (d._type == "variable" && (d._new() || d.extended()) && (!d.attributesPrepared() || d._variations.empty())) {
            _message = QString::fromUtf8(TLR_TR("Préparez les variantes après avoir modifié les attributs."));
            changed();
            co_return;
        }
        if (d._cover < 1) {
            _message = QString::fromUtf8(TLR_TR("Sélectionnez une image de couverture."));
            changed();
            co_return;
        }
    }
    _saving = true;
    _message.reset();
    changed();
    QPointer<StoreController> controller(&_controller);
    std::exception_ptr failure;
    bool applied = false;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!controller) {
            co_return;
        }
        if (!_request) {
            json request = qvoOperation(_controller.clock());
            request["product"] = _draft->_patch(stockAllowed());
            _request = std::move(request);
        }
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        json body = qvoCommandBody("product.save", *_request);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        const json& state = qvoMember(answer, "state");
        if (state == "rejected") {
            _request.reset();
            const json& code = qvoMember(answer, "code");
            const json& message = qvoMember(answer, "message");
            throw DomainError(code.is_string() ? code.get<std::string>() : "qvo_rejected",
                              message.is_string() ? message.get<std::string>() : TLR_TR("Produit refusé."));
        }
        if (state != "applied") {
            throw DomainError("qvo_unconfirmed", TLR_TR("Résultat à vérifier dans les demandes en attente."));
        }
        applied = true;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    _saving = false;
    if (applied) {
        done(QDialog::Accepted);
        co_return;
    }
    if (failure) {
        _message = friendlyError(failure);
    }
    changed();
}

} // namespace tlr
