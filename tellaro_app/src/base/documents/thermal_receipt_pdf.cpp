/*
 * Turns the JSON of a sale receipt into a PDF for a paper roll, with one page for each part of a
 * long receipt. readReceipt() checks the document and flattens it into a ReceiptView of
 * ready-to-print strings, weighing the entries as it goes so that receiptParts() can cut them into
 * parts. ReceiptLayout then builds one page per part from that view, and renderThermalReceipt()
 * drives both and renders the pages. The weights and the entries must stay in step, because the
 * parts are plain counts of entries. The two coroutines at the end wrap the same synchronous work.
 */
#include "tellaro_app/base/documents/thermal_receipt_pdf.h"

#include "base/documents/document_values.h"
#include "base/documents/print_texts.h"
#include "tellaro_app/base/documents/document_fonts.h"
#include "tellaro_app/base/documents/professional_invoice.h"
#include "tellaro_controller/app_strings.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/receipt_contract.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/quantity.h"
#include "tlr_domain/text.h"

namespace tlr {

using documents::member;
using documents::textOf;
using json = nlohmann::json;

// An estimate that feeds the weights below; the printed text itself is laid out in points by
// ReceiptLayout. Any width other than 58 counts as the wide roll.
int receiptCharsPerLine(int widthMm) {
    return widthMm == 58 ? 18 : 27;
}

namespace {

// Rounds up in integers: 28 characters at 27 per line give (28 + 26) / 27 = 2 lines, and 0
// characters give 0. The divisor must be positive.
int ceilDiv(qsizetype a, int b) {
    return static_cast<int>((a + b - 1) / b);
}

} // namespace

// The lines the name is estimated to take, plus a fixed 3. A name of 40 characters at 27 per line
// weighs 2 + 3 = 5, and an empty name still weighs 3.
int receiptLineWeight(const QString& name, int charsPerLine) {
    return ceilDiv(name.size(), charsPerLine) + 3;
}

// The 4 extra characters match the "ID: " prefix that page() prints. An identifier of 15
// characters at 18 per line weighs ceil(19 / 18) + 1 = 3.
int receiptIdentifierWeight(const QString& identifier, int charsPerLine) {
    return ceilDiv(identifier.size() + 4, charsPerLine) + 1;
}

// Fills parts greedily in the given order and returns how many entries go into each. With a limit
// of 10, the weights 5, 5, 5 give the parts 2 and 1: the second entry reaches 10 exactly and
// stays, the third would make 15 and opens a new part. The counts add up to the number of weights,
// and no weights give no parts.
std::vector<int> receiptParts(const std::vector<int>& weights, int limit) {
    std::vector<int> parts;
    int count = 0;
    int weight = 0;
    for (int w : weights) {
        // The test on count keeps an empty part from being written when a single entry is heavier
        // than the limit; such an entry gets a part to itself.
        if (w + weight > limit && count > 0) {
            parts.push_back(count);
            count = 0;
            weight = 0;
        }
        ++count;
        weight += w;
    }
    // The loop closes a part when the next one begins, so the last part is still open here.
    if (count > 0) {
        parts.push_back(count);
    }
    return parts;
}

namespace {

// One entry of the receipt body: a line, or one identifier of the line before it.
struct Entry {
    // Tells which fields are filled: a line uses the name, quantity label and total, an identifier
    // uses its text and the name of the line it belongs to.
    bool identifier = false;
    QString name;
    QString identifierText;
    QString quantityLabel; // "2 × 1 500"
    QString total;         // "3 000"
};

// Everything a page prints, already formatted. An empty string among the shop and customer details
// means that page() leaves that row out. The numbers in parts cut entries into consecutive ranges,
// in order.
struct ReceiptView {
    bool test = false;
    QString displayName;
    QString address, phone, ifu, rccm, website;
    QString receiptNumber;
    QString saleTime;
    QString cashier, customer, customerPhone;
    std::vector<Entry> entries;
    std::vector<int> parts; // entries per part
    QString total;
    QString method;
    bool cash = false;
    QString received, change;
    bool pendingVerification = false;
    bool notConsolidated = false;
};

// Adds no currency: the totals append " FCFA" themselves, while the article rows rely on the
// column headings that name it.
QString amount(const json& value) {
    return documents::groupedDigits(documents::amountOf(value));
}

// Reads the whole document into a view and throws a DomainError when the number of lines is out of
// range. The shop's details come from the business profile, the rest from the document itself.
ReceiptView readReceipt(const json& document, const QString& shopName, const documents::PrintTexts& texts, int widthMm,
                        const QTimeZone& zone) {
    ReceiptView view;
    const int width = receiptPaperWidth(widthMm);
    const json& linesValue = member(document, "lines");
    const std::vector<json> lines = documents::objectList(linesValue);
    // The limit counts articles. Identifiers become entries of their own further down, so the view
    // can hold more than 100 entries.
    if (lines.empty() || lines.size() > 100) {
        throw DomainError("receipt_lines", TLR_TR("Le ticket doit contenir de 1 à 100 articles."));
    }
    const int chars = receiptCharsPerLine(width);

    const json profile = businessProfile(member(document, "business_profile"));
    view.address = textOf(member(profile, "address"));
    view.phone = textOf(member(profile, "phone"));
    view.ifu = textOf(member(profile, "ifu"));
    view.rccm = textOf(member(profile, "rccm"));
    view.website = textOf(member(profile, "website"));
    view.displayName = documents::documentHeaderName(profile, document, shopName);
    view.test = textOf(member(document, "document_type")) == QLatin1String("print_test");
    view.receiptNumber = textOf(member(document, "receipt_number"));
    view.saleTime = documentDate(member(document, "occurred_at"), zone);
    view.cashier = textOf(member(document, "cashier_name"));
    view.customer = textOf(member(document, "customer_name"));
    view.customerPhone = textOf(member(document, "customer_phone"));

    // Gets one weight for each entry pushed into the view, in the same order. A push to one
    // without the other would shift the part boundaries against the entries.
    std::vector<int> weights;
    for (const json& line : lines) {
        Entry entry;
        entry.name = textOf(member(line, "name"));
        const std::int64_t quantity = documents::quantityOf(member(line, "quantity_milli"));
        entry.quantityLabel = QString::fromStdString(Quantity::text(quantity)) + QStringLiteral(" × ") +
                              amount(member(line, "unit_price_xof"));
        entry.total = amount(member(line, "total_xof"));
        const std::vector<std::string> identifiers = unitIdentifiers(member(line, "unit_identifiers"));
        weights.push_back(receiptLineWeight(entry.name, chars));
        // Copied before the entry is moved away, because each identifier carries the name for the
        // case where a part begins in the middle of a line.
        const QString name = entry.name;
        view.entries.push_back(std::move(entry));
        for (const std::string& identifier : identifiers) {
            Entry id;
            id.identifier = true;
            id.name = name;
            id.identifierText = toQString(identifier);
            weights.push_back(receiptIdentifierWeight(id.identifierText, chars));
            view.entries.push_back(std::move(id));
        }
    }
    view.parts = receiptParts(weights);

    view.total = amount(member(document, "total_xof")) + QStringLiteral(" FCFA");
    const QString method = textOf(member(document, "payment_method"));
    view.cash = method == QLatin1String("cash");
    // Cash and card are recognised by name; any other value takes the mobile money label.
    view.method = view.cash                         ? texts.tr(TLR_TR("Espèces"))
                  : method == QLatin1String("card") ? texts.tr(TLR_TR("Carte"))
                                                    : texts.tr(TLR_TR("Mobile money"));
    if (view.cash) {
        const json& tendered = member(document, "cash_tendered_xof");
        std::int64_t received = 0;
        // Without a tendered amount, the sum received is rebuilt from what was kept and what was
        // given back: 3 000 collected with 2 000 change gives 5 000 received.
        if (!tendered.is_null()) {
            received = documents::amountOf(tendered);
        } else {
            received = documents::amountOf(member(document, "collected_xof")) +
                       documents::amountOf(member(document, "change_xof"));
        }
        view.received = amount(json(received)) + QStringLiteral(" FCFA");
        view.change = amount(member(document, "change_xof")) + QStringLiteral(" FCFA");
    }
    view.pendingVerification = textOf(member(document, "payment_status")) == QLatin1String("pending_verification");
    // The local status stands in when the document has no status of its own. Whatever the source,
    // a value other than "consolidated" marks the receipt as not consolidated, an empty one
    // included.
    const QString status = member(document, "status").is_null() ? textOf(member(document, "local_status"))
                                                                : textOf(member(document, "status"));
    view.notConsolidated = status != QLatin1String("consolidated");
    return view;
}

// Builds the page items from a view. Its methods are const and keep nothing between pages, so one
// layout serves all the parts.
class ReceiptLayout {
public:
    ReceiptLayout(const documents::PrintTexts& texts, const pdf::FontFamilies& fonts, int widthMm)
        : _texts(texts), _fonts(fonts), _base(widthMm == 58 ? 8.5 : 10), _narrow(widthMm == 58),
          _contentWidth((widthMm - 6) * pdf::kPointsPerMm) {}

