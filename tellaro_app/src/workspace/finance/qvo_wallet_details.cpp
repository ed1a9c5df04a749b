/*
 * Turns one wallet entry, either a withdrawal request or a payout, into a dialog of labelled
 * lines. qvoWalletEntryRows() picks the label and value pairs and drops the empty ones; the
 * QvoWalletDetails constructor then translates the labels and lays the pairs out in a scrolling
 * column, followed by the status message and the products. The small readers at the top turn a
 * member of the wrong JSON type into an empty value, so an incomplete entry gives fewer lines and
 * not an error.
 */
#include "tellaro_app/workspace/finance/qvo_wallet_details.h"

#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/workspace/qvo_notice.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/label_colon.h"
#include "tlr_contracts/qvo_json_rules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <array>

namespace tlr {

namespace {

// A member read as an optional object: anything that is not one reads as empty.
const nlohmann::json& objectOf(const nlohmann::json& object, const char* key) {
    // Static because the function returns a reference: the fallback must outlive the call. In the
    // other case the reference points into the caller's JSON, which must stay alive while it is
    // used.
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_object() ? value : empty;
}

// A number or an object under the key gives an empty string, which the callers treat as nothing to
// show.
QString textOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json& value = qvoMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Money is shown as the entry's own "formatted" text; no amount is computed or rounded here.
QString moneyOf(const nlohmann::json& object, const char* key) {
    return textOf(objectOf(object, key), "formatted");
}

// The elements of a list that are objects; anything else in the list is left out.
std::vector<nlohmann::json> rowsOf(const nlohmann::json& value) {
    // The elements are copied, so the result does not depend on the source and can be looped over
    // directly as a temporary.
    std::vector<nlohmann::json> rows;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (element.is_object()) {
                rows.push_back(element);
            }
        }
    }
    return rows;
}

// Accepts a string or a number, since an order number or a quantity can come as either: 42 and
// "42" both give "42". Booleans, null, lists and objects give an empty text.
QString writtenAsText(const nlohmann::json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_number_integer()) {
        return QString::fromStdString(value.dump());
    }
    if (value.is_number_float()) {
        return QString::fromStdString(value.dump());
    }
    return {};
}

// Pairs a member of "details" with its French source label, in display order. The size is part of
// the type, so it has to change when a line is added or removed.
constexpr std::array<std::pair<const char*, const char*>, 13> kBreakdown{{
    {"products_subtotal", TLR_TR("Total des produits")},
    {"product_tax", TLR_TR("Taxes des produits")},
    {"shipping_total", TLR_TR("Expédition")},
    {"shipping_tax", TLR_TR("Taxes de livraison")},
    {"product_commission", TLR_TR("Commission des produits")},
    {"shipping_commission", TLR_TR("Commission d’expédition")},
    {"vendor_products_earning", TLR_TR("Revenu des produits")},
    {"vendor_shipping_earning", TLR_TR("Revenu d’expédition")},
    {"vendor_earning", TLR_TR("Revenu vendeur")},
    {"lpv_delivery_gross_total", TLR_TR("Livraison par partenaire")},
    {"lpv_delivery_company_share", TLR_TR("Part du partenaire")},
    {"lpv_delivery_platform_commission", TLR_TR("Commission du partenaire")},
    {"lpv_delivery_payment_fee", TLR_TR("Frais de paiement du partenaire")},
}};

} // namespace

