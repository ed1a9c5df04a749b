// The marketplace management pane for the store settings: its gates and load, the pending "store." requests,
// and the store settings form with its kept "store.save" request.

#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_product_editor.h"
#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"
#include "tellaro_app/workspace/management/qvo_coupon_editor.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/shown_date.h"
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

namespace tlr {

namespace {

Q_LOGGING_CATEGORY(managementLog, "tlr.ui")

using nlohmann::json;

QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await unowned(std::move(task));
    } catch (const std::exception& failure) {
        qCWarning(managementLog) << "management:" << failure.what();
    } catch (...) {
        rethrowIfStopped();
        qCWarning(managementLog) << "management: unknown failure";
    }
}

QLabel* notice(const QString& text, QWidget* parent, bool error, const QString& name) {
    auto* label = plainTextLabel(text, parent, 13);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFrameShape(QFrame::StyledPanel);
    label->setMargin(16);
    if (error) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, currentTheme().error);
        label->setPalette(palette);
    }
    return label;
}

// A limit that refuses typing beyond it but never cuts a text that came loaded longer.
void limitTyping(QLineEdit* edit, int limit) {
    if (limit <= 0) {
        return;
    }
    auto previous = std::make_shared<QString>(edit->text());
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, limit, previous](const QString& text) {
        if (text.size() > limit && text.size() > previous->size()) {
            const int cursor = edit->cursorPosition() - int(text.size() - previous->size());
            edit->setText(*previous);
            edit->setCursorPosition(std::max(0, cursor));
            return;
        }
        *previous = text;
    });
}

// A 90 px high box drawing a newly chosen media image.
class ImageBox : public QWidget {
public:
    ImageBox(StoreController& controller, std::int64_t mediaId, bool previewable, int width, QWidget* parent)
        : QWidget(parent) {
        setFixedSize(width, 90);
        if (mediaId > 0) {
            _thumbnail = std::make_unique<QvoMediaThumbnail>(controller, mediaId, previewable, this);
            connect(_thumbnail.get(), &QvoMediaThumbnail::changed, this, [this] { update(); });
        }
    }
    bool hasThumbnail() const { return _thumbnail != nullptr; }
    void setImage(QImage image) {
        _image = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (_thumbnail) {
            const int side = std::min(width(), height());
            _thumbnail->paint(&painter, QRect((width() - side) / 2, 0, side, side), devicePixelRatioF());
        } else if (!_image.isNull()) {
            const QSize size = _image.size().scaled(this->size(), Qt::KeepAspectRatio);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size),
                              _image);
        } else {
            paintThumbnailPlaceholder(&painter, QRect((width() - 64) / 2, 13, 64, 64), false);
        }
    }

private:
    std::unique_ptr<QvoMediaThumbnail> _thumbnail;
    QImage _image;
};

} // namespace

// ---- Store form ----

_StoreEditor::_StoreEditor(StoreController& controller, json settings, bool write, bool mediaRead, Saved onSaved,
                           Reload onReload, std::shared_ptr<QvoPrompts> prompts,
                           std::shared_ptr<QvoEditorDialogs> dialogs, QWidget* parent)
    : QWidget(parent), _controller(controller), _form(std::move(settings)), _write(write), _mediaRead(mediaRead),
      _onSaved(std::move(onSaved)), _onReload(std::move(onReload)), _prompts(std::move(prompts)),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QvoEditorDialogs>()) {
    setObjectName(QStringLiteral("qvo-store-editor"));
    build();
    refresh();
}

_StoreEditor::~_StoreEditor() = default;

void _StoreEditor::retranslate() {
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    delete layout();
    _lockable.clear();
    _edits.clear();
    _problemLabels.clear();
    build();
    refresh();
}

void _StoreEditor::setWrite(bool write) {
    if (_write != write) {
        _write = write;
        refresh();
    }
}

QLineEdit* _StoreEditor::_text(QVBoxLayout* column, const QvoStoreField& field) {
    column->addWidget(plainTextLabel(t(QString::fromUtf8(field.label)), this, 13));
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("qvo-store-") + QString::fromLatin1(field.key));
    edit->setText(_form.field(field.key));
    if (field.number) {
        edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    }
    if (field.readOnly) {
        edit->setReadOnly(true);
        edit->addAction(appIcon(AppIcon::padlock, currentTheme().onSurfaceVariant, 16), QLineEdit::TrailingPosition);
    } else {
        limitTyping(edit, field.limit);
        const std::string key = field.key;
        connect(edit, &QLineEdit::textEdited, this, [this, key](const QString& text) { _form.setField(key, text); });
        _lockable.push_back(edit);
    }
    column->addWidget(edit);
    auto* problem = plainTextLabel(QString(), this, 12);
    problem->setObjectName(QStringLiteral("qvo-store-problem-") + QString::fromLatin1(field.key));
    QPalette palette = problem->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    problem->setPalette(palette);
    problem->setVisible(false);
    column->addWidget(problem);
    _edits[field.key] = edit;
    _problemLabels[field.key] = problem;
    return edit;
}

QCheckBox* _StoreEditor::_check(QVBoxLayout* column, const char* key, const char* label, bool locked) {
    auto* box = new QCheckBox(t(QString::fromUtf8(label)), this);
    box->setObjectName(QStringLiteral("qvo-store-") + QString::fromLatin1(key));
    box->setChecked(_form.flag(key));
    if (locked) {
        box->setEnabled(false);
        box->setIcon(appIcon(AppIcon::padlock, currentTheme().onSurfaceVariant, 16));
    } else {
        const std::string name = key;
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) { _form.setFlag(name, on); });
        _lockable.push_back(box);
    }
    column->addWidget(box);
    return box;
}

