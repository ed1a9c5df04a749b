/*
 * Turns one JSON sales document, an invoice or a pro forma, into the bytes of an A4 PDF. The work
 * has two stages: the JSON is first read into a view of finished, translated strings, then a
 * layout object arranges that view into blocks. The blocks go to the flow renderer, which spreads
 * them over pages and calls back for a footer on each one. Language, fonts, time zone and creation
 * time arrive together in a print setup, taken from the application or passed in by the caller.
 * Reading comes wholly before layout, so the drawing code works from strings and flags and never
 * goes back to the JSON.
 */
#include "tellaro_app/base/documents/professional_invoice.h"

#include "base/documents/document_values.h"
#include "base/documents/print_texts.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

namespace tlr {

using documents::member;
using documents::textOf;
using json = nlohmann::json;

// Shows the time on the clock of the machine that runs this. Reading an invoice uses the other
// overload instead, with the zone of the print setup.
QString documentDate(const json& value) {
    return documentDate(value, QTimeZone::systemTimeZone());
}

// Gives day/month/year and hour:minute in `zone`. A value that is not a string, null included, or
// a text that does not parse gives an empty string and no error, so the caller cannot tell the two
// apart.
QString documentDate(const json& value, const QTimeZone& zone) {
    if (!value.is_string()) {
        return {};
    }
    QString text = trimmedText(toQString(value.get_ref<const std::string&>()));
    // An ISO date takes ten characters, so index 10 is where the separator stands once the text is
    // trimmed. A space there becomes the standard "T"; the size test keeps a bare date from being
    // indexed past its end.
    if (text.size() > 10 && text[10] == QLatin1Char(' ')) {
        text[10] = QLatin1Char('T');
    }
    QDateTime instant = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!instant.isValid()) {
        return {};
    }
    // Qt marks a parsed text as LocalTime when it carries neither "Z" nor an offset. Such a value
    // is rebuilt with the same date and clock time in `zone`, so 14:05 prints as 14:05 even if the
    // machine runs in another zone. Texts with an offset keep their instant and are converted
    // below.
    if (instant.timeSpec() == Qt::LocalTime) {
        // A time written without a zone is already a wall time of the shop.
        instant = QDateTime(instant.date(), instant.time(), zone);
    }
    // Date and time are both taken after the conversion, since it can change the day: 23:30Z on
    // the 5th, in a zone one hour ahead, prints as 00:30 on the 6th.
    const QDateTime local = instant.toTimeZone(zone);
    const QDate date = local.date();
    const QTime time = local.time();
    // Day, month, hour and minute are padded with a zero to two digits, so 9:07 prints as 09:07.
    // Seconds are dropped, not rounded.
    return QStringLiteral("%1/%2/%3 %4:%5")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year())
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

