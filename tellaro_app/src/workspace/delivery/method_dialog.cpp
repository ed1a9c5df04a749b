/*
 * Builds and runs the dialog that adds, edits, toggles or deletes one flat-rate shipping method of
 * a zone. The constructor turns the method's JSON settings into plain state (texts by key, tax
 * status, calculation type, enabled flag), build() creates the widgets from it once, and rebuild()
 * copies the state back into them after a change. User input goes the other way: a signal updates
 * the state, marks it dirty and calls rebuild(). save() has fields() turn the state into a request
 * and submits it through the shared mutation, whose changed signal also leads to rebuild(). The
 * state must therefore be filled before build(), and build() must run before rebuild().
 */
#include "tellaro_app/workspace/delivery/method_dialog.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_contracts/qvo_workspace_data.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

// Kept in French here and attached to the hint labels as a property, so that rebuild() can
// translate it each time it runs.
constexpr const char* kHint = TLR_TR("Montant ou formule : 500, 500 * X, 10% min 500 max 3000.");

// Gives an empty string for a value of another JSON type, where get<std::string>() would throw.
std::string stdText(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

// Maximum length in characters for a field. The final 300 covers the two fixed costs and the cost
// of each shipping class, whose keys are known only at run time.
int _MethodDialog::limitOf(const std::string& key) {
    if (key == "title") {
        return 200;
    }
    if (key == "description") {
        return 1000;
    }
    return 300;
}

// Without a method the dialog is in add mode: settings stays an empty object, so the defaults
// below fill the form. The order matters: _keys decides which texts are read, build() puts those
// texts in the fields, and rebuild() needs the widgets that build() made.
_MethodDialog::_MethodDialog(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                             nlohmann::json form, std::optional<nlohmann::json> method, bool canEdit, QWidget* parent)
    : _DeliveryDialog(parent), _controller(controller), _dialogs(std::move(dialogs)), _form(std::move(form)),
      _method(std::move(method)), _canEdit(canEdit),
      _mutation(std::make_unique<_Mutation>(controller, "shipping.save")) {
    setObjectName(QStringLiteral("qvo-method-dialog"));
    setFixedSize(760, 740);
    nlohmann::json settings = nlohmann::json::object();
    if (_method) {
        try {
            // If this throws, settings keeps the empty object from above and the dialog opens with
            // default values.
            settings = qvoOptionalObject(qvoMember(*_method, "settings"));
        } catch (...) {
        }
    }
    _taxStatus = qvoMember(settings, "tax_status").is_string() ? stdText(settings, "tax_status") : "none";
    _type = qvoMember(settings, "type").is_string() ? stdText(settings, "type") : "class";
    // Enabled unless the method carries the JSON value false, so a new method or one without that
    // member counts as enabled.
    _enabled = !(_method && qvoMember(*_method, "enabled") == false);
    // The fixed keys come first, then one key per shipping class of the form. fields() walks this
    // same list, so a key left out here would be missing from the saved settings.
    _keys = {"title", "description", "cost", "no_class_cost"};
    const nlohmann::json& classes = qvoMember(_form, "classes");
    if (classes.is_array()) {
        for (const auto& entry : classes) {
            _keys.push_back(stdText(entry, "key"));
        }
    }
    for (const std::string& key : _keys) {
        const nlohmann::json& value = qvoMember(settings, key.c_str());
        // A stored string wins even when it is empty. The defaults apply when the setting is
        // absent or not a string: a new method starts with a translated title, "0" for cost and
        // no_class_cost, and blank text for the description and the class costs.
        if (value.is_string()) {
            _texts[key] = QString::fromStdString(value.get<std::string>());
        } else if (key == "title") {
            _texts[key] = t("Tarif fixe");
        } else if (key == "cost" || key == "no_class_cost") {
            _texts[key] = QStringLiteral("0");
        } else {
            _texts[key] = QString();
        }
    }
    build();
    connect(_mutation.get(), &_Mutation::changed, this, [this] { rebuild(); });
    rebuild();
}

// The lifetime ends first, so a rebuild() triggered from here on returns at once instead of
// touching a dialog being destroyed.
_MethodDialog::~_MethodDialog() {
    _lifetime.end();
    _mutation->close();
}

// Governs the input fields, the toggle and delete. The save button follows a looser rule in
// rebuild().
bool _MethodDialog::edit() const {
    return _canEdit && !_mutation->blocked();
}

// True when nothing is being submitted and nothing has been edited, so leaving would lose no work.
bool _MethodDialog::dismissible() const {
    return !_mutation->busy() && !_dirty;
}

// Uses find() because the method is const and operator[] would insert a missing key.
QString _MethodDialog::fieldText(const std::string& key) const {
    const auto found = _texts.find(key);
    return found == _texts.end() ? QString() : found->second;
}

void _MethodDialog::edited(const std::string& key, const QString& text) {
    // The limit refuses typing past it and never cuts a longer text loaded from the marketplace: a change that
    // makes the text longer than both the limit and what it was is undone.
    QLineEdit* field = _fields.at(key);
    const QString previous = _texts[key];
    // Both tests are needed. With a limit of 200, going from 200 to 201 characters is undone, but
    // a loaded title of 250 can still be shortened to 249. A paste that crosses the limit is
    // undone as a whole, not cut to fit.
    if (text.size() > limitOf(key) && text.size() > previous.size()) {
        // Puts the cursor back where it was before the insertion: pasting 5 characters at position
        // 10 leaves it at 15, and 15 - 5 gives 10. It is read before setText(), which moves the
        // cursor to the end.
        const int cursor = std::max(0, field->cursorPosition() - static_cast<int>(text.size() - previous.size()));
        field->setText(previous);
        field->setCursorPosition(cursor);
        return;
    }
    _texts[key] = text;
    _dirty = true;
    // Typing in the title withdraws the error at once. An empty title is tested again by save().
    if (key == "title") {
        _titleMissing = false;
    }
    rebuild();
}

// Creates the widgets and connections once. Most translated captions are left blank here, because
// rebuild() writes them and can do so again later.
void _MethodDialog::build() {
    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    _header = new QLabel(this);
    _header->setObjectName(QStringLiteral("qvo-method-header"));
    QFont font = _header->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _header->setFont(font);
    header->addWidget(_header, 1);
    _closeIcon = new QToolButton(this);
    _closeIcon->setObjectName(QStringLiteral("qvo-method-close-icon"));
    _closeIcon->setIcon(appIcon(AppIcon::close, currentTheme().onSurface));
    connect(_closeIcon, &QToolButton::clicked, this, [this] { (void)close(); });
    header->addWidget(_closeIcon);
    column->addLayout(header);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* form = new QVBoxLayout(body);
    // Adds one labelled field with its counter, plus a hint for amounts and an error line for the
    // title. It starts from _texts and registers the widgets in _fields and _counters, through
    // which edited() and rebuild() find them by key.
    const auto addField = [this, body, form](const std::string& key, const QString& frenchLabel, bool amount) {
        const QString name = QStringLiteral("qvo-method-") + QString::fromStdString(key);
        auto* label = new QLabel(body);
        label->setObjectName(name + QStringLiteral("-label"));
        // Class names come from the form data, and a QLabel would otherwise render text that looks
        // like markup.
        label->setTextFormat(Qt::PlainText);
        label->setProperty("french", frenchLabel);
        form->addWidget(label);
        auto* field = new QLineEdit(_texts[key], body);
        field->setObjectName(name);
        // textEdited fires for user input but not for setText(), so the writes in edited() and
        // rebuild() do not loop back. The key is captured by value because the connection outlives
        // this call.
        connect(field, &QLineEdit::textEdited, this, [this, key](const QString& text) { edited(key, text); });
        form->addWidget(field);
        _fields[key] = field;
        auto* counter = new QLabel(body);
        counter->setObjectName(name + QStringLiteral("-counter"));
        _counters[key] = counter;
        if (amount) {
            auto* hint = new QLabel(body);
            hint->setObjectName(name + QStringLiteral("-hint"));
            hint->setWordWrap(true);
            hint->setProperty("french", QString::fromUtf8(kHint));
            form->addWidget(hint);
        }
        form->addWidget(counter, 0, Qt::AlignRight);
        if (key == "title") {
            _titleError = new QLabel(body);
            _titleError->setObjectName(QStringLiteral("qvo-method-title-error"));
            QPalette palette = _titleError->palette();
            palette.setColor(QPalette::WindowText, currentTheme().error);
            _titleError->setPalette(palette);
            form->addWidget(_titleError);
        }
    };
    addField("title", QString::fromUtf8(TLR_TR("Titre")), false);
    addField("description", QString::fromUtf8(TLR_TR("Description")), false);
    addField("cost", QString::fromUtf8(TLR_TR("Coût de livraison")), true);
    auto* taxLabel = new QLabel(body);
    taxLabel->setProperty("french", QString::fromUtf8(TLR_TR("Taxes")));
    form->addWidget(taxLabel);
    _tax = new QComboBox(body);
    _tax->setObjectName(QStringLiteral("qvo-method-tax"));
    // The item data holds the value that is sent, while the visible text is set by rebuild(). The
    // order of the items must match the indexes used there: 0 for none, 1 for taxable.
    _tax->addItem(QString(), QStringLiteral("none"));
    _tax->addItem(QString(), QStringLiteral("taxable"));
    // activated reports a choice made by the user. The setCurrentIndex() in rebuild() does not
    // emit it, so a refresh cannot mark the form dirty.
    connect(_tax, &QComboBox::activated, this, [this](int index) {
        _taxStatus = _tax->itemData(index).toString().toStdString();
        _dirty = true;
        rebuild();
    });
    form->addWidget(_tax);
    const nlohmann::json& classes = qvoMember(_form, "classes");
    if (classes.is_array()) {
        for (const auto& entry : classes) {
            addField(stdText(entry, "key"), QString::fromStdString(stdText(entry, "name")), true);
        }
    }
    addField("no_class_cost", QString::fromUtf8(TLR_TR("Produits sans classe de livraison")), true);
    auto* calculationLabel = new QLabel(body);
    calculationLabel->setProperty("french", QString::fromUtf8(TLR_TR("Calcul des frais par classe")));
    form->addWidget(calculationLabel);
    _calculation = new QComboBox(body);
    _calculation->setObjectName(QStringLiteral("qvo-method-type"));
    _calculation->addItem(QString(), QStringLiteral("class"));
    _calculation->addItem(QString(), QStringLiteral("order"));
    // Sizes the box for 30 characters instead of its longest entry, since the long calculation
    // captions would otherwise widen the form inside a dialog of fixed width.
    _calculation->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _calculation->setMinimumContentsLength(30);
    connect(_calculation, &QComboBox::activated, this, [this](int index) {
        _type = _calculation->itemData(index).toString().toStdString();
        _dirty = true;
        rebuild();
    });
    form->addWidget(_calculation);
    form->addStretch(1);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    auto* actions = new QHBoxLayout();
    _toggle = new QPushButton(this);
    _toggle->setObjectName(QStringLiteral("qvo-method-toggle"));
    connect(_toggle, &QPushButton::clicked, this, [this] { (void)save("toggle"); });
    _delete = new QPushButton(this);
    _delete->setObjectName(QStringLiteral("qvo-method-delete"));
    _delete->setIcon(appIcon(AppIcon::close, currentTheme().error));
    connect(_delete, &QPushButton::clicked, this, [this] { (void)save("delete"); });
    actions->addWidget(_toggle);
    actions->addWidget(_delete);
    actions->addStretch(1);
    // Both actions address an existing method by its instance_id, which a new one does not have
    // yet.
    _toggle->setVisible(_method.has_value());
    _delete->setVisible(_method.has_value());
    column->addLayout(actions);
    _feedback = new QvoMutationFeedback(*_mutation, this);
    column->addWidget(_feedback);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _closeButton = new QPushButton(this);
    _closeButton->setObjectName(QStringLiteral("qvo-method-close"));
    connect(_closeButton, &QPushButton::clicked, this, [this] { (void)close(); });
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("qvo-method-save"));
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(_method ? "edit" : "add"); });
    buttons->addWidget(_closeButton);
    buttons->addWidget(_save);
    column->addLayout(buttons);
}