QWidget* _StoreEditor::_imageField(bool banner) {
    auto* card = new QFrame(this);
    card->setObjectName(banner ? QStringLiteral("qvo-store-banner") : QStringLiteral("qvo-store-logo"));
    card->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(card);
    column->addWidget(
        plainTextLabel(banner ? t("Bannière du magasin") : t("Logo du magasin"), card, 15, QFont::DemiBold));
    const std::int64_t id = banner ? _form.bannerId() : _form.avatarId();
    const json& saved = qvoMember(_form.store(), banner ? "banner" : "avatar");
    const json& savedId = qvoMember(saved, "id");
    const bool chosen = id >= 1 && _mediaRead && !(savedId.is_number_integer() && savedId.get<std::int64_t>() == id);
    // A saved image is only drawn from the marketplace site itself; until it is fetched, the placeholder.
    auto* box = new ImageBox(_controller, chosen ? id : 0, _mediaRead, banner ? 250 : 90, card);
    box->setObjectName(banner ? QStringLiteral("qvo-store-banner-image") : QStringLiteral("qvo-store-logo-image"));
    const json& savedUrl = qvoMember(saved, "url");
    if (!chosen && id >= 1 && savedUrl.is_string() && _fetch) {
        const QString url = toQString(savedUrl.get<std::string>());
        if (qvoStoreImageUrlAllowed(url, _hosts)) {
            if (const auto found = _savedImages.find(url); found != _savedImages.end()) {
                box->setImage(found->second);
            } else if (!_fetching.count(url)) {
                guarded(fetchSaved(url));
            }
        }
    }
    column->addWidget(box);
    auto* pick = new QPushButton(t("Choisir dans mes médias"), card);
    pick->setObjectName(banner ? QStringLiteral("qvo-store-banner-pick") : QStringLiteral("qvo-store-logo-pick"));
    pick->setIcon(appIcon(AppIcon::image, currentTheme().onSurface, 18));
    pick->setEnabled(_mediaRead && !_blocked());
    connect(pick, &QPushButton::clicked, this, [this, banner] { guarded(_image(banner)); });
    column->addWidget(pick);
    if (id > 0) {
        auto* remove = new QPushButton(t("Retirer"), card);
        remove->setObjectName(banner ? QStringLiteral("qvo-store-banner-remove")
                                     : QStringLiteral("qvo-store-logo-remove"));
        remove->setEnabled(!_blocked());
        connect(remove, &QPushButton::clicked, this, [this, banner] {
            if (!_blocked()) {
                _form.setImage(banner, 0);
                refresh();
            }
        });
        column->addWidget(remove);
    }
    return card;
}

void _StoreEditor::setImageFetch(ImageFetch fetch, QStringList hosts) {
    _fetch = std::move(fetch);
    _hosts = std::move(hosts);
    refresh();
}

QImage _StoreEditor::savedImage(bool banner) const {
    const QWidget* card = banner ? _bannerCard : _logoCard;
    const json& saved = qvoMember(_form.store(), banner ? "banner" : "avatar");
    const json& url = qvoMember(saved, "url");
    if (!card || !url.is_string() || (banner ? _form.bannerId() : _form.avatarId()) < 1) {
        return {};
    }
    const auto found = _savedImages.find(toQString(url.get<std::string>()));
    return found == _savedImages.end() ? QImage() : found->second;
}

// One download per address; a failure or a file that is not an image leaves the placeholder.
QCoro::Task<> _StoreEditor::fetchSaved(QString url) {
    _fetching.insert(url);
    const auto fetch = _fetch;
    QImage image;
    try {
        const QByteArray bytes = co_await _lifetime.wait(fetch(toUtf8(url), ReviewMediaDownloader::kMaxBytes));
        image.loadFromData(bytes);
    } catch (const std::exception& failure) {
        qCWarning(managementLog) << "store image:" << failure.what();
    }
    if (image.isNull()) {
        co_return;
    }
    _savedImages[url] = std::move(image);
    refresh();
}