namespace {

// The width between the page's margins: A4 less 36 points on each side.
constexpr double kContentWidth = 210 * pdf::kPointsPerMm - 2 * 36;

// Used for the shop name, the titles, the section and table headings, the header rule and the shop
// link.
const QColor kAccent(0x45, 0x87, 0x1c);
// Background of the table's header row and of the grand total.
const QColor kLight(0xed, 0xf5, 0xe7);
const QColor kGrey(0xE0, 0xE0, 0xE0);

// The currency is fixed here and does not go through the catalogue. The amount is read with the
// same helper as the "above zero" test in readInvoice, so a row's presence and its figure come
// from one reading.
QString money(const json& value) {
    return documents::groupedDigits(documents::amountOf(value)) + QStringLiteral(" FCFA");
}

// Everything the page shows, read and checked before anything is drawn.
struct LineView {
    QString name;
    // Set only for free-text and catalogue lines of an invoice; when empty, nothing is added under
    // the name.
    QString note;
    QString quantity;
    QString unitPrice;
    QString total;
    // Each one becomes a table row of its own below the line.
    std::vector<QString> identifiers;
};

struct PaymentView {
    QString date;
    QString method;
    QString amount;
    // Unset when the JSON value is null; when set, it adds a labelled part at the end of the
    // payment's line.
    std::optional<QString> reference;
};

struct TotalRow {
    QString label;
    QString value;
    // Larger type on a tinted background. It marks the last row of a pro forma and the first row
    // of an invoice.
    bool grand = false;
};

// Serves both kinds of document. Fields that belong to the other kind keep their defaults: a pro
// forma has no payments and no payment state, an invoice no issue or validity date.
struct InvoiceView {
    bool proforma = false;
    bool manual = false;
    QString address, phone, email, website, rccm, ifu;
    QString displayName;
    // Also printed in the footer of every page and used as the PDF's title.
    QString numberLabel;
    QString dateText;     // invoices
    QString issueDate;    // pro forma
    QString validUntil;   // pro forma
    QString paymentState; // invoices
    QString customerName;
    QString customerPhone;
    QString customerAddress, customerEmail, reference, subject;
    std::vector<LineView> lines;
    std::vector<TotalRow> totals;
    bool showPayments = false;
    QString collected;
    std::vector<PaymentView> payments;
    bool pendingVerification = false;
    bool notConsolidated = false;
    QString paymentTerms, deliveryTerms, notes;
    // Decides how the document ends: with the shop's QR code and link when set, with a line of
    // thanks when not.
    std::optional<QString> storeUrl;
    QString platformName;
};

// Cash and card are matched by exact text; every other method, an empty one included, prints as
// mobile money.
QString methodLabel(const documents::PrintTexts& texts, const QString& method) {
    if (method == QLatin1String("cash")) {
        return texts.tr(TLR_TR("Espèces"));
    }
    if (method == QLatin1String("card")) {
        return texts.tr(TLR_TR("Carte"));
    }
    return texts.tr(TLR_TR("Mobile money"));
}

// Copies the document into strings ready to print. Amounts are formatted as stored and not added
// up again here. Errors thrown by the checking helpers are not caught, so they end the rendering
// before any layout exists.
InvoiceView readInvoice(const json& document, const QString& shopName, const documents::PrintTexts& texts,
                        const QTimeZone& zone) {
    InvoiceView view;
    const QString type = textOf(member(document, "document_type"));
    // Both flags come from one text, so they are never true together. Any other type, or none, is
    // treated as an ordinary invoice.
    view.proforma = type == QLatin1String("proforma");
    view.manual = type == QLatin1String("manual_invoice");
    const json profile = businessProfile(member(document, "business_profile"));
    view.address = textOf(member(profile, "address"));
    view.phone = textOf(member(profile, "phone"));
    view.email = textOf(member(profile, "email"));
    view.website = textOf(member(profile, "website"));
    view.rccm = textOf(member(profile, "rccm"));
    view.ifu = textOf(member(profile, "ifu"));
    view.displayName = documents::documentHeaderName(profile, document, shopName);
    view.numberLabel = textOf(member(document, view.proforma ? "number" : "receipt_number"));
    // Without a number the document is labelled as an unsaved preview, and that label then stands
    // wherever the number would.
    if (view.numberLabel.isEmpty()) {
        view.numberLabel = texts.tr(TLR_TR("APERÇU · NON ENREGISTRÉ"));
    }

    const json& platform = member(document, "platform_shop");
    // An empty object stands in when the shop is missing or is not an object, so the lookups of
    // its address and name below need no case of their own.
    const json shop = platform.is_object() ? platform : json::object();
    if (const auto url = publicStoreUrl(member(shop, "url"))) {
        view.storeUrl = toQString(*url);
    }
    view.platformName = textOf(member(shop, "name"));

    // Worked out once and used for both the payment state and the totals, so the two cannot
    // disagree. A pro forma leaves them at zero and never shows them.
    std::int64_t paid = 0;
    std::int64_t due = 0;
    if (!view.proforma) {
        paid = documentPaid(document);
        due = documentDue(document);
    }

    if (view.proforma) {
        view.issueDate = toQString(proformaDateLabel(member(document, "issue_date")));
        view.validUntil = toQString(proformaDateLabel(member(document, "valid_until")));
    } else {
        view.dateText = documentDate(member(document, "occurred_at"), zone);
        // The order of the tests matters: nothing due means settled, even when nothing was paid.
        // With paid 0 and due 0 the invoice is settled; with 0 and 5000 it is unpaid or awaiting
        // verification; with 2000 and 3000 it is partly paid.
        if (due == 0) {
            view.paymentState = texts.tr(TLR_TR("Soldée"));
        } else if (paid < 1) {
            // Pending verification shows in the state only while nothing counts as paid. The
            // separate notice further down depends on the flag alone, so it can also appear beside
            // a partly paid state.
            view.paymentState = textOf(member(document, "payment_status")) == QLatin1String("pending_verification")
                                    ? texts.tr(TLR_TR("Règlement à vérifier"))
                                    : texts.tr(TLR_TR("Non réglée"));
        } else {
            view.paymentState = texts.tr(TLR_TR("Partiellement réglée"));
        }
    }

    view.customerName = textOf(member(document, "customer_name"));
    if (view.customerName.isEmpty()) {
        view.customerName = texts.tr(TLR_TR("Client de passage"));
    }
    view.customerPhone = textOf(member(document, "customer_phone"));
    // These four are read for every document, but the layout prints them on a pro forma only.
    view.customerAddress = textOf(member(document, "customer_address"));
    view.customerEmail = textOf(member(document, "customer_email"));
    view.reference = textOf(member(document, "reference"));
    view.subject = textOf(member(document, "subject"));

    for (const json& line : documents::objectList(member(document, "lines"))) {
        LineView item;
        item.name = textOf(member(line, "name"));
        // A pro forma never carries these notes. On an invoice, a source other than the two below
        // leaves the note empty.
        if (!view.proforma) {
            const QString source = textOf(member(line, "item_source"));
            if (source == QLatin1String("free_text")) {
                item.note = texts.tr(TLR_TR("Article hors stock · saisi manuellement"));
            } else if (source == QLatin1String("catalog")) {
                item.note = texts.tr(TLR_TR("Article du catalogue · sans déduction de stock"));
            }
        }
        item.quantity = QString::fromStdString(Quantity::text(documents::quantityOf(member(line, "quantity_milli"))));
        item.unitPrice = money(member(line, "unit_price_xof"));
        item.total = money(member(line, "total_xof"));
        for (const std::string& identifier : unitIdentifiers(member(line, "unit_identifiers"))) {
            item.identifiers.push_back(toQString(identifier));
        }
        view.lines.push_back(std::move(item));
    }

    // Optional totals appear only for amounts above zero; zero and negative ones leave no row.
    auto above0 = [&](const char* key) {
        return documents::amountOf(member(document, key)) > 0;
    };
    // The subtotal and the proposed total are always listed. With a discount of 0, fees of 2000
    // and tax of 0, the list has three rows: subtotal, fees, total. A discount is printed as its
    // stored amount, without a minus sign.
    if (view.proforma) {
        view.totals.push_back({texts.tr(TLR_TR("Sous-total")), money(member(document, "subtotal_xof"))});
        if (above0("discount_xof")) {
            view.totals.push_back({texts.tr(TLR_TR("Remise")), money(member(document, "discount_xof"))});
        }
        if (above0("fees_xof")) {
            view.totals.push_back({texts.tr(TLR_TR("Frais complémentaires")), money(member(document, "fees_xof"))});
        }
        if (above0("tax_xof")) {
            const json& rate = member(document, "tax_basis_points");
            // A null rate counts as 0; any other must be a whole number from 0 to 10000, where
            // 10000 basis points are 100 % and 1800 are 18 %. The rate is read only when there is
            // tax to show, so it is not checked on an untaxed pro forma.
            const std::int64_t basisPoints = rate.is_null() ? 0 : checkedInt(rate, "tax_basis_points", 0, 10000);
            view.totals.push_back({texts.trf(TLR_TR("Taxe ajoutée ({0})"), {toQString(proformaTaxLabel(basisPoints))}),
                                   money(member(document, "tax_xof"))});
        }
        view.totals.push_back({texts.tr(TLR_TR("Total proposé")), money(member(document, "total_xof")), true});
    } else {
        view.totals.push_back({texts.tr(TLR_TR("Total")), money(member(document, "total_xof")), true});
        // Wrapped in JSON because money() takes a JSON value.
        view.totals.push_back({texts.tr(TLR_TR("Payé")), money(json(paid))});
        view.totals.push_back({texts.tr(TLR_TR("Reste à payer")), money(json(due))});
        if (above0("change_xof")) {
            view.totals.push_back({texts.tr(TLR_TR("Monnaie rendue")), money(member(document, "change_xof"))});
        }
    }

    if (!view.proforma) {
        const std::vector<json> payments = documents::objectList(member(document, "payments"));
        view.showPayments = !payments.empty();
        if (view.showPayments) {
            view.collected = money(member(document, "collected_xof"));
        }
        for (const json& payment : payments) {
            PaymentView item;
            item.date = documentDate(member(payment, "created_at"), zone);
            item.method = methodLabel(texts, textOf(member(payment, "method")));
            item.amount = money(member(payment, "amount_xof"));
            if (const json& reference = member(payment, "reference"); !reference.is_null()) {
                item.reference = textOf(reference);
            }
            view.payments.push_back(std::move(item));
        }
        view.pendingVerification = textOf(member(document, "payment_status")) == QLatin1String("pending_verification");
        QString status = textOf(member(document, "status"));
        // The local status is consulted only when the main one is null; a main status that is
        // present decides, whatever its text.
        if (member(document, "status").is_null()) {
            status = textOf(member(document, "local_status"));
        }
        // Any status but this exact text raises the notice, an empty one included.
        view.notConsolidated = status != QLatin1String("consolidated");
        // An invoice takes its payment terms from the business profile; a pro forma carries its
        // own in the document.
        view.paymentTerms = textOf(member(profile, "payment_terms"));
    } else {
        view.paymentTerms = textOf(member(document, "payment_terms"));
        view.deliveryTerms = textOf(member(document, "delivery_terms"));
        view.notes = textOf(member(document, "notes"));
    }
    return view;
}

// Builds the page items of one document in one print language.
class InvoiceLayout {
public:
    // `arabic` is the print language, not the language of the content. It mirrors rows and sides,
    // while the font order and direction of each text follow its own characters in spec().
    InvoiceLayout(const documents::PrintTexts& texts, const pdf::FontFamilies& fonts, bool arabic)
        : _texts(texts), _fonts(fonts), _rtl(arabic) {}

