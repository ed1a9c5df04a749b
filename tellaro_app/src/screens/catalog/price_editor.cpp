/*
 * Modal form that edits the selling price and purchase cost of one product and prepares the
 * request body for the change, without sending it. The constructor fills the fields from the
 * product's JSON, taking a missing or wrongly typed member as blank. Saving parses both fields,
 * and either shows the first problem and stays open, or stores the body in _result and accepts.
 * The caller reads that result after acceptance and runs the command itself.
 */
#include "tellaro_app/screens/catalog/price_editor.h"

#include "tellaro_controller/app_strings.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <charconv>

namespace tlr {

PriceEditor::PriceEditor(const nlohmann::json& product, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("priceEditor"));
    setWindowTitle(AppStrings::text("Prix et coût d’achat du magasin"));
    setFixedWidth(380);
    // Gives an empty string for a member that is absent or not a string, so an incomplete product
    // cannot make the constructor throw.
    const auto text = [&](const char* key) {
        const auto it = product.find(key);
        return it != product.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A JSON number with a fraction part, such as 1500.0, is not an integer here and leaves the
    // field blank rather than being rounded.
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = product.find(key);
        if (it != product.end() && it->is_number_integer()) {
            return it->get<std::int64_t>();
        }
        return std::nullopt;
    };
    _variantId = text("variant_id");
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(toQString(text("name")), this);
    name->setTextFormat(Qt::PlainText);
    layout->addWidget(name);
    const auto addField = [&](const char* label, const QString& value, const QString& objectName) {
        auto* caption = new QLabel(AppStrings::text(label), this);
        caption->setTextFormat(Qt::PlainText);
        layout->addWidget(caption);
        auto* field = new QLineEdit(value, this);
        field->setObjectName(objectName);
        // This is a hint for on-screen keyboards and does not stop other characters from being
        // typed or pasted, so parseInteger() still has to check the text.
        field->setInputMethodHints(Qt::ImhDigitsOnly);
        field->setLayoutDirection(Qt::LeftToRight);
        layout->addWidget(field);
        return field;
    };
    const auto price = integer("unit_price_xof");
    _price = addField("Prix de vente (FCFA)", price ? QString::number(*price) : QString(),
                      QStringLiteral("priceEditorPrice"));
    // The cost is shown only when the product says it is known. Otherwise the field stays blank
    // instead of suggesting a figure, and save() refuses a blank cost, so the user has to enter
    // one. contains() comes first because operator[] on a const JSON object needs an existing key.
    const bool costKnown =
        product.contains("cost_known") && product["cost_known"].is_boolean() && product["cost_known"].get<bool>();
    const auto cost = integer("unit_cost_xof");
    _cost = addField("Coût d’achat (FCFA)", costKnown && cost ? QString::number(*cost) : QString(),
                     QStringLiteral("priceEditorCost"));
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("priceEditorError"));
    _error->setTextFormat(Qt::PlainText);
    _error->hide();
    layout->addWidget(_error);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(AppStrings::text("Annuler"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("priceEditorCancel"));
    // ActionRole keeps the button box from emitting accepted for this button: the dialog closes
    // through save(), and only once both values have passed.
    auto* saveButton = buttons->addButton(AppStrings::text("Enregistrer"), QDialogButtonBox::ActionRole);
    saveButton->setObjectName(QStringLiteral("priceEditorSave"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    layout->addWidget(buttons);
}

// isVisible() is false while the dialog itself is not shown, so a non-empty text counts as an
// error too. A successful save empties the label.
QString PriceEditor::errorText() const {
    return _error->isVisible() || !_error->text().isEmpty() ? _error->text() : QString();
}

// Strict parse with no trimming and no grouping. With a minimum of 1, "1500" and "+1500" give
// 1500, "1 500" is refused because parsing stops at the space, and "0" falls below the minimum. An
// empty text gives nothing.
std::optional<std::int64_t> PriceEditor::parseInteger(const QString& text, std::int64_t minimum) {
    const std::string digits = text.toStdString();
    if (digits.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // std::from_chars accepts a minus sign but not a plus, so a leading plus is skipped by hand. A
    // lone "+" then leaves an empty range, caught below by first == last.
    if (*first == '+') {
        ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // Whole field only; a value beyond 64 bits is refused rather than wrapped.
    if (first == last || ec != std::errc() || ptr != last || value < minimum) {
        return std::nullopt;
    }
    return value;
}

void PriceEditor::save() {
    // These two messages stay French in every language.
    const auto price = parseInteger(_price->text(), 1);
    if (!price) {
        _error->setText(QStringLiteral("Saisissez un prix positif."));
        _error->show();
        return;
    }
    const auto cost = parseInteger(_cost->text(), 0);
    if (!cost) {
        _error->setText(QStringLiteral("Saisissez un coût positif ou nul."));
        _error->show();
        return;
    }
    _error->clear();
    _error->hide();
    // The body is stored before accept(), because accepting ends the caller's wait and the caller
    // then reads the result. The operation id is made here, so it belongs to this accepted save
    // and not to the opening of the dialog.
    _result = nlohmann::json{
        {"operation_id", newId()}, {"variant_id", _variantId}, {"unit_price_xof", *price}, {"unit_cost_xof", *cost}};
    accept();
}

} // namespace tlr
