// The shop's statistics and stock history as the simulator computes them from its own documents, products
// and stock movements. A sale's stock movements are written in the transaction of its event, so every report
// counts each sale once.

#include "simulator_store.h"

#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/statistics.h"
#include "tlr_domain/domain_error.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <set>

using nlohmann::json;

namespace tlr::sim {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
constexpr int kCustomerPageSize = 20;
constexpr int kHistoryPageSize = 20;

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing key, a null, a string or a fraction such as 12.5 counts as 0. That lets the reports
// add up snapshots lacking a field, but it also means that a 0 does not prove the field was there.
std::int64_t integer(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

// The same tolerance for strings: a missing or non-text value reads as empty, and the reports
// treat that as "not given".
std::string text(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What a document's customer has paid so far: "paid_xof" (later payments included), else what the sale
// collected.
std::int64_t paidOf(const json& document) {
    const auto paid = document.find("paid_xof");
    return paid != document.end() && paid->is_number_integer() ? paid->get<std::int64_t>()
                                                               : integer(document, "collected_xof");
}

// A time without a zone is refused rather than assumed to be UTC, since a wrong guess could move a
// sale to another day. Results are microseconds since 1970, in UTC.
std::optional<std::int64_t> instant(const std::string& iso) {
    const auto time = parseIsoTime(iso, QTimeZone::utc());
    if (!time || !time->hasZone) {
        return std::nullopt;
    }
    return time->utcMicros;
}

// A permissions value that is not an array grants nothing.
bool holds(const json& permissions, const char* permission) {
    return permissions.is_array() && std::find(permissions.begin(), permissions.end(), permission) != permissions.end();
}

// The first day of the bucket holding an instant, in the register's zone offset.
QDate bucketStart(std::int64_t micros, int offsetMinutes, const std::string& bucket) {
    const QDate day =
        QDateTime::fromMSecsSinceEpoch((micros / 1000) + std::int64_t(offsetMinutes) * 60'000, Qt::UTC).date();
    // Qt numbers Monday 1 to Sunday 7, so weeks start on Monday: a Wednesday (3) moves by 1 - 3 =
    // -2 days.
    if (bucket == "week") {
        return day.addDays(1 - day.dayOfWeek());
    }
    if (bucket == "month") {
        return QDate(day.year(), day.month(), 1);
    }
    return day;
}

// Expects a date that bucketStart produced. Any bucket other than "week" or "month" is taken as a
// day, as in bucketStart; the two must agree or the keys would not line up.
QDate nextBucket(QDate start, const std::string& bucket) {
    if (bucket == "week") {
        return start.addDays(7);
    }
    if (bucket == "month") {
        return start.addMonths(1);
    }
    return start.addDays(1);
}

std::string dayText(QDate day) {
    return day.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

// Every bucket of the period, oldest first.
std::vector<std::string> buckets(const StatisticsRange& range) {
    std::vector<std::string> keys;
    // The end of the period is exclusive, so one microsecond is taken off. A period ending at
    // local midnight on the 1st then does not gain an empty bucket for the 1st.
    const QDate last = bucketStart(range.to() - 1, range.offsetMinutes(), range.bucket());
    // The limit of 2,000 keys bounds the size of the answer. For a longer daily period the series
    // stops there, while the summaries still cover the whole period.
    for (QDate day = bucketStart(range.from(), range.offsetMinutes(), range.bucket());
         day <= last && keys.size() < 2000; day = nextBucket(day, range.bucket())) {
        keys.push_back(dayText(day));
    }
    return keys;
}

// Turns a refused period into a 400 that keeps the domain error's own code and message.
StatisticsRange readRange(const std::map<std::string, std::string>& query) {
    try {
        return StatisticsRange::fromQuery(query);
    } catch (const DomainError& error) {
        throw ApiError(400, error.code(), error.message());
    }
}

// A parameter that is absent and one that is present but empty look the same from here on.
std::string valueOf(const std::map<std::string, std::string>& query, const char* key) {
    const auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
}

// Pages count from 1, and no page given means the first.
int pageOf(const std::map<std::string, std::string>& query, const char* key) {
    const std::string page = valueOf(query, key);
    if (page.empty()) {
        return 1;
    }
    // The order matters: length and digits are checked before stoi, which therefore sees at most
    // 999999 and cannot throw. "0" is refused, and "007" is accepted as 7.
    if (page.size() > 6 || !std::all_of(page.begin(), page.end(), ::isdigit) || std::stoi(page) < 1) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + key + ".");
    }
    return std::stoi(page);
}

// One row of stock_movements. stockHistory fills it with a brace list in the order of its SELECT,
// so moving a field here means changing both. deltaMilli is signed: recordSaleMovements writes
// sales as negative.
struct Movement {
    std::int64_t at = 0;
    std::string createdAt;
    std::string variantId;
    std::string deviceId;
    std::string kind;
    std::int64_t deltaMilli = 0;
    std::int64_t amountXof = 0;
    std::string receiptNumber;
    std::string customerName;
    std::string actor;
    std::string note;
};

} // namespace

// AUTOINCREMENT makes the ids grow strictly, and stockHistory relies on that order when it walks
// the movements. report_documents holds the employee and lines that registerSales adds to a
// document's snapshot, found by sale_id.
void SimulatorStore::ensureReportTables() {
    _db->exec("CREATE TABLE IF NOT EXISTS stock_movements(id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "created_at_us INTEGER NOT NULL, created_at TEXT NOT NULL, variant_id TEXT NOT NULL, "
              "device_id TEXT NOT NULL, kind TEXT NOT NULL, delta_milli INTEGER NOT NULL, amount_xof INTEGER NOT NULL, "
              "receipt_number TEXT NOT NULL, customer_name TEXT NOT NULL, actor TEXT NOT NULL, note TEXT NOT NULL)");
    _db->exec("CREATE TABLE IF NOT EXISTS report_documents(sale_id TEXT PRIMARY KEY, employee_name TEXT NOT NULL, "
              "lines TEXT NOT NULL)");
}

// Recording the same document again replaces its row. Neither a lock nor a transaction is opened
// here.
void SimulatorStore::recordReportDocument(const std::string& documentId, const std::string& employeeName,
                                          const json& lines) {
    SQLite::Statement q(*_db, "INSERT OR REPLACE INTO report_documents(sale_id,employee_name,lines) VALUES(?,?,?)");
    q.bind(1, documentId);
    q.bind(2, employeeName);
    q.bind(3, lines.dump());
    q.exec();
}

void SimulatorStore::recordSaleMovements(const std::string& deviceId, const std::string& actor,
                                         const std::string& receiptNumber, const std::string& customerName,
                                         const std::vector<SoldLine>& lines) {
    // Read once, so that the lines of one sale carry the same instant and cannot fall on both
    // sides of a period's limit.
    const std::int64_t at = nowMicros();
    const std::string createdAt = isoUtcText(at);
    for (const auto& line : lines) {
        SQLite::Statement q(*_db, "INSERT INTO stock_movements(created_at_us,created_at,variant_id,device_id,kind,"
                                  "delta_milli,amount_xof,receipt_number,customer_name,actor,note) "
                                  "VALUES(?,?,?,?,'sale',?,?,?,?,?,'')");
        q.bind(1, static_cast<std::int64_t>(at));
        q.bind(2, createdAt);
        q.bind(3, line.variantId);
        q.bind(4, deviceId);
        // Stock going out is negative: a line of 2,000 is stored as -2,000. The amount beside it
        // keeps its own sign.
        q.bind(5, static_cast<std::int64_t>(-line.quantityMilli));
        q.bind(6, static_cast<std::int64_t>(line.amountXof));
        q.bind(7, receiptNumber);
        q.bind(8, customerName);
        q.bind(9, actor);
        q.exec();
    }
}

// Settles first which register is looked at, then makes one pass over the documents for money and
// customers, one over the stock movements for quantities sold, and one over the products for the
// stock as it is now. The register and the period limit the first two; the stock figures cover the
// whole shop.
json SimulatorStore::statisticsReport(const std::string& deviceToken, const std::string& sessionToken,
                                      const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    const auto [deviceId, permissions] = signedInEmployee(deviceToken, sessionToken);
    if (!holds(permissions, "reports.read")) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
    const StatisticsRange range = readRange(query);
    const int customerPage = pageOf(query, "customer_page");

    // Managers (who pair devices) may look at any register or all of them; others only at their own.
    const bool canChoose = holds(permissions, "devices.pair");
    std::string registerId = valueOf(query, "register_id");
    json options = json::array();
    std::map<std::string, std::string> registerNames;
    std::string primary;
    {
        // The whole list is read even for an employee limited to one register, because the primary
        // register is the first one paired, whoever asks.
        SQLite::Statement q(*_db, "SELECT id,name FROM devices ORDER BY paired_at,rowid");
        while (q.executeStep()) {
            const std::string id = q.getColumn(0).getString();
            if (primary.empty()) {
                primary = id;
            }
            registerNames[id] = q.getColumn(1).getString();
            if (canChoose || id == deviceId) {
                options.push_back({{"register_id", id}, {"name", q.getColumn(1).getString()}});
            }
        }
    }
    // Without the right to choose, the register_id of the request is overwritten, not refused.
    // With it, an unknown id is an error and an empty one means all registers.
    if (!canChoose) {
        registerId = deviceId;
    } else if (!registerId.empty() && registerNames.count(registerId) == 0) {
        throw ApiError(400, "invalid_request", "Caisse inconnue : register_id.");
    }
    json registerFilter = {{"options", options}, {"can_choose", canChoose}};
    // Sent only when the register is imposed, so that the reader of the answer knows which one it
    // covers.
    if (!canChoose) {
        registerFilter["register_id"] = registerId;
    }

    const std::vector<std::string> keys = buckets(range);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> series; // bucket → sales, collected
    // The margin stays at 0 because no cost is read here; the lines of the products ranked below
    // are counted as having an unknown cost instead.
    json summary = {{"sales_xof", 0},        {"sale_count", 0},      {"collected_xof", 0},
                    {"customer_count", 0},   {"invoices_xof", 0},    {"invoice_count", 0},
                    {"sale_due_xof", 0},     {"invoice_due_xof", 0}, {"pending_verification_xof", 0},
                    {"known_margin_xof", 0}, {"units_milli", 0},     {"unknown_cost_lines", 0}};
    std::map<std::string, std::int64_t> methods;
    struct Register {
        std::int64_t sales = 0, saleCount = 0, invoices = 0, invoiceCount = 0, collected = 0, due = 0;
    };
    std::map<std::string, Register> registers;
    struct Customer {
        std::string name, phone;
        std::int64_t purchases = 0, total = 0, due = 0;
    };
    std::map<std::string, Customer> customers;
    SQLite::Statement documents(*_db, "SELECT snapshot FROM documents ORDER BY change_sequence");
    while (documents.executeStep()) {
        const json d = json::parse(documents.getColumn(0).getString());
        // Payments recorded after the sale are money received on the day they were taken, whatever the
        // document's own date.
        for (const json& payment : d.value("payments", json::array())) {
            const auto paidAt = instant(text(payment, "created_at"));
            const std::string payer = text(payment, "device_id");
            // The period includes its start and excludes its end, so two adjoining periods never
            // count a payment twice. A payment without a readable date is left out.
            if (!paidAt || *paidAt < range.from() || *paidAt >= range.to() ||
                (!registerId.empty() && payer != registerId)) {
                continue;
            }
            const std::int64_t amount = integer(payment, "amount_xof");
            summary["collected_xof"] = integer(summary, "collected_xof") + amount;
            // The money goes to the register that took the payment, which may differ from the one
            // that made the sale.
            registers[payer].collected += amount;
            methods[text(payment, "method")] += amount;
            series[dayText(bucketStart(*paidAt, range.offsetMinutes(), range.bucket()))].second += amount;
        }
        const auto at = instant(text(d, "consolidated_at"));
        // Documents are dated here by consolidated_at alone, whereas registerSales prefers
        // occurred_at. The same document can therefore fall in different periods in the two
        // reports.
        if (!at || *at < range.from() || *at >= range.to()) {
            continue;
        }
        const std::string documentDevice = text(d, "device_id");
        if (!registerId.empty() && documentDevice != registerId) {
            continue;
        }
        const bool sale = text(d, "document_type") == "stock_sale";
        const std::int64_t total = integer(d, "total_xof");
        // Collected at the sale; the payments taken later count on their own dates (below).
        const std::int64_t collected = integer(d, "collected_xof");
        // Uses paidOf, so later payments lower the debt even when they fall outside the period.
        // With a total of 10,000, 4,000 collected at the sale and paid_xof at 7,000, the due is
        // 3,000. An overpayment gives 0, and so does a payment awaiting verification, which is
        // counted separately below.
        const std::int64_t due =
            text(d, "payment_status") == "pending_verification" ? 0 : std::max<std::int64_t>(0, total - paidOf(d));
        // The reference stays valid while other registers are added, since std::map does not move
        // its elements.
        Register& r = registers[documentDevice];
        if (sale) {
            summary["sales_xof"] = integer(summary, "sales_xof") + total;
            summary["sale_count"] = integer(summary, "sale_count") + 1;
            summary["sale_due_xof"] = integer(summary, "sale_due_xof") + due;
            r.sales += total;
            ++r.saleCount;
        } else {
            summary["invoices_xof"] = integer(summary, "invoices_xof") + total;
            summary["invoice_count"] = integer(summary, "invoice_count") + 1;
            summary["invoice_due_xof"] = integer(summary, "invoice_due_xof") + due;
            r.invoices += total;
            ++r.invoiceCount;
        }
        // What was not collected at the sale is shown as awaiting verification instead of due: for
        // a total of 10,000 with 4,000 collected, 6,000 goes here and 0 to the due amounts.
        if (text(d, "payment_status") == "pending_verification") {
            summary["pending_verification_xof"] = integer(summary, "pending_verification_xof") + total - collected;
        }
        summary["collected_xof"] = integer(summary, "collected_xof") + collected;
        r.collected += collected;
        r.due += due;
        // Without this test a sale made entirely on credit would add a payment method with an
        // amount of 0.
        if (collected > 0) {
            methods[text(d, "payment_method")] += collected;
        }
        const std::string bucket = dayText(bucketStart(*at, range.offsetMinutes(), range.bucket()));
        // An invoice adds to the bucket's collected money but not to its sales, matching the
        // separate sales and invoice figures of the summary.
        if (sale) {
            series[bucket].first += total;
        }
        series[bucket].second += collected;
        const std::string name = text(d, "customer_name");
        const std::string phone = text(d, "customer_phone");
        // A customer is a pair of exact name and phone: the same name with two phones makes two
        // customers. Documents with neither are left out of the customer count. The line break
        // keeps the two parts of the key apart.
        if (!name.empty() || !phone.empty()) {
            Customer& c = customers[name + '\n' + phone];
            c.name = name;
            c.phone = phone;
            ++c.purchases;
            c.total += total;
            c.due += due;
        }
    }
    summary["customer_count"] = static_cast<std::int64_t>(customers.size());

    json seriesList = json::array();
    // Goes through the period's keys and not through the map, so a bucket without any activity
    // still appears, with zeros, and the chart has no holes.
    for (const auto& key : keys) {
        const auto found = series.find(key);
        seriesList.push_back({{"bucket", key},
                              {"sales_xof", found == series.end() ? 0 : found->second.first},
                              {"collected_xof", found == series.end() ? 0 : found->second.second}});
    }

    // Products sold in the period, from the stock movements.
    std::map<std::string, json> products;
    {
        SQLite::Statement q(*_db, "SELECT snapshot FROM products ORDER BY sequence");
        while (q.executeStep()) {
            json p = json::parse(q.getColumn(0).getString());
            // The key first: json's assignment takes its value by copy, made (and `p` moved from) before the
            // left side is evaluated, which then read an empty id for every product and kept only the last one.
            const std::string id = text(p, "variant_id");
            products[id] = std::move(p);
        }
    }
    struct Sold {
        std::int64_t quantity = 0, count = 0, amount = 0;
    };
    std::map<std::string, Sold> sold;
    std::int64_t incoming = 0, outgoing = 0, movementCount = 0;
    {
        // Quantities follow the moment the movement was recorded, not the date of the document.
        // The limits are the same as for money: start included, end excluded.
        SQLite::Statement q(*_db, "SELECT variant_id,kind,delta_milli,amount_xof,device_id FROM stock_movements "
                                  "WHERE created_at_us>=? AND created_at_us<?");
        q.bind(1, static_cast<std::int64_t>(range.from()));
        q.bind(2, static_cast<std::int64_t>(range.to()));
        while (q.executeStep()) {
            if (!registerId.empty() && q.getColumn(4).getString() != registerId) {
                continue;
            }
            // Incoming and outgoing are both added up as positive numbers; a delta of -2,000 adds
            // 2,000 to the outgoing side.
            const std::int64_t delta = q.getColumn(2).getInt64();
            ++movementCount;
            (delta > 0 ? incoming : outgoing) += delta > 0 ? delta : -delta;
            if (q.getColumn(1).getString() == "sale") {
                Sold& s = sold[q.getColumn(0).getString()];
                // Sale deltas are negative, so subtracting gives a positive quantity: -2,000 adds
                // 2,000. The count is of movements, that is of sold lines, so two lines of one
                // receipt count twice.
                s.quantity -= delta;
                ++s.count;
                s.amount += q.getColumn(3).getInt64();
            }
        }
    }
    std::int64_t units = 0;
    // The map hands over the products in order of id and the sort below is stable, so equal
    // quantities stay in id order and the ranking is the same from one call to the next.
    std::vector<std::pair<std::string, Sold>> ranking(sold.begin(), sold.end());
    // Added up over everything sold, before the ranking is cut to 20 products.
    for (const auto& [id, s] : ranking) {
        units += s.quantity;
    }
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const auto& a, const auto& b) { return a.second.quantity > b.second.quantity; });
    json top = json::array();
    for (std::size_t i = 0; i < ranking.size() && i < 20; ++i) {
        const auto& [id, s] = ranking[i];
        // A product sold but absent from the products table gives an empty object: its name and
        // sku are then empty and it counts as active. It must be an object and not null, because
        // value() throws on null.
        const json& p = products.count(id) ? products.at(id) : json::object();
        top.push_back({{"variant_id", id},
                       {"name", text(p, "name")},
                       {"sku", text(p, "sku")},
                       {"product_state", p.value("active", true) ? "active" : "inactive"},
                       {"quantity_milli", s.quantity},
                       {"sale_count", s.count},
                       {"sales_xof", s.amount},
                       {"margin_xof", nullptr}});
        summary["unknown_cost_lines"] = integer(summary, "unknown_cost_lines") + s.count;
    }
    summary["units_milli"] = units;