    // The page is laid out in terms of start and end, which these two map to physical sides;
    // amounts pinned to one side name left or right directly.
    pdf::HAlign start() const { return _rtl ? pdf::HAlign::right : pdf::HAlign::left; }
    pdf::HAlign end() const { return _rtl ? pdf::HAlign::left : pdf::HAlign::right; }

    // Font order by print language, for text that should keep the document's look whatever letters
    // it contains.
    QStringList themeFamilies() const {
        return _rtl ? QStringList{_fonts.arabic, _fonts.latin} : QStringList{_fonts.latin, _fonts.arabic};
    }

    // One text item: the Arabic font and right-to-left direction for Arabic content, unless `ltr` holds.
    pdf::ItemPtr text(const QString& value, pdf::HAlign align, qreal size = 10, QColor color = Qt::black,
                      bool ltr = false, const QString& link = {}) const {
        return pdf::text(spec(value, align, size, color, ltr, link));
    }

    // Font order and direction follow the value itself: an Arabic customer name on a French
    // invoice gets the Arabic font first and runs right to left. `ltr` fixes only the direction,
    // for numbers, dates and links; the font order still follows the content.
    pdf::TextSpec spec(const QString& value, pdf::HAlign align, qreal size = 10, QColor color = Qt::black,
                       bool ltr = false, const QString& link = {}) const {
        const bool arabic = pdf::containsArabic(value);
        pdf::TextSpec s;
        s.text = value;
        s.style.families = arabic ? QStringList{_fonts.arabic, _fonts.latin} : QStringList{_fonts.latin, _fonts.arabic};
        s.style.size = size;
        s.style.color = color;
        s.direction = ltr ? Qt::LeftToRight : (arabic ? Qt::RightToLeft : Qt::LeftToRight);
        s.align = align;
        s.linkHref = link;
        return s;
    }