void _StoreEditor::build() {
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(24, 24, 24, 24);
    _errorLabel = notice(QString(), this, true, QStringLiteral("qvo-store-error"));
    _column->addWidget(_errorLabel);
    _unconfirmed = notice(t("Réponse non confirmée. Reprenez la même demande ou vérifiez son résultat avant de "
                            "recommencer."),
                          this, false, QStringLiteral("qvo-store-unconfirmed"));
    _column->addWidget(_unconfirmed);
    const auto heading = [this](const char* text) {
        auto* label = plainTextLabel(t(QString::fromUtf8(text)), this, 18, QFont::DemiBold);
        label->setContentsMargins(0, 18, 0, 18);
        _column->addWidget(label);
    };
    const auto fieldOf = [](const char* key) -> const QvoStoreField& {
        for (const QvoStoreField& f : qvoStoreFields()) {
            if (std::string_view(f.key) == key) {
                return f;
            }
        }
        return qvoStoreFields().front();
    };

    heading(TLR_TR("Identité du magasin"));
    _text(_column, fieldOf("store_name"));
    _text(_column, fieldOf("phone"));
    _check(_column, "show_email", TLR_TR("Afficher l’adresse e-mail dans la boutique"));
    _column->addWidget(plainTextLabel(t("Catégorie de magasin"), this, 13));
    auto* category = new QComboBox(this);
    category->setObjectName(QStringLiteral("qvo-store-category"));
    category->addItem(t("Aucune catégorie"), QVariant::fromValue<qlonglong>(0));
    for (const json& entry : qvoMember(qvoMember(_form.data(), "selectors"), "store_categories")) {
        category->addItem(toQString(qvoMember(entry, "name").get<std::string>()),
                          QVariant::fromValue<qlonglong>(qvoMember(entry, "id").get<std::int64_t>()));
    }
    const int shown = category->findData(QVariant::fromValue<qlonglong>(_form.categoryId()));
    category->setCurrentIndex(shown < 0 ? 0 : shown);
    connect(category, &QComboBox::activated, this,
            [this, category](int index) { _form.setCategory(category->itemData(index).toLongLong()); });
    _lockable.push_back(category);
    _column->addWidget(category);

    auto* images = new QHBoxLayout();
    _logoCard = _imageField(false);
    _bannerCard = _imageField(true);
    images->addWidget(_logoCard);
    images->addWidget(_bannerCard);
    images->addStretch();
    _column->addLayout(images);
    if (!_mediaRead) {
        _column->addWidget(
            plainTextLabel(t("Autorisez la consultation des médias pour choisir une autre image."), this, 12));
    }

    heading(TLR_TR("Adresse du magasin"));
    _column->addWidget(plainTextLabel(t("Pays"), this, 13));
    _countryBox = new QComboBox(this);
    _countryBox->setObjectName(QStringLiteral("qvo-store-country"));
    _countryBox->addItem(t("Sélectionner un pays"), QString());
    for (const json& entry : qvoMember(qvoMember(_form.data(), "selectors"), "countries")) {
        _countryBox->addItem(toQString(qvoMember(entry, "label").get<std::string>()),
                             toQString(qvoMember(entry, "code").get<std::string>()));
    }
    const int country = _countryBox->findData(_form.country());
    _countryBox->setCurrentIndex(country < 0 ? 0 : country);
    connect(_countryBox, &QComboBox::activated, this, [this](int index) {
        const QString code = _countryBox->itemData(index).toString();
        if (code.isEmpty()) {
            _statesGeneration.advance();
            _form.setCountry(QString());
            _loadingStates = false;
            buildStates();
            refresh();
            return;
        }
        guarded(_countryChanged(code));
    });
    _column->addWidget(_countryBox);
    _statesProgress = new QProgressBar(this);
    _statesProgress->setObjectName(QStringLiteral("qvo-store-states-progress"));
    _statesProgress->setRange(0, 0);
    _statesProgress->setFixedHeight(3);
    _statesProgress->setTextVisible(false);
    _column->addWidget(_statesProgress);
    _statesBox = new QWidget(this);
    new QVBoxLayout(_statesBox);
    _statesBox->layout()->setContentsMargins(0, 0, 0, 0);
    _column->addWidget(_statesBox);
    buildStates();
    for (const char* key : {"city", "street_1", "street_2", "zip"}) {
        _text(_column, fieldOf(key));
    }

    heading(TLR_TR("Position du magasin"));
    _column->addWidget(notice(t("Pour modifier la localisation du magasin, utilisez l’App Tellaro sur Android ou iOS."),
                              this, false, QStringLiteral("qvo-store-map-note")));
    _text(_column, fieldOf("find_address"));
    _text(_column, fieldOf("location"));

    heading(TLR_TR("Options des produits"));
    _check(_column, "remove_add_to_cart_button", TLR_TR("Masquer le bouton Ajouter au panier"));
    _check(_column, "show_min_order_discount", TLR_TR("Afficher la remise sur le minimum de commande"));
    _text(_column, fieldOf("setting_minimum_order_amount"));
    _text(_column, fieldOf("setting_order_percentage"));

    heading(TLR_TR("Chat et WhatsApp"));
    if (_form.chatWasOff()) {
        _column->addWidget(notice(t("Enregistrez les paramètres pour activer le chat sur la plateforme."), this, false,
                                  QStringLiteral("qvo-store-chat-note")));
    }
    _check(_column, "live_chat", TLR_TR("Activer le chat du magasin"), true);
    _text(_column, fieldOf("whatsapp_number"));

    heading(TLR_TR("Limites du panier"));
    _text(_column, fieldOf("min_cart_amount"));
    _text(_column, fieldOf("max_cart_amount"));

    auto* actions = new QHBoxLayout();
    _saveButton = new QPushButton(this);
    _saveButton->setObjectName(QStringLiteral("qvo-store-save"));
    connect(_saveButton, &QPushButton::clicked, this, [this] { guarded(_save()); });
    actions->addWidget(_saveButton);
    _reloadButton = new QPushButton(t("Recharger depuis le site"), this);
    _reloadButton->setObjectName(QStringLiteral("qvo-store-reload"));
    _reloadButton->setIcon(appIcon(AppIcon::update, currentTheme().onSurface, 18));
    connect(_reloadButton, &QPushButton::clicked, this, [this] { guarded(_reload()); });
    actions->addWidget(_reloadButton);
    actions->addStretch();
    _column->addLayout(actions);
}

void _StoreEditor::buildStates() {
    auto* layout = _statesBox->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& states = _form.states();
    if (!states.empty()) {
        auto* combo = new QComboBox(_statesBox);
        combo->setObjectName(QStringLiteral("qvo-store-state"));
        combo->addItem(t("Sélectionner une ville / région"), QString());
        for (const json& entry : states) {
            combo->addItem(toQString(qvoMember(entry, "label").is_string() ? entry.at("label").get<std::string>() : ""),
                           toQString(qvoMember(entry, "code").is_string() ? entry.at("code").get<std::string>() : ""));
        }
        const int shown = combo->findData(_form.state());
        combo->setCurrentIndex(shown < 0 || _form.state().isEmpty() ? 0 : shown);
        connect(combo, &QComboBox::activated, this,
                [this, combo](int index) { _form.setState(combo->itemData(index).toString()); });
        layout->addWidget(combo);
    } else {
        layout->addWidget(plainTextLabel(t("Ville / région"), _statesBox, 13));
        auto* edit = new QLineEdit(_statesBox);
        edit->setObjectName(QStringLiteral("qvo-store-state-text"));
        edit->setText(_form.state());
        limitTyping(edit, 200);
        connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) { _form.setState(text); });
        layout->addWidget(edit);
    }
}

void _StoreEditor::refresh() {
    const bool blocked = _blocked();
    _errorLabel->setVisible(_error.has_value());
    if (_error) {
        _errorLabel->setText(*_error);
    }
    _unconfirmed->setVisible(_request.has_value());
    for (QWidget* widget : _lockable) {
        widget->setEnabled(!blocked);
    }
    for (auto* child : _statesBox->findChildren<QWidget*>()) {
        child->setEnabled(!blocked && !(_loadingStates && qobject_cast<QLineEdit*>(child)));
    }
    _countryBox->setEnabled(!blocked && !_loadingStates);
    _statesProgress->setVisible(_loadingStates);
    for (const auto& [key, label] : _problemLabels) {
        const auto found = _problems.find(key);
        label->setVisible(found != _problems.end());
        if (found != _problems.end()) {
            label->setText(t(found->second));
        }
    }
    _saveButton->setText(_request ? t("Reprendre la même demande") : t("Enregistrer les paramètres"));
    _saveButton->setEnabled(!_saving && !_loadingStates && (!blocked || _request.has_value()));
    _reloadButton->setEnabled(!_saving);
    // The image cards follow the chosen ids.
    for (QWidget** card : {&_logoCard, &_bannerCard}) {
        const bool banner = card == &_bannerCard;
        QWidget* fresh = _imageField(banner);
        QLayout* layout = nullptr;
        for (int i = 0; i < _column->count() && !layout; ++i) {
            if (QLayout* inner = _column->itemAt(i)->layout(); inner && inner->indexOf(*card) >= 0) {
                layout = inner;
            }
        }
        if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
            const int index = box->indexOf(*card);
            box->insertWidget(index, fresh);
            box->removeWidget(*card);
            (*card)->hide();
            (*card)->deleteLater();
            *card = fresh;
        } else {
            delete fresh;
        }
    }
}