    // Current stock against the threshold.
    std::int64_t active = 0, inactive = 0, outOfStock = 0, low = 0, healthy = 0;
    json alerts = json::array();
    json inactiveRows = json::array();
    std::int64_t inactivePhysical = 0;
    for (const auto& [id, p] : products) {
        const std::int64_t physical = integer(p, "physical_milli");
        const std::int64_t reserved = integer(p, "reserved_milli");
        const std::int64_t available = physical - reserved;
        // An inactive product is counted here and nowhere else: the "continue" keeps it out of the
        // stock levels and the alerts, even when it has run out.
        if (!p.value("active", true)) {
            ++inactive;
            inactivePhysical += physical;
            if (inactiveRows.size() < 50) {
                inactiveRows.push_back({{"variant_id", id},
                                        {"origin", "local"},
                                        {"source_active", true},
                                        {"name", text(p, "name")},
                                        {"sku", text(p, "sku")},
                                        {"physical_milli", physical},
                                        {"reserved_milli", reserved}});
            }
            continue;
        }
        ++active;
        // Each active product falls in exactly one group. With a threshold of 5,000, a physical
        // stock of 6,000 and 2,000 reserved leave 4,000, which is low. Exactly 5,000 is healthy,
        // and 0 or less is out of stock.
        const bool out = available <= 0;
        const bool isLow = !out && available < range.lowStockMilli();
        out ? ++outOfStock : isLow ? ++low : ++healthy;
        if ((out || isLow) && alerts.size() < 50) {
            alerts.push_back({{"variant_id", id},
                              {"name", text(p, "name")},
                              {"sku", text(p, "sku")},
                              {"physical_milli", physical},
                              {"reserved_milli", reserved},
                              {"available_milli", available}});
        }
    }

