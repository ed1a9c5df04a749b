/*
 * Shows a settings card whose two buttons launch the backup tool in Backup or Restore mode. The
 * controller's changed signal drives rebuild, which decides whether the buttons are shown and
 * enabled. A click goes through open, which turns away a second request while one is pending, and
 * then openDetached, which waits for verifyNetworkAssistantHost before launching the tool. The two
 * share _checking: open sets it, and openDetached clears it once the wait has ended in success or
 * a reported failure.
 */
#include "tellaro_app/screens/settings/backup_card.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/document_print.h"
#include "tellaro_controller/app_language.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/backup_tool.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/store_controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

namespace tlr {

namespace {

// Gives an empty string when there is no connection record, the record is not an object, or the
// pin is absent or not a string. The type is tested before get, which would throw on any other
// type.
QString certificatePin(const StoreController& controller) {
    const auto& record = controller.connection();
    if (!record || !record->is_object()) {
        return {};
    }
    const auto pin = record->find("certificate_pin");
    return pin != record->end() && pin->is_string() ? QString::fromStdString(pin->get<std::string>()) : QString();
}

} // namespace

void openBackupTool(StoreController& controller, const QString& mode, const QString& fingerprint) {
    controller.backupTool().open(mode, appLanguageCode(AppStrings::language()), fingerprint);
}

BackupCard::BackupCard(StoreController& controller, QWidget* parent) : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("backup-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(plainTextLabel(t("Sauvegarde et restauration"), this, 18, QFont::Bold));
    for (const char* text :
         {TLR_TR("Sur le PC principal, sauvegardez la base complète dans un dossier de votre choix, puis restaurez ce "
                 "dossier si nécessaire. Windows demandera une autorisation administrateur."),
          TLR_TR("Synchronisez toutes les caisses avant la sauvegarde. Les ventes seront interrompues pendant la "
                 "copie.")}) {
        QLabel* label = plainTextLabel(t(QString::fromUtf8(text)), this);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    _backup = new QPushButton(t("Créer une sauvegarde"), this);
    _backup->setObjectName(QStringLiteral("backup-create"));
    // Dropping the returned task does not stop the work: a QCoro task starts at once and runs on
    // without its handle.
    connect(_backup, &QPushButton::clicked, this, [this] { (void)open(QStringLiteral("Backup")); });
    buttons->addWidget(_backup);
    _restore = new QPushButton(t("Restaurer une sauvegarde"), this);
    _restore->setObjectName(QStringLiteral("backup-restore"));
    connect(_restore, &QPushButton::clicked, this, [this] { (void)open(QStringLiteral("Restore")); });
    buttons->addWidget(_restore);
    buttons->addStretch(1);
    column->addLayout(buttons);
    _unavailable = plainTextLabel(t("Ouvrez cet outil sur le poste principal qui héberge la boutique."), this);
    _unavailable->setObjectName(QStringLiteral("backup-unavailable"));
    _unavailable->setWordWrap(true);
    column->addWidget(_unavailable);
    connect(&_controller, &StoreController::changed, this, &BackupCard::rebuild);
    rebuild();
}

void BackupCard::rebuild() {
    const bool available = _controller.backupTool().available();
    const bool allowed = _controller.can(QStringLiteral("devices.pair"));
    // Without the devices.pair right the buttons are hidden; with it they stay visible but
    // disabled while the controller is busy or the tool is unavailable.
    for (QPushButton* button : {_backup, _restore}) {
        button->setVisible(allowed);
        button->setEnabled(!_controller.busy() && available);
    }
    _unavailable->setVisible(!available);
}

QCoro::Task<> BackupCard::open(QString mode) {
    if (_checking) {
        // A null self makes openDetached return at once, so a second click starts nothing and
        // leaves the flag to the first run.
        return openDetached(nullptr, &_controller, mode);
    }
    _checking = true;
    return openDetached(QPointer<BackupCard>(this), &_controller, std::move(mode));
}

QCoro::Task<> BackupCard::openDetached(QPointer<BackupCard> self, StoreController* controller, QString mode) {
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await self->_lifetime.wait(controller->verifyNetworkAssistantHost());
        // Cleared here too, because the return for a card hidden during the wait skips the later
        // reset and would leave both buttons without effect.
        self->_checking = false;
        if (!self->isVisible()) {
            co_return;
        }
        openBackupTool(*controller, mode, certificatePin(*controller));
    } catch (...) {
        // Runs before self is touched again, so a stopped wait leaves the coroutine here instead
        // of being shown as an error.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    self->_checking = false;
    if (failure) {
        const QString text = t(friendlyError(failure));
        showTransientMessage(self, text);
        Q_EMIT self->messageShown(text);
    }
}

} // namespace tlr