QCoro::Task<> _StoreEditor::_countryChanged(QString code) {
    // A newer choice of country makes this answer's wait end.
    _statesGeneration.advance();
    _form.setCountry(code);
    _loadingStates = true;
    _error.reset();
    buildStates();
    refresh();
    std::optional<QString> failure;
    std::vector<json> states;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        const std::string query = qvo::encodeQuery({{"country", toUtf8(code)}});
        const json answer = co_await _lifetime.wait(
            client->get(qvo::workspacePath(QStringLiteral("store-states?")) + QString::fromStdString(query)),
            _statesGeneration);
        states = QvoManagementScreen::_rows(qvoMember(answer, "items"));
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    if (failure) {
        _error = failure;
    } else {
        _form.setStates(std::move(states));
    }
    _loadingStates = false;
    buildStates();
    refresh();
}

QCoro::Task<> _StoreEditor::_image(bool banner) {
    if (_blocked() || !_mediaRead) {
        co_return;
    }
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "image"));
    if (!entry || _blocked()) {
        co_return;
    }
    _form.setImage(banner, qvoIntegerPart(qvoMember(*entry, "id")));
    refresh();
}

QCoro::Task<> _StoreEditor::_reload() {
    if (_saving) {
        co_return;
    }
    if (_form.dirty() || _request) {
        const auto prompts = _prompts;
        if (!prompts) {
            co_return;
        }
        QvoConfirmation question{QString::fromUtf8(TLR_TR("Recharger les paramètres ?")), QString(),
                                 QString::fromUtf8(TLR_TR("Les modifications non enregistrées seront abandonnées. Les "
                                                          "demandes déjà envoyées restent consultables dans les "
                                                          "demandes à vérifier.")),
                                 QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Recharger"))};
        const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
        if (!yes) {
            co_return;
        }
    }
    const auto reload = _onReload;
    if (reload) {
        co_await _lifetime.wait(reload());
    }
}

QCoro::Task<> _StoreEditor::_save() {
    if (_saving) {
        co_return;
    }
    if (!_request) {
        _problems = _form.problems();
        if (!_problems.empty()) {
            refresh();
            co_return;
        }
        if (_form.patch().empty()) {
            co_return;
        }
    }
    _saving = true;
    _error.reset();
    _problems.clear();
    refresh();
    std::exception_ptr failure;
    std::optional<json> applied;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!_request) {
            _request = _form.request(qvoOperation(_controller.clock()));
        }
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        json body = qvoCommandBody("store.save", *_request);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        if (qvoMember(answer, "state") == "rejected") {
            _request.reset();
        }
        QvoManagementScreen::_confirmResult(answer);
        _request.reset();
        const json& received = qvoMember(answer, "data");
        if (!received.is_object()) {
            throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
        }
        applied = received;
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (applied && !failure) {
        const auto onSaved = _onSaved;
        std::exception_ptr savedFailure;
        try {
            if (onSaved) {
                co_await _lifetime.wait(onSaved(*applied));
            }
        } catch (...) {
            rethrowIfStopped();
            savedFailure = std::current_exception();
        }
        failure = savedFailure;
    }
    _saving = false;
    if (failure) {
        _error = friendlyError(failure);
    }
    refresh();
}

// ---- Coupons ----

