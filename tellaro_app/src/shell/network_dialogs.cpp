#include "tellaro_app/shell/network_dialogs.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_app/shell/theme.h"
#include "tellaro_controller/store_controller.h"
#include "tellaro_app/widgets/shell_components.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

QDialog* openDialog(QWidget* context, const QString& objectName, const QString& title, QSize size) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->resize(size);
    return dialog;
}

void addCloseButton(QDialog* dialog, QVBoxLayout* layout) {
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* close = buttons->addButton(t("Fermer"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("dialog-close"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// The Windows network backend is absent from this build: the panel says so and shows the address.
QWidget* networkToolsPanel(QWidget* parent, const QString& address) {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("network-tools-panel"));
    auto* column = new QVBoxLayout(panel);
    column->addWidget(plainTextLabel(t("Configuration Ethernet et Wi-Fi"), panel, 18, QFont::Bold));
    column->addWidget(
        plainTextLabel(t("La configuration du réseau de Windows n’est pas disponible sur ce système."), panel));
    if (!address.trimmed().isEmpty()) {
        auto* shown = plainTextLabel(AppStrings::ltr(address.trimmed()), panel);
        shown->setObjectName(QStringLiteral("network-tools-address"));
        column->addWidget(shown);
    }
    column->addStretch(1);
    return panel;
}

} // namespace

NetworkToolsApp::NetworkToolsApp(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("network-tools-app"));
    registerCorvelFonts();
    applyCorvelTheme(this, corvelTheme(Brightness::light));
    setLayoutDirection(tlr::isRightToLeft(AppStrings::language()) ? Qt::RightToLeft : Qt::LeftToRight);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(new Brand(this));
    column->addWidget(networkToolsPanel(this, QString()));
}

QDialog* showNetworkTools(QWidget* context, const QString& serverAddress) {
    QDialog* dialog =
        openDialog(context, QStringLiteral("network-tools-dialog"), t("Configuration Ethernet et Wi-Fi"), {720, 650});
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(networkToolsPanel(dialog, serverAddress));
    addCloseButton(dialog, column);
    dialog->open();
    return dialog;
}

QDialog* showServerConnection(QWidget* context, StoreController& controller) {
    QDialog* dialog =
        openDialog(context, QStringLiteral("server-connection-dialog"), t("Connexion au serveur local"), {520, 320});
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(t("Connexion au serveur local"), dialog, 18, QFont::Bold));
    auto* address = plainTextLabel(AppStrings::ltr(controller.serverAddress()), dialog);
    address->setObjectName(QStringLiteral("server-connection-address"));
    column->addWidget(address);
    column->addWidget(new NetworkBadge(controller.serverOk(), controller.locked(), dialog));
    if (controller.serverError()) {
        column->addWidget(new ErrorNotice(*controller.serverError(), dialog));
    }
    column->addStretch(1);
    addCloseButton(dialog, column);
    dialog->open();
    return dialog;
}

QDialog* showServerReassociation(QWidget* context, StoreController& controller, std::optional<QString> address) {
    QDialog* dialog =
        openDialog(context, QStringLiteral("server-reassociation-dialog"), t("Réassocier ce poste"), {520, 320});
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(t("Réassocier ce poste"), dialog, 18, QFont::Bold));
    QString shown = address.value_or(QString());
    if (shown.isEmpty()) {
        shown = controller.reassociationAddress().value_or(controller.serverAddress());
    }
    auto* label = plainTextLabel(AppStrings::ltr(shown), dialog);
    label->setObjectName(QStringLiteral("server-reassociation-address"));
    column->addWidget(label);
    column->addStretch(1);
    addCloseButton(dialog, column);
    dialog->open();
    return dialog;
}

} // namespace tlr
