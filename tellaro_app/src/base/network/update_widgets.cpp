/*
 * Shows the state of software updates and lets the user drive them, through a small form for the
 * update site address, a modal dialog and a card for the settings page. The form sits in both the
 * dialog and the card and saves through a coroutine. The widgets start work on the DesktopUpdates
 * object reached through the controller, and repaint in rebuild() when its changed signal or the
 * controller's arrives. The normal path is site, check, download, install, and installation is
 * held back while sales are pending or in progress.
 */
#include "tellaro_app/base/network/update_widgets.h"

#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/desktop_updates.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace tlr {

namespace {

QLabel* line(QWidget* parent, const QString& name, int pixelSize = 14, QFont::Weight weight = QFont::Normal) {
    QLabel* label = plainTextLabel(QString(), parent, pixelSize, weight);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

// isHidden() is the widget's own flag, so the test also works before the dialog is on screen, when
// isVisible() would be false for each child. The flag equals the wanted state exactly when a
// change is needed: hidden true and shown true means the widget must be shown.
void showIf(QWidget* widget, bool shown) {
    if (widget->isHidden() == shown) {
        widget->setVisible(shown);
    }
}

void paintError(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
}

// An unknown platform gives an empty text, which rebuild() takes as the sign to hide the target
// line.
QString platformLabel(const QString& platform) {
    if (platform == QStringLiteral("windows-x64")) {
        return t("Windows x64");
    }
    if (platform == QStringLiteral("macos-x64")) {
        return t("macOS Intel");
    }
    if (platform == QStringLiteral("macos-arm64")) {
        return t("macOS Apple Silicon");
    }
    return {};
}

// documentDate() is given a JSON value, so the instant is turned into UTC microseconds, then ISO
// text, then a JSON string.
QString localDate(const QDateTime& instant) {
    return documentDate(nlohmann::json(isoUtcText(toUtcMicros(instant))));
}

} // namespace

// Rethrows the stored failure to get its type back, then lets the first matching handler choose
// the message. The handlers go from narrow to general: json::exception derives from
// std::exception, so it would not be reached if placed after it. A null pointer gives an empty
// text, which rebuild() uses to hide the error line.
QString updateError(const std::exception_ptr& failure) {
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ApiFailure& api) {
        // This code carries the HTTP status into the message, so a status of 503 ends it with
        // "HTTP 503." Other API codes take the general wording.
        if (api.code() == "update_unavailable") {
            return AppStrings::format("Le site des mises à jour a répondu avec le code HTTP {0}.",
                                      {QString::number(api.statusCode())});
        }
        return t(friendlyError(api));
    } catch (const FormatError&) {
        return t("Impossible de vérifier les mises à jour. Réessayez plus tard.");
    } catch (const nlohmann::json::exception&) {
        return t("Impossible de vérifier les mises à jour. Réessayez plus tard.");
    } catch (const std::exception& error) {
        if (isConnectionFailure(error)) {
            return t("Impossible de vérifier les mises à jour. Réessayez plus tard.");
        }
        return t(friendlyError(error));
    } catch (...) {
        return t(friendlyError(std::current_exception()));
    }
}

// --- UpdateSourceFields ---