namespace {

QString shownAsReceived(const json& value) {
    if (value.is_string()) {
        return toQString(value.get<std::string>());
    }
    return value.is_null() ? QString() : toQString(value.dump());
}

// A fixed discount is money: "7 000 FCFA par produit", never a bare "7000".
QString couponMoney(const json& amount) {
    const QString text = shownAsReceived(amount).trimmed();
    bool whole = false;
    const qlonglong value = text.toLongLong(&whole);
    if (whole) {
        return fcfa(value);
    }
    return text.isEmpty() ? text : text + QStringLiteral(" FCFA");
}

// The local check of a coupon page: the marketplace gives it no contract of its own.
void checkCouponPage(const json& page) {
    const json& items = qvoMember(page, "items");
    const json& next = qvoMember(page, "next_before");
    bool ok = page.is_object() && items.is_array() && (next.is_null() || next.is_string());
    if (ok) {
        for (const json& item : items) {
            const json& limit = qvoMember(item, "usage_limit");
            if (!item.is_object() || !qvoMember(item, "title").is_string() || !(limit.is_null() || limit.is_string())) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
}

} // namespace

int QvoCouponModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant QvoCouponModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const QStringList& lines = _lines[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return lines.value(0);
    }
    if (role == linesRole) {
        return lines;
    }
    return {};
}

QStringList QvoCouponModel::cardLines(const json& coupon) {
    QStringList lines;
    lines << shownAsReceived(qvoMember(coupon, "title"));
    const json& status = qvoMember(coupon, "status");
    const QString state = status == "active" ? t("Actif") : status == "expired" ? t("Expiré") : t("Limite atteinte");
    const bool percent = qvoMember(coupon, "discount_type") == "percent";
    lines << (percent ? shownAsReceived(qvoMember(coupon, "amount")) + QStringLiteral(" %")
                      : couponMoney(qvoMember(coupon, "amount")) + QLatin1Char(' ') + t("par produit")) +
                 QStringLiteral(" · ") + state;
    const QString description = shownAsReceived(qvoMember(coupon, "description"));
    if (!description.isEmpty()) {
        lines << description;
    }
    const QString limit = shownAsReceived(qvoMember(coupon, "usage_limit"));
    lines << t("Utilisations") + labelColon() + shownAsReceived(qvoMember(coupon, "usage_count")) +
                 QStringLiteral(" / ") + (limit.isEmpty() ? t("Illimité") : limit);
    const QString expire = shownDate(shownAsReceived(qvoMember(coupon, "expire")));
    if (!expire.isEmpty()) {
        lines << t("Expiration") + labelColon() + expire;
    }
    return lines;
}

void QvoCouponModel::setRows(std::vector<json> rows) {
    std::vector<QStringList> lines;
    lines.reserve(rows.size());
    for (const json& row : rows) {
        lines.push_back(cardLines(row));
    }
    if (rows == _rows && lines == _lines) {
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    _lines = std::move(lines);
    endResetModel();
}

void QvoCouponDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    const auto& theme = currentTheme();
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
    QRect text = rtl ? card.adjusted(44, 10, -56, -10) : card.adjusted(56, 10, -44, -10);
    // Absolute: the right-to-left painter would otherwise flip the edge a second time.
    const Qt::Alignment edge = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    QFont font = option.font;
    for (int i = 0; i < lines.size(); ++i) {
        font.setBold(i == 0);
        painter->setFont(font);
        painter->setPen(i == 0 ? theme.onSurface : theme.onSurfaceVariant);
        const int height = QFontMetrics(font).height();
        painter->drawText(QRect(text.left(), text.top(), text.width(), height), edge | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(lines[i], Qt::ElideRight, text.width()));
        text.setTop(text.top() + height + 2);
    }
    const bool enabled = _enabled && _enabled();
    painter->setPen(enabled ? theme.error : theme.outlineVariant);
    painter->setFont(option.font);
    painter->drawText(deleteButton(option), Qt::AlignCenter, QStringLiteral("✕"));
    painter->setPen(enabled ? theme.primary : theme.outlineVariant);
    painter->drawText(editButton(option), Qt::AlignCenter, QStringLiteral("✎"));
    painter->restore();
}

QRect QvoCouponDelegate::deleteButton(const QStyleOptionViewItem& option) {
    const QRect card = option.rect.adjusted(4, 4, -4, -4);
    return option.direction == Qt::RightToLeft ? QRect(card.left() + 8, card.top() + 8, 28, 28)
                                               : QRect(card.right() - 36, card.top() + 8, 28, 28);
}

QRect QvoCouponDelegate::editButton(const QStyleOptionViewItem& option) {
    const QRect remove = deleteButton(option);
    return remove.translated(0, 36);
}

bool QvoCouponDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease && _enabled && _enabled() && _remove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (deleteButton(option).contains(mouse->position().toPoint())) {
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
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QSize QvoCouponDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int lines = int(index.data(QvoCouponModel::linesRole).toStringList().size());
    // No width of its own: a list row spans the viewport, so the list never needs a sideways scroll bar (a
    // width read from the option can be the one before the vertical bar appeared).
    return {0, 28 + lines * (QFontMetrics(option.font).height() + 2)};
}

void QvoManagementScreen::setSearchText(const QString& text) {
    if (text == _searchText) {
        return;
    }
    _searchText = text;
    _searchTimer.start();
}

void QvoManagementScreen::next() {
    if (_loading || !_data || !qvoMember(*_data, "next_before").is_string()) {
        return;
    }
    _cursors.push_back(qvoMember(*_data, "next_before").get<std::string>());
    spawn(_load());
}

void QvoManagementScreen::previous() {
    if (_loading || _cursors.size() < 2) {
        return;
    }
    _cursors.pop_back();
    spawn(_load());
}

// ---- Screen ----

QvoManagementScreen::QvoManagementScreen(StoreController& controller, bool store, QWidget* parent,
                                         std::shared_ptr<QvoPrompts> prompts, std::shared_ptr<QvoEditorDialogs> dialogs)
    : QWidget(parent), _controller(controller), _store(store), _prompts(std::move(prompts)),
      _dialogs(std::move(dialogs)) {
    setObjectName(store ? QStringLiteral("qvo-manage-store") : QStringLiteral("qvo-manage-coupons"));
    auto* outer = new QVBoxLayout(this);
    _gate = plainTextLabel(QString(), this, 16);
    _gate->setObjectName(QStringLiteral("qvo-manage-gate"));
    _gate->setAlignment(Qt::AlignCenter);
    _gate->setWordWrap(true);
    outer->addWidget(_gate);
    _retry = new QPushButton(t("Réessayer"), this);
    _retry->setObjectName(QStringLiteral("qvo-manage-retry"));
    connect(_retry, &QPushButton::clicked, this, [this] { spawn(_load(true)); });
    outer->addWidget(_retry, 0, Qt::AlignCenter);
    _content = new QWidget(this);
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* tools = new QHBoxLayout();
    _hint = plainTextLabel(QString(), _content, 13);
    _hint->setWordWrap(true);
    tools->addWidget(_hint, 1);
    _hint->setVisible(_store);
    if (!_store) {
        _search = new QLineEdit(_content);
        _search->setObjectName(QStringLiteral("qvo-coupon-search"));
        _search->setFixedWidth(300);
        _search->addAction(appIcon(AppIcon::search, currentTheme().onSurfaceVariant, 18), QLineEdit::LeadingPosition);
        connect(_search, &QLineEdit::textEdited, this, &QvoManagementScreen::setSearchText);
        tools->insertWidget(0, _search);
        _refresh = new QPushButton(_content);
        _refresh->setObjectName(QStringLiteral("qvo-coupon-refresh"));
        connect(_refresh, &QPushButton::clicked, this, [this] { spawn(_load(true)); });
        _create = new QPushButton(_content);
        _create->setObjectName(QStringLiteral("qvo-coupon-create"));
        connect(_create, &QPushButton::clicked, this, [this] { spawn(_editCoupon()); });
        tools->addWidget(_create);
        tools->addWidget(_refresh);
    }
    _searchTimer.setSingleShot(true);
    _searchTimer.setInterval(400);
    connect(&_searchTimer, &QTimer::timeout, this, [this] {
        _cursors = {std::nullopt};
        spawn(_load());
    });
    _coupons = new QvoCouponModel(this);

    _readOnly = plainTextLabel(t("Consultation seule"), _content, 12);
    _readOnly->setObjectName(QStringLiteral("qvo-manage-read-only"));
    _readOnly->setFrameShape(QFrame::StyledPanel);
    tools->addWidget(_readOnly);
    column->addLayout(tools);
    _progress = new QProgressBar(_content);
    _progress->setObjectName(QStringLiteral("qvo-manage-progress"));
    _progress->setRange(0, 0);
    _progress->setFixedHeight(3);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    auto* scroll = new QScrollArea(_content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    _list = new QVBoxLayout(inner);
    _notices = new QWidget(inner);
    new QVBoxLayout(_notices);
    _notices->layout()->setContentsMargins(0, 0, 0, 0);
    _list->addWidget(_notices);
    if (!_store) {
        _couponBox = new QWidget(inner);
        auto* box = new QVBoxLayout(_couponBox);
        box->setContentsMargins(0, 0, 0, 0);
        _couponNotice = plainTextLabel(QString(), _couponBox, 14);
        _couponNotice->setObjectName(QStringLiteral("qvo-coupon-notice"));
        _couponNotice->setAlignment(Qt::AlignCenter);
        _couponNotice->setWordWrap(true);
        box->addWidget(_couponNotice);
        _couponList = new QListView(_couponBox);
        _couponList->setObjectName(QStringLiteral("qvo-coupon-list"));
        _couponList->setModel(_coupons);
        QPointer<QvoManagementScreen> self(this);
        _couponList->setItemDelegate(
            new QvoCouponDelegate([self] { return self && self->_write(); },
                                  [self](int row) {
                                      if (self && row < self->_coupons->rowCount()) {
                                          self->spawn(self->_deleteCoupon(self->_coupons->row(row)));
                                      }
                                  },
                                  [self](int row) {
                                      if (self && row < self->_coupons->rowCount()) {
                                          self->spawn(self->_editCoupon(self->_coupons->row(row)));
                                      }
                                  },
                                  _couponList));
        _couponList->setMinimumHeight(420);
        _couponList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        box->addWidget(_couponList, 1);
        auto* pager = new QHBoxLayout();
        pager->addStretch();
        _previous = new QPushButton(_couponBox);
        _previous->setObjectName(QStringLiteral("qvo-coupon-previous"));
        connect(_previous, &QPushButton::clicked, this, &QvoManagementScreen::previous);
        pager->addWidget(_previous);
        _page = plainTextLabel(QString(), _couponBox, 13);
        _page->setObjectName(QStringLiteral("qvo-coupon-page"));
        pager->addWidget(_page);
        _next = new QPushButton(_couponBox);
        _next->setObjectName(QStringLiteral("qvo-coupon-next"));
        connect(_next, &QPushButton::clicked, this, &QvoManagementScreen::next);
        pager->addWidget(_next);
        pager->addStretch();
        box->addLayout(pager);
        _list->addWidget(_couponBox, 1);
    }
    _list->addStretch();

    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    outer->addWidget(_content, 1);
    connect(&_controller, &StoreController::changed, this, &QvoManagementScreen::controllerChanged);
    refreshView();
    spawn(_load());
}

QvoManagementScreen::~QvoManagementScreen() = default;

void QvoManagementScreen::spawn(QCoro::Task<> task) {
    guarded(std::move(task));
}

namespace {

bool platformWorkspace(const StoreController& controller) {
    const auto& bootstrap = controller.bootstrap();
    return bootstrap && qvoMember(qvoMember(*bootstrap, "capabilities"), "platform_workspace") == true;
}

} // namespace

bool QvoManagementScreen::gatesPass() const {
    return _controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage")) &&
           platformWorkspace(_controller) && _controller.serverOk() && _controller.client() != nullptr;
}

bool QvoManagementScreen::scope(const std::string& name) const {
    return _capabilities && qvoMember(qvoMember(*_capabilities, "scopes"), name.c_str()) == true;
}

bool QvoManagementScreen::_write() const {
    const std::string area = _store ? "store" : "coupons";
    return !_error && scope(area + "_write") && _controller.serverOk() && !_loading && !_busy && !_pendingLoading &&
           !_pendingError && !(_data && qvoMember(*_data, "stale") == true) && _pending.empty();
}

void QvoManagementScreen::controllerChanged() {
    if (!_started && gatesPass()) {
        spawn(_load());
    }
    refreshView();
}

QString QvoManagementScreen::_actionLabel(const std::string& action) {
    if (action == "coupon.save") {
        return t("Enregistrer un coupon");
    }
    if (action == "coupon.delete") {
        return t("Supprimer un coupon");
    }
    if (action == "store.save") {
        return t("Modifier le magasin");
    }
    return t("Demande à vérifier");
}

void QvoManagementScreen::_confirmResult(const json& receipt) {
    if (qvoMember(receipt, "state") == "applied") {
        return;
    }
    const json& code = qvoMember(receipt, "code");
    const json& message = qvoMember(receipt, "message");
    throw DomainError(code.is_string() ? code.get<std::string>() : "qvo_unconfirmed",
                      message.is_string() ? message.get<std::string>()
                                          : TLR_TR("Résultat à vérifier dans les demandes en attente."));
}

std::vector<json> QvoManagementScreen::_rows(const json& value) {
    std::vector<json> rows;
    if (value.is_null()) {
        return rows;
    }
    if (!value.is_array()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    for (const json& element : value) {
        rows.push_back(objectMap(element));
    }
    return rows;
}

QCoro::Task<> QvoManagementScreen::_load(bool fresh) {
    if (!gatesPass()) {
        co_return;
    }
    _started = true;
    // A newer load makes every wait of this one end.
    _loadGeneration.advance();
    _loading = true;
    _error.reset();
    _pendingError.reset();
    refreshView();
    std::optional<QString> failure;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        if (!_capabilities || fresh) {
            const json capabilities = co_await _lifetime.wait(
                client->get(qvo::workspacePath(QStringLiteral("capabilities?refresh=1"))), _loadGeneration);
            _capabilities = capabilities;
        }
        const std::string area = _store ? "store" : "coupons";
        if (!scope(area + "_read")) {
            throw DomainError("qvo_scope", TLR_TR("Autorisez cette rubrique dans la connexion Desktop de votre compte "
                                                  "vendeur, puis actualisez."));
        }
        if (qvoMember(*_capabilities, _store ? "store_service" : "coupon_service") != true) {
            throw DomainError("qvo_service", TLR_TR("Mettez à jour le plugin de connexion et activez les codes fournis "
                                                    "pour cette rubrique sur le site."));
        }
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        QString path;
        if (_store) {
            path = qvo::workspacePath(fresh ? QStringLiteral("store-settings?refresh=1")
                                            : QStringLiteral("store-settings"));
        } else {
            qvo::QueryParameters query{{"q", toUtf8(_searchText.trimmed())}};
            if (_cursors.back()) {
                query.emplace_back("before", *_cursors.back());
            }
            if (fresh) {
                query.emplace_back("refresh", "1");
            }
            path = qvo::workspacePath(QStringLiteral("coupons?")) + QString::fromStdString(qvo::encodeQuery(query));
        }
        const json answer = co_await _lifetime.wait(client->get(path), _loadGeneration);
        if (_store) {
            _data = qvoStoreSettingsForm(answer);
        } else {
            checkCouponPage(answer);
            _data = answer;
        }
        ++_dataGeneration;
    } catch (const std::exception& e) {
        failure = friendlyError(e);
    }
    _loading = false;
    if (failure) {
        _error = failure;
        refreshView();
        co_return;
    }
    _pendingLoading = true;
    refreshView();
    std::optional<QString> pendingFailure;
    std::vector<json> pending;
    try {
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        const json answer =
            co_await _lifetime.wait(client->get(QString::fromLatin1(qvo::kOperationsPath)), _loadGeneration);
        for (const json& row : _rows(qvoMember(answer, "items"))) {
            const json& action = qvoMember(row, "action");
            if (action.is_string() && action.get<std::string>().rfind(_store ? "store." : "coupon.", 0) == 0) {
                pending.push_back(row);
            }
        }
    } catch (const std::exception& e) {
        pendingFailure = friendlyError(e);
    }
    if (pendingFailure) {
        _pendingError = pendingFailure;
    } else {
        _pending = std::move(pending);
    }
    _pendingLoading = false;
    refreshView();
}

QCoro::Task<> QvoManagementScreen::_resume(json operation, bool acknowledge) {
    if (_busy) {
        co_return;
    }
    if (acknowledge) {
        const auto prompts = _prompts;
        if (!prompts) {
            co_return;
        }
        QvoConfirmation question{
            QString::fromUtf8(TLR_TR("Confirmer la vérification sur le site")), QString(),
            QString::fromUtf8(TLR_TR("Vérifiez le résultat de cette demande sur Solbury avant de la clôturer. Une "
                                     "nouvelle demande pourrait sinon répéter la modification.")),
            QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Résultat vérifié"))};
        const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
        if (!yes) {
            co_return;
        }
    }
    _busy = true;
    _message.reset();
    refreshView();
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        json body = qvoResumeRequest(qvoText(operation, "operation_id"), acknowledge);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kResumePath), std::move(body)));
        const json& message = qvoMember(answer, "message");
        _message = message.is_string() ? toQString(message.get<std::string>()) : t("Vérification effectuée.");
    } catch (const std::exception& e) {
        _message = friendlyError(e);
    }
    _busy = false;
    refreshView();
    co_await _lifetime.wait(_load(true));
}

