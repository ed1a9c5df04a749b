/*
 * Builds the dialogs for the link to the local server: connection, re-association and a network
 * panel, which can also stand as a widget of its own. The connection dialog hands the typed
 * address to a coroutine that tests or adopts it through StoreController, and it can open the
 * other two dialogs with that address. Each coroutine marks its dialog busy, awaits the
 * controller, then checks that the dialog still exists before it shows the outcome. Notices are
 * found again by object name, so the name set by a builder must match the one its coroutine looks
 * up.
 */
#include "tellaro_app/shell/network_dialogs.h"

#include "tellaro_app/shell/theme.h"
#include "tellaro_app/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tellaro_controller/friendly_error.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Prepares a dialog without showing it: callers fill it, then call open(). Closing it deletes it
// with its children, so code that may run later must hold it in a QPointer.
QDialog* openDialog(QWidget* context, const QString& objectName, const QString& title, QSize size) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(objectName);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->resize(size);
    return dialog;
}

// This button carries no tlrDialogAction mark, so setDialogBusy leaves it enabled and the
// connection dialog can be closed while an action is pending. The coroutine's check after its
// await covers that case.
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
    // A blank address adds no line: NetworkToolsApp passes an empty one, and the connection
    // dialog's field may hold only spaces.
    if (!address.trimmed().isEmpty()) {
        auto* shown = plainTextLabel(AppStrings::ltr(address.trimmed()), panel);
        shown->setObjectName(QStringLiteral("network-tools-address"));
        column->addWidget(shown);
    }
    column->addStretch(1);
    return panel;
}

} // namespace

// Stands as a root of its own: it registers the fonts, applies the light theme and takes the
// layout direction from the current language itself.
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

namespace {

// The dialogs' own busy handling: their actions run outside StoreController::action (an address change or a
// re-association is a server transition, which an action would hold off), one at a time per dialog.
void setDialogBusy(QDialog* dialog, bool busy) {
    // The flag is a dynamic property read back by dialogBusy; before the first action it is unset,
    // which reads as false.
    dialog->setProperty("tlrBusy", busy);
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->property("tlrDialogAction").toBool()) {
            button->setEnabled(!busy);
        }
    }
    for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) {
        // Read-only rather than disabled: the text can still be selected and the field keeps the
        // keyboard focus.
        field->setReadOnly(busy);
    }
}

bool dialogBusy(const QDialog* dialog) {
    return dialog->property("tlrBusy").toBool();
}

QPushButton* actionButton(const QString& text, const QString& objectName, QWidget* parent, bool filled = false) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setProperty("tlrDialogAction", true);
    button->setProperty(filled ? "tlrFilled" : "tlrText", true);
    // Push buttons in a QDialog are auto-default, so Enter in a field could click one. These opt
    // out; the re-association dialog wires Enter itself, from its code field only.
    button->setAutoDefault(false);
    return button;
}

QLineEdit* labelledField(const QString& caption, const QString& objectName, const QString& value, QWidget* parent,
                         QVBoxLayout* column) {
    QLabel* label = plainTextLabel(caption, parent, 13, QFont::DemiBold);
    auto* field = new QLineEdit(value, parent);
    field->setObjectName(objectName);
    field->setAccessibleName(caption);
    label->setBuddy(field);
    column->addWidget(label);
    column->addWidget(field);
    return field;
}