    std::vector<Customer> listed;
    // Only the exact text "true" turns the filter on; anything else leaves it off.
    const bool dueOnly = valueOf(query, "customers_with_due_only") == "true";
    // Names are compared with case folded on both sides, while the phone is searched as written.
    // Spaces around the search are dropped, and an empty search keeps everyone.
    const QString search = QString::fromStdString(valueOf(query, "customer_search")).trimmed().toCaseFolded();
    std::int64_t dueTotal = 0;
    for (const auto& [key, c] : customers) {
        if (dueOnly && c.due <= 0) {
            continue;
        }
        if (!search.isEmpty() && !QString::fromStdString(c.name).toCaseFolded().contains(search) &&
            !QString::fromStdString(c.phone).contains(search)) {
            continue;
        }
        // The total and the amount due are those of every customer passing the filters, not of the
        // page shown; the page is cut afterwards.
        listed.push_back(c);
        dueTotal += c.due;
    }
    json customerRows = json::array();
    // Page 2 starts at index 20. A page past the end gives no rows and no error, because the
    // loop's first test already fails.
    const std::size_t first = std::size_t(customerPage - 1) * kCustomerPageSize;
    for (std::size_t i = first; i < listed.size() && i < first + kCustomerPageSize; ++i) {
        customerRows.push_back({{"name", listed[i].name},
                                {"phone", listed[i].phone},
                                {"purchase_count", listed[i].purchases},
                                {"total_xof", listed[i].total},
                                {"all_dates_due_xof", listed[i].due}});
    }