// Brings the widgets in line with the state and may run at any time after build(). It changes no
// state of its own, so repeated calls are harmless to the user's input.
void _MethodDialog::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    const bool editable = edit();
    _header->setText(_method ? t("Modifier le tarif fixe") : t("Ajouter un tarif fixe"));
    setWindowTitle(_header->text());
    _closeIcon->setToolTip(t("Fermer"));
    _closeIcon->setEnabled(!_mutation->busy());
    // Translates again the captions that build() tagged with their French source. Labels without
    // the property, such as the header and the counters, are set separately.
    for (auto* label : findChildren<QLabel*>()) {
        const QVariant french = label->property("french");
        if (french.isValid()) {
            label->setText(AppStrings::text(french.toString()));
        }
    }
    for (const auto& [key, field] : _fields) {
        field->setEnabled(editable);
        // Writes only on a difference, because setText() would move the cursor to the end while
        // the user types in the middle of a text.
        if (field->text() != _texts[key]) {
            field->setText(_texts[key]);
        }
        _counters[key]->setText(QStringLiteral("%1 / %2").arg(_texts[key].size()).arg(limitOf(key)));
    }
    _titleError->setText(_titleMissing ? t("Champ obligatoire.") : QString());
    _titleError->setVisible(_titleMissing);
    _tax->setItemText(0, t("Non taxable"));
    _tax->setItemText(1, t("Taxable"));
    _tax->setCurrentIndex(_taxStatus == "taxable" ? 1 : 0);
    _tax->setEnabled(editable);
    _calculation->setItemText(0, t("Additionner les frais des classes présentes"));
    _calculation->setItemText(1, t("Utiliser seulement le coût de classe le plus élevé"));
    _calculation->setCurrentIndex(_type == "order" ? 1 : 0);
    _calculation->setEnabled(editable);
    _toggle->setText(_enabled ? t("Désactiver") : t("Activer"));
    _toggle->setEnabled(editable);
    _delete->setText(t("Supprimer"));
    _delete->setEnabled(editable);
    _feedback->refresh();
    _closeButton->setText(t("Fermer"));
    _closeButton->setEnabled(!_mutation->busy());
    _save->setText(_mutation->request() ? t("Réessayer") : t("Enregistrer"));
    // Tests _canEdit and busy() rather than edit(), so that blocked() alone does not disable the
    // button and a held request can still be retried.
    _save->setEnabled(_canEdit && !_mutation->busy());
}