QCoro::Task<> QvoManagementScreen::_deleteCoupon(json coupon) {
    if (_busy || !_write()) {
        co_return;
    }
    const auto prompts = _prompts;
    if (!prompts) {
        co_return;
    }
    QvoConfirmation question{t("Supprimer le coupon") + QLatin1Char(' ') + toQString(qvoText(coupon, "title")) +
                                 QStringLiteral(" ?"),
                             QString(),
                             QString::fromUtf8(TLR_TR("Ce coupon sera placé dans la corbeille du site et ne pourra "
                                                      "plus être utilisé.")),
                             QString::fromUtf8(TLR_TR("Annuler")), QString::fromUtf8(TLR_TR("Supprimer"))};
    const bool yes = co_await _lifetime.wait(prompts->confirm(std::move(question)));
    if (!yes) {
        co_return;
    }
    _busy = true;
    _message.reset();
    refreshView();
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        QPointer<StoreClient> client(_controller.client());
        if (!client) {
            throw DomainError("server_required", TLR_TR("Reconnectez le serveur local pour accéder à la caisse."));
        }
        json request = qvoOperation(_controller.clock());
        request["coupon_id"] = qvoMember(coupon, "id");
        request["revision"] = qvoMember(coupon, "revision");
        request["confirm"] = true;
        json body = qvoCommandBody("coupon.delete", std::move(request));
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        _confirmResult(answer);
        _message = t("Coupon supprimé.");
    } catch (const std::exception& e) {
        _message = friendlyError(e);
    }
    _busy = false;
    refreshView();
    co_await _lifetime.wait(_load(true));
}