    // Arabic content runs right to left in the Arabic font; everything else left to right. The page itself stays
    // left to right in every language, so an unaligned text sits at the left whatever its own direction.
    pdf::ItemPtr text(const QString& value, std::optional<pdf::HAlign> align = std::nullopt, bool bold = false,
                      qreal size = 0) const {
        const bool arabic = pdf::containsArabic(value);
        pdf::TextSpec spec;
        spec.text = value;
        // Both fonts are listed in either case, the one for the detected script first, so that a
        // text mixing the two scripts has both at hand.
        spec.style.families =
            arabic ? QStringList{_fonts.arabic, _fonts.latin} : QStringList{_fonts.latin, _fonts.arabic};
        // A size of 0, the default, stands for the base size of the roll.
        spec.style.size = size > 0 ? size : _base;
        spec.style.bold = bold;
        spec.direction = arabic ? Qt::RightToLeft : Qt::LeftToRight;
        spec.align = align.value_or(pdf::HAlign::left);
        return pdf::text(spec);
    }

    // Translates the label but prints the value as given, so a value that needs translating must
    // arrive translated. The two columns have equal weight and a gap of 4, which page() repeats in
    // its half-width calculation.
    pdf::ItemPtr pair(const QString& label, const QString& value, bool total = false) const {
        std::vector<pdf::RowChild> children;
        children.push_back({text(_texts.tr(label), std::nullopt, total), 1});
        children.push_back({text(value, pdf::HAlign::right, total), 1});
        return pdf::box(pdf::row(std::move(children), 4, pdf::VAlign::top, false), QMarginsF(0, 2, 0, 2));
    }