UpdateSourceFields::UpdateSourceFields(DesktopUpdates& updates, QWidget* parent) : QWidget(parent), _updates(updates) {
    setObjectName(QStringLiteral("update-source-fields"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(plainTextLabel(t("Adresse du site des mises à jour"), this));
    _field = new QLineEdit(this);
    _field->setObjectName(QStringLiteral("update-site-field"));
    _field->setLayoutDirection(Qt::LeftToRight);
    _field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    _field->setPlaceholderText(QStringLiteral("https://www.solbury.com/"));
    const auto site = _updates.client().site();
    _field->setText(site ? site->toString() : QString());
    // textEdited fires for the user's typing but not for setText(), so an address written by
    // rebuild() does not count as an edit. Once the flag is set, rebuild() leaves the user's text
    // in place.
    connect(_field, &QLineEdit::textEdited, this, [this] { _edited = true; });
    column->addWidget(_field);
    _save = new QPushButton(appIcon(AppIcon::restore, currentTheme().primary), t("Enregistrer et vérifier"), this);
    _save->setObjectName(QStringLiteral("update-site-save"));
    connect(_save, &QPushButton::clicked, this, &UpdateSourceFields::save);
    column->addWidget(_save, 0, Qt::AlignLeading);
    _error = line(this, QStringLiteral("update-site-error"));
    paintError(_error);
    _error->hide();
    column->addWidget(_error);
    connect(&_updates, &DesktopUpdates::changed, this, &UpdateSourceFields::rebuild);
    rebuild();
}

UpdateSourceFields::~UpdateSourceFields() {
    _closed = true;
}

void UpdateSourceFields::rebuild() {
    if (!_edited) {
        const auto site = _updates.client().site();
        const QString text = site ? site->toString() : QString();
        // Setting a line edit's text moves the cursor and clears the undo history, so equal text
        // is left alone.
        if (_field->text() != text) {
            _field->setText(text);
        }
    }
    // Saving is barred while a save, a check or a download runs; a later rebuild() enables the
    // button again.
    _save->setEnabled(!_saving && !_updates.checking() && !_updates.downloading());
}

// _saving is raised before rebuild() so that the button is already disabled when the task starts.
// The address goes to runSave() by value, so later typing does not affect the save under way.
void UpdateSourceFields::save() {
    if (_saving || !_save->isEnabled()) {
        return;
    }
    _saving = true;
    _error->clear();
    _error->hide();
    rebuild();
    (void)runSave(QPointer<UpdateSourceFields>(this), &_updates, _field->text());
}

QCoro::Task<> UpdateSourceFields::runSave(QPointer<UpdateSourceFields> self, DesktopUpdates* updates, QString site) {
    QPointer<DesktopUpdates> state(updates);
    std::exception_ptr failure;
    try {
        co_await self->_lifetime.wait(updates->setSite(std::move(site)));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // state turns null if DesktopUpdates is destroyed during the wait. rebuild() reads that object
    // through a reference, so the task has to end here.
    if (!state) {
        co_return;
    }
    if (failure) {
        self->_error->setText(updateError(failure));
        self->_error->show();
    }
    self->_saving = false;
    self->rebuild();
}

// --- UpdateDialog ---

UpdateDialog::UpdateDialog(StoreController& controller, QWidget* parent) : QDialog(parent), _controller(controller) {
    setObjectName(QStringLiteral("update-dialog"));
    setWindowTitle(t("Mises à jour du logiciel"));
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setFixedWidth(560);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(8);

    _installed = line(content, QStringLiteral("update-installed"));
    _target = line(content, QStringLiteral("update-target"));
    _noSite = line(content, QStringLiteral("update-no-site"));
    _noSite->setText(t("Le site des mises à jour n’est pas configuré."));
    _fields = new UpdateSourceFields(_controller.updates(), content);
    _managerOnly = line(content, QStringLiteral("update-manager-only"));
    _managerOnly->setText(t("Le responsable de la boutique configure le site des mises à jour."));
    _site = line(content, QStringLiteral("update-site"));
    _site->setLayoutDirection(Qt::LeftToRight);
    _site->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _lastCheck = line(content, QStringLiteral("update-last-check"));
    _published = line(content, QStringLiteral("update-published"));
    _availableVersion = line(content, QStringLiteral("update-available"), 16, QFont::Bold);
    _size = line(content, QStringLiteral("update-size"));
    _notes = line(content, QStringLiteral("update-notes"));
    _advice = line(content, QStringLiteral("update-advice"));
    _advice->setText(
        t("Téléchargez le fichier, puis lancez l’installation quand les ventes en attente sont synchronisées."));
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("update-progress"));
    _progress->setRange(0, 1000);
    _progress->setTextVisible(false);
    _percent = line(content, QStringLiteral("update-percent"));
    _verified = line(content, QStringLiteral("update-verified"));
    _verified->setText(t("Fichier téléchargé et vérifié."));
    _draftNote = line(content, QStringLiteral("update-draft-note"));
    _draftNote->setText(t("Terminez ou videz les ventes en cours avant de lancer l’installation."));
    _pendingNote = line(content, QStringLiteral("update-pending-note"));
    _pendingNote->setText(t("Synchronisez les ventes en attente avant de lancer l’installation."));
    _installNote = line(content, QStringLiteral("update-install-note"));
    _installNote->setText(t("L’installateur peut demander de fermer le logiciel et une autorisation Windows. Les "
                            "données de la boutique sont conservées."));
    _unsupported = line(content, QStringLiteral("update-unsupported"));
    _unsupported->setText(t("Les mises à jour intégrées sont prévues pour Windows et macOS."));
    _error = line(content, QStringLiteral("update-error"));
    paintError(_error);
    for (QWidget* widget : std::initializer_list<QWidget*>{
             _installed, _target,           _noSite,      _fields,      _managerOnly, _site,     _lastCheck,
             _published, _availableVersion, _size,        _notes,       _advice,      _progress, _percent,
             _verified,  _draftNote,        _pendingNote, _installNote, _unsupported, _error}) {
        column->addWidget(widget);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    scroll->setMinimumWidth(590);
    outer->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    _check = new QPushButton(content);
    _check->setObjectName(QStringLiteral("update-check"));
    connect(_check, &QPushButton::clicked, this, [this] {
        if (_check->isEnabled()) {
            (void)_controller.updates().check(true);
        }
    });
    _download =
        new QPushButton(appIcon(AppIcon::update, currentTheme().primary), t("Télécharger la mise à jour"), this);
    _download->setObjectName(QStringLiteral("update-download"));
    connect(_download, &QPushButton::clicked, this, [this] {
        if (_download->isEnabled()) {
            (void)_controller.updates().download();
        }
    });
    _cancel = new QPushButton(t("Annuler le téléchargement"), this);
    _cancel->setObjectName(QStringLiteral("update-cancel"));
    connect(_cancel, &QPushButton::clicked, this, [this] { _controller.updates().cancelDownload(); });
    _install = new QPushButton(appIcon(AppIcon::check, currentTheme().primary), t("Installer la mise à jour"), this);
    _install->setObjectName(QStringLiteral("update-install"));
    connect(_install, &QPushButton::clicked, this, &UpdateDialog::pressInstall);
    _close = new QPushButton(t("Fermer"), this);
    _close->setObjectName(QStringLiteral("update-close"));
    // Closing does not call cancelDownload(), so a running download is left as it is.
    connect(_close, &QPushButton::clicked, this, &QDialog::accept);
    actions->addWidget(_check);
    actions->addStretch(1);
    actions->addWidget(_download);
    actions->addWidget(_cancel);
    actions->addWidget(_install);
    actions->addWidget(_close);
    outer->addLayout(actions);

    // Two sources are needed: the controller for the pending sales, the draft and the rights,
    // DesktopUpdates for the site, the version and the progress.
    connect(&_controller, &StoreController::changed, this, &UpdateDialog::rebuild);
    connect(&_controller.updates(), &DesktopUpdates::changed, this, &UpdateDialog::rebuild);
    rebuild();
}

UpdateDialog::~UpdateDialog() {
    _closed = true;
}

// Returns while the dialog is still open, as open() does not block. The dialog deletes itself when
// closed, so a caller that keeps the pointer must allow for that, for example with QPointer.
UpdateDialog* UpdateDialog::openFor(StoreController& controller, QWidget* parent) {
    auto* dialog = new UpdateDialog(controller, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->open();
    return dialog;
}

// Decides whether the shop's state permits an installation now; whether a file is ready is the
// separate question that canInstall() answers. One pending sale, a draft, a busy controller or an
// installation under way is each enough to refuse.
bool UpdateDialog::installAllowed() const {
    const DesktopUpdates& updates = _controller.updates();
    return !updates.installing() && _controller.pendingCount() == 0 && !_controller.busy() &&
           !_controller.hasSaleDraft();
}

// Tests the conditions again at the moment of the press, since a sale may have begun after the
// last repaint. If one fails, rebuild() brings the button and notes up to date instead.
void UpdateDialog::pressInstall() {
    DesktopUpdates& updates = _controller.updates();
    if (_closed || !updates.canInstall() || !installAllowed()) {
        rebuild();
        return;
    }
    (void)updates.install();
}

// Reads the state afresh each time and keeps no copy between calls, so the signals may arrive in
// any order or more than once.
void UpdateDialog::rebuild() {
    if (_closed) {
        return;
    }
    DesktopUpdates& updates = _controller.updates();
    const SoftwareUpdateClient& client = updates.client();
    setText(_installed, AppStrings::format("Version installée : {0}", {client.currentVersion()}));
    const QString target = platformLabel(client.platform());
    setText(_target, target.isEmpty() ? QString() : AppStrings::format("Cible de mise à jour : {0}", {target}));
    showIf(_target, !target.isEmpty());

    const auto site = client.site();
    const bool pairs = _controller.can(QStringLiteral("devices.pair"));
    // Without a site, the user sees either the form or the note about the manager, according to
    // the devices.pair right; with a site, both give way to its address.
    showIf(_noSite, !site);
    showIf(_fields, !site && pairs);
    showIf(_managerOnly, !site && !pairs);
    showIf(_site, site.has_value());
    setText(_site, site ? site->toString() : QString());

    const auto checked = client.lastChecked();
    showIf(_lastCheck, site && checked);
    setText(_lastCheck, site && checked
                            ? AppStrings::format("Dernière vérification réussie : {0}", {localDate(*checked)})
                            : QString());
    const auto available = updates.available();
    // Speaks of the latest published version when a past check has nothing to offer. An error or a
    // running check hides the line, since either puts the stored result in doubt. An absent
    // release is worded as none published for this platform.
    const bool showPublished = site && !available && checked && !updates.error() && !updates.checking();
    if (showPublished) {
        const auto release = client.release();
        setText(_published, release ? AppStrings::format("Dernière version publiée : {0}", {release->version})
                                    : t("Aucune version publiée pour cette plateforme."));
    }
    showIf(_published, showPublished);

    // Also guards the reads through available below: they happen behind this flag, so the value is
    // present.
    const bool offered = site && available;
    showIf(_availableVersion, offered);
    showIf(_size, offered);
    showIf(_advice, offered);
    showIf(_notes, offered && !available->notes.isEmpty());
    if (offered) {
        setText(_availableVersion, AppStrings::format("Mise à jour disponible : {0}", {available->version}));
        // 1048576 is 1024 times 1024, so 52428800 bytes are shown as 50.0 Mo.
        const double megabytes = static_cast<double>(available->size) / 1048576.0;
        setText(_size, AppStrings::format("Taille : {0} Mo", {QString::number(megabytes, 'f', 1)}));
        setText(_notes, available->notes);
    }
    const bool downloading = site && updates.downloading();
    showIf(_progress, downloading);
    showIf(_percent, downloading);
    if (downloading) {
        // The bar counts thousandths, the text whole percent. Rounding down keeps an unfinished
        // download from showing 100 %: a progress of 0.9996 gives 999 on the bar and 99 % in the
        // text.
        const int value = static_cast<int>(std::floor(updates.progress() * 1000.0));
        if (_progress->value() != value) {
            _progress->setValue(value);
        }
        setText(_percent,
                QString::number(static_cast<int>(std::floor(updates.progress() * 100.0))) + QStringLiteral(" %"));
    }
    // A ready file makes the install button visible, but installAllowed() decides whether it can
    // be pressed. With two pending sales the button shows disabled and _pendingNote tells why.
    const bool canInstall = site && updates.canInstall();
    showIf(_verified, canInstall);
    showIf(_draftNote, canInstall && _controller.hasSaleDraft());
    showIf(_pendingNote, canInstall && _controller.pendingCount() > 0);
    showIf(_installNote, canInstall);
    showIf(_unsupported, !updates.supported());
    const QString error = updateError(updates.error());
    setText(_error, error);
    showIf(_error, !error.isEmpty());

    const QString checkText = updates.checking() ? t("Vérification…") : t("Vérifier maintenant");
    if (_check->text() != checkText) {
        _check->setText(checkText);
    }
    showIf(_check, site.has_value());
    _check->setEnabled(!updates.checking() && !updates.downloading() && updates.supported());
    // Download gives way to Install once the file is ready. During a download it is disabled and
    // the cancel button appears.
    showIf(_download, offered && !canInstall);
    _download->setEnabled(!updates.downloading());
    showIf(_cancel, updates.downloading());
    showIf(_install, canInstall);
    _install->setEnabled(installAllowed());
}

// --- UpdateSettingsCard (shown by the settings page) ---

UpdateSettingsCard::UpdateSettingsCard(StoreController& controller, QWidget* parent)
    : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("update-settings-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(plainTextLabel(t("Mises à jour du logiciel"), this, 18, QFont::Bold));
    _fields = new UpdateSourceFields(_controller.updates(), this);
    column->addWidget(_fields);
    _managerOnly = line(this, QStringLiteral("update-card-manager-only"));
    _managerOnly->setText(t("Le responsable de la boutique configure le site des mises à jour."));
    column->addWidget(_managerOnly);
    QLabel* cadence = line(this, QStringLiteral("update-card-cadence"));
    cadence->setText(t("Vérification automatique espacée de 6 heures, puis de 12 à 24 heures en cas d’échec. Aucun "
                       "installateur n’est téléchargé automatiquement."));
    column->addWidget(cadence);
    // The card itself depends on the user's rights, so it follows the controller; the form inside
    // listens to DesktopUpdates on its own.
    connect(&_controller, &StoreController::changed, this, &UpdateSettingsCard::rebuild);
    rebuild();
}

// Exactly one of the two is shown: the form for a user who may pair devices, the note for others.
void UpdateSettingsCard::rebuild() {
    const bool pairs = _controller.can(QStringLiteral("devices.pair"));
    showIf(_fields, pairs);
    showIf(_managerOnly, !pairs);
}

} // namespace tlr
