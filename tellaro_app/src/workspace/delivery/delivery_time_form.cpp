/*
 * Edits the delivery delays and the opening ranges of each day, and sends them as one patch
 * through a mutation. setInputs() takes a new version of the form: fill() makes editable copies of
 * its values and rebuildDay() makes the card of a day. The setters change those copies and call
 * changed(), which marks the form dirty and lets rebuild() put the values back into the widgets.
 * Widgets and errors are looked up by object name, so the names made in the different methods must
 * agree. save() validates the copies, builds the patch and waits for the result.
 */
#include "tellaro_app/workspace/delivery/delivery_time_form.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/icons.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/qvo_json_rules.h"
#include "tlr_workspace/qvo_delivery_mutation.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

namespace tlr {

namespace {

constexpr const char* kInvalid = TLR_TR("Valeur invalide.");
constexpr const char* kOrder = TLR_TR("La fermeture doit suivre l’ouverture.");

// A value that is not a whole number, such as 2.5 or the string "30", leaves the field empty, and
// validate() then asks for a number.
QString numberText(const nlohmann::json& value) {
    return value.is_number_integer() ? QString::number(value.get<std::int64_t>()) : QString();
}

// A whole number in ASCII digits, surrounding spaces allowed; none for anything else (signs included).
std::optional<std::int64_t> wholeNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    // Nine digits at most, so the largest value is 999999999 and the conversion cannot overflow.
    // Leading zeros are accepted: " 030 " gives 30.
    if (trimmed.isEmpty() || trimmed.size() > 9) {
        return std::nullopt;
    }
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    return trimmed.toLongLong();
}

bool timeOfDay(const QString& text) {
    // Two digits on both sides are required: "08:30" passes, "8:30" and "24:00" do not. validate()
    // relies on this fixed width when it compares times as text.
    static const QRegularExpression pattern(QStringLiteral("^(?:[01][0-9]|2[0-3]):[0-5][0-9]$"));
    return pattern.match(text).hasMatch();
}

// Names a time button and is also the key of its error: day "mon", range 0, closing gives
// "qvo-delivery-mon-close-0". The label below the button adds "-error" to it.
QString fieldName(const std::string& day, int index, bool closing) {
    return QStringLiteral("qvo-delivery-%1-%2-%3")
        .arg(QString::fromStdString(day), closing ? QStringLiteral("close") : QStringLiteral("open"))
        .arg(index);
}

// The revision goes back exactly as it was loaded, next to the changed values.
nlohmann::json saveFields(const nlohmann::json& form, nlohmann::json patch) {
    return nlohmann::json{{"revision", qvoMember(form, "revision")}, {"patch", std::move(patch)}};
}

// Starts hidden; rebuild() shows the label once there is an error text for the field.
QLabel* errorLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name + QStringLiteral("-error"));
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    label->setPalette(palette);
    label->setVisible(false);
    return label;
}

} // namespace

_DeliveryTimeForm::_DeliveryTimeForm(StoreController& controller, std::shared_ptr<QvoDeliveryDialogs> dialogs,
                                     QWidget* parent)
    : QWidget(parent), _controller(controller), _dialogs(std::move(dialogs)),
      _mutation(std::make_unique<_Mutation>(controller, "delivery.save")) {
    setObjectName(QStringLiteral("qvo-delivery-time-form"));
    // Comes before the connections because rebuild() uses the widgets made here without testing
    // them for null.
    build();
    connect(_mutation.get(), &_Mutation::changed, this, [this] { rebuild(); });
    connect(&_controller, &StoreController::changed, this, [this] { rebuild(); });
}

_DeliveryTimeForm::~_DeliveryTimeForm() {
    // Ending the lifetime first makes rebuild() return at once if closing the mutation still emits
    // a change.
    _lifetime.end();
    _mutation->close();
}

bool _DeliveryTimeForm::busy() const {
    return _mutation->busy();
}

