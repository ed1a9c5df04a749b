/*
 * Ties this till to a shop server again, from an address, a certificate fingerprint, a temporary
 * code and a station name. The constructor fills the fields from the stored connection record, and
 * refresh() repaints the window from _busy and _error. Two coroutines do the work: getLocalCode()
 * obtains a pairing code on this computer, and apply() hands the four fields to the controller.
 * Both raise _busy before their first wait and refuse to start while it is up, so they cannot
 * overlap. The dialog closes itself when apply() succeeds.
 */
#include "tellaro_app/base/network/server_reassociation_dialog.h"

#include "network_widgets.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/friendly_error.h"
#include "tellaro_controller/sibling_tool.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_domain/text.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

namespace tlr {

namespace {

// Reads one text value of the stored connection record. No record, a missing key or a value of
// another type gives an empty string, so the result can serve as a field's starting text without a
// check.
QString recordText(const StoreController& controller, const char* key) {
    const auto& record = controller.connection();
    if (!record || !record->is_object()) {
        return {};
    }
    const auto value = record->find(key);
    return value != record->end() && value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
}

nlohmann::json localPairingRequest() {
    return nlohmann::json{{"action", "pair_local"}};
}

// An answer that is not a JSON object is tolerated too: find() then returns end() and the result
// is empty.
QString answerText(const nlohmann::json& answer, const char* key) {
    const auto value = answer.find(key);
    return value != answer.end() && value->is_string() ? toQString(value->get<std::string>()) : QString();
}

} // namespace

ServerReassociationDialog::ServerReassociationDialog(StoreController& controller, std::optional<QString> address,
                                                     QWidget* parent, NetworkScreenSeams seams)
    : QDialog(parent), _controller(&controller), _seams(std::move(seams)) {
    setObjectName(QStringLiteral("server-reassociation-dialog"));
    // Closing deletes the dialog, so it has to be created with new and not used after it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(t("Réassocier ce poste"));
    setModal(true);

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setFixedWidth(580);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(8);
    scroll->setWidget(content);
    scroll->setMinimumWidth(600);
    outer->addWidget(scroll);

    column->addWidget(
        network_ui::line(content, t("Saisissez l’adresse et l’empreinte du serveur, puis le code d’association de "
                                    "la caisse. Le journal local actuel sera conservé dans les archives.")));
    _localCode = network_ui::button(content, t("Obtenir un code sur ce poste principal"),
                                    QStringLiteral("server-reassociation-local-code"));
    column->addWidget(_localCode, 0, Qt::AlignLeading);

    // An address that was passed in is shown as it is, even when empty. When none was passed,
    // reassociationAddress() comes first and serverAddress() second.
    QString shown = address.value_or(QString());
    if (!address) {
        shown = controller.reassociationAddress().value_or(controller.serverAddress());
    }
    QString name = recordText(controller, "name");
    if (name.isEmpty()) {
        name = QStringLiteral("Caisse 01");
    }
    _address =
        field(content, t("Adresse du serveur de la boutique"), QStringLiteral("server-reassociation-address"), shown);
    _pin = field(content, t("Empreinte SHA-256 du certificat"), QStringLiteral("server-reassociation-pin"),
                 recordText(controller, "certificate_pin"));
    _code = field(content, t("Code d’association temporaire"), QStringLiteral("server-reassociation-code"), QString(),
                  true);
    _name = field(content, t("Nom de ce poste"), QStringLiteral("server-reassociation-name"), name);
    // field() forces left-to-right, which suits addresses and codes; a station name is ordinary
    // text and follows the dialog's own direction.
    _name.edit->setLayoutDirection(layoutDirection());
    for (const Field* entry : {&_address, &_pin, &_code, &_name}) {
        // The edit's parent is the box made by field(), which also holds the caption and the
        // refusal line, so the three move together.
        column->addWidget(entry->edit->parentWidget());
    }
    _errorLine = network_ui::errorLine(content, QStringLiteral("server-reassociation-error"));
    column->addWidget(_errorLine);
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("server-reassociation-progress"));
    // A range of 0 to 0 makes Qt draw a moving busy bar, as there is no measure of how far the
    // call has come.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    column->addWidget(_progress);
    column->addStretch(1);

    auto* buttons = new QDialogButtonBox(this);
    _cancel = buttons->addButton(t("Annuler"), QDialogButtonBox::RejectRole);
    _cancel->setObjectName(QStringLiteral("server-reassociation-cancel"));
    // The button box's accepted signal is left unconnected, so a press runs apply() and the dialog
    // stays open until the server call succeeds.
    _submit = buttons->addButton(t("Vérifier et réassocier"), QDialogButtonBox::AcceptRole);
    _submit->setObjectName(QStringLiteral("server-reassociation-submit"));
    _submit->setProperty("tlrFilled", true);
    for (QPushButton* button : {_cancel, _submit}) {
        button->setAutoDefault(false);
    }
    outer->addWidget(buttons);
    resize(640, 620);

