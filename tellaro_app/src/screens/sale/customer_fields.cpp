#include "tellaro_app/screens/sale/customer_fields.h"

#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tellaro_app/shell/theme.h"
#include "tellaro_app/widgets/icons.h"
#include "tellaro_app/widgets/shell_components.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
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
    const QColor iconColor = currentTheme().onSurfaceVariant;
    if (!compact) {
        name->addAction(appIcon(AppIcon::person, iconColor), QLineEdit::LeadingPosition);
        phone->addAction(appIcon(AppIcon::phone, iconColor), QLineEdit::LeadingPosition);
    }
    _searchButton = new QToolButton(this);
    _searchButton->setObjectName(keyPrefix + QStringLiteral("-customer-search"));
    _searchButton->setIcon(appIcon(AppIcon::personSearch, currentTheme().primary));
    _searchButton->setIconSize(QSize(20, 20));
    _searchButton->setToolTip(AppStrings::text("Rechercher un client existant"));
    _searchButton->setAccessibleName(AppStrings::text("Rechercher un client existant"));
    QBoxLayout* layout =
        compact ? static_cast<QBoxLayout*>(new QHBoxLayout(this)) : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(compact ? 8 : 12);
    layout->addWidget(decoration(name, keyPrefix + QStringLiteral("-customer-name"), _nameLabel, _nameError),
                      compact ? 5 : 0);
    layout->addWidget(decoration(phone, keyPrefix + QStringLiteral("-customer-phone"), _phoneLabel, _phoneError),
                      compact ? 4 : 0);
    if (compact) {
        // In line with the fields, under the captions' row.
        auto* column = new QVBoxLayout;
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addSpacing(_nameLabel->sizeHint().height());
        column->addWidget(_searchButton);
        column->addStretch(1);
        layout->addLayout(column);
    } else {
        _searchButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _searchButton->setText(AppStrings::text("Rechercher un client existant"));
        layout->addWidget(_searchButton, 0, Qt::AlignLeading);
    }
    connect(name, &QLineEdit::textEdited, this, [this] {
        _nameTouched = true;
        showErrors();
        if (_onChanged) {
            _onChanged();
        }
    });
    connect(phone, &QLineEdit::textEdited, this, [this] {
        _phoneTouched = true;
        showErrors();
        if (_onChanged) {
            _onChanged();
        }
    });
    for (QLineEdit* field : {name, phone}) {
        // A French name stands at the start edge of an Arabic screen, like the Arabic texts around it.
        field->setAlignment(startEdge() | Qt::AlignVCenter);
        // Emptied by the screen (a sale recorded): the next customer starts without an error shown.
        connect(field, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (text.isEmpty() && !_validating) {
                _nameTouched = _phoneTouched = false;
                showErrors();
            }
        });
    }
    connect(_searchButton, &QToolButton::clicked, this, [this] { pick(); });
    updateLabels();
    showErrors();
}

QWidget* CustomerFields::decoration(QLineEdit* field, const QString& key, QLabel*& label, QLabel*& error) {
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    label = new QLabel(box);
    label->setObjectName(key + QStringLiteral("-label"));
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(field);
    QFont small = label->font();
    small.setPixelSize(12);
    label->setFont(small);
    error = new QLabel(box);
    error->setObjectName(key + QStringLiteral("-error"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(!_compact);
    error->setFont(small);
    QPalette palette = error->palette();
    palette.setColor(QPalette::WindowText, currentTheme().error);
    error->setPalette(palette);
    // The error's line is kept while there is none: one that appears moves nothing around it.
    QSizePolicy keep = error->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    error->setSizePolicy(keep);
    error->setText(QStringLiteral(" "));
    column->addWidget(label);
    column->addWidget(field);
    column->addWidget(error);
    return box;
}

std::optional<QString> CustomerFields::nameError() const {
    if (!_name) {
        return std::nullopt;
    }
    try {
        const nlohmann::json value = toUtf8(_name->text());
        if (_nameRequired) {
            (void)requiredCustomerName(value);
        } else {
            (void)customerName(value);
        }
    } catch (const DomainError& error) {
        return AppStrings::text(QString::fromUtf8(error.message()));
    }
    return std::nullopt;
}

std::optional<QString> CustomerFields::phoneError() const {
    if (!_phone) {
        return std::nullopt;
    }
    try {
        (void)customerPhone(nlohmann::json(toUtf8(_phone->text())));
    } catch (const DomainError& error) {
        return AppStrings::text(QString::fromUtf8(error.message()));
    }
    return std::nullopt;
}

bool CustomerFields::validate() {
    _validating = true;
    _nameTouched = _phoneTouched = true;
    showErrors();
    _validating = false;
    return !nameError() && !phoneError();
}

void CustomerFields::retranslate() {
    _searchButton->setToolTip(AppStrings::text("Rechercher un client existant"));
    _searchButton->setAccessibleName(AppStrings::text("Rechercher un client existant"));
    if (!_compact) {
        _searchButton->setText(AppStrings::text("Rechercher un client existant"));
    }
    updateLabels();
}

void CustomerFields::clearMessages() {
    _nameTouched = _phoneTouched = false;
    showErrors();
}

void CustomerFields::showErrors() {
    const auto show = [](QLabel* label, const std::optional<QString>& error) {
        label->setText(error.value_or(QStringLiteral(" ")));
        label->setVisible(error.has_value());
    };
    show(_nameError, _nameTouched ? nameError() : std::nullopt);
    show(_phoneError, _phoneTouched ? phoneError() : std::nullopt);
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
    _nameLabel->setText(!_compact       ? AppStrings::text("Nom du client (obligatoire)")
                        : _nameRequired ? AppStrings::text("Nom du client *")
                                        : AppStrings::text("Nom du client"));
    _phoneLabel->setText(_compact ? AppStrings::text("Téléphone")
                                  : AppStrings::text("Téléphone du client (facultatif)"));
    if (_name) {
        _name->setAccessibleName(_nameLabel->text());
    }
    if (_phone) {
        _phone->setAccessibleName(_phoneLabel->text());
    }
    showErrors();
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