bool _DeliveryTimeForm::hidden() const {
    return qvoMember(_form, "hide_days_slots_ui") == true;
}

// Unlocks the inputs; the setters test it again, so a call from code cannot get round a disabled
// widget.
bool _DeliveryTimeForm::enabledInputs() const {
    return _write && qvoMember(_form, "can_edit") == true && !_mutation->blocked();
}

void _DeliveryTimeForm::setInputs(const nlohmann::json& form, int version, bool write) {
    _write = write;
    // The same version keeps the user's edits: only the write flag is taken over and the form
    // passed in is ignored. The first call has no shown version and therefore loads.
    if (!_shownVersion || *_shownVersion != version) {
        _shownVersion = version;
        _form = form;
        // Must run before rebuildDay(), which reads the days and ranges filled here.
        fill();
        _mutation->reset();
        for (std::size_t i = 0; i < _days.size(); ++i) {
            rebuildDay(i);
        }
    }
    rebuild();
}

void _DeliveryTimeForm::fill() {
    const nlohmann::json settings = objectMap(qvoMember(_form, "settings"));
    _deliverySupport = qvoMember(settings, "delivery_support") == true;
    _numbers.clear();
    _openings.clear();
    _closings.clear();
    _errors.clear();
    // These two keys are the ones build() makes number fields for. setNumber() refuses a key that
    // has no entry here.
    for (const char* key : {"preorder_date", "delivery_time_slot"}) {
        _numbers[key] = numberText(qvoMember(settings, key));
    }
    _days.clear();
    const nlohmann::json& days = qvoMember(settings, "days");
    if (days.is_array()) {
        for (const auto& day : days) {
            _days.push_back(objectMap(day));
        }
    }
    for (const auto& day : _days) {
        // get() throws when the key is not a string, and the same holds for the times below, so
        // the form has to arrive with strings in these places.
        const std::string key = qvoMember(day, "key").get<std::string>();
        // Opening i belongs to closing i. Later code indexes both lists with the same number, so
        // they must have the same length.
        auto& openings = _openings[key];
        auto& closings = _closings[key];
        for (const auto& time : qvoMember(day, "opening_times")) {
            openings.push_back(QString::fromStdString(time.get<std::string>()));
        }
        for (const auto& time : qvoMember(day, "closing_times")) {
            closings.push_back(QString::fromStdString(time.get<std::string>()));
        }
        // A day without ranges gets one from 08:00 to 18:00, so switching it on has a row to show.
        // Both lists are replaced together to keep the pairs.
        if (openings.empty()) {
            openings = {QStringLiteral("08:00")};
            closings = {QStringLiteral("18:00")};
        }
    }
    _dirty = false;
    _support->setChecked(_deliverySupport);
    for (const auto& [key, field] : _numberFields) {
        field->setText(_numbers[key]);
    }
}

