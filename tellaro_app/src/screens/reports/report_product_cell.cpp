/*
 * Shows one product in a report: picture, name, reference, barcode and unit identifiers.
 * ReportProductValues::of() reduces the JSON row and the optional product to plain values, and
 * rebuild() copies these into widgets that are created once. setRow() can therefore reuse a cell
 * for another row. A single identifier is shown in the cell, while several are listed in a dialog
 * behind a button.
 */
#include "tellaro_app/screens/reports/report_product_cell.h"

#include "tellaro_app/base/theme.h"
#include "tellaro_app/base/widgets/product_images.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/store_controller.h"

#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <exception>

namespace tlr {

namespace {

// A value shown as text: a text as it stands, null or absent as the empty text, anything else as written.
QString asText(const nlohmann::json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        // Reads the text by reference, which avoids a copy. Other values keep their JSON form, so
        // the number 12 becomes "12".
        return toQString(value.get_ref<const std::string&>());
    }
    return toQString(value.dump());
}

// True also for a key whose value is null. of() uses this to tell "given as empty" from "not
// given".
bool has(const nlohmann::json& object, const char* key) {
    return object.is_object() && object.contains(key);
}

QLabel* selectable(QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Product names and codes are data, so plain text keeps anything that looks like markup from
    // being interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    return label;
}

} // namespace

ReportProductValues ReportProductValues::of(const nlohmann::json& row, const nlohmann::json* product) {
    ReportProductValues values;
    values.name = asText(member(row, "name"));
    values.reference = asText(member(row, "sku"));
    // The row wins as soon as it has the key, even with null, which gives an empty barcode. The
    // product is asked only when the key is absent.
    if (has(row, "barcode")) {
        values.barcode = asText(member(row, "barcode"));
    } else if (product) {
        values.barcode = asText(member(*product, "barcode"));
    }
    // The same precedence applies to the picture: a null or non-text hash in the row means no
    // picture, without a fallback to the product.
    if (has(row, "image_hash")) {
        const nlohmann::json& hash = member(row, "image_hash");
        if (hash.is_string()) {
            values.imageHash = toQString(hash.get_ref<const std::string&>());
        }
    } else if (product) {
        const nlohmann::json& hidden = member(*product, "desktop_hidden");
        // Only a boolean true hides the picture of the product; a missing or differently typed
        // flag does not.
        if (!(hidden.is_boolean() && hidden.get<bool>())) {
            try {
                const std::vector<nlohmann::json> covers = productImages(*product);
                if (!covers.empty()) {
                    values.imageHash = toQString(textMember(covers.front(), "hash"));
                }
            } catch (const std::exception&) {
                // A malformed image list shows no picture; the row stays readable.
            }
        }
    }
    const nlohmann::json& identifiers = member(row, "unit_identifiers");
    if (identifiers.is_array()) {
        for (const auto& entry : identifiers) {
            // Entries that are not texts are skipped, so the count used by rebuild() covers only
            // identifiers that can be shown.
            if (entry.is_string()) {
                values.identifiers.push_back(toQString(entry.get_ref<const std::string&>()));
            }
        }
    }
    return values;
}

ReportProductCell::ReportProductCell(StoreController* controller, nlohmann::json row,
                                     std::optional<nlohmann::json> product, QWidget* parent)
    : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("report-product-cell"));
    setFixedWidth(kWidth);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignTop);
    // The values must be read before the image widget is made, as it takes its hash and label from
    // them.
    _values = ReportProductValues::of(row, product ? &*product : nullptr);

    _image = new StoredProductImage(controller, _values.imageHash, 44, 44, _values.name, true, this);
    _image->setObjectName(QStringLiteral("report-product-image"));
    layout->addWidget(_image, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    _name = selectable(this, QStringLiteral("report-product-name"));
    _name->setFont(corvelFont(14, QFont::DemiBold));
    column->addWidget(_name);
    const QFont small = corvelFont(12);
    QPalette muted = palette();
    muted.setColor(QPalette::WindowText, currentTheme().onSurfaceVariant);
    // The loop goes over the addresses of the member pointers, so it creates the three labels and
    // stores them in one pass. Their object names follow afterwards.
    for (QLabel** line : {&_reference, &_barcode, &_identifier}) {
        *line = selectable(this, QString());
        (*line)->setFont(small);
        (*line)->setPalette(muted);
        column->addWidget(*line);
    }
    _reference->setObjectName(QStringLiteral("report-product-reference"));
    _barcode->setObjectName(QStringLiteral("report-product-barcode"));
    _identifier->setObjectName(QStringLiteral("report-product-identifier"));
    _more = new QPushButton(this);
    _more->setObjectName(QStringLiteral("report-product-identifiers"));
    _more->setFlat(true);
    _more->setFont(small);
    // The lambda drops the dialog pointer that showIdentifiers() returns to direct callers.
    connect(_more, &QPushButton::clicked, this, [this] { showIdentifiers(); });
    column->addWidget(_more, 0, Qt::AlignLeading);
    layout->addLayout(column, 1);
    rebuild();
}

