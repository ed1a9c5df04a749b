/*
 * Shows the state of the connection to the shop's server and lets the user test it, change the
 * address, reassociate the station or start a repair tool. The constructor builds the widgets
 * once; afterwards refresh() alone copies the controller's state, _message and _busy into them,
 * both when the controller reports a change and around each action. The check, use and repair
 * buttons go through run(), a coroutine that lets one action in at a time and holds _busy until
 * its result is ready to show. Reassociation and the network tools are handed to the prompts in
 * _seams instead.
 */
#include "tellaro_app/base/network/server_connection_dialog.h"

#include "network_widgets.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/sibling_tool.h"
#include "tellaro_controller/store_controller.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeZone>

namespace tlr {

ServerConnectionDialog::ServerConnectionDialog(StoreController& controller, QWidget* parent, NetworkScreenSeams seams)
    : QDialog(parent), _controller(&controller), _seams(std::move(seams)) {
    setObjectName(QStringLiteral("server-connection-dialog"));
    // Qt deletes the dialog itself once it closes, so it must be created with new and callers must
    // not keep a bare pointer past that point.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(t("Connexion au serveur local"));

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setFixedWidth(620);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    scroll->setWidget(content);
    // The content is fixed at 620 wide, so the 640 minimum leaves 20 for the frame and the
    // vertical scroll bar, and the text does not need scrolling sideways.
    scroll->setMinimumWidth(640);
    outer->addWidget(scroll);

    _state = plainTextLabel(QString(), content, 16, QFont::Bold);
    _state->setObjectName(QStringLiteral("server-connection-state"));
    column->addWidget(_state);
    _saved = network_ui::line(content, {}, QStringLiteral("server-connection-saved"));
    _saved->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_saved);
    _lastCheck = network_ui::line(content, {}, QStringLiteral("server-connection-last-check"));
    column->addWidget(_lastCheck);
    _serverError = network_ui::warningLine(content, QStringLiteral("server-connection-server-error"));
    column->addWidget(_serverError);
    _check = network_ui::button(content, t("Tester la connexion actuelle"), QStringLiteral("server-connection-check"));
    column->addWidget(_check, 0, Qt::AlignLeading);
    column->addWidget(network_ui::line(
        content, t("Sur le PC principal, utilisez https://127.0.0.1:8765. Sur une caisse supplémentaire, utilisez "
                   "l’adresse réseau actuelle du PC principal et vérifiez qu’il est allumé.")));
    QLabel* addressLabel = plainTextLabel(t("Adresse du serveur de la boutique"), content, 13, QFont::DemiBold);
    column->addWidget(addressLabel);
    // Filled from the controller here only. refresh() leaves the text alone, so a change signalled
    // while the user types does not overwrite the entry.
    _address = new QLineEdit(controller.serverAddress(), content);
    _address->setObjectName(QStringLiteral("server-address"));
    // An address reads left to right even when the interface runs right to left.
    _address->setLayoutDirection(Qt::LeftToRight);
    _address->setPlaceholderText(QStringLiteral("https://192.168.1.50:8765"));
    addressLabel->setBuddy(_address);
    column->addWidget(_address);
    column->addWidget(network_ui::line(content, t("Une nouvelle adresse est enregistrée seulement si le certificat et "
                                                  "l’identité correspondent au serveur déjà associé.")));
    _use = network_ui::button(content, t("Vérifier et utiliser cette adresse"), QStringLiteral("server-connection-use"),
                              true);
    column->addWidget(_use, 0, Qt::AlignLeading);
    _reassociate =
        network_ui::button(content, t("Réassocier ce poste"), QStringLiteral("server-connection-reassociate"));
    column->addWidget(_reassociate, 0, Qt::AlignLeading);
    _tools =
        network_ui::button(content, t("Configuration Ethernet et Wi-Fi"), QStringLiteral("server-connection-network"));
    column->addWidget(_tools, 0, Qt::AlignLeading);

    // The separator, explanation and button share one container, so refresh() can hide them
    // together when the repair tool is not available.
    _repairBlock = new QWidget(content);
    _repairBlock->setObjectName(QStringLiteral("server-connection-repair-block"));
    auto* repair = new QVBoxLayout(_repairBlock);
    repair->setContentsMargins(0, 0, 0, 0);
    auto* separator = new QFrame(_repairBlock);
    separator->setFrameShape(QFrame::HLine);
    repair->addWidget(separator);
    repair->addWidget(network_ui::line(
        _repairBlock,
        t("Sur ce PC principal, l’outil Windows peut démarrer les services arrêtés et relancer le serveur "
          "local si nécessaire. Windows demandera les droits administrateur.")));
    _repair = network_ui::button(_repairBlock, t("Vérifier et démarrer le serveur de ce PC"),
                                 QStringLiteral("server-connection-repair"));
    repair->addWidget(_repair, 0, Qt::AlignLeading);
    column->addWidget(_repairBlock);