void _DeliveryTimeForm::build() {
    auto* column = new QVBoxLayout(this);
    _readOnly = _notice(QString(), this, QStringLiteral("qvo-delivery-managed"));
    column->addWidget(_readOnly);
    _support = new QCheckBox(this);
    _support->setObjectName(QStringLiteral("qvo-delivery-delivery_support"));
    // clicked and textEdited fire for user actions and not for setChecked() or setText(), so
    // loading or refreshing values does not mark the form dirty.
    connect(_support, &QCheckBox::clicked, this, [this](bool on) { setDeliverySupport(on); });
    column->addWidget(_support);
    // Makes a label, a field and an error line. The parent is an argument because the slot field
    // has to live inside the block that can be hidden.
    const auto numberField = [this](const std::string& key, QWidget* parent, QVBoxLayout* into) {
        const QString name = QStringLiteral("qvo-delivery-") + QString::fromStdString(key);
        auto* label = new QLabel(parent);
        label->setObjectName(name + QStringLiteral("-label"));
        into->addWidget(label);
        auto* field = new QLineEdit(parent);
        field->setObjectName(name);
        field->setInputMethodHints(Qt::ImhDigitsOnly);
        connect(field, &QLineEdit::textEdited, this, [this, key](const QString& text) { setNumber(key, text); });
        into->addWidget(field);
        _numberFields[key] = field;
        auto* error = errorLabel(parent, name);
        into->addWidget(error);
        _numberErrors[key] = error;
    };
    numberField("preorder_date", this, column);
    // Holds the slot length and the day cards, so that rebuild() can hide them with one call when
    // the form asks for it.
    _slotBlock = new QWidget(this);
    auto* slot = new QVBoxLayout(_slotBlock);
    slot->setContentsMargins(0, 0, 0, 0);
    numberField("delivery_time_slot", _slotBlock, slot);
    _daysLayout = new QVBoxLayout();
    slot->addLayout(_daysLayout);
    column->addWidget(_slotBlock);
    _feedback = new QvoMutationFeedback(*_mutation, this);
    column->addWidget(_feedback);
    _save = new QPushButton(this);
    _save->setObjectName(QStringLiteral("qvo-delivery-save"));
    connect(_save, &QPushButton::clicked, this, [this] { (void)save(); });
    column->addWidget(_save, 0, Qt::AlignRight);
    column->addStretch(1);
}

// First brings the number of cards in line with the number of days, then refills one card. The new
// widgets have no texts or states yet, so a rebuild() must follow; setInputs() and changed() see
// to that.
void _DeliveryTimeForm::rebuildDay(std::size_t index) {
    while (_dayCards.size() < _days.size()) {
        auto* card = new QFrame(_slotBlock);
        card->setFrameShape(QFrame::StyledPanel);
        // The layout attaches itself to the card, which then owns it; the cast further down counts
        // on this type.
        new QVBoxLayout(card);
        _daysLayout->addWidget(card);
        _dayCards.push_back(card);
    }
    while (_dayCards.size() > _days.size()) {
        _dayCards.back()->deleteLater();
        _dayCards.pop_back();
    }
    // Tested after the card count has been adjusted, so surplus cards are gone even when the index
    // itself is out of range.
    if (index >= _days.size()) {
        return;
    }
    QWidget* card = _dayCards[index];
    auto* layout = static_cast<QVBoxLayout*>(card->layout());
    // takeAt() gives the item to this code, so it is deleted here at once, while its widget is
    // deleted later.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* gone = item->widget()) {
            // It may be the sender of the click being handled: it goes later, and no lookup finds it meanwhile.
            gone->hide();
            gone->setObjectName(QString());
            for (QObject* child : gone->findChildren<QObject*>()) {
                child->setObjectName(QString());
            }
            gone->deleteLater();
        }
        delete item;
    }
    const std::string key = qvoMember(_days[index], "key").get<std::string>();
    const QString name = QStringLiteral("qvo-delivery-") + QString::fromStdString(key);
    card->setObjectName(name + QStringLiteral("-card"));
    auto* toggle = new QCheckBox(card);
    toggle->setObjectName(name + QStringLiteral("-enabled"));
    connect(toggle, &QCheckBox::clicked, this, [this, key](bool on) { setDayEnabled(key, on); });
    layout->addWidget(toggle);
    auto* ranges = new QWidget(card);
    ranges->setObjectName(name + QStringLiteral("-ranges"));
    auto* rangesLayout = new QVBoxLayout(ranges);
    rangesLayout->setContentsMargins(0, 0, 0, 0);
    const auto& openings = _openings[key];
    for (std::size_t i = 0; i < openings.size(); ++i) {
        auto* row = new QHBoxLayout();
        // false comes first, which puts the opening time to the left of the closing time.
        for (const bool closing : {false, true}) {
            auto* block = new QVBoxLayout();
            auto* label = new QLabel(ranges);
            // Keeps the French source text on the label, so rebuild() can translate it again after
            // a language change without making the card anew.
            label->setProperty("french",
                               QString::fromUtf8(closing ? TLR_TR("Heure de fermeture") : TLR_TR("Heure d’ouverture")));
            block->addWidget(label);
            const QString fieldKey = fieldName(key, static_cast<int>(i), closing);
            auto* field = new QPushButton(ranges);
            field->setObjectName(fieldKey);
            connect(field, &QPushButton::clicked, this,
                    [this, key, i, closing] { (void)chooseTime(key, static_cast<int>(i), closing); });
            block->addWidget(field);
            block->addWidget(errorLabel(ranges, fieldKey));
            row->addLayout(block, 1);
        }
        auto* remove = new QToolButton(ranges);
        remove->setObjectName(name + QStringLiteral("-remove-%1").arg(i));
        remove->setIcon(appIcon(AppIcon::close, currentTheme().error, 16));
        // The range number is fixed when the button is made. After a removal the numbers of the
        // later ranges shift, so the card has to be made again or its buttons would act on the
        // wrong range.
        connect(remove, &QToolButton::clicked, this, [this, key, i] { removeRange(key, static_cast<int>(i)); });
        row->addWidget(remove);
        rangesLayout->addLayout(row);
    }
    layout->addWidget(ranges);
    auto* add = new QPushButton(card);
    add->setObjectName(name + QStringLiteral("-add"));
    connect(add, &QPushButton::clicked, this, [this, key] { addRange(key); });
    layout->addWidget(add, 0, Qt::AlignLeft);
}

