/*
 * Edits a shop's social links or its payout details, depending on the feature. replaceFields()
 * reads an answer into _fields, a map from field key to text, and build() draws the inputs from
 * it; typing returns through setText(), and request() turns the map into the JSON to save. Because
 * the map and not the widgets holds the texts, the form can be thrown away and drawn again, for
 * instance in another language, without losing input. The editor sends nothing itself: it signals
 * edits, saving and the withdrawal code to its owner. Texts are wiped as they leave the map.
 */
#include "tellaro_app/workspace/finance/qvo_finance_editor.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/community/qvo_limited_text.h"
#include "tellaro_app/workspace/finance/qvo_limited_field.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_domain/domain_error.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace tlr {

namespace {

// key names the method in the JSON and also prefixes its field keys, as in "bank.iban". values
// lists what request() may send for it.
struct PayoutMethod {
    const char* key;
    std::vector<const char*> values;
};

// The payout methods the editor knows, in the order they are shown and saved, with the keys of their values.
const std::array<PayoutMethod, 4>& payoutMethods() {
    // request() sends only the keys listed here, so a new payout field has to be added to its
    // method as well as come in the answer.
    static const std::array<PayoutMethod, 4> all{{
        {"bank", {"ac_name", "ac_type", "ac_number", "routing_number", "bank_name", "bank_addr", "iban", "swift"}},
        {"paypal", {"email"}},
        {"skrill", {"email"}},
        {"dokan_custom", {"value", "extra_text", "extra_select"}},
    }};
    return all;
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view key) {
    return qvoMember(object, key);
}

QString text(const nlohmann::json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

std::string utf8(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Strict on purpose: a missing flag, the number 1 or the text "true" all read as false.
bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

// A JSON list of objects: null reads as empty, anything else that is not a list of objects is malformed.
std::vector<nlohmann::json> objects(const nlohmann::json& value) {
    std::vector<nlohmann::json> out;
    if (value.is_null()) {
        return out;
    }
    if (!value.is_array()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    for (const auto& item : value) {
        out.push_back(objectMap(item));
    }
    return out;
}

// The field keys and marketplace values the answer asks for, in the order the form shows them.
std::vector<std::pair<std::string, QString>> wantedFields(const std::string& feature, const nlohmann::json& answer) {
    std::vector<std::pair<std::string, QString>> wanted;
    if (feature == "social") {
        for (const auto& item : objects(at(qvoOptionalObject(at(answer, "social")), "items"))) {
            wanted.emplace_back(utf8(at(item, "key")), text(at(item, "value")));
        }
    } else if (feature == "payment") {
        const nlohmann::json& methods = qvoOptionalObject(at(answer, "methods"));
        for (const auto& method : payoutMethods()) {
            const nlohmann::json& entry = qvoOptionalObject(at(methods, method.key));
            // A method that is not editable gets no fields, so it is neither filled in nor sent
            // back.
            if (!isTrue(at(entry, "editable"))) {
                continue;
            }
            const nlohmann::json& values = qvoOptionalObject(at(entry, "values"));
            for (const auto& item : objects(at(entry, "fields"))) {
                const std::string key = utf8(at(item, "key"));
                // The method's prefix keeps equal names apart: "paypal.email" and "skrill.email"
                // are two entries. Social keys are used bare.
                wanted.emplace_back(std::string(method.key) + "." + key, text(at(values, key)));
            }
        }
    }
    return wanted;
}

// Reads every list the form draws, so that a malformed one fails before the fields change.
void checkForm(const std::string& feature, const nlohmann::json& answer) {
    // The social form draws a single list, which wantedFields() has already read.
    if (feature != "payment") {
        return;
    }
    const nlohmann::json& methods = qvoOptionalObject(at(answer, "methods"));
    (void)objects(at(methods, "other_active_methods"));
    for (const auto& method : payoutMethods()) {
        const nlohmann::json& entry = qvoOptionalObject(at(methods, method.key));
        // addMethod() draws no inputs for such a method, so its lists need no check.
        if (!isTrue(at(entry, "editable"))) {
            continue;
        }
        for (const auto& item : objects(at(entry, "fields"))) {
            // Options are drawn for a select and ignored for other types, so only a select can
            // fail on them.
            if (at(item, "type") == "select") {
                (void)objects(at(item, "options"));
            }
        }
    }
}

QFrame* card(QWidget* parent, const QString& name) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setObjectName(name);
    return frame;
}

} // namespace

// Starts with an empty layout: there is no form until the first replaceFields(), and a setState()
// before it just records the flags for build() to apply.
QvoFinanceEditor::QvoFinanceEditor(std::string feature, QWidget* parent)
    : QWidget(parent), _feature(std::move(feature)) {
    setObjectName(QStringLiteral("qvo-finance-editor"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
}

QvoFinanceEditor::~QvoFinanceEditor() {
    // These texts can be bank details, so each is wiped before the map releases its memory.
    for (auto& [key, value] : _fields) {
        crypto::wipe(value);
    }
}

// Takes over a new answer, texts included: what the user typed gives way to the marketplace's
// values. With "paypal.email" and "bank.iban" held and an answer asking only for "paypal.email",
// "bank.iban" is wiped and erased and "paypal.email" takes the new value. If reading the answer
// throws, the old fields, data and form all stay.
void QvoFinanceEditor::replaceFields(const nlohmann::json& answer) {
    // Everything that can fail is read before anything changes.
    auto wanted = wantedFields(_feature, answer);
    checkForm(_feature, answer);
    std::set<std::string> keys;
    for (const auto& [key, value] : wanted) {
        keys.insert(key);
    }
    // erase() returns the next position, so the iterator advances by hand only when the entry is
    // kept.
    for (auto it = _fields.begin(); it != _fields.end();) {
        if (keys.count(it->first) == 0) {
            crypto::wipe(it->second);
            it = _fields.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [key, value] : wanted) {
        // Creates the entry when the key is new. Even an empty value needs one, because setText()
        // ignores keys that are not in the map.
        QString& field = _fields[key];
        if (field != value) {
            crypto::wipe(field);
            field = std::move(value);
        }
    }
    _data = answer;
    // Raised before build(), as addField() writes this number into the names of the choices.
    ++_fieldRevision;
    build();
}

void QvoFinanceEditor::setState(bool write, bool saving) {
    _write = write;
    _saving = saving;
    // A change of language needs every label drawn again. build() ends with applyState(), which
    // applies the new flags, hence the return without a second call.
    if (_form && _language != static_cast<int>(AppStrings::language())) {
        try {
            // The fields were read when they were replaced: drawing them again in the new language cannot fail.
            build();
        } catch (...) {
        }
        return;
    }
    applyState();
}

void QvoFinanceEditor::applyState() {
    for (const auto& input : _inputs) {
        // An entry whose widget has been deleted reads as null and is skipped.
        if (input) {
            input->setEnabled(_write);
        }
    }
    if (_pin) {
        _pin->setEnabled(_write);
    }
    if (_save) {
        // Without a field there is nothing to save, as when no payout method is editable. Saving
        // changes the icon alone; whether the button can be pressed follows _write.
        _save->setEnabled(_write && !_fields.empty());
        _save->setIcon(style()->standardIcon(_saving ? QStyle::SP_BrowserReload : QStyle::SP_DialogSaveButton));
    }
}

// Entry point for what the user types. A key that is not held, or an unchanged text, is ignored,
// so edited() means a real change.
void QvoFinanceEditor::setText(const std::string& key, const QString& value) {
    const auto found = _fields.find(key);
    if (found == _fields.end() || found->second == value) {
        return;
    }
    crypto::wipe(found->second);
    found->second = value;
    // Sent after the text is stored, so a listener that calls request() gets the new value.
    Q_EMIT edited();
}

// Builds the body to save from _fields, with the revision of the answer the fields came from.
// Texts are trimmed in the copy that is sent and not in the map, so the user's input stays as
// typed. Social links go out as one flat object; payout values are nested, "bank.iban" becoming
// methods.bank.iban.
nlohmann::json QvoFinanceEditor::request() const {
    nlohmann::json request = {{"revision", at(_data, "revision")}};
    if (_feature == "social") {
        nlohmann::json social = nlohmann::json::object();
        for (const auto& [key, value] : _fields) {
            social[key] = value.trimmed().toStdString();
        }
        request["social"] = std::move(social);
        return request;
    }
    nlohmann::json methods = nlohmann::json::object();
    const nlohmann::json& offered = qvoOptionalObject(at(_data, "methods"));
    for (const auto& method : payoutMethods()) {
        // A method that cannot be edited is left out altogether, rather than sent with empty
        // values.
        if (!isTrue(at(qvoOptionalObject(at(offered, method.key)), "editable"))) {
            continue;
        }
        nlohmann::json values = nlohmann::json::object();
        for (const char* valueKey : method.values) {
            const auto found = _fields.find(std::string(method.key) + "." + valueKey);
            // A value the answer did not ask for has no entry and is omitted, which differs from a
            // field the user emptied: that one is sent as "".
            if (found != _fields.end()) {
                values[valueKey] = found->second.trimmed().toStdString();
            }
        }
        methods[method.key] = std::move(values);
    }
    request["methods"] = std::move(methods);
    return request;
}

// Forgets the answer and the texts and takes the form down without drawing another. _data becomes
// an empty object, so the old revision is gone too; the next replaceFields() fills the editor
// again.
void QvoFinanceEditor::wipe() {
    for (auto& [key, value] : _fields) {
        crypto::wipe(value);
    }
    _fields.clear();
    _inputs.clear();
    _data = nlohmann::json::object();
    if (_form) {
        _form->hide();
        _form->setParent(nullptr);
        _form->deleteLater();
    }
}

// Draws the whole form anew from _data and _fields. The texts come from the map and not from the
// old inputs, so unsaved typing survives. It relies on replaceFields() having read the lists once
// already.
void QvoFinanceEditor::build() {
    // The focused field (and its cursor) is found again by its name in the new form.
    QString focusName;
    int cursor = -1;
    QWidget* focused = QApplication::focusWidget();
    // Focus outside the form is left where it is; only a field about to disappear has its name and
    // cursor remembered.
    if (_form && focused != nullptr && _form->isAncestorOf(focused)) {
        focusName = focused->objectName();
        if (auto* line = qobject_cast<QLineEdit*>(focused)) {
            cursor = line->cursorPosition();
        } else if (auto* area = qobject_cast<QPlainTextEdit*>(focused)) {
            cursor = area->textCursor().position();
        }
    }
    if (_form) {
        // Out of the editor at once, so no search finds the old fields before they are deleted.
        _form->hide();
        _form->setParent(nullptr);
        _form->deleteLater();
    }
    // The old inputs are on their way out; addField() registers the new ones from here on.
    _inputs.clear();
    _language = static_cast<int>(AppStrings::language());

    auto* form = new QWidget(this);
    // Set before any field is drawn, because addMethod() uses _form as the parent of its frames.
    _form = form;
    form->setObjectName(QStringLiteral("qvo-finance-form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    if (_feature == "social") {
        column->addWidget(plainTextLabel(t("Les liens sont publiés sur le profil de votre boutique."), form));
        column->addSpacing(12);
        for (const auto& item : objects(at(qvoOptionalObject(at(_data, "social")), "items"))) {
            addField(column, form, utf8(at(item, "key")), text(at(item, "title")), text(at(item, "placeholder")),
                     "text", nlohmann::json::array());
        }
    } else {
        column->addWidget(
            qvoNotice(QString::fromUtf8(TLR_TR(
                          "Vérifiez vos coordonnées : elles seront utilisées pour les paiements de votre boutique.")),
                      form));
        const nlohmann::json& methods = qvoOptionalObject(at(_data, "methods"));
        for (const auto& method : payoutMethods()) {
            const nlohmann::json& entry = qvoOptionalObject(at(methods, method.key));
            // enabled decides whether a method is drawn, editable whether it has fields. A method
            // that is editable but not enabled is not shown, yet request() still sends the values
            // it came with.
            if (isTrue(at(entry, "enabled"))) {
                addMethod(column, method.key, entry);
            }
        }
        // Methods the editor has no fields for: only their title is shown, with a note on where
        // they are managed.
        for (const auto& other : objects(at(methods, "other_active_methods"))) {
            auto* frame = card(form, QStringLiteral("qvo-finance-other-method"));
            auto* inner = new QVBoxLayout(frame);
            auto* line = plainTextLabel(t(text(at(other, "title"))) + QLatin1Char('\n') +
                                            t("Ce moyen de paiement se gère sur la plateforme."),
                                        frame);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            inner->addWidget(line);
            column->addWidget(frame);
        }
        auto* pinCard = card(form, QStringLiteral("qvo-finance-pin-card"));
        auto* inner = new QVBoxLayout(pinCard);
        inner->addWidget(plainTextLabel(t("Code de sécurité des retraits"), pinCard, 16, QFont::DemiBold));
        // Only whether a code exists is read, never the code; managing it is handed to the owner
        // through pinRequested().
        const bool configured = isTrue(at(at(at(_data, "security"), "withdraw_pin"), "configured"));
        auto* state = plainTextLabel(
            configured ? t("Code de retrait configuré.") : t("Aucun code de retrait configuré."), pinCard);
        state->setObjectName(QStringLiteral("qvo-finance-pin-state"));
        inner->addWidget(state);
        auto* pinRow = new QHBoxLayout();
        auto* pin = new QPushButton(t("Gérer le code de retrait"), pinCard);
        pin->setObjectName(QStringLiteral("qvo-finance-pin"));
        pin->setIcon(appIcon(AppIcon::padlock, palette().color(QPalette::ButtonText)));
        connect(pin, &QPushButton::clicked, this, [this] { Q_EMIT pinRequested(); });
        pinRow->addWidget(pin);
        pinRow->addStretch(1);
        inner->addLayout(pinRow);
        _pin = pin;
        column->addWidget(pinCard);
    }
    auto* actions = new QHBoxLayout();
    actions->addStretch(1);
    auto* save = new QPushButton(t("Enregistrer"), form);
    save->setObjectName(QStringLiteral("qvo-finance-save"));
    connect(save, &QPushButton::clicked, this, [this] { Q_EMIT saveRequested(); });
    actions->addWidget(save);
    _save = save;
    column->addLayout(actions);
    _column->addWidget(form);
    // New widgets start enabled, so the current flags are applied once all of them exist.
    applyState();

    // Text inputs keep their names across redraws. A choice carries the field revision in its
    // name, so it gets the focus back after a change of language but not after a replacement of
    // the fields.
    if (!focusName.isEmpty()) {
        if (auto* again = form->findChild<QWidget*>(focusName)) {
            // A child added to a visible parent stays hidden at first; showing the form now lets
            // the field take the focus at once.
            if (isVisible()) {
                form->show();
            }
            again->setFocus(Qt::OtherFocusReason);
            if (auto* line = qobject_cast<QLineEdit*>(again); line && cursor >= 0) {
                line->setCursorPosition(cursor);
            } else if (auto* area = qobject_cast<QPlainTextEdit*>(again); area && cursor >= 0) {
                QTextCursor moved = area->textCursor();
                // The new text may be shorter, and QTextCursor refuses a position past the end: a
                // cursor at 12 in a text now 5 long goes to 5.
                moved.setPosition(std::min(cursor, int(area->toPlainText().size())));
                area->setTextCursor(moved);
            }
        }
    }
}

// Draws one payout method as a card: its title, then its inputs if it is editable, otherwise a
// note that it is managed elsewhere.
void QvoFinanceEditor::addMethod(QVBoxLayout* column, const std::string& method, const nlohmann::json& entry) {
    auto* frame = card(_form, QStringLiteral("qvo-finance-method-") + QString::fromStdString(method));
    auto* inner = new QVBoxLayout(frame);
    inner->addWidget(plainTextLabel(t(text(at(entry, "title"))), frame, 16, QFont::DemiBold));
    if (isTrue(at(entry, "editable"))) {
        for (const auto& item : objects(at(entry, "fields"))) {
            const nlohmann::json& options = at(item, "options");
            // The key must be composed exactly as in wantedFields(); otherwise the input would
            // start empty and setText() would drop what is typed.
            addField(inner, frame, method + "." + utf8(at(item, "key")), text(at(item, "label")),
                     text(at(item, "hint")), utf8(at(item, "type")),
                     options.is_null() ? nlohmann::json::array() : options);
        }
    } else {
        inner->addWidget(plainTextLabel(t("Ce moyen de paiement se gère sur la plateforme."), frame));
    }
    column->addWidget(frame);
}

// Draws one labelled input on the text held under key and connects it to setText(). "select" gives
// a choice, "textarea" a small text area, and any other type a single line. The callbacks hold
// their own copy of the key, since the reference does not outlive the call.
void QvoFinanceEditor::addField(QVBoxLayout* column, QWidget* parent, const std::string& key, const QString& label,
                                const QString& hint, const std::string& type, const nlohmann::json& options) {
    const auto found = _fields.find(key);
    const QString current = found == _fields.end() ? QString() : found->second;
    const QString name = QStringLiteral("qvo-finance-") + QString::fromStdString(key);
    column->addWidget(plainTextLabel(t(label), parent, 13));
    const int limit = _feature == "social" ? kSocialLimit : kPaymentLimit;
    QWidget* input = nullptr;
    if (type == "select") {
        auto* choice = new QComboBox(parent);
        // The revision in the name: a replacement of the fields draws a new choice on the new current text.
        choice->setObjectName(name + QLatin1Char('-') + QString::number(_fieldRevision));
        choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        choice->setMinimumContentsLength(24);
        choice->view()->setTextElideMode(Qt::ElideRight);
        const auto rows = objects(options);
        // These two flags decide which entries to add around the offered ones. With options "a"
        // and "b" and a stored "c", the list becomes dash, a, b, c and index 3 is selected.
        bool emptyOffered = false;
        bool currentOffered = false;
        for (const auto& option : rows) {
            const QString value = text(at(option, "value"));
            emptyOffered = emptyOffered || value.isEmpty();
            currentOffered = currentOffered || value == current;
        }
        if (!emptyOffered) {
            // The dash stands for no choice and carries an empty value; it is left out when the
            // marketplace offers an empty value itself.
            choice->addItem(QString(QChar(0x2014)), QString());
        }
        for (const auto& option : rows) {
            choice->addItem(t(text(at(option, "label"))), text(at(option, "value")));
        }
        // A stored value the marketplace no longer offers is still shown, and kept unless the user picks another.
        if (!current.isEmpty() && !currentOffered) {
            choice->addItem(current, current);
        }
        // findData() answers -1 when nothing matches, and the first entry is then selected.
        choice->setCurrentIndex(std::max(0, choice->findData(current)));
        // activated comes from the user's pick and not from setCurrentIndex(), so drawing the form
        // does not count as an edit.
        connect(choice, &QComboBox::activated, this,
                [this, key, choice](int index) { setText(key, choice->itemData(index).toString()); });
        input = choice;
    } else if (type == "textarea") {
        auto* area = new QvoLimitedTextEdit(limit, parent);
        area->setObjectName(name);
        area->load(current);
        // Room for two to three lines: with a line spacing of 16 and a frame width of 1, the extra
        // is 10 and the height stays between 42 and 58.
        const int line = area->fontMetrics().lineSpacing();
        const int frame = 2 * area->frameWidth() + 8;
        area->setMinimumHeight(2 * line + frame);
        area->setMaximumHeight(3 * line + frame);
        connect(area, &QvoLimitedTextEdit::edited, this,
                [this, key, area](const QString&) { setText(key, area->toPlainText()); });
        input = area;
    } else {
        // The limit stops typing; a longer value from the marketplace is shown and sent back whole.
        auto* field = new QvoLimitedField(limit, parent);
        field->setObjectName(name);
        // textEdited is not sent for a text set by code, so filling the field does not come back
        // as an edit.
        field->setText(current);
        if (type == "email") {
            // A hint for on-screen keyboards; it does not check the address.
            field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        }
        // The field's own text, not the signal's: a refused edit is undone before this runs.
        connect(field, &QLineEdit::textEdited, this,
                [this, key, field](const QString&) { setText(key, field->text()); });
        input = field;
    }
    column->addWidget(input);
    // Registered so that applyState() can open and close it with the write flag.
    _inputs.emplace_back(input);
    if (!hint.isEmpty()) {
        auto* help = plainTextLabel(t(hint), parent, 12);
        help->setWordWrap(true);
        // At most three lines of help, plus 2 pixels: with a line spacing of 15 that is 47.
        help->setMaximumHeight(3 * help->fontMetrics().lineSpacing() + 2);
        column->addWidget(help);
    }
    column->addSpacing(20);
}

} // namespace tlr