    // A colon is added only if the translation lacks one. With an empty catalogue, "RCCM :" stays
    // as it is and "Émise le" becomes "Émise le :".
    QString label(const char* french) const {
        return _texts.labelled(french);
    }

    // A labelled line; nothing for an empty value.
    void field(std::vector<pdf::ItemPtr>& out, const char* labelText, const QString& value, pdf::HAlign align) const {
        // The gap is skipped along with the text, so missing details leave no hole in the column.
        if (value.isEmpty()) {
            return;
        }
        out.push_back(pdf::spacer(4));
        // An empty label means the value stands alone, as the customer's address does.
        if (labelText[0] == '\0') {
            out.push_back(text(value, align));
            return;
        }
        std::vector<pdf::RowChild> children;
        // At the end side, an empty child takes the spare width and pushes label and value
        // together against the edge. At the start side, the value itself takes that width, so long
        // texts have room to wrap.
        if (align == end()) {
            children.push_back({pdf::spacer(0), 1});
        }
        children.push_back({text(label(labelText), start()), 0, -1, 180});
        children.push_back({text(value, align == end() ? end() : start()), align == end() ? 0.0 : 1.0});
        out.push_back(pdf::row(std::move(children), 5, pdf::VAlign::top, _rtl));
    }

    pdf::ItemPtr totalLine(const TotalRow& line) const {
        const qreal size = line.grand ? 13 : 10;
        std::vector<pdf::RowChild> children;
        children.push_back({text(line.label, start(), size), 1});
        // Kept left to right so that the digit groups and the currency stay in order in an Arabic
        // document.
        children.push_back({text(line.value, end(), size, Qt::black, true), 0});
        return pdf::box(pdf::row(std::move(children), 16, pdf::VAlign::top, _rtl), QMarginsF(8, 3, 8, 3),
                        line.grand ? kLight : QColor());
    }