// Creates nothing: it writes texts, values and enabled states into existing widgets, and can run
// on each change of the controller or the mutation.
void _DeliveryTimeForm::rebuild() {
    if (_lifetime.ended()) {
        return;
    }
    const bool canEdit = qvoMember(_form, "can_edit") == true;
    const bool enabled = enabledInputs();
    setNoticeText(_readOnly, canEdit ? std::nullopt
                                     : std::optional<QString>(t("Les délais de livraison sont gérés par la plateforme. "
                                                                "Vous pouvez les consulter, mais pas les modifier.")));
    _support->setText(t("Livraison à domicile disponible"));
    _support->setChecked(_deliverySupport);
    _support->setEnabled(enabled);
    const std::map<std::string, QString> labels{{"preorder_date", t("Temps de livraison maximal (jours)")},
                                                {"delivery_time_slot", t("Durée d’un créneau (minutes)")}};
    for (const auto& [key, field] : _numberFields) {
        field->setEnabled(enabled);
        // Labels are found by the name of their field plus "-label". The text comes from at(),
        // which throws for a key missing from the map above, so a new number field needs an entry
        // there.
        if (auto* label = findChild<QLabel*>(field->objectName() + QStringLiteral("-label"))) {
            label->setText(labels.at(key));
        }
        const QString error = fieldError(field->objectName());
        _numberErrors[key]->setText(error);
        _numberErrors[key]->setVisible(!error.isEmpty());
    }
    _slotBlock->setVisible(!hidden());
    // Bounded by both counts, so a day without a card, or a card without a day, is not touched.
    for (std::size_t i = 0; i < _days.size() && i < _dayCards.size(); ++i) {
        const std::string key = qvoMember(_days[i], "key").get<std::string>();
        const QString name = QStringLiteral("qvo-delivery-") + QString::fromStdString(key);
        QWidget* card = _dayCards[i];
        const bool on = qvoMember(_days[i], "enabled") == true;
        if (auto* toggle = card->findChild<QCheckBox*>(name + QStringLiteral("-enabled"))) {
            toggle->setText(AppStrings::text(QString::fromStdString(qvoMember(_days[i], "label").get<std::string>())));
            toggle->setChecked(on);
            toggle->setEnabled(enabled);
        }
        if (auto* ranges = card->findChild<QWidget*>(name + QStringLiteral("-ranges"))) {
            ranges->setVisible(on);
        }
        const auto& openings = _openings[key];
        const auto& closings = _closings[key];
        for (std::size_t r = 0; r < openings.size(); ++r) {
            for (const bool closing : {false, true}) {
                const QString fieldKey = fieldName(key, static_cast<int>(r), closing);
                // A lookup by name cannot hit a widget waiting for deletion, because rebuildDay()
                // has cleared the names of those.
                if (auto* field = card->findChild<QPushButton*>(fieldKey)) {
                    field->setText(closing ? closings[r] : openings[r]);
                    field->setEnabled(enabled);
                }
                if (auto* error = card->findChild<QLabel*>(fieldKey + QStringLiteral("-error"))) {
                    error->setText(fieldError(fieldKey));
                    error->setVisible(!error->text().isEmpty());
                }
            }
            if (auto* remove = card->findChild<QToolButton*>(name + QStringLiteral("-remove-%1").arg(r))) {
                remove->setToolTip(t("Supprimer"));
                // The last range of a day cannot be removed; removeRange() keeps the same limit.
                remove->setEnabled(enabled && openings.size() > 1);
            }
        }
        for (auto* label : card->findChildren<QLabel*>()) {
            // Error labels have no such property, so they are skipped here and keep the text set
            // above.
            const QVariant french = label->property("french");
            if (french.isValid()) {
                label->setText(AppStrings::text(french.toString()));
            }
        }
        if (auto* add = card->findChild<QPushButton*>(name + QStringLiteral("-add"))) {
            add->setText(t("Ajouter un horaire"));
            add->setVisible(on);
            // Four ranges a day are the most, as in addRange().
            add->setEnabled(enabled && openings.size() < 4);
        }
    }
    _feedback->refresh();
    // A request held by the mutation turns the button into a retry, which stays available even
    // when no edit is pending. Without one, there must be an unsaved edit.
    _save->setText(_mutation->request() ? t("Réessayer") : t("Enregistrer"));
    _save->setEnabled(_write && canEdit && !_mutation->busy() && (_dirty || _mutation->request()));
}