    json paymentMethods = json::array();
    for (const auto& [method, amount] : methods) {
        paymentMethods.push_back({{"method", method}, {"amount_xof", amount}});
    }
    json registerRows = json::array();
    // A device that is no longer in the devices table still has its row, shown under its id.
    for (const auto& [id, r] : registers) {
        registerRows.push_back({{"name", registerNames.count(id) ? registerNames.at(id) : id},
                                {"is_primary", id == primary},
                                {"sale_count", r.saleCount},
                                {"sales_xof", r.sales},
                                {"invoice_count", r.invoiceCount},
                                {"invoices_xof", r.invoices},
                                {"collected_xof", r.collected},
                                {"due_xof", r.due}});
    }

    // The figures this report does not compute, such as costs, additions and the platform's
    // products and orders, are sent as constant zeros or empty lists, so that the answer keeps its
    // full shape.
    return {
        {"from", isoUtcText(range.from())},
        {"to", isoUtcText(range.to())},
        {"register_filter", registerFilter},
        {"summary", summary},
        {"stock",
         {{"product_count", active},
          {"out_of_stock_count", outOfStock},
          {"low_stock_count", low},
          {"healthy_count", healthy},
          {"known_cost_value_xof", 0},
          {"unknown_cost_count", active}}},
        {"movements", {{"incoming_milli", incoming}, {"outgoing_milli", outgoing}, {"movement_count", movementCount}}},
        {"additions", {{"added_count", 0}}},
        {"customer_filters",
         {{"total", static_cast<std::int64_t>(listed.size())},
          {"due_xof", dueTotal},
          {"has_more", first + kCustomerPageSize < listed.size()}}},
        {"product_states",
         {{"active_count", active},
          {"inactive_count", inactive},
          {"deleted_count", 0},
          {"inactive_physical_milli", inactivePhysical},
          {"inactive_known_cost_xof", 0},
          {"inactive_unknown_cost_count", inactive},
          {"inactive_sales_xof", 0},
          {"inactive_sold_milli", 0}}},
        {"platform", {{"products_count", 0}, {"orders_count", 0}}},
        {"series", seriesList},
        {"top_products", top},
        {"recent_products", json::array()},
        {"stock_alerts", alerts},
        {"customers", customerRows},
        {"inactive_products", inactiveRows},
        {"payment_methods", paymentMethods},
        {"registers", registerRows}};
}