void QvoManagementScreen::setImageFetch(_StoreEditor::ImageFetch fetch) {
    _imageFetch = std::move(fetch);
    if (_editor) {
        _editor->setImageFetch(_imageFetch,
                               QString::fromUtf8(TLR_SOLBURY_MEDIA_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts));
    }
}

void QvoManagementScreen::setCouponDialogs(std::shared_ptr<QvoCouponDialogs> dialogs) {
    _couponDialogs = std::move(dialogs);
}

bool QvoManagementScreen::canCreate() const {
    return _write() && _data && qvoMember(qvoOptionalObject(qvoMember(*_data, "subscription")), "can_create") == true;
}

QCoro::Task<> QvoManagementScreen::_editCoupon(std::optional<json> coupon) {
    if (_busy || !_write() || (!coupon && !canCreate())) {
        co_return;
    }
    std::int64_t id = 0;
    if (coupon) {
        try {
            id = qvoIntegerPart(qvoMember(*coupon, "id"));
        } catch (const std::exception&) {
            id = 0;
        }
    }
    if (!_couponDialogs) {
        _couponDialogs = std::make_shared<QvoCouponDialogs>();
    }
    const auto dialogs = _couponDialogs;
    const bool changed = co_await _lifetime.wait(dialogs->editCoupon(this, &_controller, id));
    if (changed) {
        co_await _lifetime.wait(_load(true));
    }
}

QCoro::Task<> QvoManagementScreen::saved(json answer) {
    const json checked = qvoStoreSettingsForm(answer);
    _data = checked;
    ++_dataGeneration;
    _pending.clear();
    _message = t("Paramètres enregistrés.");
    // Not awaited: the register's own data follow in the background.
    guarded(_controller.refresh(true));
    refreshView();
    co_return;
}