    connect(_cancel, &QPushButton::clicked, this, &ServerReassociationDialog::reject);
    connect(_submit, &QPushButton::clicked, this, [this] { (void)apply(); });
    connect(_localCode, &QPushButton::clicked, this, [this] { (void)getLocalCode(); });
    connect(_code.edit, &QLineEdit::returnPressed, _submit, &QPushButton::click);
    refresh();
}

ServerReassociationDialog::~ServerReassociationDialog() {
    _closed = true;
}

ServerReassociationDialog::Field ServerReassociationDialog::field(QWidget* parent, const QString& label,
                                                                  const QString& objectName, const QString& value,
                                                                  bool secret) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QLabel* caption = plainTextLabel(label, box, 13, QFont::DemiBold);
    column->addWidget(caption);
    Field result;
    result.edit = new QLineEdit(value, box);
    result.edit->setObjectName(objectName);
    result.edit->setAccessibleName(label);
    result.edit->setLayoutDirection(Qt::LeftToRight);
    if (secret) {
        result.edit->setEchoMode(QLineEdit::Password);
    }
    caption->setBuddy(result.edit);
    column->addWidget(result.edit);
    result.refusal = network_ui::errorLine(box, objectName + QStringLiteral("-refusal"));
    column->addWidget(result.refusal);
    return result;
}

// Goes through the four fields without stopping at the first empty one, so each gets its message
// or has its old one cleared in a single pass. Text made of spaces counts as empty. The test is
// for presence, not for format.
bool ServerReassociationDialog::validate() {
    bool valid = true;
    for (const Field* entry : {&_address, &_pin, &_code, &_name}) {
        const bool empty = entry->edit->text().trimmed().isEmpty();
        network_ui::showText(entry->refusal, empty ? t("Champ obligatoire") : QString());
        valid = valid && !empty;
    }
    return valid;
}

// Escape, the window's close button and _cancel arrive here. Ignoring them while busy keeps the
// dialog open until the running call ends.
void ServerReassociationDialog::reject() {
    if (!_busy) {
        QDialog::reject();
    }
}

void ServerReassociationDialog::refresh() {
    if (_closed) {
        return;
    }
    (void)_macHost.configured();
    _localCode->setVisible(SiblingTool(QString::fromLatin1(SiblingTool::registerPairing), _seams.tools).available());
    for (QWidget* control : std::initializer_list<QWidget*>{_localCode, _address.edit, _pin.edit, _code.edit,
                                                            _name.edit, _cancel, _submit}) {
        control->setEnabled(!_busy);
    }
    _progress->setVisible(_busy);
    network_ui::showText(_errorLine, _error ? AppStrings::text(*_error) : QString());
}

// Gets a pairing code in one of two ways. An available registerPairing tool is started and
// displays the code itself; otherwise the answer of _macHost fills the address, fingerprint and
// code fields, and a key absent from the answer leaves its field empty.
QCoro::Task<> ServerReassociationDialog::getLocalCode() {
    if (_busy) {
        co_return;
    }
    _busy = true;
    _error.reset();
    refresh();
    std::exception_ptr failure;
    try {
        SiblingTool tool(QString::fromLatin1(SiblingTool::registerPairing), _seams.tools);
        if (tool.available()) {
            // The tool shows its code on this PC; nothing is read back.
            tool.start();
        } else {
            const nlohmann::json request = localPairingRequest();
            const nlohmann::json answer = co_await _lifetime.wait(_macHost.call(request));
            _address.edit->setText(answerText(answer, "url"));
            _pin.edit->setText(answerText(answer, "pin"));
            _code.edit->setText(answerText(answer, "pairing_code"));
        }
    } catch (...) {
        // Runs before the failure is recorded: if it throws, the lines after the handler are
        // skipped and no widget is touched.
        rethrowIfStopped();
        failure = std::current_exception();
    }
    if (failure) {
        _error = friendlyError(failure);
    }
    _busy = false;
    refresh();
}

// validate() stands last in the test, so a second call while busy does not repaint the refusal
// lines.
QCoro::Task<> ServerReassociationDialog::apply() {
    if (_busy || !_controller || !validate()) {
        co_return;
    }
    const QPointer<StoreController> controller = _controller;
    _busy = true;
    _error.reset();
    refresh();
    std::exception_ptr failure;
    try {
        const QString code = _code.edit->text();
        const QString name = _name.edit->text();
        const QString pin = _pin.edit->text();
        const QString address = _address.edit->text();
        (void)co_await _lifetime.wait(controller->reassociateServer(code, name, pin, address));
    } catch (...) {
        rethrowIfStopped();
        failure = std::current_exception();
    }
    // Lowered on both outcomes. On success accept() closes the dialog, which also schedules its
    // deletion, so the coroutine returns without painting; on failure the fields keep their text
    // for another try.
    _busy = false;
    if (!failure) {
        accept();
        co_return;
    }
    _error = friendlyError(failure);
    refresh();
}

} // namespace tlr