// Loads the movements concerned whatever their date, gives each one its balance, and then draws
// three things from them: totals per bucket, a chained series of opening and closing balances, and
// a page of the journal. The dates are applied late because a balance depends on movements outside
// the period.
json SimulatorStore::stockHistory(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    const auto [deviceId, permissions] = signedInEmployee(deviceToken, sessionToken);
    if (!holds(permissions, "reports.read")) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
    const StatisticsRange range = readRange(query);
    const std::string variantId = valueOf(query, "stock_variant_id");
    // The kind filters the journal only; the series and the summary keep the other kinds, since
    // their balances would not add up without them.
    std::string kind = valueOf(query, "stock_kind");
    if (kind.empty()) {
        kind = "all";
    }
    static const std::set<std::string> kinds = {"all", "opening", "receipt", "sale", "platform"};
    if (kinds.count(kind) == 0) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : stock_kind.");
    }
    const int page = pageOf(query, "stock_page");
    std::string registerId = valueOf(query, "register_id");
    // An employee who cannot choose may see the shop's physical stock by giving no register, but
    // any register asked for becomes their own.
    if (!holds(permissions, "devices.pair")) {
        registerId = registerId.empty() ? std::string() : deviceId;
    }

    // The stock now, of the product or of all products together.
    std::int64_t current = 0;
    std::map<std::string, json> products;
    {
        SQLite::Statement q(*_db, "SELECT snapshot FROM products");
        while (q.executeStep()) {
            json p = json::parse(q.getColumn(0).getString());
            const std::string id = text(p, "variant_id");
            // The quantity is the physical one, with reservations not deducted. Inactive products
            // count too.
            if (variantId.empty() || id == variantId) {
                current += integer(p, "physical_milli");
            }
            products[id] = std::move(p);
        }
    }
    // Checked against the products just loaded, so a product that exists but never moved gives an
    // empty history and not an error.
    if (!variantId.empty() && products.count(variantId) == 0) {
        throw ApiError(404, "unknown_product", "Produit inconnu du serveur local.");
    }
    std::vector<Movement> all;
    {
        // Read by id, the order of recording, which the balances below follow. The columns must
        // stay in the order of Movement's fields.
        SQLite::Statement q(*_db, "SELECT created_at_us,created_at,variant_id,device_id,kind,delta_milli,amount_xof,"
                                  "receipt_number,customer_name,actor,note FROM stock_movements ORDER BY id");
        while (q.executeStep()) {
            Movement m{q.getColumn(0).getInt64(),  q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getInt64(),
                       q.getColumn(6).getInt64(),  q.getColumn(7).getString(), q.getColumn(8).getString(),
                       q.getColumn(9).getString(), q.getColumn(10).getString()};
            if ((!variantId.empty() && m.variantId != variantId) || (!registerId.empty() && m.deviceId != registerId)) {
                continue;
            }
            all.push_back(std::move(m));
        }
    }
    const bool registerActivity = !registerId.empty();
    // Balances: a physical stock walks back from the stock now; a register's flow adds up from zero.
    std::vector<std::int64_t> balances(all.size());
    // For one register the balance is its own flow and can be negative: sales of 2,000 then 1,000
    // give -2,000 then -3,000.
    if (registerActivity) {
        std::int64_t running = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            running += all[i].deltaMilli;
            balances[i] = running;
        }
    } else {
        // With 10,000 in stock now and two movements, +5,000 then -2,000, the last balance is
        // 10,000, the one before is 12,000, and the stock before both was 7,000. Starting from the
        // present makes the newest balance agree with the products table, even if the movements do
        // not go back to the beginning.
        std::int64_t running = current;
        for (std::size_t i = all.size(); i-- > 0;) {
            balances[i] = running;
            running -= all[i].deltaMilli;
        }
    }
    // The balance just before an instant; a movement at exactly that instant counts as after it.
    // Both loops stop at the first movement on the other side, so they need times that do not go
    // back as the ids grow. In the example above, an instant between the two movements gives
    // 12,000.
    auto balanceBefore = [&](std::int64_t at) {
        std::int64_t value = registerActivity ? 0 : current;
        if (registerActivity) {
            for (std::size_t i = 0; i < all.size() && all[i].at < at; ++i) {
                value = balances[i];
            }
        } else {
            for (std::size_t i = all.size(); i-- > 0 && all[i].at >= at;) {
                value -= all[i].deltaMilli;
            }
        }
        return value;
    };

    const std::vector<std::string> keys = buckets(range);
    std::map<std::string, json> bucketed;
    std::int64_t receipts = 0, soldTotal = 0, initial = 0, platform = 0;
    std::vector<std::size_t> inPeriod;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Movement& m = all[i];
        if (m.at < range.from() || m.at >= range.to()) {
            continue;
        }
        inPeriod.push_back(i);
        const std::string key = dayText(bucketStart(m.at, range.offsetMinutes(), range.bucket()));
        // A new bucket starts as a null JSON value. integer() reads 0 from it, and the first
        // assignment by key turns it into an object.
        json& b = bucketed[key];
        if (m.kind == "sale") {
            // Sold quantities are kept positive here, and the balance formula below subtracts
            // them.
            b["sold_milli"] = integer(b, "sold_milli") - m.deltaMilli;
            soldTotal -= m.deltaMilli;
        } else if (m.kind == "receipt") {
            b["receipts_milli"] = integer(b, "receipts_milli") + m.deltaMilli;
            receipts += m.deltaMilli;
        } else if (m.kind == "opening") {
            b["initial_milli"] = integer(b, "initial_milli") + m.deltaMilli;
            initial += m.deltaMilli;
        } else {
            b["platform_delta_milli"] = integer(b, "platform_delta_milli") + m.deltaMilli;
            platform += m.deltaMilli;
        }
    }
    const std::int64_t opening = balanceBefore(range.from());
    json series = json::array();
    // Each bucket opens where the previous one closed. Opening at 7,000 with 5,000 received and
    // 2,000 sold closes at 10,000, which is the next bucket's opening, even across days without
    // movement.
    std::int64_t running = opening;
    for (const auto& key : keys) {
        const json b = bucketed.count(key) ? bucketed.at(key) : json::object();
        const std::int64_t change = integer(b, "receipts_milli") - integer(b, "sold_milli") +
                                    integer(b, "initial_milli") + integer(b, "platform_delta_milli");
        series.push_back({{"bucket", key},
                          {"opening_milli", running},
                          {"closing_milli", running + change},
                          {"receipts_milli", integer(b, "receipts_milli")},
                          {"sold_milli", integer(b, "sold_milli")},
                          {"initial_milli", integer(b, "initial_milli")},
                          {"platform_delta_milli", integer(b, "platform_delta_milli")}});
        running += change;
    }

    // The journal: the period's movements of the kind asked for, newest first, one page.
    std::vector<std::size_t> journal;
    // The list holds positions in "all", not copies, so that the balance of a movement can still
    // be looked up at the same position. Going backwards gives the newest first.
    for (auto it = inPeriod.rbegin(); it != inPeriod.rend(); ++it) {
        if (kind == "all" || all[*it].kind == kind) {
            journal.push_back(*it);
        }
    }
    json items = json::array();
    const std::size_t first = std::size_t(page - 1) * kHistoryPageSize;
    for (std::size_t j = first; j < journal.size() && j < first + kHistoryPageSize; ++j) {
        const Movement& m = all[journal[j]];
        // A movement whose product has gone from the table keeps its row, with an empty name, sku
        // and barcode.
        const json& p = products.count(m.variantId) ? products.at(m.variantId) : json::object();
        json row = {{"created_at", m.createdAt},
                    {"variant_id", m.variantId},
                    {"kind", m.kind},
                    {"delta_milli", m.deltaMilli},
                    {"balance_milli", balances[journal[j]]},
                    {"warehouse", "Magasin principal"},
                    {"actor", m.actor},
                    {"name", text(p, "name")},
                    {"sku", text(p, "sku")},
                    {"barcode", text(p, "barcode")}};
        // A sale is explained by its receipt and customer, the other kinds by their note, so the
        // fields of a row depend on its kind.
        if (m.kind == "sale") {
            row["receipt_number"] = m.receiptNumber;
            row["customer_name"] = m.customerName;
        } else {
            row["note"] = m.note;
        }
        items.push_back(std::move(row));
    }
    // The closing balance uses the same formula as the series, applied to the whole period.
    // "balance_basis" tells the reader which of the two meanings the balances have, while "total"
    // and "has_more" describe the journal after the filter on kind.
    return {{"summary",
             {{"opening_milli", opening},
              {"initial_milli", initial},
              {"receipts_milli", receipts},
              {"sold_milli", soldTotal},
              {"platform_delta_milli", platform},
              {"closing_milli", opening + initial + receipts - soldTotal + platform}}},
            {"balance_basis", registerActivity ? "register_activity" : "physical_stock"},
            {"series", series},
            {"items", items},
            {"total", static_cast<std::int64_t>(journal.size())},
            {"has_more", first + kHistoryPageSize < journal.size()}};
}