// Builds the request for one kind of change. Delete sends just the identifying members, toggle
// adds the flipped enabled flag, and add and edit carry the complete settings. The revision is the
// one the form was loaded with.
nlohmann::json _MethodDialog::fields(const std::string& change) const {
    nlohmann::json fields = nlohmann::json::object();
    fields["revision"] = qvoMember(_form, "revision");
    fields["zone_id"] = qvoMember(_form, "zone_id");
    fields["change"] = change;
    if (_method) {
        fields["instance_id"] = qvoMember(*_method, "instance_id");
    }
    if (change == "add" || change == "edit") {
        nlohmann::json settings = nlohmann::json::object();
        for (const std::string& key : _keys) {
            // Surrounding spaces are dropped when sending, so " 500 " goes out as "500", while the
            // field and its counter keep what was typed.
            settings[key] = fieldText(key).trimmed().toStdString();
        }
        settings["tax_status"] = _taxStatus;
        settings["type"] = _type;
        fields["settings"] = std::move(settings);
    } else if (change == "toggle") {
        fields["enabled"] = !_enabled;
    }
    return fields;
}

// The change is taken by value because the coroutine outlives the call that starts it: a reference
// to the caller's temporary string would dangle after the first co_await.
QCoro::Task<> _MethodDialog::save(std::string change) {
    if (_mutation->busy() || !_canEdit) {
        co_return;
    }
    // A request still held from an earlier submission has already passed the questions and the
    // title check below, so a retry skips them.
    const bool held = _mutation->request().has_value();
    // A toggle request contains no settings, so typed edits would be lost when the dialog closes
    // on success. The user is asked first.
    if (change == "toggle" && _dirty && !held) {
        const bool yes = co_await _lifetime.wait(
            _confirm(*_dialogs, this, QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"))));
        if (!yes) {
            co_return;
        }
    }
    if (!held && change != "delete") {
        // Compared after trimming, as fields() does, so a title of spaces counts as missing.
        if (fieldText("title").trimmed().isEmpty()) {
            _titleMissing = true;
            rebuild();
            co_return;
        }
    }
    if (change == "delete" && !held) {
        const bool yes = co_await _lifetime.wait(
            _confirm(*_dialogs, this, QString::fromUtf8(TLR_TR("Supprimer ce tarif fixe de votre boutique ?"))));
        if (!yes) {
            co_return;
        }
    }
    const nlohmann::json request = fields(change);
    const std::optional<nlohmann::json> applied = co_await _lifetime.wait(_mutation->submit(request));
    // Without a result the dialog stays open with its texts, and the user can correct or retry.
    if (applied) {
        closeWith(true);
    }
}

// Does nothing while a submission runs. Unsaved edits lead to a question, except when a request is
// held.
QCoro::Task<> _MethodDialog::close() {
    if (_mutation->busy()) {
        co_return;
    }
    if (_dirty && !_mutation->request()) {
        const bool yes = co_await _lifetime.wait(
            _confirm(*_dialogs, this, QString::fromUtf8(TLR_TR("Abandonner les modifications non enregistrées ?"))));
        if (!yes) {
            co_return;
        }
    }
    // Tells the opener whether a request was still held at closing, in contrast to the plain true
    // after a successful save.
    closeWith(_mutation->request().has_value());
}

} // namespace tlr