void ReportProductCell::setRow(const nlohmann::json& row, const std::optional<nlohmann::json>& product) {
    ReportProductValues values = ReportProductValues::of(row, product ? &*product : nullptr);
    // Unchanged values leave the widgets alone, so refreshing a report does not redraw each cell.
    if (values == _values) {
        return;
    }
    _values = std::move(values);
    rebuild();
}

void ReportProductCell::rebuild() {
    _image->setHash(_values.imageHash);
    _image->setLabel(_values.name);
    // No picture, no space kept for it.
    _image->setVisible(_values.imageHash.has_value());
    _name->setText(_values.name);
    _reference->setText(AppStrings::format("Référence · {0}", {_values.reference}));
    _reference->setVisible(!_values.reference.isEmpty());
    _barcode->setText(AppStrings::format("Code-barres · {0}", {AppStrings::ltr(_values.barcode)}));
    // A barcode equal to the reference is hidden, since it would show the same code twice.
    _barcode->setVisible(!_values.barcode.isEmpty() && _values.barcode != _values.reference);
    const std::size_t count = _values.identifiers.size();
    _identifier->setText(count == 1 ? AppStrings::format("Identifiant · {0}", {AppStrings::ltr(_values.identifiers[0])})
                                    : QString());
    // With no identifier both the line and the button are hidden, with one the line appears, and
    // from two on the button replaces it.
    _identifier->setVisible(count == 1);
    _more->setText(AppStrings::format("Voir les {0} identifiants", {static_cast<qulonglong>(count)}));
    _more->setVisible(count >= 2);
}

QStringList ReportProductCell::detailLines() const {
    QStringList lines;
    for (const QLabel* line : {_reference, _barcode, _identifier}) {
        // isHidden() tells whether the label itself was hidden. isVisible() would be false for all
        // of them until the cell is on screen.
        if (!line->isHidden()) {
            lines << line->text();
        }
    }
    if (!_more->isHidden()) {
        lines << _more->text();
    }
    return lines;
}

QDialog* ReportProductCell::showIdentifiers() {
    // One dialog exists per cell: a second call brings the open one to the front and returns it.
    if (_dialog) {
        _dialog->raise();
        return _dialog;
    }
    // The dialog belongs to the window and lists the identifiers as they are now. A later setRow()
    // does not change an open dialog.
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("report-product-identifiers-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(_values.name);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(_values.name, dialog);
    title->setTextFormat(Qt::PlainText);
    title->setFont(corvelFont(16, QFont::DemiBold));
    layout->addWidget(title);
    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("report-product-identifiers-list"));
    scroll->setFixedSize(450, 340);
    // Lets the content follow the width of the scroll area, so long identifiers wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (const QString& identifier : _values.identifiers) {
        QLabel* line = selectable(content, QStringLiteral("report-product-identifier-entry"));
        line->setText(AppStrings::ltr(identifier));
        line->setContentsMargins(0, 6, 0, 6);
        list->addWidget(line);
    }
    // The stretch takes the spare height, which keeps a short list at the top.
    list->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    auto* close = new QPushButton(AppStrings::text("Fermer"), dialog);
    close->setObjectName(QStringLiteral("report-product-identifiers-close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignTrailing);
    _dialog = dialog;
    // open() returns at once, so the caller receives a dialog that is still shown and that deletes
    // itself when closed.
    dialog->open();
    return dialog;
}

} // namespace tlr
