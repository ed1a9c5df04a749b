/*
 * Builds the paths of the link pages and checks the JSON they bring back. The order filters become
 * a list of named entries, used both as the query of the orders page and, as canonical JSON, for a
 * key that identifies the filters. The status and item readers throw invalid_json on a wrong
 * shape, while the product and date helpers skip or replace what they cannot use.
 */
#include "tlr_workspace/qvo_link.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_domain/domain_error.h"

#include <QDateTime>
#include <algorithm>

namespace tlr {
namespace {

constexpr const char* kInvalidJson = "Les données reçues sont dans un format incorrect.";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Form style, unlike the "%20" of encodeQueryValue: a space becomes "+", so a real plus sign has
// to become "%2B". "a b+c" gives "a+b%2Bc".
void formEncodeInto(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
}

[[noreturn]] void invalid() {
    throw DomainError("invalid_json", kInvalidJson);
}

} // namespace

QvoQuery QvoOrderFilters::entries() const {
    return {{"search", search.trimmed().toStdString()},
            {"order_status", orderStatus},
            {"order_kind", orderKind},
            {"sort", sort},
            {"include_unavailable", includeUnavailable ? "true" : "false"}};
}

// The search is already trimmed by entries(), so filters that differ only in spaces around it
// share one key.
std::string QvoOrderFilters::key() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : entries()) {
        object[name] = value;
    }
    return canonicalJson(object);
}

std::string qvoEncodeFormQuery(const QvoQuery& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) {
            out.push_back('&');
        }
        formEncodeInto(out, key);
        // An empty value leaves the bare name without "=": page 2 with no search starts
        // "page=2&search&order_status".
        if (!value.empty()) {
            out.push_back('=');
            formEncodeInto(out, value);
        }
    }
    return out;
}

// The filters count only for "orders"; another view gets just "?page=2". The view enters the path
// unencoded, so it must already be fit for a path.
QString qvoLinkPagePath(const std::string& view, int page, const QvoOrderFilters& filters) {
    QvoQuery query{{"page", std::to_string(page)}};
    if (view == "orders") {
        for (auto& entry : filters.entries()) {
            query.push_back(std::move(entry));
        }
    }
    return QString::fromStdString("/integrations/solbury/" + view + "?" + qvoEncodeFormQuery(query));
}

nlohmann::json qvoCheckedLinkStatus(nlohmann::json status) {
    if (!status.is_object()) {
        invalid();
    }
    for (const char* key : {"scopes", "images"}) {
        const auto found = status.find(key);
        // Absent and null both pass as not given; a list, text or number in their place rejects
        // the whole status.
        if (found != status.end() && !found->is_null() && !found->is_object()) {
            invalid();
        }
    }
    return status;
}

// Missing or null items mean an empty page, but a single item that is not an object rejects the
// page as a whole.
std::vector<nlohmann::json> qvoLinkItems(const nlohmann::json& page) {
    std::vector<nlohmann::json> items;
    if (!page.is_object()) {
        invalid();
    }
    const auto found = page.find("items");
    if (found == page.end() || found->is_null()) {
        return items;
    }
    if (!found->is_array()) {
        invalid();
    }
    for (const auto& item : *found) {
        if (!item.is_object()) {
            invalid();
        }
        items.push_back(item);
    }
    return items;
}

// In the orders view the products are the lines of each order, joined in order; in other views the
// items are returned as they are.
std::vector<nlohmann::json> qvoCoverProducts(const std::string& view, const std::vector<nlohmann::json>& items) {
    if (view != "orders") {
        return items;
    }
    std::vector<nlohmann::json> products;
    for (const auto& order : items) {
        const auto lines = order.find("lines");
        if (lines == order.end() || lines->is_null()) {
            continue;
        }
        // One bad line leaves out its whole order, not the others: orders of 2 lines, a bad list
        // and 3 lines give 5 products.
        if (!lines->is_array() ||
            !std::all_of(lines->begin(), lines->end(), [](const nlohmann::json& line) { return line.is_object(); })) {
            continue;
        }
        for (const auto& line : *lines) {
            products.push_back(line);
        }
    }
    return products;
}

QString qvoLinkDate(const nlohmann::json& value, const QTimeZone& zone) {
    const QString waiting = QString::fromUtf8("En attente du premier import");
    if (!value.is_string()) {
        return waiting;
    }
    // A text without an offset is read by Qt as local time, so the conversion below starts from
    // this machine's zone. With one, 23:30 UTC shows as 00:30 of the next day in a zone one hour
    // ahead.
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        time = QDateTime::fromString(text, Qt::ISODate);
    }
    if (!time.isValid()) {
        return waiting;
    }
    return time.toTimeZone(zone).toString(QStringLiteral("dd/MM/yyyy 'à' hh:mm"));
}

} // namespace tlr