    // The order of the blocks is the order on paper. The renderer moves a block that does not fit
    // to the next page whole and cuts it only if it is taller than a page, so what must stay
    // together goes into one column and what may be split goes into separate blocks.
    std::vector<pdf::Block> build(const InvoiceView& v) const {
        std::vector<pdf::Block> blocks;
        auto add = [&](pdf::ItemPtr item) {
            blocks.push_back({std::move(item), nullptr});
        };

        // 1. Header.
        std::vector<pdf::ItemPtr> shop;
        shop.push_back(text(v.displayName, start(), 22, kAccent));
        shop.push_back(pdf::spacer(8));
        if (!v.address.isEmpty()) {
            shop.push_back(text(v.address, start()));
        }
        if (!v.phone.isEmpty()) {
            shop.push_back(text(v.phone, start(), 10, Qt::black, true));
        }
        if (!v.email.isEmpty()) {
            shop.push_back(text(v.email, start(), 10, Qt::black, true));
        }
        if (!v.website.isEmpty()) {
            shop.push_back(text(v.website, start(), 10, Qt::black, true));
        }
        field(shop, TLR_TR("RCCM :"), v.rccm, start());
        field(shop, TLR_TR("IFU :"), v.ifu, start());

        std::vector<pdf::ItemPtr> title;
        title.push_back(text(v.proforma ? _texts.tr(TLR_TR("FACTURE PRO FORMA")) : _texts.tr(TLR_TR("FACTURE")), end(),
                             18, kAccent));
        title.push_back(pdf::spacer(8));
        {
            // One line in the title column (two fifths of the width between the margins), smaller if it must.
            const pdf::TextSpec number = spec(v.numberLabel, end(), 10, Qt::black, true);
            // Must follow the header row below: its gap of 22 and its shares of 3 and 2. The width
            // is (523.3 - 22) × 2 / 5, about 200 points. If the gap, the shares or the page margin
            // change, this has to change too, or the number is fitted to the wrong width.
            const double column = (kContentWidth - 22) * 2 / 5;
            // Measured with the font families that spec() picks for this text, the same ones it is
            // drawn with.
            title.push_back(text(v.numberLabel, end(),
                                 documents::oneLineSize(v.numberLabel, number.style.families, false, 10, column, 5.5),
                                 Qt::black, true));
        }
        title.push_back(pdf::spacer(6));
        if (v.proforma) {
            field(title, TLR_TR("Émise le"), v.issueDate, end());
            field(title, TLR_TR("Valable jusqu’au"), v.validUntil, end());
        } else {
            title.push_back(text(v.dateText, end(), 10, Qt::black, true));
            title.push_back(pdf::spacer(6));
            title.push_back(text(v.paymentState, end(), 10, kAccent));
        }
        std::vector<pdf::RowChild> header;
        header.push_back({pdf::column(std::move(shop)), 3});
        header.push_back({pdf::column(std::move(title)), 2});
        // The rule is part of the header's own block, so a page break cannot fall between them.
        add(pdf::column(
            {pdf::row(std::move(header), 22, pdf::VAlign::top, _rtl), pdf::spacer(14), pdf::rule(2, kAccent, 2)}));

        // 2. Recipient.
        std::vector<pdf::ItemPtr> recipient;
        recipient.push_back(pdf::spacer(14));
        recipient.push_back(text(v.proforma ? _texts.tr(TLR_TR("Destinataire")) : _texts.tr(TLR_TR("Facturé à")),
                                 start(), 10, kAccent));
        recipient.push_back(pdf::spacer(5));
        recipient.push_back(text(v.customerName, start(), 15));
        field(recipient, TLR_TR("Téléphone :"), v.customerPhone, start());
        // 3. Pro forma customer block and notices.
        if (v.proforma) {
            field(recipient, "", v.customerAddress, start());
            field(recipient, TLR_TR("E-mail :"), v.customerEmail, start());
            field(recipient, TLR_TR("Référence client :"), v.reference, start());
            field(recipient, TLR_TR("Objet :"), v.subject, start());
            recipient.push_back(pdf::spacer(10));
            recipient.push_back(text(_texts.tr(TLR_TR("Proposition commerciale · ne vaut pas facture définitive. "
                                                      "Aucun paiement enregistré ni stock réservé.")),
                                     start(), 9));
        } else if (v.manual) {
            recipient.push_back(pdf::spacer(6));
            recipient.push_back(text(_texts.tr(TLR_TR("Facture manuelle · sans mouvement de stock")), start(), 9));
        }
        // The notices are in the same block as the recipient and move with it.
        add(pdf::column(std::move(recipient)));

        // 4. Lines.
        add(pdf::spacer(12));
        // Pushed directly because a block holds either an item or a table, and `add` makes only
        // the first kind. The table's rows flow across pages, and its header is repeated on each
        // page they reach.
        blocks.push_back({nullptr, linesTable(v)});
        // A spacer that is a block of its own disappears at a page break, so the totals start
        // right at the top margin of a new page. A spacer inside a column stays with that column.
        add(pdf::spacer(16));

        // 5. Totals, against the right margin in either direction.
        std::vector<pdf::ItemPtr> totals;
        for (const TotalRow& line : v.totals) {
            totals.push_back(totalLine(line));
        }
        // All totals form one block, so the sum is not parted from the rows that lead to it.
        add(pdf::sized(pdf::column(std::move(totals)), 310, pdf::HAlign::right));

        // 6. Later payments.
        if (!v.proforma && v.showPayments) {
            std::vector<pdf::ItemPtr> payments;
            payments.push_back(pdf::spacer(14));
            payments.push_back(text(_texts.tr(TLR_TR("Règlements complémentaires")), start(), 10, kAccent));
            field(payments, TLR_TR("Encaissé à l’émission :"), v.collected, start());
            // Heading and first amount are one block; each payment then gets its own, so a long
            // list can run on to the next page.
            add(pdf::column(std::move(payments)));
            const QString separator = QStringLiteral(" · ");
            for (const PaymentView& payment : v.payments) {
                // Each amount is its own left-to-right run: inside right-to-left text the bidi algorithm would
                // otherwise reorder the digit groups around their spaces.
                std::vector<pdf::TextSpec> parts;
                parts.push_back(spec(payment.date, start(), 9, Qt::black, true));
                parts.push_back(spec(separator, start(), 9));
                parts.push_back(spec(payment.method, start(), 9));
                parts.push_back(spec(separator, start(), 9));
                parts.push_back(spec(payment.amount, start(), 9, Qt::black, true));
                // The label, its space and the reference form one run, whose direction follows the
                // text they make together.
                if (payment.reference) {
                    parts.push_back(spec(separator, start(), 9));
                    parts.push_back(
                        spec(_texts.tr(TLR_TR("Référence :")) + QLatin1Char(' ') + *payment.reference, start(), 9));
                }
                add(pdf::column({pdf::spacer(4), pdf::runs(std::move(parts), _rtl)}));
            }
        }

        // 7. Notices.
        if (!v.proforma) {
            std::vector<pdf::ItemPtr> notices;
            if (v.pendingVerification) {
                notices.push_back(pdf::spacer(10));
                notices.push_back(text(_texts.tr(TLR_TR("Le paiement indiqué doit être vérifié avant confirmation de "
                                                        "l’encaissement.")),
                                       start(), 9));
            }
            if (v.notConsolidated) {
                notices.push_back(pdf::spacer(10));
                notices.push_back(
                    text(_texts.tr(TLR_TR("Document à vérifier avant encaissement définitif.")), start(), 9));
            }
            // The two notices are independent and can both appear; with neither, no empty block is
            // added.
            if (!notices.empty()) {
                add(pdf::column(std::move(notices)));
            }
        }

        // 8. Conditions.
        std::vector<pdf::ItemPtr> conditions;
        conditions.push_back(pdf::spacer(12));
        // The label has no colon in the source text; field() adds it in the style of the print
        // language.
        field(conditions, TLR_TR("Conditions de paiement"), v.paymentTerms, start());
        if (v.proforma) {
            field(conditions, TLR_TR("Conditions de livraison"), v.deliveryTerms, start());
            field(conditions, TLR_TR("Notes"), v.notes, start());
        }
        add(pdf::column(std::move(conditions)));

        // 9. Signatures.
        std::vector<pdf::RowChild> signatures;
        // Equal shares put one caption at each side of the page; in Arabic the sides are swapped.
        signatures.push_back({text(_texts.tr(TLR_TR("Signature du client")), start(), 9), 1});
        signatures.push_back({text(_texts.tr(TLR_TR("Signature / cachet de la boutique")), end(), 9), 1});
        add(pdf::column({pdf::spacer(20), pdf::row(std::move(signatures), 0, pdf::VAlign::top, _rtl), pdf::spacer(24),
                         pdf::rule(1, kGrey, 16)}));

        // 10. Thanks, or the marketplace shop with its QR code (always left to right).
        if (!v.storeUrl) {
            add(text(_texts.tr(TLR_TR("Merci de votre confiance.")), start(), 9));
        } else {
            const QString url = *v.storeUrl;
            std::vector<pdf::ItemPtr> info;
            info.push_back(text(v.platformName.isEmpty() ? _texts.tr(TLR_TR("Notre boutique")) : v.platformName,
                                start(), 10, kAccent));
            info.push_back(pdf::spacer(4));
            info.push_back(text(_texts.tr(TLR_TR("Retrouvez notre boutique sur Solbury")), start(), 8));
            info.push_back(pdf::spacer(4));
            // The address is both the visible text and the link target, and is kept left to right
            // in an Arabic document.
            info.push_back(text(url, start(), 8, kAccent, true, url));
            std::vector<pdf::RowChild> footer;
            // Level L keeps the printed code small; the on-screen code uses its own, higher level.
            footer.push_back({pdf::qrCode(pdf::encodeQr(url.toUtf8(), pdf::QrLevel::L), 66), 0, 66});
            footer.push_back({pdf::column(std::move(info)), 1});
            add(pdf::row(std::move(footer), 14, pdf::VAlign::center, false));
        }
        return blocks;
    }

