/*
 * Turns a sale document in JSON into a preview widget shaped like a till receipt, and builds a
 * sample ticket for print tests. readReceipt first checks and formats the values into a plain
 * model; the widget constructor then lays that model out from top to bottom, with dividers between
 * the sections. Amounts are whole francs in 64-bit integers, and quantities are counted in
 * thousandths of a unit. Row labels stay French in the model until they are drawn, while row
 * values are stored ready to show.
 */
#include "tellaro_app/screens/documents/grocery_receipt.h"
#include "tlr_domain/json_member.h"

#include "base/documents/document_values.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <vector>

namespace tlr {

using nlohmann::json;

namespace {

using documents::textOf;

std::int64_t amount(const json& value) {
    // Null counts as zero, so an optional amount needs no test at the call site; any other value
    // has to pass checkedInt.
    return value.is_null() ? 0 : checkedInt(value, "amount");
}

// One label and value pair, used both for the identity block above the lines and for the totals
// below them.
struct Row {
    QString label; // French, translated when shown
    QString value;
};

// One article, shown on two levels: the name in bold on its own line, then quantity and unit price
// on one side with the line total on the other.
struct ReceiptLine {
    QString name;
    QString label;
    QString total;
};

// Everything the preview shows, already formatted. Since it is filled completely before the first
// child widget is created, a document that fails a check never produces a half-built receipt.
struct ReceiptModel {
    QString headerName;
    QStringList headerLines;
    bool test = false;
    std::vector<Row> identity;
    std::vector<ReceiptLine> lines;
    std::vector<Row> totals;
    // Independent of toCheck: one follows the payment status, the other the document status, so
    // both notices can appear on the same receipt.
    bool pendingVerification = false;
    bool toCheck = false;
};

ReceiptModel readReceipt(const json& document, const QString& shopName) {
    ReceiptModel m;
    const json profile = businessProfile(member(document, "business_profile"));
    m.headerName = documents::documentHeaderName(profile, document, shopName);
    for (const char* key : {"address", "phone"}) {
        const QString value = toQString(profile.value(key, std::string()));
        if (!value.isEmpty()) {
            m.headerLines << value;
        }
    }
    const QString ifu = toQString(profile.value("ifu", std::string()));
    if (!ifu.isEmpty()) {
        m.headerLines << t("IFU :") + QLatin1Char(' ') + ifu;
    }
    const QString rccm = toQString(profile.value("rccm", std::string()));
    if (!rccm.isEmpty()) {
        m.headerLines << t("RCCM :") + QLatin1Char(' ') + rccm;
    }
    m.test = member(document, "document_type") == "print_test";
    m.identity.push_back({TLR_TR("Reçu n°"), textOf(member(document, "receipt_number"))});
    m.identity.push_back({TLR_TR("Date"), documentDate(member(document, "occurred_at"))});
    // These rows appear only when they have text, unlike the number and date above, which are
    // added in any case. The sample ticket leaves all three empty and so shows none of them.
    const std::pair<const char*, const char*> optional[] = {{TLR_TR("Caissier / caissière"), "cashier_name"},
                                                            {TLR_TR("Client"), "customer_name"},
                                                            {TLR_TR("Téléphone"), "customer_phone"}};
    for (const auto& [label, key] : optional) {
        const QString value = textOf(member(document, key));
        if (!value.isEmpty()) {
            m.identity.push_back({QString::fromUtf8(label), value});
        }
    }
    // A list of objects; an object in its place fails "invalid_json" rather than pass its values for lines.
    for (const json& line : documents::objectList(member(document, "lines"))) {
        // The bounds are in thousandths: 1 stands for 0.001 unit and 9'000'000'000 for nine
        // million units, so zero and negative quantities are refused.
        const std::int64_t milli = checkedInt(member(line, "quantity_milli"), "quantity", 1, 9'000'000'000);
        // The unit price is written bare and only the total is grouped with its currency: a price
        // of 3500 and a total of 7000 give "3500" and "7 000 FCFA". The total comes from the
        // document and is not recomputed from quantity and price.
        m.lines.push_back({textOf(member(line, "name")),
                           toQString(Quantity::text(milli)) + QStringLiteral(" × ") +
                               QString::number(amount(member(line, "unit_price_xof"))),
                           groceryAmount(amount(member(line, "total_xof")))});
    }
    m.totals.push_back({TLR_TR("TOTAL À PAYER"), groceryAmount(amount(member(document, "total_xof")))});
    const QString method = textOf(member(document, "payment_method"));
    // The method is translated here because the drawing code translates labels but not values. Any
    // method other than "cash" and "card", including an empty one, is shown as mobile money.
    m.totals.push_back({TLR_TR("Paiement"), method == QLatin1String("cash")   ? t("Espèces")
                                            : method == QLatin1String("card") ? t("Carte")
                                                                              : t("Mobile money")});
    // Cash received and change are listed for cash payments only, which makes four rows of totals
    // instead of two.
    if (method == QLatin1String("cash")) {
        m.totals.push_back({TLR_TR("Montant reçu"), groceryAmount(groceryCashReceived(document))});
        m.totals.push_back({TLR_TR("Monnaie rendue"), groceryAmount(amount(member(document, "change_xof")))});
    }
    m.pendingVerification = member(document, "payment_status") == "pending_verification";
    // The fallback to local_status applies only when status is null; a status that is present wins
    // whatever it says.
    const json& status =
        member(document, "status").is_null() ? member(document, "local_status") : member(document, "status");
    // Anything other than exactly "consolidated" asks for a check, a missing status included.
    // Print tests are exempt, as they are not sales.
    m.toCheck = status != "consolidated" && !m.test;
    return m;
}

// The start edge of the interface language: a label otherwise aligns by its own text's direction.
Qt::Alignment startEdge() {
    // AlignAbsolute stops Qt from mirroring the side chosen here; without it, the right edge
    // picked for Arabic would be flipped back to the left in a right-to-left layout.
    return Qt::AlignAbsolute | (AppStrings::language() == AppLanguage::ar ? Qt::AlignRight : Qt::AlignLeft);
}

// Callers give only the horizontal alignment, as the top is added inside. The default argument is
// evaluated at each call, so a label follows the language in force when it is created.
QLabel* blackLabel(const QString& text, QWidget* parent, int pixelSize = 12, int weight = 400,
                   Qt::Alignment alignment = startEdge()) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignTop);
    QFont font(QStringLiteral("CorvelSans"));
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    // Fixed colours keep the text readable on the white strip under a dark theme, where the
    // default text colour could be light.
    label->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    return label;
}

} // namespace