// Reads one text of the connection record. No connection, a missing key and a value that is not a
// string all give an empty string; the type is tested first because get<std::string>() throws on
// any other type.
QString recordText(const StoreController& controller, const char* key) {
    if (!controller.connection()) {
        return {};
    }
    const auto& record = *controller.connection();
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The outcome of a dialog action, shown in its notice: a failure's text, or a confirmation.
void showOutcome(QDialog* dialog, const QString& noticeName, const QString& text, bool failure) {
    // The notice and its companion label, named with the suffix -ok, are never both shown: a
    // failure shows the first and clears the second. The re-association dialog has no companion,
    // so the second lookup finds nothing there and is skipped.
    if (auto* notice = dialog->findChild<ErrorNotice*>(noticeName)) {
        notice->setVisible(failure);
        if (failure) {
            notice->setMessage(text);
        }
    }
    if (auto* note = dialog->findChild<QLabel*>(noticeName + QStringLiteral("-ok"))) {
        note->setVisible(!failure && !text.isEmpty());
        // A confirmation arrives as its source text and is translated here; a failure's text is
        // passed on as given.
        note->setText(failure ? QString() : t(text));
    }
}

enum class AddressAction { test, use };

// One action of the connection dialog on the address typed. Nothing of the dialog is touched once it is gone.
QCoro::Task<> runAddressAction(QPointer<QDialog> dialog, QPointer<StoreController> controller, QString address,
                               AddressAction what) {
    // This also keeps actions one at a time: a QCoro task runs at once up to its first suspension,
    // so the busy mark is set before the click handler returns and a second call ends here.
    if (!dialog || !controller || dialogBusy(dialog)) {
        co_return;
    }
    setDialogBusy(dialog, true);
    // The exception is kept until after the try block, so success and failure go through the same
    // check on the dialog and the same release of its busy state.
    std::exception_ptr failure;
    try {
        if (what == AddressAction::test) {
            co_await controller->testNetworkServerIdentity(address);
        } else {
            co_await controller->changeServerAddress(address);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The dialog may have been closed and deleted during the await, which leaves its QPointer
    // null. Closing it does not cancel the controller's call.
    if (!dialog) {
        co_return;
    }
    setDialogBusy(dialog, false);
    const QString notice = QStringLiteral("server-connection-notice");
    if (failure) {
        showOutcome(dialog, notice, friendlyError(failure), true);
    } else if (what == AddressAction::test) {
        showOutcome(dialog, notice, QString::fromUtf8(TLR_TR("Le serveur associé répond à cette adresse.")), false);
    } else {
        showOutcome(dialog, notice, QString::fromUtf8(TLR_TR("Adresse du serveur enregistrée.")), false);
    }
    // The action may have changed the controller's state, so the button's visibility is worked out
    // again with the test used at opening. The controller is checked separately, since it can go
    // while the dialog stays.
    if (controller) {
        if (auto* reassociate = dialog->findChild<QPushButton*>(QStringLiteral("server-connection-reassociate"))) {
            reassociate->setVisible(controller->restoredServer() || controller->reassociationAddress().has_value());
        }
    }
}

// The arguments are taken by value because the coroutine can outlive the click handler that starts
// it; references to the handler's locals would dangle after the first suspension.
QCoro::Task<> runReassociation(QPointer<QDialog> dialog, QPointer<StoreController> controller, QString code,
                               QString name, QString fingerprint, QString address) {
    if (!dialog || !controller || dialogBusy(dialog)) {
        co_return;
    }
    setDialogBusy(dialog, true);
    std::exception_ptr failure;
    try {
        (void)co_await controller->reassociateServer(code, name, fingerprint, address);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!dialog) {
        co_return;
    }
    setDialogBusy(dialog, false);
    if (failure) {
        // The dialog stays open with its fields as typed and editable again, so the user can
        // correct one and retry.
        showOutcome(dialog, QStringLiteral("server-reassociation-notice"), friendlyError(failure), true);
        co_return;
    }
    // Closing through accept() also deletes the dialog, because of WA_DeleteOnClose: nothing may
    // use it after this.
    dialog->accept();
}

} // namespace

QDialog* showServerConnection(QWidget* context, StoreController& controller) {
    QDialog* dialog =
        openDialog(context, QStringLiteral("server-connection-dialog"), t("Connexion au serveur local"), {560, 420});
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(t("Connexion au serveur local"), dialog, 18, QFont::Bold));
    column->addWidget(new NetworkBadge(controller.serverOk(), controller.locked(), dialog));
    if (controller.serverError()) {
        auto* state = new ErrorNotice(*controller.serverError(), dialog);
        state->setObjectName(QStringLiteral("server-connection-state"));
        column->addWidget(state);
    }
    QLineEdit* address = labelledField(t("Adresse du serveur"), QStringLiteral("server-connection-address"),
                                       controller.serverAddress(), dialog, column);
    // An address reads left to right even when the interface runs right to left.
    address->setLayoutDirection(Qt::LeftToRight);

    auto* notice = new ErrorNotice(QString(), dialog);
    // showOutcome looks up this name, and the label below by the same name plus -ok. Renaming just
    // one would silently drop its message.
    notice->setObjectName(QStringLiteral("server-connection-notice"));
    notice->hide();
    column->addWidget(notice);
    QLabel* confirmed = plainTextLabel(QString(), dialog, 13);
    confirmed->setObjectName(QStringLiteral("server-connection-notice-ok"));
    confirmed->hide();
    column->addWidget(confirmed);

    auto* row = new QHBoxLayout();
    QPushButton* test = actionButton(t("Tester l’adresse"), QStringLiteral("server-connection-test"), dialog);
    QPushButton* use = actionButton(t("Utiliser cette adresse"), QStringLiteral("server-connection-use"), dialog, true);
    row->addWidget(test);
    row->addStretch(1);
    row->addWidget(use);
    column->addLayout(row);

    auto* more = new QHBoxLayout();
    QPushButton* reassociate =
        actionButton(t("Réassocier ce poste"), QStringLiteral("server-connection-reassociate"), dialog);
    // Offered only when the controller reports a restored server or holds a re-association
    // address.
    reassociate->setVisible(controller.restoredServer() || controller.reassociationAddress().has_value());
    QPushButton* tools =
        actionButton(t("Configuration Ethernet et Wi-Fi"), QStringLiteral("server-connection-network"), dialog);
    more->addWidget(reassociate);
    more->addStretch(1);
    more->addWidget(tools);
    column->addLayout(more);
    column->addStretch(1);

    QPointer<QDialog> guard(dialog);
    QPointer<StoreController> owner(&controller);
    // The field is captured as a raw pointer because it is a child of the dialog, like the button
    // clicked, and the dialog as context ends the connection when it goes. Its text is read at the
    // click, not now.
    QObject::connect(test, &QPushButton::clicked, dialog, [guard, owner, address] {
        (void)runAddressAction(guard, owner, address->text().trimmed(), AddressAction::test);
    });
    QObject::connect(use, &QPushButton::clicked, dialog, [guard, owner, address] {
        (void)runAddressAction(guard, owner, address->text().trimmed(), AddressAction::use);
    });
    QObject::connect(reassociate, &QPushButton::clicked, dialog, [guard, owner, address] {
        if (guard && owner) {
            // The new dialog becomes a child of this one. A blank field arrives as an empty
            // string, which the new dialog replaces with an address from the controller.
            showServerReassociation(guard, *owner, address->text().trimmed());
        }
    });
    QObject::connect(tools, &QPushButton::clicked, dialog,
                     [guard, address] { showNetworkTools(guard, address->text().trimmed()); });
    addCloseButton(dialog, column);
    dialog->open();
    return dialog;
}

QDialog* showServerReassociation(QWidget* context, StoreController& controller, std::optional<QString> address) {
    QDialog* dialog =
        openDialog(context, QStringLiteral("server-reassociation-dialog"), t("Réassocier ce poste"), {560, 520});
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(plainTextLabel(t("Réassocier ce poste"), dialog, 18, QFont::Bold));
    column->addWidget(plainTextLabel(
        t("Le serveur a été restauré : ce poste reçoit une nouvelle identité et un nouveau journal. L’ancien journal "
          "reste conservé sur ce PC."),
        dialog, 13));

    QString shown = address.value_or(QString()).trimmed();
    // The first address available wins: the one passed in, then the controller's re-association
    // address, then its server address. Two spaces passed in trim to an empty string, so they
    // count as no address.
    if (shown.isEmpty()) {
        shown = controller.reassociationAddress().value_or(controller.serverAddress());
    }
    QString name = recordText(controller, "name");
    // A missing or blank recorded name gets a default, since the submit handler refuses an empty
    // one.
    if (name.trimmed().isEmpty()) {
        name = QStringLiteral("Caisse 01");
    }
    QLineEdit* addressField =
        labelledField(t("Adresse du serveur"), QStringLiteral("server-reassociation-address"), shown, dialog, column);
    addressField->setLayoutDirection(Qt::LeftToRight);
    QLineEdit* pinField = labelledField(t("Empreinte du certificat"), QStringLiteral("server-reassociation-pin"),
                                        recordText(controller, "certificate_pin"), dialog, column);
    pinField->setLayoutDirection(Qt::LeftToRight);
    QLineEdit* codeField = labelledField(t("Code d’association temporaire"),
                                         QStringLiteral("server-reassociation-code"), QString(), dialog, column);
    // The code is masked and starts empty, while the other fields open with what the controller
    // already knows.
    codeField->setEchoMode(QLineEdit::Password);
    QLineEdit* nameField =
        labelledField(t("Nom du poste"), QStringLiteral("server-reassociation-name"), name, dialog, column);

    auto* notice = new ErrorNotice(QString(), dialog);
    notice->setObjectName(QStringLiteral("server-reassociation-notice"));
    notice->hide();
    column->addWidget(notice);
    column->addStretch(1);

    auto* row = new QHBoxLayout();
    QPushButton* cancel = actionButton(t("Annuler"), QStringLiteral("server-reassociation-cancel"), dialog);
    QPushButton* submit =
        actionButton(t("Vérifier et réassocier"), QStringLiteral("server-reassociation-submit"), dialog, true);
    row->addWidget(cancel);
    row->addStretch(1);
    row->addWidget(submit);
    column->addLayout(row);

    QPointer<QDialog> guard(dialog);
    QPointer<StoreController> owner(&controller);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [guard] {
        if (guard && !dialogBusy(guard)) {
            guard->reject();
        }
    });
    QObject::connect(
        submit, &QPushButton::clicked, dialog, [guard, owner, addressField, pinField, codeField, nameField] {
            if (!guard) {
                return;
            }
            const QString code = codeField->text().trimmed();
            // All four values are required, and spaces alone count as empty. Only the code is
            // passed on trimmed; the others go as typed.
            if (addressField->text().trimmed().isEmpty() || pinField->text().trimmed().isEmpty() || code.isEmpty() ||
                nameField->text().trimmed().isEmpty()) {
                showOutcome(guard, QStringLiteral("server-reassociation-notice"),
                            QString::fromUtf8(TLR_TR("Renseignez l’adresse, l’empreinte, le code et le nom du poste.")),
                            true);
                return;
            }
            (void)runReassociation(guard, owner, code, nameField->text(), pinField->text(), addressField->text());
        });
    // Enter goes through the button, so it meets the same checks as a click. click() does nothing
    // on a disabled button, so Enter cannot start a second run while one is pending.
    QObject::connect(codeField, &QLineEdit::returnPressed, submit, &QPushButton::click);
    dialog->open();
    return dialog;
}

} // namespace tlr