// Tells the owner about the first edit after a load or a save; further edits just refresh the
// widgets.
void _DeliveryTimeForm::changed() {
    if (_dirty) {
        rebuild();
        return;
    }
    // Set before rebuild(), which reads it to enable the save button.
    _dirty = true;
    rebuild();
    if (_onChanged) {
        _onChanged();
    }
}

void _DeliveryTimeForm::setDeliverySupport(bool on) {
    if (!enabledInputs()) {
        return;
    }
    _deliverySupport = on;
    changed();
}

void _DeliveryTimeForm::setNumber(const std::string& key, const QString& text) {
    if (!enabledInputs() || !_numbers.contains(key)) {
        return;
    }
    _numbers[key] = text;
    // Typed text is already in the field. Setting it again would move the cursor to the end, so
    // this is for calls that bring another text.
    if (_numberFields.at(key)->text() != text) {
        _numberFields.at(key)->setText(text);
    }
    changed();
}

void _DeliveryTimeForm::setDayEnabled(const std::string& day, bool on) {
    if (!enabledInputs()) {
        return;
    }
    // The ranges of a day that is switched off stay in place: they come back when it is switched
    // on, and patch() sends them either way.
    for (auto& entry : _days) {
        if (qvoMember(entry, "key") == day) {
            entry["enabled"] = on;
        }
    }
    changed();
}

void _DeliveryTimeForm::addRange(const std::string& day) {
    // contains() is asked before the index operator, which would otherwise add an empty entry for
    // an unknown day.
    if (!enabledInputs() || !_openings.contains(day) || _openings[day].size() >= 4) {
        return;
    }
    // Both lists grow together, so the new opening has its closing at the same position.
    _openings[day].push_back(QStringLiteral("08:00"));
    _closings[day].push_back(QStringLiteral("18:00"));
    for (std::size_t i = 0; i < _days.size(); ++i) {
        if (qvoMember(_days[i], "key") == day) {
            rebuildDay(i);
        }
    }
    changed();
}