QString groceryAmount(std::int64_t value) {
    // The sign is set aside so that grouping counts digits only. Left in place, "-500" would have
    // four characters and come out as "- 500".
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Inserts spaces from the right, so positions still to be visited do not shift. For 1234567
    // the index starts at 4, giving "1234 567", then 1, giving "1 234 567", and stops at -2. With
    // three digits or fewer it starts at zero or below and nothing is inserted.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) {
        digits.insert(i, QLatin1Char(' '));
    }
    return (negative ? QStringLiteral("-") : QString()) + digits + QStringLiteral(" FCFA");
}

std::int64_t groceryCashReceived(const json& document) {
    const json& tendered = member(document, "cash_tendered_xof");
    // A recorded zero is used as it stands; only a null falls through to the sum below. With 12200
    // collected and 2800 given back, that sum yields 15000.
    if (!tendered.is_null()) {
        return amount(tendered);
    }
    return amount(member(document, "collected_xof")) + amount(member(document, "change_xof"));
}

// The result goes through readReceipt like a real sale. Its "print_test" type selects the test
// heading, and its confirmed payment keeps the payment notice off the strip.
json sampleGroceryReceipt(const QString& shopName, const json& businessDetails) {
    json lines = json::array();
    const std::tuple<const char*, int, int> rows[] = {{"Lait en poudre (1 kg)", 2000, 3500},
                                                      {"Riz local (sac 5 kg)", 1000, 2200},
                                                      {"Boîtes de sardines", 3000, 1000}};
    for (const auto& [name, milli, price] : rows) {
        json line = json::object();
        line["name"] = name;
        line["quantity_milli"] = milli;
        line["unit_price_xof"] = price;
        // Widened to 64 bits before multiplying, and divided last so that fractions of a unit are
        // not lost: 1500 thousandths at 3500 give 5250000, then 5250. The three rows here give
        // 7000, 2200 and 3000.
        line["total_xof"] = std::int64_t(milli) * price / 1000;
        lines.push_back(line);
    }
    json ticket = json::object();
    ticket["document_type"] = "print_test";
    ticket["receipt_mode"] = "grocery";
    ticket["shop_name"] = toUtf8(shopName);
    ticket["business_profile"] = businessDetails;
    ticket["receipt_number"] = "TEST-IMPRESSION";
    ticket["occurred_at"] = toUtf8(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    ticket["cashier_name"] = "";
    ticket["customer_name"] = "";
    ticket["customer_phone"] = "";
    ticket["status"] = "consolidated";
    ticket["payment_method"] = "cash";
    ticket["payment_status"] = "confirmed";
    // Written by hand, not summed from the lines, so it must be changed along with the rows above:
    // 7000 + 2200 + 3000 = 12200, and 15000 tendered minus 12200 leaves 2800 in change.
    ticket["total_xof"] = 12200;
    ticket["cash_tendered_xof"] = 15000;
    ticket["collected_xof"] = 12200;
    ticket["change_xof"] = 2800;
    ticket["lines"] = lines;
    return ticket;
}

GroceryReceiptPreview::GroceryReceiptPreview(const json& document, const QString& shopName, QWidget* parent)
    : QWidget(parent) {
    const ReceiptModel m = readReceipt(document, shopName);
    setObjectName(QStringLiteral("grocery-preview"));
    setFixedWidth(stripWidth);
    // The Window colour of the palette is painted only when the widget fills its own background,
    // so both settings are needed for a strip that stays white in any theme.
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);

    // This helper and the next append to the end of the column, so the order of the calls below is
    // the order on the receipt.
    auto divider = [this, column] {
        auto* line = new QFrame(this);
        line->setObjectName(QStringLiteral("grocery-divider"));
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: black;"));
        column->addSpacing(6);
        column->addWidget(line);
        column->addSpacing(6);
    };
    // Both texts are shown exactly as passed, so a caller with a French label has to translate it
    // first.
    auto row = [this, column](const QString& label, const QString& value) {
        auto* holder = new QWidget(this);
        holder->setObjectName(QStringLiteral("grocery-row"));
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(0, 3, 0, 3);
        layout->setSpacing(8);
        auto* name = blackLabel(label, holder);
        name->setObjectName(QStringLiteral("grocery-row-label"));
        auto* amountLabel = blackLabel(value, holder, 12, 400, Qt::AlignAbsolute | Qt::AlignRight);
        amountLabel->setObjectName(QStringLiteral("grocery-row-value"));
        // The label takes the spare width through its stretch of 1, while the value keeps to the
        // size it asks for. Both stay at the top, so the value lines up with the first line of a
        // wrapped label.
        layout->addWidget(name, 1, Qt::AlignTop);
        layout->addWidget(amountLabel, 0, Qt::AlignTop);
        column->addWidget(holder);
    };

    column->addWidget(blackLabel(m.headerName, this, 16, 700, Qt::AlignHCenter));
    for (const QString& line : m.headerLines) {
        column->addWidget(blackLabel(line, this, 12, 400, Qt::AlignHCenter));
    }
    divider();
    column->addWidget(
        blackLabel(m.test ? t("TEST D’IMPRESSION") : t("TICKET DE CAISSE"), this, 12, 400, Qt::AlignHCenter));
    for (const Row& r : m.identity) {
        row(t(r.label), r.value);
    }
    divider();
    for (const ReceiptLine& line : m.lines) {
        auto* name = blackLabel(line.name, this, 12, 700);
        name->setObjectName(QStringLiteral("grocery-line-name"));
        column->addWidget(name);
        // No translation here: the label consists of a quantity and a price, not of a fixed text.
        row(line.label, line.total);
    }
    divider();
    for (const Row& r : m.totals) {
        row(t(r.label), r.value);
    }
    if (m.pendingVerification) {
        column->addWidget(blackLabel(t("Paiement à vérifier"), this));
    }
    if (m.toCheck) {
        column->addWidget(blackLabel(t("Document à vérifier avant encaissement définitif."), this));
    }
    divider();
    column->addWidget(blackLabel(t("Merci de votre visite et à bientôt !"), this, 12, 400, Qt::AlignHCenter));
}

} // namespace tlr