void QvoManagementScreen::refreshView() {
    _hint->setText(t("Rechargez depuis le formulaire pour conserver ou abandonner vos modifications."));
    _readOnly->setText(t("Consultation seule"));
    _retry->setText(t("Réessayer"));
    const int language = int(AppStrings::language());
    const bool retranslate = _language != -1 && _language != language;
    _language = language;
    QString gate;
    if (!(_controller.can(QStringLiteral("devices.pair")) && _controller.can(QStringLiteral("catalog.manage")))) {
        gate = t("Cette rubrique est réservée au responsable de la boutique.");
    } else if (!platformWorkspace(_controller)) {
        gate = t("Mettez à jour le serveur local pour accéder à cette rubrique.");
    } else if (!_controller.serverOk()) {
        gate = t("Reconnectez le serveur local pour accéder à cette rubrique.");
    } else if (!_data) {
        gate = _loading || !_started ? t("Chargement…") : _error.value_or(t("Aucune donnée disponible."));
    }
    _gate->setVisible(!gate.isEmpty());
    _gate->setText(gate);
    _retry->setVisible(gate.isEmpty() ? false : (!_data && _started && !_loading && gatesPass()));
    _content->setVisible(gate.isEmpty());
    if (!gate.isEmpty()) {
        return;
    }
    const std::string area = _store ? "store" : "coupons";
    _readOnly->setVisible(!scope(area + "_write"));
    _progress->setVisible(_loading || _pendingLoading || _busy);

    auto* layout = _notices->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (_error) {
        layout->addWidget(notice(*_error, _notices, true, QStringLiteral("qvo-manage-error")));
    }
    if (qvoMember(*_data, "stale") == true) {
        layout->addWidget(notice(t("Données en cache : reconnectez Solbury avant de modifier."), _notices, false,
                                 QStringLiteral("qvo-manage-stale")));
    }
    if (_pendingError) {
        layout->addWidget(notice(t("Demandes à vérifier") + labelColon() + *_pendingError, _notices, true,
                                 QStringLiteral("qvo-manage-pending-error")));
    }
    if (_message) {
        layout->addWidget(notice(*_message, _notices, false, QStringLiteral("qvo-manage-message")));
    }
    for (const json& operation : _pending) {
        auto* card = new QFrame(_notices);
        card->setObjectName(QStringLiteral("qvo-manage-pending"));
        card->setFrameShape(QFrame::StyledPanel);
        auto* column = new QVBoxLayout(card);
        column->addWidget(plainTextLabel(_actionLabel(qvoText(operation, "action")), card, 14, QFont::DemiBold));
        auto* detail = plainTextLabel(toQString(qvoText(operation, "created_at")) + QLatin1Char('\n') +
                                          toQString(qvoText(operation, "operation_id")),
                                      card, 12);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(detail);
        auto* row = new QHBoxLayout();
        auto* check = new QPushButton(t("Vérifier le résultat"), card);
        check->setObjectName(QStringLiteral("qvo-manage-check"));
        check->setEnabled(!_busy);
        connect(check, &QPushButton::clicked, this, [this, operation] { spawn(_resume(operation)); });
        row->addWidget(check);
        if (qvoMember(operation, "state") == "uncertain") {
            auto* verified = new QPushButton(t("Résultat vérifié sur le site"), card);
            verified->setObjectName(QStringLiteral("qvo-manage-verified"));
            verified->setEnabled(!_busy);
            connect(verified, &QPushButton::clicked, this, [this, operation] { spawn(_resume(operation, true)); });
            row->addWidget(verified);
        }
        row->addStretch();
        column->addLayout(row);
        layout->addWidget(card);
    }
    if (!_store) {
        _search->setPlaceholderText(t("Rechercher un coupon"));
        _refresh->setText(t("Actualiser"));
        _refresh->setEnabled(!_loading && !_busy);
        _create->setText(t("Créer un coupon"));
        _create->setEnabled(canCreate());
        _previous->setText(t("Précédent"));
        _next->setText(t("Suivant"));
        const json& subscription = qvoOptionalObject(qvoMember(*_data, "subscription"));
        const bool blocked = qvoMember(subscription, "can_view") == false;
        std::vector<json> rows;
        if (!blocked && qvoMember(*_data, "items").is_array()) {
            rows = _data->at("items").get<std::vector<json>>();
        }
        _coupons->setRows(std::move(rows));
        const json& message = qvoMember(subscription, "blocked_message");
        _couponNotice->setVisible(blocked || _coupons->rowCount() == 0);
        _couponNotice->setText(blocked ? (message.is_string() ? toQString(message.get<std::string>())
                                                              : t("Un abonnement vendeur actif est nécessaire."))
                                       : t("Aucun coupon pour cette recherche."));
        _couponList->setVisible(!blocked);
        _page->setText(t("Page") + QLatin1Char(' ') + QString::number(_cursors.size()));
        _previous->setEnabled(!_loading && _cursors.size() >= 2);
        _next->setEnabled(!_loading && qvoMember(*_data, "next_before").is_string());
    }
    if (_store) {
        if (!_editor || _editorGeneration != _dataGeneration) {

            if (_editor) {
                _editor->hide();
                _editor->deleteLater();
            }
            QPointer<QvoManagementScreen> self(this);
            _StoreEditor::Saved onSaved = [self](json answer) -> QCoro::Task<> {
                return self ? self->saved(std::move(answer)) : []() -> QCoro::Task<> {
                    co_return;
                }();
            };
            _StoreEditor::Reload onReload = [self]() -> QCoro::Task<> {
                return self ? self->_load(true) : []() -> QCoro::Task<> {
                    co_return;
                }();
            };
            _editor = new _StoreEditor(_controller, *_data, _write(), scope("media_read"), std::move(onSaved),
                                       std::move(onReload), _prompts, _dialogs, _list->parentWidget());
            _list->insertWidget(1, _editor);
            if (!_imageFetch) {
                // The screen's own downloader: https to the site's hosts, images of at most 16 MiB.
                auto* downloader = new ReviewMediaDownloader(this);
                QPointer<ReviewMediaDownloader> owned(downloader);
                _imageFetch = [owned](std::string url, std::int64_t maxBytes) -> QCoro::Task<QByteArray> {
                    if (!owned) {
                        throw std::runtime_error("the screen's downloader is gone");
                    }
                    return owned->call(std::move(url), maxBytes);
                };
            }
            _editor->setImageFetch(
                _imageFetch, QString::fromUtf8(TLR_SOLBURY_MEDIA_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts));
            _editorGeneration = _dataGeneration;
        } else {
            if (retranslate) {
                _editor->retranslate();
            }
            _editor->setWrite(_write());
        }
    }
}

} // namespace tlr
