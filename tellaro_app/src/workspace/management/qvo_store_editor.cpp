// The store settings form of the marketplace management pane, with its images and its kept "store.save" request.

#include "tellaro_app/workspace/management/qvo_management_screen.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/catalog/qvo_catalog_workspace.h"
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

#include "management_parts.h"

namespace tlr {

using nlohmann::json;
using namespace management_parts;

namespace {

// A limit that refuses typing beyond it but never cuts a text that came loaded longer.
void limitTyping(QLineEdit* edit, int limit) {
    // A limit of zero or less leaves the field unlimited. QLineEdit::setMaxLength is no substitute
    // here, because it would shorten a loaded text that is already longer than the limit.
    if (limit <= 0) {
        return;
    }
    // The last accepted text lives in a shared pointer because the lambda is stored by the
    // connection and needs state that lasts from one edit to the next.
    auto previous = std::make_shared<QString>(edit->text());
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, limit, previous](const QString& text) {
        // Both tests are needed: a text over the limit may still get shorter. With a limit of 10
        // and a loaded text of 14, deleting down to 13 is accepted and becomes the new previous
        // text, while typing back up to 14 is refused.
        if (text.size() > limit && text.size() > previous->size()) {
            // The cursor goes back by the number of characters refused: three pasted at position 5
            // leave it at 8, and 8 - 3 gives 5 again. It is read before setText, which moves it to
            // the end. setText does not emit textEdited, so this handler is not entered again.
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
    // A media id above zero makes the box draw through a thumbnail that repaints it on each
    // change. With id 0 there is no thumbnail, and the box shows what setImage gave it, or the
    // placeholder.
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
            // The thumbnail is drawn as a square as high as the box and centred across it: in the
            // 250 px banner box the side is 90 and the left edge is (250 - 90) / 2 = 80.
            const int side = std::min(width(), height());
            _thumbnail->paint(&painter, QRect((width() - side) / 2, 0, side, side), devicePixelRatioF());
        } else if (!_image.isNull()) {
            // The whole image is fitted into the box without cropping or distortion. A 500 x 100
            // image in a 250 x 90 box becomes 250 x 50 and is drawn at x 0, y 20.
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
      _onSaved(std::move(onSaved)), _onReload(std::move(onReload)), _prompts(qvoPromptsOr(std::move(prompts), this)),
      _dialogs(dialogs ? std::move(dialogs) : std::make_shared<QvoEditorDialogs>()) {
    // The order matters: build() creates the widgets, and refresh() then dereferences them to set
    // what is visible, enabled and written on the save button. No image fetcher is set yet, so
    // saved images start as placeholders until setImageFetch is called.
    setObjectName(QStringLiteral("qvo-store-editor"));
    build();
    refresh();
}

_StoreEditor::~_StoreEditor() = default;

void _StoreEditor::retranslate() {
    // Only direct children are deleted, since each takes its own descendants with it; a recursive
    // list would delete those twice. The form, the kept request and the problems are members
    // rather than widgets, so unsaved input survives the change of language.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    // Qt does not install a second layout on a widget that still has one, so the old one must go
    // before build() makes its own. The three containers cleared next hold raw pointers to the
    // widgets just deleted, and refresh() would follow them.
    delete layout();
    _lockable.clear();
    _edits.clear();
    _problemLabels.clear();
    build();
    refresh();
}

void _StoreEditor::setWrite(bool write) {
    // An unchanged right returns without refresh(), which would otherwise replace both image cards
    // for nothing.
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
        // A read-only field is left out of _lockable on purpose: it has no connection to the form,
        // and refresh() has no need to switch it. It stays enabled, so its text can still be
        // selected and copied.
        edit->setReadOnly(true);
        edit->addAction(appIcon(AppIcon::padlock, currentTheme().onSurfaceVariant, 16), QLineEdit::TrailingPosition);
    } else {
        limitTyping(edit, field.limit);
        const std::string key = field.key;
        // textEdited fires for the user's edits only, not for setText, so loading a value into the
        // field does not write it back to the form. The key is copied into a std::string so that
        // the lambda does not depend on the field reference.
        connect(edit, &QLineEdit::textEdited, this, [this, key](const QString& text) { _form.setField(key, text); });
        _lockable.push_back(edit);
    }
    column->addWidget(edit);
    auto* problem = plainTextLabel(QString(), this, 12);
    problem->setObjectName(QStringLiteral("qvo-store-problem-") + QString::fromLatin1(field.key));
    QPalette palette = problem->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    problem->setPalette(palette);
    // The line under the field stays hidden until refresh() finds an entry for this key in
    // _problems.
    problem->setVisible(false);
    column->addWidget(problem);
    _edits[field.key] = edit;
    _problemLabels[field.key] = problem;
    return edit;
}

QCheckBox* _StoreEditor::_check(QVBoxLayout* column, const char* key, const char* label, bool locked) {
    auto* box = new QCheckBox(t(QString::fromUtf8(label)), this);
    box->setObjectName(QStringLiteral("qvo-store-") + QString::fromLatin1(key));
    // The value is set before the connection is made, because toggled also fires for changes made
    // by code and would write the loaded value back as if it had been edited.
    box->setChecked(_form.flag(key));
    if (locked) {
        // A locked box must stay out of _lockable: refresh() enables the widgets in that list
        // whenever the form is not blocked, which would make this one clickable.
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
    // The thumbnail is used only for an image that differs from the saved one. With saved id 12, a
    // form id of 12 goes by the saved address below, an id of 40 is drawn by media id, and an id
    // of 0, after a removal, gives the placeholder.
    const bool chosen = id >= 1 && _mediaRead && !(savedId.is_number_integer() && savedId.get<std::int64_t>() == id);
    // A saved image is only drawn from the marketplace site itself; until it is fetched, the placeholder.
    auto* box = new ImageBox(_controller, chosen ? id : 0, _mediaRead, banner ? 250 : 90, card);
    box->setObjectName(banner ? QStringLiteral("qvo-store-banner-image") : QStringLiteral("qvo-store-logo-image"));
    const json& savedUrl = qvoMember(saved, "url");
    if (!chosen && id >= 1 && savedUrl.is_string() && _fetch) {
        const QString url = toQString(savedUrl.get<std::string>());
        // The address is checked against the allowed hosts before the cache or the network is
        // used, so an address that is refused starts no request from here.
        if (qvoStoreImageUrlAllowed(url, _hosts)) {
            if (const auto found = _savedImages.find(url); found != _savedImages.end()) {
                // The card is rebuilt at every refresh(), so a downloaded image is taken from the
                // cache. An address in _fetching but not in the cache is either still on its way
                // or has failed, and is not asked for again.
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
            // The state is checked again at the click, and id 0 stands for no image. The refresh()
            // that follows replaces the card holding this very button.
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
    // The cards built so far had no fetcher. Refreshing rebuilds them, and that is what starts the
    // downloads of the saved images.
    refresh();
}

QImage _StoreEditor::savedImage(bool banner) const {
    const QWidget* card = banner ? _bannerCard : _logoCard;
    const json& saved = qvoMember(_form.store(), banner ? "banner" : "avatar");
    const json& url = qvoMember(saved, "url");
    // This reads the cache only and starts no download. The result is a null image while the card
    // is not built, when the saved address is not text, when the form has no image, or when
    // nothing has been downloaded for that address.
    if (!card || !url.is_string() || (banner ? _form.bannerId() : _form.avatarId()) < 1) {
        return {};
    }
    const auto found = _savedImages.find(toQString(url.get<std::string>()));
    return found == _savedImages.end() ? QImage() : found->second;
}

// One download per address; a failure or a file that is not an image leaves the placeholder.
QCoro::Task<> _StoreEditor::fetchSaved(QString url) {
    // The address is recorded before the first wait and is not taken out again, even after a
    // failure. Without this, each refresh() during the download would start another, and a failing
    // address would be requested at each rebuild.
    _fetching.insert(url);
    // The callable is copied into the coroutine, so setImageFetch can replace the member while
    // this download is still running.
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
    // The image is stored before refresh(), because the rebuilt card looks for it in this cache.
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
            // The keys are compared as string_view since comparing two char pointers would compare
            // addresses. An unknown key falls back to the first field, so the keys used below must
            // match entries of qvoStoreFields().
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
    // An id that is not in the list gives -1 and the first entry is shown, but the form is not
    // changed: it keeps its own id until the user picks an entry, because activated does not fire
    // for setCurrentIndex.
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
            // Choosing no country needs no request. Advancing the generation ends the wait for an
            // earlier list, so a late answer cannot fill the states of a country no longer chosen,
            // and the loading flag is cleared here without relying on that request.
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
    // A range from 0 to 0 puts the bar in its busy mode, as the length of the wait is unknown.
    _statesProgress->setRange(0, 0);
    _statesProgress->setFixedHeight(3);
    _statesProgress->setTextVisible(false);
    _column->addWidget(_statesProgress);
    _statesBox = new QWidget(this);
    // This layout must exist before buildStates() runs, which takes it from _statesBox and refills
    // it each time.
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
    // The chat box is shown with its current value but locked, so the user cannot switch it here.
    _check(_column, "live_chat", TLR_TR("Activer le chat du magasin"), true);
    _text(_column, fieldOf("whatsapp_number"));

    heading(TLR_TR("Limites du panier"));
    _text(_column, fieldOf("min_cart_amount"));
    _text(_column, fieldOf("max_cart_amount"));

    auto* actions = new QHBoxLayout();
    // The button gets its text in refresh(), since it changes when a request is kept for sending
    // again.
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
    // takeAt hands over the item but not its widget, so both are deleted. The deletion is
    // immediate, so this must not be called from a signal of the state field itself; the present
    // callers are build() and the handling of the country box.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& states = _form.states();
    // With known states the user picks from a list, otherwise the state is typed freely. The new
    // widgets start enabled, so a refresh() has to follow to apply the blocked and loading states.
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
        // While the states are loading, the free text field is locked as well, because
        // buildStates() will delete it when the answer arrives.
        child->setEnabled(!blocked && !(_loadingStates && qobject_cast<QLineEdit*>(child)));
    }
    _countryBox->setEnabled(!blocked && !_loadingStates);
    _statesProgress->setVisible(_loadingStates);
    for (const auto& [key, label] : _problemLabels) {
        // Problems are looked up by field key and translated here, so they follow a change of
        // language. Editing a field does not remove its message; the next save replaces or clears
        // it.
        const auto found = _problems.find(key);
        label->setVisible(found != _problems.end());
        if (found != _problems.end()) {
            label->setText(t(found->second));
        }
    }
    _saveButton->setText(_request ? t("Reprendre la même demande") : t("Enregistrer les paramètres"));
    // A kept request leaves the button usable even when the form is blocked, since sending the
    // same request again is the way to settle it. A save under way or a list of states still
    // loading disables it in either case.
    _saveButton->setEnabled(!_saving && !_loadingStates && (!blocked || _request.has_value()));
    _reloadButton->setEnabled(!_saving);
    // The image cards follow the chosen ids.
    for (QWidget** card : {&_logoCard, &_bannerCard}) {
        const bool banner = card == &_bannerCard;
        QWidget* fresh = _imageField(banner);
        QLayout* layout = nullptr;
        // The cards sit in a row nested inside the column, so the search goes through the inner
        // layouts for the one that holds the card.
        for (int i = 0; i < _column->count() && !layout; ++i) {
            if (QLayout* inner = _column->itemAt(i)->layout(); inner && inner->indexOf(*card) >= 0) {
                layout = inner;
            }
        }
        if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
            const int index = box->indexOf(*card);
            // The new card goes in at the old one's index before the old one is taken out, which
            // keeps logo and banner in order. The old card is removed with deleteLater because
            // refresh() may be running inside a click on its own button.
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
    // The form takes the new country at once and the old error goes; buildStates() and refresh()
    // then show the loading state before the request is sent.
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
    // The flag is cleared after success and failure alike; otherwise the country box and the save
    // button would stay disabled. After a failure the new country stays in the form and the error
    // is shown.
    _loadingStates = false;
    buildStates();
    refresh();
}

QCoro::Task<> _StoreEditor::_image(bool banner) {
    if (_blocked() || !_mediaRead) {
        co_return;
    }
    // The local copy keeps the dialogs object alive for as long as the picker is open.
    const auto dialogs = _dialogs;
    const std::optional<json> entry = co_await _lifetime.wait(dialogs->pickMedia(this, &_controller, "image"));
    // The form may have become blocked while the picker was open, so this is checked again before
    // the choice is applied. No entry means that nothing was chosen.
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
    // The question is asked only when there is something to lose: unsaved edits or a request
    // without a confirmed result. A clean form reloads at once.
    if (_form.dirty() || _request) {
        const auto prompts = _prompts;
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
    // A kept request skips validation and the check for changes, as it is sent again exactly as it
    // was built. A new save stops here when a field has a problem or when the patch is empty.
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
    // This is set before the first wait, so a second click during the save ends at the test above
    // and cannot send another command.
    _saving = true;
    _error.reset();
    _problems.clear();
    refresh();
    std::exception_ptr failure;
    std::optional<json> applied;
    try {
        co_await _lifetime.wait(_controller.requireLocalServer());
        if (!_request) {
            // The request is built only once the local server is confirmed, so a failure there
            // keeps nothing. It is stored before the post: if the answer is lost, _request
            // remains, and the next save sends the same operation instead of a new one.
            _request = _form.request(qvoOperation(_controller.clock()));
        }
        const QPointer<StoreClient> client = QvoManagementScreen::_reachedClient(_controller);
        json body = qvoCommandBody("store.save", *_request);
        const json answer =
            co_await _lifetime.wait(client->post(QString::fromLatin1(qvo::kCommandPath), std::move(body)));
        // A rejected command is settled, so its request is dropped before _confirmResult is called
        // and the next save builds a new one. For another state, an exception from that call
        // leaves the request kept.
        if (qvoMember(answer, "state") == "rejected") {
            _request.reset();
        }
        QvoManagementScreen::_confirmResult(answer);
        _request.reset();
        const json& received = qvoMember(answer, "data");
        // The request is already cleared here, so an answer without a data object shows an error
        // but does not lead to the same command being sent again.
        if (!received.is_object()) {
            throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
        }
        applied = received;
    } catch (...) {
        // This comes first so that whatever it throws leaves the coroutine at once, without being
        // stored as a failure and without touching the members or widgets below.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // The callback runs outside the first try block, because the save itself has succeeded by then
    // and the request is gone. _saving is still true, so the buttons stay disabled until it ends,
    // and its failure is shown like any other.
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
    // Success and failure both end here: the flag must be cleared before refresh(), which reads it
    // to enable the save and reload buttons.
    _saving = false;
    if (failure) {
        _error = friendlyError(failure);
    }
    refresh();
}

} // namespace tlr
