#include "tellaro_app/screens/sale/customer_fields.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

namespace tlr {
namespace {

std::string textMember(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) {
        return {};
    }
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool customerMatches(const nlohmann::json& customer, const QString& query) {
    const std::string utf8 = toUtf8(query);
    const std::string folded = customerSearch(utf8);
    if (folded.empty()) {
        return true;
    }
    const std::string name = textMember(customer, "name");
    const std::string phone = textMember(customer, "phone");
    if (customerSearch(name).find(folded) != std::string::npos ||
        customerSearch(phone).find(folded) != std::string::npos) {
        return true;
    }
    const std::string digits = phoneDigits(utf8);
    if (digits.empty()) {
        return false;
    }
    return phoneDigits(phone).find(digits) != std::string::npos;
}

// ---- Picker ----

CustomerPicker::CustomerPicker(std::vector<nlohmann::json> customers, QWidget* parent)
    : QDialog(parent), _customers(std::move(customers)) {
    setObjectName(QStringLiteral("customerPicker"));
    setWindowTitle(AppStrings::text("Retrouver un client"));
    resize(580, 460);
    auto* layout = new QVBoxLayout(this);
    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("customerPickerSearch"));
    _search->setPlaceholderText(AppStrings::text("Nom ou numéro de téléphone"));
    layout->addWidget(_search);
    layout->addSpacing(14);
    _stack = new QStackedWidget(this);
    _list = new QListWidget(_stack);
    _list->setObjectName(QStringLiteral("customerPickerList"));
    auto* none = new QLabel(AppStrings::text("Aucun client correspondant aux achats enregistrés."), _stack);
    none->setObjectName(QStringLiteral("customerPickerEmpty"));
    none->setTextFormat(Qt::PlainText);
    none->setAlignment(Qt::AlignCenter);
    _stack->addWidget(_list);
    _stack->addWidget(none);
    layout->addWidget(_stack, 1);
    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(AppStrings::text("Fermer"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("customerPickerClose"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(_search, &QLineEdit::textChanged, this, [this] { refill(); });
    connect(_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int row = _list->row(item);
        if (row < 0 || row >= static_cast<int>(_shown.size())) {
            return;
        }
        const nlohmann::json customer = _shown[static_cast<std::size_t>(row)];
        Q_EMIT chosen(customer);
        accept();
    });
    refill();
    _search->setFocus();
}

void CustomerPicker::refill() {
    _shown.clear();
    _list->clear();
    for (const auto& customer : _customers) {
        if (!customerMatches(customer, _search->text())) {
            continue;
        }
        _shown.push_back(customer);
        const std::string phone = textMember(customer, "phone");
        const auto purchases =
            customer.is_object() && customer.contains("purchases") && customer["purchases"].is_number_integer()
                ? customer["purchases"].get<std::int64_t>()
                : 0;
        const QString second = AppStrings::format(
            "{0} · {1} achat(s)",
            {phone.empty() ? AppStrings::text("Sans téléphone") : toQString(phone), QString::number(purchases)});
        _list->addItem(toQString(textMember(customer, "name")) + QLatin1Char('\n') + second);
    }
    _stack->setCurrentIndex(_shown.empty() ? 1 : 0);
}

// ---- Fields ----

CustomerFields::CustomerFields(StoreController& controller, QLineEdit* name, QLineEdit* phone, const QString& keyPrefix,
                               bool compact, bool nameRequired, std::function<void()> onChanged, QWidget* parent)
    : QWidget(parent), _controller(controller), _name(name), _phone(phone), _compact(compact),
      _nameRequired(nameRequired), _onChanged(std::move(onChanged)) {
    setObjectName(keyPrefix + QStringLiteral("-customer-fields"));
    name->setObjectName(keyPrefix + QStringLiteral("-customer-name"));
    phone->setObjectName(keyPrefix + QStringLiteral("-customer-phone"));
    name->setMaxLength(160);
    phone->setMaxLength(40);
    phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    phone->setLayoutDirection(Qt::LeftToRight);
    _searchButton = new QToolButton(this);
    _searchButton->setObjectName(keyPrefix + QStringLiteral("-customer-search"));
    _searchButton->setText(QStringLiteral("⌕"));
    _searchButton->setToolTip(AppStrings::text("Rechercher un client existant"));
    QBoxLayout* layout =
        compact ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(compact ? 8 : 12);
    layout->addWidget(name, compact ? 5 : 0);
    layout->addWidget(phone, compact ? 4 : 0);
    if (!compact) {
        _searchButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _searchButton->setText(AppStrings::text("Rechercher un client existant"));
    }
    layout->addWidget(_searchButton);
    for (QLineEdit* field : {name, phone}) {
        connect(field, &QLineEdit::textEdited, this, [this] {
            if (_onChanged) {
                _onChanged();
            }
        });
    }
    connect(_searchButton, &QToolButton::clicked, this, [this] { pick(); });
    updateLabels();
}

void CustomerFields::setEnabledFields(bool enabled) {
    if (_name) {
        _name->setEnabled(enabled);
    }
    if (_phone) {
        _phone->setEnabled(enabled);
    }
    _searchButton->setEnabled(enabled);
}

void CustomerFields::setNameRequired(bool required) {
    _nameRequired = required;
    updateLabels();
}

void CustomerFields::updateLabels() {
    if (_name) {
        _name->setPlaceholderText(!_compact       ? AppStrings::text("Nom du client (obligatoire)")
                                  : _nameRequired ? AppStrings::text("Nom du client *")
                                                  : AppStrings::text("Nom du client"));
    }
    if (_phone) {
        _phone->setPlaceholderText(_compact ? AppStrings::text("Téléphone")
                                            : AppStrings::text("Téléphone du client (facultatif)"));
    }
}

void CustomerFields::pick() {
    if (_picker) {
        _picker->raise();
        return;
    }
    // Opened without a nested event loop: the choice arrives through the signal, after which the fields are
    // written only if they still exist.
    _picker = new CustomerPicker(_controller.customers(), window());
    _picker->setAttribute(Qt::WA_DeleteOnClose);
    connect(_picker, &CustomerPicker::chosen, this, [this](const nlohmann::json& customer) {
        if (!_name || !_phone) {
            return;
        }
        _name->setText(toQString(textMember(customer, "name")));
        _phone->setText(toQString(textMember(customer, "phone")));
        if (_onChanged) {
            _onChanged();
        }
    });
    _picker->open();
}

} // namespace tlr