void _DeliveryTimeForm::removeRange(const std::string& day, int index) {
    if (!enabledInputs() || !_openings.contains(day) || _openings[day].size() <= 1 || index < 0 ||
        index >= static_cast<int>(_openings[day].size())) {
        return;
    }
    _openings[day].erase(_openings[day].begin() + index);
    _closings[day].erase(_closings[day].begin() + index);
    // Errors are stored by range number. With range 0 gone, the old range 1 becomes 0 and would
    // show its neighbour's error, so they are dropped until the next validation.
    _errors.clear();
    for (std::size_t i = 0; i < _days.size(); ++i) {
        if (qvoMember(_days[i], "key") == day) {
            rebuildDay(i);
        }
    }
    changed();
}

// Checks the index again, because the ranges can have changed while the time dialog was open.
void _DeliveryTimeForm::setTime(const std::string& day, int index, bool closing, const QString& text) {
    auto& list = closing ? _closings[day] : _openings[day];
    if (index < 0 || index >= static_cast<int>(list.size())) {
        return;
    }
    list[static_cast<std::size_t>(index)] = text;
    changed();
}

// The day is taken by value: the coroutine outlives the click that started it, and a reference
// would dangle after the wait.
QCoro::Task<> _DeliveryTimeForm::chooseTime(std::string day, int index, bool closing) {
    if (!enabledInputs()) {
        co_return;
    }
    // This reference is used before the wait only; setTime() looks the list up again afterwards.
    const auto& list = closing ? _closings[day] : _openings[day];
    if (index < 0 || index >= static_cast<int>(list.size())) {
        co_return;
    }
    const QStringList parts = list[static_cast<std::size_t>(index)].split(QLatin1Char(':'));
    bool hourOk = false;
    bool minuteOk = false;
    int hour = parts.value(0).toInt(&hourOk);
    int minute = parts.size() > 1 ? parts.value(1).toInt(&minuteOk) : 0;
    // An unreadable hour becomes 8 and an unreadable minute 0, each on its own: "07:45" opens the
    // dialog at 07:45, "24:10" at 08:10 and "9" at 09:00.
    if (!hourOk || hour < 0 || hour > 23) {
        hour = 8;
    }
    if (!minuteOk || minute < 0 || minute > 59) {
        minute = 0;
    }
    const std::optional<QTime> chosen = co_await _lifetime.wait(_dialogs->pickTime(this, QTime(hour, minute)));
    if (!chosen) {
        co_return;
    }
    // Both parts are padded to two digits, so 9:05 is stored as "09:05", the form that timeOfDay()
    // accepts.
    setTime(day, index, closing,
            QStringLiteral("%1:%2")
                .arg(chosen->hour(), 2, 10, QLatin1Char('0'))
                .arg(chosen->minute(), 2, 10, QLatin1Char('0')));
}

QString _DeliveryTimeForm::fieldError(const QString& name) const {
    const auto found = _errors.find(name);
    return found == _errors.end() ? QString() : found->second;
}