    // The table must be complete when it is returned: the renderer keeps pointers to its header
    // and rows while it measures and paints.
    pdf::TablePtr linesTable(const InvoiceView& v) const {
        auto table = std::make_shared<pdf::Table>();
        // Relative shares, divided by their sum of 7.4. On about 523 points the description gets
        // 240, the quantity 57 and each amount 113, less an inset of 7 on either side of the cell.
        table->columnFlex = {3.4, 0.8, 1.6, 1.6};
        table->headerFill = kLight;
        table->border = kGrey;
        table->borderWidth = 0.4;
        // The renderer then lays the cells from the right edge, so the header and rows below are
        // listed in the same order for both directions.
        table->rightToLeft = _rtl;
        const pdf::HAlign first = _rtl ? pdf::HAlign::right : pdf::HAlign::left;
        table->header = {text(_texts.tr(TLR_TR("Désignation")), first, 9, kAccent),
                         text(_texts.tr(TLR_TR("Qté")), pdf::HAlign::center, 9, kAccent),
                         text(_texts.tr(TLR_TR("Prix unitaire")), pdf::HAlign::left, 9, kAccent),
                         text(_texts.tr(TLR_TR("Montant")), pdf::HAlign::left, 9, kAccent)};
        for (const LineView& line : v.lines) {
            const bool nameArabic = pdf::containsArabic(line.name);
            // Replaces the direction spec() would choose from the characters alone: in an Arabic
            // document a name in Latin letters also runs right to left. The note takes the
            // direction of the name above it.
            const Qt::LayoutDirection direction = (_rtl || nameArabic) ? Qt::RightToLeft : Qt::LeftToRight;
            pdf::TextSpec name = spec(line.name, first, 10);
            name.direction = direction;
            std::vector<pdf::ItemPtr> description{pdf::text(name)};
            if (!line.note.isEmpty()) {
                pdf::TextSpec note = spec(line.note, first, 7);
                note.style.families = themeFamilies();
                note.direction = direction;
                description.push_back(pdf::text(note));
            }
            table->rows.push_back({pdf::column(std::move(description)),
                                   text(line.quantity, pdf::HAlign::center, 10, Qt::black, true),
                                   text(line.unitPrice, pdf::HAlign::right, 10, Qt::black, true),
                                   text(line.total, pdf::HAlign::right, 10, Qt::black, true)});
            // One row per identifier lets a long list break between rows instead of making a
            // single row taller than a page. The null cells add no height and draw no content, but
            // their borders are still painted.
            for (const QString& identifier : line.identifiers) {
                table->rows.push_back({text(QStringLiteral("ID : ") + identifier, first, 10, Qt::black, true), nullptr,
                                       nullptr, nullptr});
            }
        }
        return table;
    }