namespace {

constexpr std::size_t kRegisterSalesPageSize = 20;

// Both the search text and the text searched must go through this, or differences of case would
// hide matches.
std::string folded(std::string value) {
    return QString::fromStdString(value).toCaseFolded().toStdString();
}

// The same rule as the due amount in statisticsReport; change both together, or the two screens
// would show different debts for one sale.
std::int64_t dueOf(const json& d) {
    if (text(d, "payment_status") == "pending_verification") {
        return 0;
    }
    return std::max<std::int64_t>(0, integer(d, "total_xof") - paidOf(d));
}

// Both limits are mandatory here. One that is not a time with a zone is refused, with the
// parameter's name in the message.
std::int64_t boundOf(const std::map<std::string, std::string>& query, const char* key) {
    const auto at = instant(valueOf(query, key));
    if (!at) {
        throw ApiError(400, "invalid_request", std::string("Paramètre invalide : ") + key + ".");
    }
    return *at;
}

} // namespace

// Gathers the documents that pass the filters, sorts them, and then answers either with one
// document in full or with a page and its totals. It asks for the right to pair devices, not the
// one to read reports, because it shows the sales of any register.
json SimulatorStore::registerSales(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    const auto permissions = signedInEmployee(deviceToken, sessionToken).second;
    if (!holds(permissions, "devices.pair")) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
    const std::int64_t from = boundOf(query, "from");
    const std::int64_t to = boundOf(query, "to");
    if (to <= from) {
        throw ApiError(400, "invalid_request", "Période invalide.");
    }
    // A filter left out or empty means "all"; any other unknown value is refused just below
    // instead of silently matching nothing.
    const std::string payment = valueOf(query, "payment_status").empty() ? "all" : valueOf(query, "payment_status");
    const std::string type = valueOf(query, "document_type").empty() ? "all" : valueOf(query, "document_type");
    if ((payment != "all" && payment != "paid" && payment != "due") ||
        (type != "all" && type != "stock_sale" && type != "manual_invoice")) {
        throw ApiError(400, "invalid_request", "Filtre invalide.");
    }
    const int page = pageOf(query, "page");
    const std::string search = folded(valueOf(query, "search"));
    const std::string registerId = valueOf(query, "register_id");

    // Each workstation under the name of the register account it holds, else its own.
    json options = json::array();
    std::map<std::string, std::string> names;
    {
        // The LEFT JOINs keep a workstation that holds no register account, and COALESCE then
        // falls back on its own name.
        SQLite::Statement q(*_db, "SELECT d.id, COALESCE(a.name, d.name) FROM devices d LEFT JOIN account_devices ad "
                                  "ON ad.device_id=d.id LEFT JOIN register_accounts a ON a.id=ad.register_id "
                                  "ORDER BY d.paired_at, d.rowid");
        while (q.executeStep()) {
            const std::string id = q.getColumn(0).getString();
            names[id] = q.getColumn(1).getString();
            options.push_back({{"register_id", id}, {"name", names[id]}});
        }
    }
    if (!registerId.empty() && names.count(registerId) == 0) {
        throw ApiError(400, "invalid_request", "Caisse inconnue : register_id.");
    }

    // A sale without a row in report_documents gives an empty name and an empty list, so its
    // document can still be shown. It reads the database under the lock that registerSales already
    // holds.
    auto extras = [this](const std::string& saleId) {
        SQLite::Statement q(*_db, "SELECT employee_name, lines FROM report_documents WHERE sale_id=?");
        q.bind(1, saleId);
        if (!q.executeStep()) {
            return std::make_pair(std::string(), json::array());
        }
        return std::make_pair(q.getColumn(0).getString(), json::parse(q.getColumn(1).getString()));
    };

    std::vector<std::pair<std::int64_t, json>> matched;
    SQLite::Statement documents(*_db, "SELECT snapshot FROM documents ORDER BY change_sequence");
    while (documents.executeStep()) {
        json d = json::parse(documents.getColumn(0).getString());
        const std::string kind = text(d, "document_type");
        if (kind != "stock_sale" && kind != "manual_invoice") {
            continue;
        }
        // The moment of the sale comes first, and consolidated_at serves only when that one cannot
        // be read. A document with neither is left out, as it cannot be placed in the period.
        auto at = instant(text(d, "occurred_at"));
        if (!at) {
            at = instant(text(d, "consolidated_at"));
        }
        if (!at || *at < from || *at >= to) {
            continue;
        }
        if (!registerId.empty() && text(d, "device_id") != registerId) {
            continue;
        }
        // The filter rests on the amount still due, not on the document's payment_status. A sale
        // on credit paid in full since then is "paid". A document awaiting verification has a due
        // of 0 and is therefore listed with the paid ones.
        if ((type != "all" && kind != type) || (payment == "paid" && dueOf(d) != 0) ||
            (payment == "due" && dueOf(d) == 0)) {
            continue;
        }
        if (!search.empty()) {
            // The line breaks stop a match from running over two fields: receipt "12" followed by
            // the customer "3A" is not found by "123".
            const std::string haystack =
                folded(text(d, "receipt_number") + '\n' + text(d, "customer_name") + '\n' + text(d, "customer_phone"));
            if (haystack.find(search) == std::string::npos) {
                continue;
            }
        }
        // The snapshot is moved, so "d" must not be read after this line. The instant is kept
        // beside it for the sort.
        matched.emplace_back(*at, std::move(d));
    }
    // Newest first.
    std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    const std::string documentId = valueOf(query, "document_id");
    if (!documentId.empty()) {
        // Looks among the matched documents, so the filters apply here too: an existing sale
        // outside the period or from another register gives the 404 below.
        for (const auto& [at, d] : matched) {
            if (text(d, "sale_id") != documentId) {
                continue;
            }
            // A copy of the snapshot, completed with what it may lack. paid_xof is overwritten so
            // that it is present even when the snapshot has only collected_xof.
            json document = d;
            const auto [employee, lines] = extras(documentId);
            document["lines"] = lines;
            document["employee_name"] = employee;
            document["register_name"] = names[text(d, "device_id")];
            document["paid_xof"] = paidOf(d);
            document["balance_due_xof"] = dueOf(d);
            return {{"document", document}};
        }
        throw ApiError(404, "not_found", "Document introuvable pour ces filtres.");
    }

    json summary = {{"total", static_cast<std::int64_t>(matched.size())}, {"total_xof", 0}, {"due_xof", 0}};
    // The totals cover every matched document, so they do not change from one page to the next.
    for (const auto& [at, d] : matched) {
        summary["total_xof"] = integer(summary, "total_xof") + integer(d, "total_xof");
        summary["due_xof"] = integer(summary, "due_xof") + dueOf(d);
    }
    json items = json::array();
    const std::size_t first = std::size_t(page - 1) * kRegisterSalesPageSize;
    for (std::size_t i = first; i < matched.size() && i < first + kRegisterSalesPageSize; ++i) {
        const json& d = matched[i].second;
        const std::string saleId = text(d, "sale_id");
        // extras() runs one query per row, which the page size holds to 20. The amount due is
        // computed again here, not read from the snapshot.
        items.push_back({{"id", saleId},
                         {"receipt_number", text(d, "receipt_number")},
                         {"register_name", names[text(d, "device_id")]},
                         {"occurred_at", text(d, "occurred_at")},
                         {"customer_name", text(d, "customer_name")},
                         {"employee_name", extras(saleId).first},
                         {"document_type", text(d, "document_type")},
                         {"total_xof", integer(d, "total_xof")},
                         {"balance_due_xof", dueOf(d)}});
    }
    return {{"summary", summary},
            {"items", items},
            {"has_more", first + kRegisterSalesPageSize < matched.size()},
            {"register_filter", {{"options", options}}}};
}

} // namespace tlr::sim
