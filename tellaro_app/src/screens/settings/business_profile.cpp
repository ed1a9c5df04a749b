/*
 * Shows the shop's billing details on a card and lets a permitted user edit them in a dialog. Both
 * read the details through currentDetails and lay them out from the one table kShownFields. The
 * card redraws on the controller's changed signal and opens the editor, which keeps one entry per
 * field in _fields. Each edit passes through fieldChanged, which enforces the length limit, and
 * checkField, which validates. Saving checks the fields again, then sends the details through the
 * controller's action; _saving locks the form and blocks closing until that ends.
 */
#include "tellaro_app/screens/settings/business_profile.h"

#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_domain/domain_error.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>
#include <array>
#include <exception>

namespace tlr {

namespace {

// One row of the form: key names the entry in the details, and label is the source text passed to
// t. A lines value of 1 gives a single-line input, any other a text block of that height.
struct ShownField {
    const char* key;
    const char* label;
    int lines;
    bool leftToRight;
};

// The details the card and the editor show, in the order documents print them; the footer is kept apart.
constexpr std::array<ShownField, 8> kShownFields{{
    {"legal_name", TLR_TR("Nom professionnel / raison sociale"), 1, false},
    {"address", TLR_TR("Adresse"), 3, false},
    {"phone", TLR_TR("Téléphone"), 1, true},
    {"email", TLR_TR("E-mail"), 1, true},
    {"rccm", TLR_TR("RCCM"), 1, true},
    {"ifu", TLR_TR("IFU"), 1, true},
    {"website", TLR_TR("Site web"), 1, true},
    {"payment_terms", TLR_TR("Conditions de paiement"), 3, false},
}};

// An unknown key gives 0, which would leave the editor with a field that accepts no text, so each
// key in kShownFields needs an entry in kBusinessProfileFields.
int maxLengthOf(std::string_view key) {
    for (const auto& field : kBusinessProfileFields) {
        if (field.key == key) {
            return field.maxLength;
        }
    }
    return 0;
}

// A missing key, a value that is not a string and details that are not an object all read as empty
// text, so callers need no checks of their own.
QString textOf(const nlohmann::json& details, const char* key) {
    if (!details.is_object()) {
        return {};
    }
    const auto found = details.find(key);
    return found != details.end() && found->is_string() ? QString::fromStdString(found->get<std::string>()) : QString();
}

// The details as the controller gives them; a bootstrap that breaks the contract shows as no details.
nlohmann::json currentDetails(const StoreController& controller) {
    try {
        return controller.businessDetails();
    } catch (const std::exception&) {
        return businessProfile(nlohmann::json());
    }
}

QLabel* wrapped(const QString& text, QWidget* parent, const QString& name = {}) {
    QLabel* label = plainTextLabel(text, parent);
    label->setWordWrap(true);
    if (!name.isEmpty()) {
        label->setObjectName(name);
    }
    return label;
}

// Reads either kind of input the editor creates; any other widget, or null, reads as empty text.
QString inputText(QWidget* input) {
    if (auto* line = qobject_cast<QLineEdit*>(input)) {
        return line->text();
    }
    if (auto* block = qobject_cast<QPlainTextEdit*>(input)) {
        return block->toPlainText();
    }
    return {};
}

// Made outside the coroutine: a lambda with captures built inside a coroutine body is miscompiled here.
QCoro::Task<std::optional<StoreController::Done>> startSave(StoreController* controller, nlohmann::json details) {
    // The lambda holds its own copy of details, so it does not depend on this function's parameter
    // still existing when the action runs it.
    return controller->action([controller, details] { return controller->saveBusinessDetails(details); });
}

} // namespace

// ---- Card ----

BusinessProfileCard::BusinessProfileCard(StoreController& controller, QWidget* parent)
    : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("business-profile-card"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(appIcon(AppIcon::person, palette().color(QPalette::WindowText)).pixmap(22, 22));
    heading->addWidget(icon);
    heading->addWidget(plainTextLabel(t("Coordonnées de facturation"), this, 18, QFont::Bold), 1);
    column->addLayout(heading);
    column->addWidget(wrapped(t("Tous les champs sont facultatifs, y compris RCCM, IFU et adresse. Les coordonnées "
                                "sont conservées avec chaque nouvelle facture."),
                              this));
    _empty = wrapped(t("Aucune coordonnée renseignée : le nom de la boutique sera utilisé."), this,
                     QStringLiteral("business-empty"));
    column->addWidget(_empty);
    _lines = new QWidget(this);
    _lines->setObjectName(QStringLiteral("business-lines"));
    _linesLayout = new QVBoxLayout(_lines);
    _linesLayout->setContentsMargins(0, 0, 0, 0);
    _linesLayout->setSpacing(4);
    column->addWidget(_lines);
    _edit = new QPushButton(t("Renseigner les coordonnées"), this);
    _edit->setObjectName(QStringLiteral("business-edit"));
    connect(_edit, &QPushButton::clicked, this, [this] { openEditor(); });
    column->addWidget(_edit, 0, Qt::AlignLeading);
    connect(&_controller, &StoreController::changed, this, &BusinessProfileCard::rebuild);
    rebuild();
}

void BusinessProfileCard::rebuild() {
    const nlohmann::json details = currentDetails(_controller);
    bool allEmpty = true;
    // This goes through all keys, not just the shown ones, so a filled footer is enough to hide
    // the note even when no line is displayed.
    for (const auto& [key, value] : details.items()) {
        if (value.is_string() && !value.get<std::string>().empty()) {
            allEmpty = false;
        }
    }
    _empty->setVisible(allEmpty);
    QStringList lines;
    for (const ShownField& field : kShownFields) {
        const QString value = textOf(details, field.key);
        if (!value.isEmpty()) {
            lines << t(t(QString::fromUtf8(field.label)) + labelColon() + value);
        }
    }
    // Only changed details replace the lines, so a notification that changes nothing leaves them be.
    const QString joined = lines.join(QChar(0x1f));
    if (joined != _shownLines) {
        _shownLines = joined;
        // takeAt hands the item over to the caller, and deleting a layout item does not delete its
        // widget, so both are deleted here.
        while (QLayoutItem* item = _linesLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        int index = 0;
        for (const QString& line : lines) {
            QLabel* label = wrapped(line, _lines, QStringLiteral("business-line-%1").arg(index++));
            // Selectable text lets the user copy a value; replacing the labels would lose a
            // selection, which is one more effect of redrawing.
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            _linesLayout->addWidget(label);
        }
    }
    _lines->setVisible(!lines.isEmpty());
    // Editing needs both rights. Lacking either hides the button, while a server, busy or
    // capability condition only disables it.
    const bool owner =
        _controller.can(QStringLiteral("catalog.manage")) && _controller.can(QStringLiteral("devices.pair"));
    _edit->setVisible(owner);
    _edit->setEnabled(_controller.serverOk() && !_controller.busy() &&
                      _controller.supportsCapability("document_accounts"));
}

BusinessEditor* BusinessProfileCard::openEditor() {
    // The button's state is the permission check, so a direct call obeys the same conditions as a
    // click and gets null when they are not met.
    if (_edit->isHidden() || !_edit->isEnabled()) {
        return nullptr;
    }
    // The editor's parent is the top-level window, not the card, and it deletes itself on closing.
    // open returns without waiting, so the returned pointer is valid only until the dialog closes.
    auto* editor = new BusinessEditor(_controller, window());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->open();
    return editor;
}

// ---- Editor ----

BusinessEditor::BusinessEditor(StoreController& controller, QWidget* parent)
    : QDialog(parent), _controller(controller) {
    setObjectName(QStringLiteral("business-editor"));
    setWindowTitle(t("Coordonnées professionnelles"));
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->addWidget(plainTextLabel(t("Coordonnées professionnelles"), this, 18, QFont::Bold));
    column->addWidget(wrapped(t("Tous les champs ci-dessous sont facultatifs."), this));
    const nlohmann::json details = currentDetails(_controller);
    for (const ShownField& shown : kShownFields) {
        const std::string key = shown.key;
        const QString name = QStringLiteral("business-") + QString::fromLatin1(shown.key);
        Field field;
        field.maxLength = maxLengthOf(key);
        column->addWidget(wrapped(t(QString::fromUtf8(shown.label) + QStringLiteral(" (facultatif)")), this));
        // Stored text longer than the limit is cut before it reaches the input, so the first
        // fieldChanged has nothing to shorten.
        const QString value = textOf(details, shown.key).left(field.maxLength);
        if (shown.lines == 1) {
            auto* line = new QLineEdit(value, this);
            line->setMaxLength(field.maxLength);
            connect(line, &QLineEdit::textChanged, this, [this, key] { fieldChanged(key); });
            field.input = line;
        } else {
            auto* block = new QPlainTextEdit(this);
            block->setPlainText(value);
            // Tab moves to the next input as it does in the single-line fields, instead of
            // inserting a tab character.
            block->setTabChangesFocus(true);
            const int lineHeight = block->fontMetrics().lineSpacing();
            // The fixed height is the text lines plus 14 pixels: with a line spacing of 16 and 3
            // lines, 16 * 3 + 14 gives 62.
            block->setFixedHeight(lineHeight * shown.lines + 14);
            connect(block, &QPlainTextEdit::textChanged, this, [this, key] { fieldChanged(key); });
            field.input = block;
        }
        field.input->setObjectName(name);
        if (shown.leftToRight) {
            // Keeps these inputs left to right even when the interface runs right to left.
            field.input->setLayoutDirection(Qt::LeftToRight);
        }
        column->addWidget(field.input);
        auto* under = new QHBoxLayout;
        field.error = wrapped(QString(), this, name + QStringLiteral("-error"));
        QPalette errorColour = field.error->palette();
        errorColour.setColor(QPalette::WindowText, QColor::fromRgb(ErrorNotice::textColor));
        field.error->setPalette(errorColour);
        field.error->hide();
        under->addWidget(field.error, 1);
        field.counter = plainTextLabel(QString(), this, 12);
        field.counter->setObjectName(name + QStringLiteral("-counter"));
        under->addWidget(field.counter, 0, Qt::AlignTrailing);
        column->addLayout(under);
        // The entry must be stored before fieldChanged runs, because that method looks it up by
        // key and uses its input, counter and error label. The call then fills the counter and
        // validates the stored value before the user types.
        _fields[key] = field;
        fieldChanged(key);
    }
    _error = wrapped(QString(), this, QStringLiteral("business-editor-error"));
    QPalette errorColour = _error->palette();
    errorColour.setColor(QPalette::WindowText, QColor::fromRgb(ErrorNotice::textColor));
    _error->setPalette(errorColour);
    _error->hide();
    column->addWidget(_error);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _cancel = new QPushButton(t("Annuler"), this);
    _cancel->setObjectName(QStringLiteral("business-cancel"));
    // Buttons in a dialog are auto-default unless told otherwise; with this off, Enter goes to the
    // save button even when the focus is here.
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &BusinessEditor::reject);
    actions->addWidget(_cancel);
    _save = new QPushButton(t("Enregistrer"), this);
    _save->setObjectName(QStringLiteral("business-save"));
    _save->setDefault(true);
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    actions->addWidget(_save);
    column->addLayout(actions);
}

BusinessEditor::~BusinessEditor() = default;

// An unknown key gives empty text and, unlike the [] lookup used elsewhere, adds no entry to the
// map.
QString BusinessEditor::fieldText(const QString& key) const {
    const auto found = _fields.find(key.toStdString());
    return found == _fields.end() ? QString() : inputText(found->second.input);
}

void BusinessEditor::fieldChanged(const std::string& key) {
    Field& field = _fields[key];
    if (auto* block = qobject_cast<QPlainTextEdit*>(field.input)) {
        // A text block has no input limit of its own: what goes past the limit is cut off where it was typed.
        QString text = block->toPlainText();
        if (text.size() > field.maxLength) {
            QTextCursor cursor = block->textCursor();
            const int keep = field.maxLength;
            int cut = keep;
            // A character outside the basic plane takes two UTF-16 units, and cutting between them
            // would leave half of it. With a limit of 10 and a high surrogate at index 9, the cut
            // moves to 9 and the whole character goes.
            if (cut > 0 && text.at(cut - 1).isHighSurrogate()) {
                --cut;
            }
            text.truncate(cut);
            // Without the blocker, setPlainText would emit textChanged and enter this method again
            // from within itself.
            const QSignalBlocker blocker(block);
            block->setPlainText(text);
            cursor = block->textCursor();
            // setPlainText puts the cursor back at the start, so it is moved to the end for typing
            // to continue there.
            cursor.movePosition(QTextCursor::End);
            block->setTextCursor(cursor);
        }
    }
    // The count is in UTF-16 units, the same measure as the cut above, so a character outside the
    // basic plane counts as 2.
    field.counter->setText(QStringLiteral("%1/%2").arg(inputText(field.input).size()).arg(field.maxLength));
    checkField(key);
}

// Validates one field by passing an object with that single key to businessProfile and turning
// what it throws into the text under the input. Empty text skips the test and passes, as the
// fields are optional. The error label is updated either way, so an old message goes once the text
// is valid.
bool BusinessEditor::checkField(const std::string& key) {
    Field& field = _fields[key];
    const QString text = inputText(field.input);
    std::optional<QString> failure;
    if (!text.isEmpty()) {
        try {
            nlohmann::json one = nlohmann::json::object();
            one[key] = text.toStdString();
            (void)businessProfile(one);
        } catch (const DomainError& error) {
            failure = QString::fromStdString(error.message());
        } catch (const std::exception&) {
            failure = QString::fromUtf8(TLR_TR("Coordonnée de boutique invalide ou trop longue."));
        }
    }
    field.error->setText(failure ? t(*failure) : QString());
    field.error->setVisible(failure.has_value());
    return !failure;
}

// Applies _saving to the whole form, so it must be called after each change of that flag while the
// dialog stays open.
void BusinessEditor::updateEnabled() {
    for (auto& [key, field] : _fields) {
        field.input->setEnabled(!_saving);
    }
    _cancel->setEnabled(!_saving);
    _save->setEnabled(!_saving);
    _save->setText(_saving ? t("Enregistrement…") : t("Enregistrer"));
}

QCoro::Task<> BusinessEditor::save() {
    if (_saving) {
        // A null self makes saveDetached return at once, so a repeated call or an invalid form
        // sends nothing.
        return saveDetached(nullptr, &_controller, nlohmann::json());
    }
    bool valid = true;
    nlohmann::json details = nlohmann::json::object();
    for (auto& [key, field] : _fields) {
        // checkField stands first so that it runs even after a failure; with the operands swapped,
        // the first bad field would keep later ones from showing their errors.
        valid = checkField(key) && valid;
        details[key] = inputText(field.input).toStdString();
    }
    if (!valid) {
        return saveDetached(nullptr, &_controller, nlohmann::json());
    }
    // The footer is not edited here: it goes back as the shop has it, so that a save never erases it.
    details["footer"] = textOf(currentDetails(_controller), "footer").toStdString();
    // The flag is set before the coroutine starts, so a second call is refused from here on.
    _saving = true;
    _error->hide();
    updateEnabled();
    return saveDetached(QPointer<BusinessEditor>(this), &_controller, std::move(details));
}

// Takes its details by value and the dialog as a QPointer, so the coroutine does not rely on the
// caller's variables. The controller is a plain pointer and must outlive the save.
QCoro::Task<> BusinessEditor::saveDetached(QPointer<BusinessEditor> self, StoreController* controller,
                                           nlohmann::json details) {
    if (!self) {
        co_return;
    }
    std::optional<StoreController::Done> done;
    try {
        done = co_await self->_lifetime.wait(startSave(controller, std::move(details)));
    } catch (...) {
        rethrowIfStopped();
        // The action keeps every failure in the controller's error text.
    }
    // An engaged result means the save went through. The dialog then closes, so the inputs are not
    // enabled again.
    if (done) {
        self->_saving = false;
        self->accept();
        co_return;
    }
    // After a failure the form is unlocked with the typed text intact, so the user can correct it
    // and try again.
    self->_saving = false;
    self->updateEnabled();
    const std::optional<QString> error = controller->error();
    self->_error->setText(error ? t(*error) : QString());
    self->_error->setVisible(error.has_value());
}

// Escape and the cancel button both arrive here; during a save they are ignored, so the dialog
// remains to show the result.
void BusinessEditor::reject() {
    if (_saving) {
        return;
    }
    QDialog::reject();
}

// Closing the window arrives as an event rather than a call to reject, so it needs the same guard;
// ignoring the event keeps the dialog open.
void BusinessEditor::closeEvent(QCloseEvent* event) {
    if (_saving) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace tlr