// The request flag selects which members are read; amount, date and status are common to both
// kinds. Labels are returned as untranslated source texts, so the caller has to pass them through
// t(), while the values are final.
std::vector<std::pair<QString, QString>> qvoWalletEntryRows(const nlohmann::json& entry, bool request) {
    std::vector<std::pair<QString, QString>> rows;
    auto add = [&rows](const char* label, QString value) {
        rows.emplace_back(QString::fromUtf8(label), std::move(value));
    };
    const nlohmann::json& details = objectOf(entry, "details");
    add(TLR_TR("Montant"), moneyOf(entry, "amount"));
    add(TLR_TR("Date"), textOf(objectOf(entry, "date"), "label"));
    add(TLR_TR("Statut"), t(textOf(objectOf(entry, "status"), "label")));
    if (request) {
        add(TLR_TR("Moyen de paiement"), textOf(objectOf(entry, "method"), "label"));
        add(TLR_TR("Frais"), moneyOf(entry, "charge"));
        add(TLR_TR("Montant à recevoir"), moneyOf(entry, "receivable"));
        add(TLR_TR("Note"), textOf(entry, "note"));
        // These rows bring their own labels from the entry, for instance the payment details of
        // the chosen method.
        for (const auto& row : rowsOf(qvoMember(details, "rows"))) {
            rows.emplace_back(textOf(row, "label"), textOf(row, "value"));
        }
    } else {
        const nlohmann::json& refund = objectOf(entry, "refund");
        // Only a JSON true counts; 1 or "true" does not bring up the refunded amount.
        if (qvoMember(refund, "is_refund") == nlohmann::json(true)) {
            add(TLR_TR("Montant remboursé"), moneyOf(refund, "total_refunded"));
        }
        add(TLR_TR("Commande groupée"), writtenAsText(qvoMember(entry, "global_order_number")));
        // The table's order, whatever the order of the members in the entry.
        for (const auto& [key, label] : kBreakdown) {
            if (!qvoMember(details, key).is_null()) {
                add(label, moneyOf(details, key));
            }
        }
    }
    // Done once at the end, so the lines above can add a value without testing it. A breakdown
    // member without a "formatted" text also disappears here.
    std::erase_if(rows, [](const auto& row) { return row.second.isEmpty(); });
    return rows;
}

// Everything shown is read from the entry during construction; later changes to the entry do not
// reach the dialog.
QvoWalletDetails::QvoWalletDetails(const nlohmann::json& entry, bool request, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("qvo-wallet-details"));
    const QString title = request ? t("Détails de la demande") : t("Détails du versement");
    setWindowTitle(title);
    setMinimumWidth(620);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    auto* heading = plainTextLabel(title, body, 18, QFont::DemiBold);
    heading->setAlignment(startEdge());
    column->addWidget(heading);
    // The value is appended untranslated after the translated label, and each line can be selected
    // with the mouse so that a reference or an amount can be copied.
    for (const auto& [label, value] : qvoWalletEntryRows(entry, request)) {
        auto* line = plainTextLabel(t(label) + labelColon() + value, body, 14);
        line->setObjectName(QStringLiteral("qvo-wallet-detail-row"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setAlignment(startEdge());
        column->addWidget(line);
    }
    const QString message = textOf(objectOf(entry, "status"), "message");
    if (!message.isEmpty()) {
        column->addWidget(qvoNotice(message, body));
    }
    // Products are looked up whatever the request flag says; an entry without a product list
    // simply adds no row.
    for (const auto& product : rowsOf(qvoMember(objectOf(entry, "details"), "products"))) {
        auto* row = new QWidget(body);
        row->setObjectName(QStringLiteral("qvo-wallet-detail-product"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 4, 0, 4);
        auto* texts = new QVBoxLayout();
        auto* name = plainTextLabel(textOf(product, "name"), row, 14, QFont::DemiBold);
        name->setAlignment(startEdge());
        texts->addWidget(name);
        // A null quantity shows a dash in its place, so the unit price still reads as one: "— ×
        // 500 FCFA" beside "3 × 500 FCFA".
        const nlohmann::json& quantity = qvoMember(product, "qty");
        auto* price = plainTextLabel((quantity.is_null() ? QStringLiteral("—") : writtenAsText(quantity)) +
                                         QString::fromUtf8(" × ") + moneyOf(product, "unit_price"),
                                     row, 12);
        price->setObjectName(QStringLiteral("qvo-wallet-detail-product-quantity"));
        price->setAlignment(startEdge());
        texts->addWidget(price);
        // The stretch gives the spare width to the name and price, which leaves the unwrapped line
        // total at the far edge.
        line->addLayout(texts, 1);
        auto* total = plainTextLabel(moneyOf(product, "line_total"), row, 14);
        total->setWordWrap(false);
        line->addWidget(total, 0, Qt::AlignVCenter);
        column->addWidget(row);
    }
    // Takes up the height left over when the content is shorter than the view, keeping the lines
    // together at the top.
    column->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll);
    auto* close = new QPushButton(t("Fermer"), this);
    close->setObjectName(QStringLiteral("qvo-wallet-details-close"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // AlignAbsolute keeps the button on the right even in a right-to-left layout, where AlignRight
    // alone would be mirrored.
    outer->addWidget(close, 0, Qt::AlignRight | Qt::AlignAbsolute);
}

} // namespace tlr