    static pdf::ItemPtr rule() { return pdf::rule(0.5, Qt::black, 0.6, 5, 5); }

    // Lays out the entries from first to first + count - 1 as part k of n, with k starting at 1.
    // The shop header and the receipt details are repeated on each part; the payment block appears
    // on the last one.
    pdf::ItemPtr page(const ReceiptView& v, std::size_t first, std::size_t count, int k, int n) const {
        std::vector<pdf::ItemPtr> items;
        items.push_back(text(v.displayName, pdf::HAlign::center, true, _base + 2));
        if (!v.address.isEmpty()) {
            items.push_back(text(v.address, pdf::HAlign::center));
        }
        if (!v.phone.isEmpty()) {
            items.push_back(text(v.phone, pdf::HAlign::center));
        }
        if (!v.ifu.isEmpty()) {
            items.push_back(text(_texts.tr(TLR_TR("IFU :")) + QLatin1Char(' ') + v.ifu, pdf::HAlign::center));
        }
        if (!v.rccm.isEmpty()) {
            items.push_back(text(_texts.tr(TLR_TR("RCCM :")) + QLatin1Char(' ') + v.rccm, pdf::HAlign::center));
        }
        items.push_back(rule());
        items.push_back(text(v.test ? _texts.tr(TLR_TR("TEST D’IMPRESSION")) : _texts.tr(TLR_TR("TICKET DE CAISSE")),
                             pdf::HAlign::center, true));
        // The number on one line: beside its label when it fits there, else on its own line, smaller if it
        // must be.
        const QStringList families{_fonts.latin, _fonts.arabic};
        const double halfWidth = (_contentWidth - 4) / 2;
        // A fitted size below the base means that the number would have to shrink to stay in its
        // half of the row, so it moves to a line of its own. The narrow roll takes that way
        // without measuring.
        if (!_narrow && documents::oneLineSize(v.receiptNumber, families, false, _base, halfWidth, 0) >= _base) {
            items.push_back(pair(TLR_TR("Reçu n°"), v.receiptNumber));
        } else {
            items.push_back(text(_texts.tr(TLR_TR("Reçu n°"))));
            items.push_back(text(v.receiptNumber, std::nullopt, false,
                                 documents::oneLineSize(v.receiptNumber, families, false, _base, _contentWidth, 5)));
        }
        const std::pair<const char*, QString> details[] = {{TLR_TR("Date"), v.saleTime},
                                                           {TLR_TR("Caissier / caissière"), v.cashier},
                                                           {TLR_TR("Client"), v.customer},
                                                           {TLR_TR("Téléphone"), v.customerPhone}};
        // The labels go in untranslated because pair() translates them; translating here as well
        // would look up a translated text.
        for (const auto& [label, value] : details) {
            if (!value.isEmpty()) {
                items.push_back(pair(label, value));
            }
        }
        if (n > 1) {
            items.push_back(
                pair(TLR_TR("Partie du ticket"), QString::number(k) + QLatin1Char('/') + QString::number(n)));
        }
        items.push_back(rule());
        items.push_back(pair(TLR_TR("Qté × P.U. (FCFA)"), _texts.tr(TLR_TR("Montant (FCFA)"))));
        // The count is tested first, so that entries[first] is read only when the part has an
        // entry.
        if (count > 0 && v.entries[first].identifier) {
            // The line began in the previous part: name it again above its remaining identifiers.
            items.push_back(text(v.entries[first].name, std::nullopt, true));
        }
        for (std::size_t i = first; i < first + count; ++i) {
            const Entry& entry = v.entries[i];
            if (entry.identifier) {
                items.push_back(text(QStringLiteral("ID: ") + entry.identifierText, std::nullopt, false, _base - 1));
            } else {
                items.push_back(pdf::column(
                    {text(entry.name, std::nullopt, true), pair(entry.quantityLabel, entry.total), pdf::spacer(5)}));
            }
        }
        // The totals cover the whole receipt, not this part, so they wait for the last one; the
        // earlier parts end with a note that the receipt goes on.
        if (k == n) {
            items.push_back(rule());
            items.push_back(pair(TLR_TR("TOTAL À PAYER"), v.total, true));
            items.push_back(pair(TLR_TR("Paiement"), v.method));
            if (v.cash) {
                items.push_back(pair(TLR_TR("Montant reçu"), v.received));
                items.push_back(pair(TLR_TR("Monnaie rendue"), v.change));
            }
            if (v.pendingVerification) {
                items.push_back(text(_texts.tr(TLR_TR("Paiement à vérifier")), std::nullopt, true));
            }
            // A print test carries its own heading and is spared this warning, whatever its
            // status.
            if (v.notConsolidated && !v.test) {
                items.push_back(text(_texts.tr(TLR_TR("Document à vérifier avant encaissement définitif.")),
                                     std::nullopt, false, _base - 1));
            }
            items.push_back(rule());
            items.push_back(text(_texts.tr(TLR_TR("Merci de votre visite et à bientôt !")), pdf::HAlign::center));
            if (!v.website.isEmpty()) {
                items.push_back(text(v.website, pdf::HAlign::center, false, _base - 1));
            }
        } else {
            items.push_back(rule());
            items.push_back(text(_texts.tr(TLR_TR("Suite sur la partie suivante du ticket.")), pdf::HAlign::center));
        }
        return pdf::column(std::move(items));
    }

private:
    // Held by reference: the texts must outlive the layout. The font families are copied.
    const documents::PrintTexts& _texts;
    pdf::FontFamilies _fonts;
    qreal _base;
    bool _narrow;
    // The roll less its 3 mm margins, in points.
    double _contentWidth;
};

} // namespace

RollReceipt renderThermalReceipt(const json& document, const QString& shopName, const QHash<QString, QString>& catalog,
                                 const pdf::FontFiles& fonts, int widthMm, const RollPrintOptions& options) {
    if (!document.is_object()) {
        throw DomainError("invalid_json", TLR_TR("Les données reçues sont dans un format incorrect."));
    }
    const documents::PrintTexts texts(catalog);
    // Every value is read and checked first: a faulty receipt fails before a single page exists.
    const ReceiptView view = readReceipt(document, shopName, texts, widthMm, options.zone);
    const pdf::FontFamilies families = pdf::registerFonts(fonts);
    const ReceiptLayout layout(texts, families, widthMm);

    std::vector<pdf::ItemPtr> pages;
    // Runs through the entries as the parts use them up: parts of 2 and 1 give a page from entry 0
    // with two entries, then a page from entry 2 with one.
    std::size_t first = 0;
    const int n = static_cast<int>(view.parts.size());
    for (int k = 1; k <= n; ++k) {
        const auto count = static_cast<std::size_t>(view.parts[static_cast<std::size_t>(k - 1)]);
        pages.push_back(layout.page(view, first, count, k, n));
        first += count;
    }

    pdf::PdfInfo info;
    info.title = view.receiptNumber.isEmpty() ? QStringLiteral("TEST") : view.receiptNumber;
    info.author = shopName;
    info.creator = QStringLiteral("Tellaro Desktop");
    info.created = options.now;
    const qreal width = widthMm * pdf::kPointsPerMm;
    // The margin of 3 mm on both sides must agree with the 6 mm that ReceiptLayout takes off the
    // width; otherwise the choice of size for the receipt number would measure against the wrong
    // width.
    const pdf::SizedPages rendered = pdf::renderPages(pages, width, 3 * pdf::kPointsPerMm, info);

    RollReceipt result;
    result.pdf = rendered.pdf;
    result.format.widthPt = width;
    // Pages differ in height with their content, and the format has room for one height, so it
    // takes the tallest.
    for (const QSizeF& size : rendered.pageSizes) {
        result.format.heightPt = std::max(result.format.heightPt, size.height());
    }
    return result;
}

// The parameters are taken by value so that the coroutine owns them. Nothing is awaited inside, so
// the rendering runs in one go on the calling thread.
QCoro::Task<RollReceipt> thermalReceiptPdf(json document, QString shopName, QHash<QString, QString> catalog,
                                           pdf::FontFiles fonts, int widthMm) {
    co_return renderThermalReceipt(document, shopName, catalog, fonts, widthMm);
}

// The same rendering with the catalog of the application's current language and the application's
// own document fonts.
QCoro::Task<RollReceipt> groceryPdfLayout(json document, QString shopName, int widthMm) {
    co_return renderThermalReceipt(document, shopName, AppStrings::catalog(AppStrings::language()), documentFonts(),
                                   widthMm);
}

} // namespace tlr
