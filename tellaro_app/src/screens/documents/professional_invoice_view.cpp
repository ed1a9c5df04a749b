/*
 * Builds an invoice or pro forma page as a widget from one JSON document. The constructor first
 * runs readInvoice, which turns the JSON into an InvoiceModel of display strings, and then lays
 * the page out from top to bottom using that model alone, so a document that fails to read throws
 * before any child widget exists. Texts go through label(), which sets plain text, wrapping and
 * the language's start edge; callers override those settings afterwards where a cell needs
 * something else. Header sizes are shared with kNumberWidth, which limits the width of the invoice
 * number.
 */
#include "tellaro_app/base/theme.h"
#include "tellaro_app/screens/documents/professional_invoice.h"
#include "tlr_domain/json_member.h"

#include "base/documents/document_values.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_app/base/widgets/shell_components.h"
#include "tellaro_app/screens/documents/invoice_qr.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <vector>

namespace tlr {

using nlohmann::json;

namespace {

// The theme's colours (light form).
const QColor primaryColor(0x3B, 0x6D, 0x11);
// Background of the header block; onPrimaryContainer is the text colour laid over it.
const QColor primaryContainer(0xBB, 0xF2, 0x8E);
const QColor onPrimaryContainer(0x0B, 0x20, 0x00);
const QColor surfaceContainerHighest(0xE2, 0xE3, 0xD8);
const QColor errorColor(0xBA, 0x1A, 0x1A);

using documents::textOf;

// A missing key gives an empty string, but a key holding anything other than a string, null
// included, makes value() throw. Used on the profile returned by businessProfile, while raw
// document members go through textOf.
QString text(const json& object, const char* key) {
    return toQString(object.value(key, std::string()));
}

// Null counts as zero, so an absent optional amount such as a discount or change simply drops its
// row. Any other value must pass checkedInt.
std::int64_t amount(const json& value) {
    return value.is_null() ? 0 : checkedInt(value, "amount");
}

// A list of objects; anything but a list (an object included, whose values would otherwise pass for its
// elements) fails "invalid_json".
std::vector<json> maps(const json& value) {
    return documents::objectList(value);
}

// The last return is the fallback: whatever is neither "cash" nor "card", an empty method
// included, is shown as mobile money.
QString methodLabel(const QString& method) {
    if (method == QLatin1String("cash")) {
        return t("Espèces");
    }
    if (method == QLatin1String("card")) {
        return t("Carte");
    }
    return t("Mobile money");
}

// One table row, already formatted; the grid prints these strings without further conversion.
struct Line {
    QString name;
    QStringList identifiers;
    QString quantity;
    QString unitPrice;
    QString total;
};

struct Total {
    QString label; // French, translated when shown
    QString value;
    // Marks the rows that matter most: totalRow gives them a bold label and a larger, heavier
    // value.
    bool strong = false;
};

// Everything the view shows, read and checked before any widget is made.
struct InvoiceModel {
    // At most one of these two flags is set, as both come from the same document_type. With
    // neither set the document is treated as an ordinary invoice.
    bool proforma = false;
    bool manual = false;
    QString headerName;
    QStringList contact;
    QString rccm;
    QString ifu;
    QString number;
    QStringList dates;
    QString customer;
    QString phone;
    QStringList proformaLines;
    QString subject;
    std::vector<Line> lines;
    std::vector<Total> totals;
    QStringList payments;
    // Empty when there is nothing to report: for every pro forma and for a consolidated invoice.
    std::optional<QString> status;
    QString paymentTerms;
    QString delivery;
    QString notes;
    // Set only when the shop's url passes publicStoreUrl; it decides which closing line the page
    // gets.
    std::optional<json> platformShop;
};

// Collects all the page's content in one pass. Branches on m.proforma choose both the keys to read
// and the rows to build, so a new document type has to be considered at each of them.
InvoiceModel readInvoice(const json& document, const QString& shopName) {
    InvoiceModel m;
    m.proforma = member(document, "document_type") == "proforma";
    m.manual = member(document, "document_type") == "manual_invoice";
    const json profile = businessProfile(member(document, "business_profile"));
    m.headerName = documents::documentHeaderName(profile, document, shopName);
    // The order of the keys is the order of the header lines; empty values are left out so that
    // they leave no blank line.
    for (const char* key : {"address", "phone", "email", "website"}) {
        const QString value = text(profile, key);
        if (!value.isEmpty()) {
            m.contact << value;
        }
    }
    m.rccm = text(profile, "rccm");
    m.ifu = text(profile, "ifu");
    // The two kinds keep their number under different keys. An empty result is kept and becomes
    // the preview wording in the header.
    m.number = textOf(member(document, m.proforma ? "number" : "receipt_number"));
    if (m.proforma) {
        m.dates << AppStrings::format("Émise le {0}", {proformaDateLabel(member(document, "issue_date"))})
                << AppStrings::format("Valable jusqu’au {0}", {proformaDateLabel(member(document, "valid_until"))});
    } else {
        m.dates << documentDate(member(document, "occurred_at"));
    }
    m.customer = textOf(member(document, "customer_name"));
    m.phone = textOf(member(document, "customer_phone"));
    // These fields are read for a pro forma only; for other documents the lists and subject stay
    // empty.
    if (m.proforma) {
        for (const char* key : {"customer_address", "customer_email"}) {
            const QString value = textOf(member(document, key));
            if (!value.isEmpty()) {
                m.proformaLines << value;
            }
        }
        const QString reference = textOf(member(document, "reference"));
        if (!reference.isEmpty()) {
            m.proformaLines << AppStrings::format("Référence client : {0}", {reference});
        }
        m.subject = textOf(member(document, "subject"));
    }
    for (const json& line : maps(member(document, "lines"))) {
        Line row;
        row.name = textOf(member(line, "name"));
        for (const std::string& identifier : unitIdentifiers(member(line, "unit_identifiers"))) {
            row.identifiers << toQString(identifier);
        }
        // The accepted range starts at 1, so a line with quantity zero or below is refused. The
        // upper bound does not fit in 32 bits, which is why the value is held as std::int64_t.
        const std::int64_t milli = checkedInt(member(line, "quantity_milli"), "quantity", 1, 9'000'000'000);
        row.quantity = toQString(Quantity::text(milli));
        row.unitPrice = fcfa(amount(member(line, "unit_price_xof")));
        row.total = fcfa(amount(member(line, "total_xof")));
        m.lines.push_back(row);
    }
    // Amounts are shown as stored; no sum is made here. With subtotal 10000, discount 1000, fees
    // 0, rate 0 and total 9000, the rows are Sous-total, Remise and Total proposé: the fees and
    // tax rows are skipped because their values are not above zero.
    if (m.proforma) {
        m.totals.push_back({TLR_TR("Sous-total"), fcfa(amount(member(document, "subtotal_xof")))});
        const std::int64_t discount = amount(member(document, "discount_xof"));
        if (discount > 0) {
            // The discount is stored as a positive amount, so the minus sign is put in front of
            // the text rather than taken from the number.
            m.totals.push_back({TLR_TR("Remise"), QStringLiteral("− ") + fcfa(discount)});
        }
        const std::int64_t fees = amount(member(document, "fees_xof"));
        if (fees > 0) {
            m.totals.push_back({TLR_TR("Frais complémentaires"), fcfa(fees)});
        }
        // The rate, not the tax amount, decides whether the row appears. It is in basis points:
        // 1800 means 18 %.
        const std::int64_t rate = amount(member(document, "tax_basis_points"));
        if (rate > 0) {
            m.totals.push_back({fillPlaceholders(TLR_TR("Taxe ajoutée ({0})"), {proformaTaxLabel(rate)}),
                                fcfa(amount(member(document, "tax_xof")))});
        }
        m.totals.push_back({TLR_TR("Total proposé"), fcfa(amount(member(document, "total_xof"))), true});
    } else {
        // For a final invoice the paid and remaining amounts come from documentPaid and
        // documentDue, which take the whole document instead of a single field.
        m.totals.push_back({TLR_TR("Total"), fcfa(amount(member(document, "total_xof"))), true});
        m.totals.push_back({TLR_TR("Payé"), fcfa(documentPaid(document))});
        m.totals.push_back({TLR_TR("Reste à payer"), fcfa(documentDue(document)), true});
        const std::int64_t change = amount(member(document, "change_xof"));
        if (change > 0) {
            m.totals.push_back({TLR_TR("Monnaie rendue"), fcfa(change)});
        }
    }
    // Each payment becomes one line of text: date · method · amount, followed by · and the
    // reference when there is one.
    for (const json& payment : maps(member(document, "payments"))) {
        QString line = documentDate(member(payment, "created_at")) + QStringLiteral(" · ") +
                       methodLabel(textOf(member(payment, "method"))) + QStringLiteral(" · ") +
                       fcfa(amount(member(payment, "amount_xof")));
        const QString reference = textOf(member(payment, "reference"));
        if (!reference.isEmpty()) {
            line += QStringLiteral(" · ") + AppStrings::format("Réf. {0}", {reference});
        }
        m.payments << line;
    }
    const json& status = member(document, "status");
    // Three outcomes: consolidated leaves the status empty, rejected or conflict_review shows the
    // reconciliation error or a general wording when that is empty, and every other value is
    // reported as waiting for synchronisation. A pro forma skips the test altogether.
    if (!m.proforma && status != "consolidated") {
        if (status == "rejected" || status == "conflict_review") {
            const QString reason = textOf(member(document, "reconciliation_error"));
            m.status =
                AppStrings::format("Document à examiner : {0}",
                                   {reason.isEmpty() ? QString::fromUtf8(TLR_TR("rapprochement nécessaire")) : reason});
        } else {
            m.status = t("Document conservé sur cette caisse ; synchronisation avec le serveur local en attente.");
        }
    }
    // A pro forma carries its own payment terms; other documents take those of the business
    // profile.
    m.paymentTerms = m.proforma ? textOf(member(document, "payment_terms")) : text(profile, "payment_terms");
    if (m.proforma) {
        m.delivery = textOf(member(document, "delivery_terms"));
        m.notes = textOf(member(document, "notes"));
    }
    const json& shop = member(document, "platform_shop");
    if (shop.is_object()) {
        const json checked = objectMap(shop);
        // The contains test must come first: operator[] on a const json object with a missing key
        // is undefined behaviour.
        if (checked.contains("url") && publicStoreUrl(checked["url"])) {
            m.platformShop = checked;
        }
    }
    return m;
}

// The start edge of the interface language. A label aligns by its own text's direction otherwise, which
// would put a French name at the left of an Arabic invoice.
Qt::Alignment startEdge() {
    // AlignAbsolute stops Qt from mirroring left and right in a right-to-left layout. Without it
    // the choice made here for Arabic would be flipped a second time.
    return Qt::AlignAbsolute | (AppStrings::language() == AppLanguage::ar ? Qt::AlignRight : Qt::AlignLeft);
}
Qt::Alignment endEdge() {
    return Qt::AlignAbsolute | (AppStrings::language() == AppLanguage::ar ? Qt::AlignLeft : Qt::AlignRight);
}

// A pixelSize of 0 keeps the inherited size, and with weight 400 as well the font is not touched
// at all. The returned label belongs to parent.
QLabel* label(const QString& value, QWidget* parent, int pixelSize = 0, int weight = 400, const char* name = nullptr) {
    auto* l = new QLabel(value, parent);
    // Names and notes come from the document, so plain text keeps characters such as < and & as
    // typed instead of letting QLabel detect rich text.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAlignment(startEdge() | Qt::AlignVCenter);
    if (pixelSize > 0 || weight != 400) {
        QFont f = l->font();
        if (pixelSize > 0) {
            f.setPixelSize(pixelSize);
        }
        f.setWeight(QFont::Weight(weight));
        l->setFont(f);
    }
    if (name != nullptr) {
        l->setObjectName(QString::fromUtf8(name));
    }
    return l;
}

// What the header leaves to the title's side: the view's 820 pixels less the header's inner space, the
// identity column and the gap between them.
constexpr int kNumberWidth = 820 - 44 - 350 - 36 - 4;

// Shrinks the font one pixel at a time until the text fits or the size reaches 9. From 13 px that
// is at most four steps; text still too wide at 9 px keeps that size.
void fitOneLine(QLabel* label, int width) {
    QFont font = label->font();
    // pixelSize() is -1 for a font set in points, so QFontInfo supplies the pixel size actually in
    // use as the starting value.
    int size = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
    while (size > 9 && QFontMetrics(font).horizontalAdvance(label->text()) > width) {
        font.setPixelSize(--size);
    }
    label->setFont(font);
}

// A widget's own style sheet takes precedence over those of its ancestors, so this colour wins
// over the page's QLabel rule.
void colour(QWidget* widget, const QColor& color) {
    widget->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

// One totals row: the label takes the free width, the value sits at the end.
QWidget* totalRow(const Total& total, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("invoice-total"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(16);
    // The label is kept in French in the model and goes through t() only here.
    auto* name = label(t(total.label), row, 0, total.strong ? 700 : 400, "invoice-total-label");
    auto* value = label(total.value, row, total.strong ? 18 : 15, total.strong ? 800 : 400, "invoice-total-value");
    // The value must stay whole on one line; the label beside it has the stretch and wraps
    // instead.
    value->setWordWrap(false);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(name, 1);
    layout->addWidget(value, 0);
    return row;
}

// The line is drawn at mid-height, so a larger height doubles as spacing: 32 leaves roughly 16 px
// above and below, while 1 gives the bare line.
QFrame* divider(QWidget* parent, int height) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(height);
    return line;
}

} // namespace

ProfessionalInvoice::ProfessionalInvoice(const json& document, const QString& shopName, QWidget* parent)
    : QWidget(parent) {
    const InvoiceModel m = readInvoice(document, shopName);
    setObjectName(QStringLiteral("professional-invoice"));
    // A page of paper in either theme: dark text on white, as it prints.
    const CorvelTheme paper = corvelTheme(Brightness::light);
    // Starts from the light palette whatever theme the application uses, then sets the window role
    // to the paper's surface colour.
    QPalette page = paper.palette();
    page.setColor(QPalette::Window, paper.surface);
    setPalette(page);
    setAutoFillBackground(true);
    // The window's style sheet would give the labels the theme's text colour: the page keeps its own.
    setAttribute(Qt::WA_StyledBackground, true);
    // The first selector relies on the object name set above; the second reaches the labels inside
    // the page, except where a nearer style sheet sets its own colour.
    setStyleSheet(QStringLiteral("#professional-invoice { background: %1; } QLabel { color: %2; }")
                      .arg(paper.surface.name(), paper.onSurface.name()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Ties the page's minimum and maximum size to those of its layout, so the surrounding
    // container neither squeezes nor stretches it beyond them.
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);

    // Header block: identity at the start, title at the end.
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("invoice-header"));
    // Being nearer to the header's labels than the page's sheet, this one decides their text
    // colour.
    header->setStyleSheet(
        QStringLiteral("#invoice-header { background: %1; border-radius: 12px; } QLabel { color: %2; }")
            .arg(primaryContainer.name(), onPrimaryContainer.name()));
    auto* headerRow = new QHBoxLayout(header);
    // The side margins of 22 + 22, the spacing of 36 and the identity width of 350 are all
    // subtracted in kNumberWidth. Change any of them there too.
    headerRow->setContentsMargins(22, 22, 22, 22);
    headerRow->setSpacing(36);
    auto* identity = new QWidget(header);
    identity->setFixedWidth(350);
    auto* identityColumn = new QVBoxLayout(identity);
    identityColumn->setContentsMargins(0, 0, 0, 0);
    identityColumn->setSpacing(2);
    identityColumn->addWidget(label(m.headerName, identity, 24, 800, "invoice-header-name"));
    for (const QString& line : m.contact) {
        identityColumn->addWidget(label(line, identity));
    }
    if (!m.rccm.isEmpty() || !m.ifu.isEmpty()) {
        identityColumn->addSpacing(8);
    }
    if (!m.rccm.isEmpty()) {
        identityColumn->addWidget(label(AppStrings::format("RCCM : {0}", {m.rccm}), identity));
    }
    if (!m.ifu.isEmpty()) {
        identityColumn->addWidget(label(AppStrings::format("IFU : {0}", {m.ifu}), identity));
    }
    headerRow->addWidget(identity, 0, Qt::AlignTop);
    // Absorbs the spare width and so pushes the title group to the far end of the header.
    headerRow->addStretch(1);
    auto* titleGroup = new QWidget(header);
    auto* titleColumn = new QVBoxLayout(titleGroup);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    auto* title = label(m.proforma ? t("FACTURE PRO FORMA") : t("FACTURE"), titleGroup, m.proforma ? 20 : 24, 800,
                        "invoice-title");
    // label() has no parameter for letter spacing, so the finished font is copied, changed and set
    // again. This must follow label(), which sets size and weight.
    QFont titleFont = title->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    title->setFont(titleFont);
    title->setWordWrap(false);
    titleColumn->addWidget(title);
    // A document without a number is presented as an unsaved preview.
    auto* number =
        label(m.number.isEmpty() ? t("Aperçu · non enregistré") : m.number, titleGroup, 0, 700, "invoice-number");
    // A receipt number stays on one line: smaller when the title's side of the header is too narrow for it.
    number->setWordWrap(false);
    // kNumberWidth comes to 386 px. The call needs the label's final text and weight, since it
    // measures with the label's own font.
    fitOneLine(number, kNumberWidth);
    titleColumn->addWidget(number);
    for (const QString& date : m.dates) {
        titleColumn->addWidget(label(date, titleGroup));
    }
    headerRow->addWidget(titleGroup, 0, Qt::AlignTop);
    column->addWidget(header);

    // Recipient.
    column->addSpacing(24);
    auto* recipient = label(m.proforma ? t("DESTINATAIRE") : t("FACTURÉ À"), this, 0, 700, "invoice-recipient-label");
    colour(recipient, primaryColor);
    column->addWidget(recipient);
    // An empty customer name stands for a walk-in customer and gets a wording of its own.
    column->addWidget(
        label(m.customer.isEmpty() ? t("Client de passage") : m.customer, this, 16, 500, "invoice-customer"));
    if (!m.phone.isEmpty()) {
        column->addWidget(label(AppStrings::format("Téléphone : {0}", {m.phone}), this));
    }
    if (m.proforma) {
        for (const QString& line : m.proformaLines) {
            column->addWidget(label(line, this));
        }
        if (!m.subject.isEmpty()) {
            column->addWidget(label(AppStrings::format("Objet : {0}", {m.subject}), this, 0, 700));
        }
        column->addWidget(label(t("Proposition commerciale · ne vaut pas facture définitive. Aucun paiement "
                                  "enregistré ni stock réservé."),
                                this));
    }
    if (m.manual) {
        column->addWidget(label(t("Facture manuelle · sans mouvement de stock"), this));
    }

    // Lines table, never narrower than 580 px: a narrower view scrolls it sideways.
    column->addSpacing(22);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("invoice-lines-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent: setWidget below hands it to the scroll area, which then owns it.
    auto* table = new QWidget;
    table->setObjectName(QStringLiteral("invoice-lines"));
    table->setMinimumWidth(minimumTableWidth);
    auto* grid = new QGridLayout(table);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // Relative shares adding up to 92. If the contents allow, a table 920 px wide gives the
    // columns 400, 120, 200 and 200 px.
    const int stretches[] = {40, 12, 20, 20};
    const QString headings[] = {t("Désignation"), t("Qté"), t("Prix unitaire"), t("Montant")};
    for (int c = 0; c < 4; ++c) {
        grid->setColumnStretch(c, stretches[c]);
        auto* cell = label(headings[c], table, 0, 700, "invoice-heading");
        cell->setContentsMargins(12, 12, 12, 12);
        cell->setAutoFillBackground(true);
        cell->setStyleSheet(QStringLiteral("background: %1;").arg(surfaceContainerHighest.name()));
        grid->addWidget(cell, 0, c);
    }
    // Row 0 holds the headings, so the invoice lines start at 1.
    int r = 1;
    for (const Line& line : m.lines) {
        auto* nameCell = new QWidget(table);
        nameCell->setObjectName(QStringLiteral("invoice-line-name"));
        auto* nameColumn = new QVBoxLayout(nameCell);
        nameColumn->setContentsMargins(12, 12, 12, 12);
        nameColumn->setSpacing(2);
        nameColumn->addWidget(label(line.name, nameCell));
        // Each unit identifier gets its own small label under the name, selectable with the mouse
        // so that it can be copied.
        for (const QString& identifier : line.identifiers) {
            auto* id = label(AppStrings::format("ID : {0}", {identifier}), nameCell, 12, 400, "invoice-line-id");
            id->setTextInteractionFlags(Qt::TextSelectableByMouse);
            nameColumn->addWidget(id);
        }
        grid->addWidget(nameCell, r, 0, Qt::AlignVCenter);
        // Same order as the last three headings; c + 1 skips column 0, which the name cell fills.
        const QString values[] = {line.quantity, line.unitPrice, line.total};
        for (int c = 0; c < 3; ++c) {
            auto* cell = label(values[c], table, 0, 400, "invoice-line-value");
            cell->setContentsMargins(12, 12, 12, 12);
            grid->addWidget(cell, r, c + 1, Qt::AlignVCenter);
        }
        ++r;
    }
    scroll->setWidget(table);
    // The vertical bar is switched off, so the area must ask for the table's full height. The
    // horizontal bar's height is added so that it does not cover the last line when it appears.
    // The table has to be filled before its size hint is read.
    scroll->setMinimumHeight(table->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height());
    column->addWidget(scroll);

    // Totals against the right edge, in every language.
    column->addSpacing(20);
    auto* totals = new QWidget(this);
    totals->setObjectName(QStringLiteral("invoice-totals"));
    totals->setFixedWidth(360);
    auto* totalsColumn = new QVBoxLayout(totals);
    totalsColumn->setContentsMargins(0, 0, 0, 0);
    totalsColumn->setSpacing(0);
    for (const Total& total : m.totals) {
        totalsColumn->addWidget(totalRow(total, totals));
    }
    // AlignAbsolute keeps the block on the right in a right-to-left layout, where a plain
    // AlignRight would be mirrored to the left.
    column->addWidget(totals, 0, Qt::AlignAbsolute | Qt::AlignRight);

    // Heading and divider belong to the list, so with no payments the whole section disappears.
    if (!m.payments.isEmpty()) {
        column->addWidget(divider(this, 32));
        column->addWidget(label(t("Règlements complémentaires"), this, 16, 500));
        for (const QString& payment : m.payments) {
            column->addWidget(label(payment, this, 0, 400, "invoice-payment"));
        }
    }
    if (m.status) {
        column->addSpacing(18);
        auto* status = label(*m.status, this, 0, 400, "invoice-status");
        colour(status, errorColor);
        column->addWidget(status);
    }
    if (!m.paymentTerms.isEmpty()) {
        column->addSpacing(24);
        column->addWidget(label(AppStrings::format("Conditions de paiement : {0}", {m.paymentTerms}), this));
    }
    if (!m.delivery.isEmpty()) {
        column->addSpacing(18);
        column->addWidget(label(AppStrings::format("Livraison / exécution : {0}", {m.delivery}), this));
    }
    if (!m.notes.isEmpty()) {
        column->addSpacing(18);
        column->addWidget(label(AppStrings::format("Observations : {0}", {m.notes}), this));
    }

    column->addSpacing(30);
    auto* signatures = new QHBoxLayout;
    // Both signature labels have stretch 1 and share the width equally; the shop's text is then
    // moved to the end edge so that the two stand at opposite sides.
    signatures->addWidget(label(t("Signature du client"), this), 1);
    auto* shopSignature = label(t("Signature / cachet de la boutique"), this);
    shopSignature->setAlignment(endEdge() | Qt::AlignVCenter);
    signatures->addWidget(shopSignature, 1);
    column->addLayout(signatures);
    column->addSpacing(44);
    column->addWidget(divider(this, 1));
    // The shop's footer and the thanks line exclude each other, so the page closes with exactly
    // one of them.
    if (m.platformShop) {
        column->addWidget(new PlatformInvoiceFooter(*m.platformShop, this));
    } else {
        // The whole width for the last line: a wrapped label given only its own preferred width loses its end.
        auto* thanks = label(t("Merci de votre confiance."), this, 11, 400, "invoice-thanks");
        // Replaces the start edge set by label(): this line stays at the left in every language.
        thanks->setAlignment(Qt::AlignAbsolute | Qt::AlignLeft | Qt::AlignVCenter);
        column->addWidget(thanks);
    }
}

} // namespace tlr