    // Must have the same height for any page numbers: the renderer reserves the space from one
    // trial call with wide numbers, then calls this again for each page.
    pdf::ItemPtr footer(const QString& numberLabel, int page, int count) const {
        std::vector<pdf::RowChild> children;
        children.push_back({text(numberLabel, start(), 8, Qt::black, true), 1});
        children.push_back(
            {text(QString::number(page) + QStringLiteral(" / ") + QString::number(count), end(), 8, Qt::black, true),
             1});
        return pdf::row(std::move(children), 0, pdf::VAlign::top, _rtl);
    }

private:
    // Not owned: the texts must outlive the layout.
    const documents::PrintTexts& _texts;
    pdf::FontFamilies _fonts;
    bool _rtl;
};

} // namespace

// The language is read once, so the catalogue and the writing direction always match. The zone and
// the creation time keep the defaults of the setup type.
DocumentPrintSetup currentPrintSetup() {
    DocumentPrintSetup setup;
    const AppLanguage language = AppStrings::language();
    setup.catalog = AppStrings::catalog(language);
    setup.arabic = language == AppLanguage::ar;
    setup.fonts = documentFonts();
    return setup;
}

// Both arguments are taken by value because a coroutine may outlive the caller's own variables.
// Nothing is awaited, so the rendering runs through in one go.
QCoro::Task<QByteArray> documentPdf(json document, QString shopName) {
    co_return renderDocumentPdf(document, shopName, currentPrintSetup());
}