    _messageLine = network_ui::line(content, {}, QStringLiteral("server-connection-message"));
    _messageLine->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_messageLine);
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("server-connection-progress"));
    // An equal minimum and maximum of 0 makes Qt show a moving busy bar, as these actions report
    // no percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    _close = buttons->addButton(t("Fermer"), QDialogButtonBox::RejectRole);
    _close->setObjectName(QStringLiteral("dialog-close"));
    _close->setAutoDefault(false);
    outer->addWidget(buttons);
    resize(680, 640);

    connect(buttons, &QDialogButtonBox::rejected, this, &ServerConnectionDialog::reject);
    connect(_check, &QPushButton::clicked, this, [this] { (void)run(Action::check); });
    connect(_use, &QPushButton::clicked, this, [this] { (void)run(Action::use); });
    connect(_repair, &QPushButton::clicked, this, [this] { (void)run(Action::repair); });
    // Passes on the text now in the field, which may differ from the saved address.
    connect(_reassociate, &QPushButton::clicked, this, [this] {
        if (_controller) {
            _seams.prompts->serverReassociation(this, *_controller, _address->text());
        }
    });
    connect(_tools, &QPushButton::clicked, this, [this] { _seams.prompts->networkTools(this, _address->text()); });
    // With this dialog as context object, Qt cuts the connection when the dialog is destroyed, so
    // the lambda cannot run on a dead one.
    connect(&controller, &StoreController::changed, this, [this] { refresh(); });
    // Without a parent this does nothing, and the dialog then closes through reject() alone.
    network_ui::closeOnOutsideClick(this, parent);
    // Must come last: refresh() uses nearly all the widgets created above, and it sets their first
    // texts, visibility and enabled state.
    refresh();
}

ServerConnectionDialog::~ServerConnectionDialog() {
    _closed = true;
}

// Escape, the close button and the window's own close control all end up here, so none of them
// closes the dialog during an action. An outside click calls done() directly and is not held back.
void ServerConnectionDialog::reject() {
    if (!_busy) {
        QDialog::reject();
    }
}

// Can be called at any time and repeatedly, since it derives everything from current state and
// keeps none of its own. After _closed is set, or once the controller is gone, it does nothing.
void ServerConnectionDialog::refresh() {
    if (_closed || !_controller) {
        return;
    }
    const StoreController& controller = *_controller;
    network_ui::setTextIfChanged(_state, controller.serverOk()
                                             ? t("Le serveur répond.")
                                             : t("Le serveur n’est pas joignable à l’adresse enregistrée."));
    network_ui::setTextIfChanged(
        _saved, AppStrings::format("Adresse enregistrée : {0}", {AppStrings::ltr(controller.serverAddress())}));
    QString checked;
    if (controller.lastHealthCheck()) {
        // The time is converted to the zone given by the clock in _seams: a check at 12:05:09.250
        // UTC reads 14:05:09.250 in a zone two hours ahead.
        checked = AppStrings::format("Dernier contrôle : {0}",
                                     {AppStrings::ltr(controller.lastHealthCheck()
                                                          ->toTimeZone(_seams.clock->localZone())
                                                          .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))});
    }
    network_ui::showText(_lastCheck, checked);
    network_ui::showText(_serverError,
                         controller.serverError() ? AppStrings::text(*controller.serverError()) : QString());
    // Looked up again at each refresh, so the repair block follows the tool's availability while
    // the dialog is open.
    const bool repairTool = SiblingTool(QString::fromLatin1(SiblingTool::serverRepair), _seams.tools).available();
    _repairBlock->setVisible(repairTool);
    network_ui::showText(_messageLine, _message ? AppStrings::text(*_message) : QString());
    _progress->setVisible(_busy);
    for (QPushButton* control : {_check, _use, _reassociate, _tools, _repair, _close}) {
        control->setEnabled(!_busy);
    }
    _address->setEnabled(!_busy);
}

// Runs one action from click to message. A second call while _busy is set returns at once, which
// matters because the event loop keeps running during the awaits.
QCoro::Task<> ServerConnectionDialog::run(Action action) {
    if (_busy || !_controller) {
        co_return;
    }
    const QPointer<StoreController> controller = _controller;
    // Read before the await, because the check may change it. If the server was down at the click
    // and answers now, wasOk is still false and the longer message points the user to the updated
    // state above.
    const bool wasOk = controller->serverOk();
    const QString address = _address->text();
    // Set before refresh(), which then locks the controls, shows the progress bar and clears the
    // previous message in one pass.
    _busy = true;
    _message.reset();
    refresh();
    std::exception_ptr failure;
    QString success;
    try {
        switch (action) {
        case Action::check:
            co_await _lifetime.wait(controller->checkConnection());
            success = wasOk ? QString::fromUtf8(TLR_TR("Contrôle terminé."))
                            : QString::fromUtf8(TLR_TR("Contrôle terminé ; consultez le résultat ci-dessus."));
            break;
        case Action::use:
            // Success is set only after the await returns. If the change throws, the text stays
            // empty and the failure is shown instead.
            co_await _lifetime.wait(controller->changeServerAddress(address));
            success = QString::fromUtf8(TLR_TR("Adresse vérifiée et enregistrée."));
            break;
        case Action::repair: {
            SiblingTool tool(QString::fromLatin1(SiblingTool::serverRepair), _seams.tools);
            // Not awaited: reaching the next line means only that the tool was launched, so the
            // message asks the user to finish there and then test the connection.
            tool.start();
            success = QString::fromUtf8(
                TLR_TR("Terminez l’outil Windows, puis cliquez sur « Tester la connexion actuelle »."));
            break;
        }
        }
    } catch (...) {
        // Comes first, while the exception is still being handled; only what it lets through is
        // kept as a failure to display.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Closed meanwhile (an outside click): the late result touches nothing.
    if (!isVisible()) {
        co_return;
    }
    // A failure takes precedence over the success text. Both fields are updated before refresh(),
    // which reads them to show the message and unlock the controls.
    _message = failure ? friendlyError(failure) : success;
    _busy = false;
    refresh();
}

} // namespace tlr