// Collects the errors of all checked fields instead of stopping at the first, so rebuild() can
// show them together.
bool _DeliveryTimeForm::validate() {
    _errors.clear();
    const auto number = [this](const std::string& key, std::int64_t min, std::int64_t max) {
        const auto value = wholeNumber(_numbers[key]);
        // Both limits are allowed values: a slot of 5 or of 1440 minutes passes, 4 and 1441 do
        // not.
        if (!value || *value < min || *value > max) {
            _errors[QStringLiteral("qvo-delivery-") + QString::fromStdString(key)] = t(kInvalid);
        }
    };
    number("preorder_date", 0, 3650);
    // Hidden fields are not checked, since the user could neither see nor correct an error there;
    // patch() leaves them out under the same condition.
    if (!hidden()) {
        number("delivery_time_slot", 5, 1440);
        for (const auto& day : _days) {
            // A day that is switched off cannot block saving, whatever its times are.
            if (qvoMember(day, "enabled") != true) {
                continue;
            }
            const std::string key = qvoMember(day, "key").get<std::string>();
            const auto& openings = _openings[key];
            const auto& closings = _closings[key];
            for (std::size_t i = 0; i < openings.size(); ++i) {
                const int index = static_cast<int>(i);
                if (!timeOfDay(openings[i])) {
                    _errors[fieldName(key, index, false)] = t(kInvalid);
                }
                if (!timeOfDay(closings[i])) {
                    // Times of fixed width sort as text in the order of the clock: "18:00" is
                    // greater than "08:00". Equal times are refused, and so is a range past
                    // midnight such as "22:00" to "02:00".
                    _errors[fieldName(key, index, true)] = t(kInvalid);
                } else if (!(closings[i] > openings[i])) {
                    _errors[fieldName(key, index, true)] = t(kOrder);
                }
            }
        }
    }
    return _errors.empty();
}

nlohmann::json _DeliveryTimeForm::patch() const {
    nlohmann::json patch = nlohmann::json::object();
    patch["delivery_support"] = _deliverySupport;
    // The fallbacks here and for the slot length apply to text that is not a number; a first save
    // does not reach them, because validate() has refused such text.
    patch["preorder_date"] = wholeNumber(_numbers.at("preorder_date")).value_or(0);
    // Slot length and days are absent from the patch while they are hidden, rather than sent with
    // values the user could not see.
    if (!hidden()) {
        patch["delivery_time_slot"] = wholeNumber(_numbers.at("delivery_time_slot")).value_or(30);
        nlohmann::json days = nlohmann::json::array();
        for (const auto& day : _days) {
            const std::string key = qvoMember(day, "key").get<std::string>();
            nlohmann::json openings = nlohmann::json::array();
            nlohmann::json closings = nlohmann::json::array();
            // at() works because fill() has made an entry for each day, even for one that came
            // without times.
            for (const QString& text : _openings.at(key)) {
                openings.push_back(text.toStdString());
            }
            for (const QString& text : _closings.at(key)) {
                closings.push_back(text.toStdString());
            }
            nlohmann::json entry = nlohmann::json::object();
            entry["key"] = key;
            entry["enabled"] = qvoMember(day, "enabled") == true;
            entry["opening_times"] = std::move(openings);
            entry["closing_times"] = std::move(closings);
            days.push_back(std::move(entry));
        }
        patch["days"] = std::move(days);
    }
    return patch;
}

QCoro::Task<> _DeliveryTimeForm::save() {
    // Tests busy() and not enabledInputs(), so a retry can still run while the mutation blocks the
    // inputs.
    if (!_write || qvoMember(_form, "can_edit") != true || _mutation->busy()) {
        co_return;
    }
    // A request still held by the mutation means a retry, which goes on without a new validation.
    // On a first save, errors are shown and nothing is sent.
    if (!_mutation->request() && !validate()) {
        rebuild();
        co_return;
    }
    _errors.clear();
    const nlohmann::json fields = saveFields(_form, patch());
    if (_onChanged) {
        _onChanged();
    }
    const std::optional<nlohmann::json> applied = co_await _lifetime.wait(_mutation->submit(fields));
    if (_onChanged) {
        _onChanged();
    }
    // Without a result the form stays dirty, so the edits are kept and can be sent again.
    if (applied) {
        // Cleared before rebuild() so that the save button goes off. The loaded form and its
        // revision stay as they were until setInputs() brings another version.
        _dirty = false;
        rebuild();
        if (_onSaved) {
            co_await _lifetime.wait(_onSaved());
        }
    }
}

} // namespace tlr