QByteArray renderDocumentPdf(const json& document, const QString& shopName, const DocumentPrintSetup& setup) {
    // Anything but a JSON object is refused here with a translatable message, before any field is
    // looked up.
    if (!document.is_object()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    const documents::PrintTexts texts(setup.catalog);
    // Every value is read and checked first: a faulty document fails before a single page exists.
    const InvoiceView view = readInvoice(document, shopName, texts, setup.zone);
    const pdf::FontFamilies fonts = pdf::registerFonts(setup.fonts);
    const InvoiceLayout layout(texts, fonts, setup.arabic);

    pdf::FlowPage page;
    // 210 × 297 mm exactly: the writer's own A4 is rounded to whole points.
    page.size = QSizeF(210, 297) * pdf::kPointsPerMm;
    // Must equal the 36 points taken off each side in kContentWidth, which the document number is
    // fitted to.
    page.margin = 36;
    // Added to the footer's height when the renderer works out the room for the body, so the two
    // stay at least this far apart.
    page.footerGap = 12;
    const QString numberLabel = view.numberLabel;
    // The layout is captured by reference, which holds because the renderer calls this only before
    // it returns, while the layout still exists.
    page.footer = [&layout, numberLabel](int number, int count) {
        return layout.footer(numberLabel, number, count);
    };

    pdf::PdfInfo info;
    info.title = view.numberLabel;
    info.author = view.displayName;
    info.creator = QStringLiteral("Tellaro Desktop");
    // The time comes from the setup and not from the clock, so a caller can fix it.
    info.created = setup.now;
    return pdf::renderFlow(layout.build(view), page, info);
}

} // namespace tlr
