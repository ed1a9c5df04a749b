// The demo vendor's marketplace money: the wallet with its balances, 30 deposits and 30 withdrawal requests in
// pages, the payout methods (bank, PayPal, Skrill and the platform's custom method) and the social profiles; the
// "wallet.request", "payment.save" and "social.save" commands, and the withdrawal code with its reset by e-mail.
// Amounts are kept in hundredths and sent as decimal numbers, as the marketplace writes them.

#include "simulator_store.h"

#include "sim_crypto.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/json_member.h"

#include <QDateTime>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include "tlr_domain/std_regex.h"
#include <set>
#include <string>

using nlohmann::json;

namespace tlr::sim {

namespace {

constexpr std::int64_t kVendor = 501;
// The whole finance state is one JSON document under this key, so each change reads it, edits it
// and writes it back entire. The withdrawal code, vendor password, reset code and reset token live
// under separate keys.
constexpr const char* kStateKey = "finance.state";
constexpr std::size_t kHistoryPageSize = 10;
constexpr std::size_t kSummaryItems = 5;
// Lifetime of the e-mailed code and, counted afresh, of the reset token that follows it. The
// console text in announceEmail spells out "10 min", so both must change together.
constexpr std::int64_t kResetSeconds = 600;
// The wrong code that brings the count to this number voids the reset code instead of being
// counted.
constexpr int kOtpAttempts = 5;
// Compared with std::string::size, so it limits bytes: an accented letter takes two of them in
// UTF-8.
constexpr std::size_t kMaxValue = 2000;
const char* const kVendorEmail = "boutique@wend-panga.bf";
// Written by hand and not derived from the address above, so a change to one needs the same change
// here.
const char* const kVendorEmailMasked = "b*******@wend-panga.bf";

// Turns null, numbers and objects into an empty text where get<std::string>() would throw. Callers
// can therefore read request members first and let their ordinary checks refuse the empty value.
std::string textOf(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "187 450,75 FCFA": French digit groups and decimal comma; whole amounts without decimals.
std::string formatted(std::int64_t hundredths) {
    // The sign is taken off first, so the grouping below counts digits only and the remainder is
    // not negative.
    const bool negative = hundredths < 0;
    const std::int64_t value = negative ? -hundredths : hundredths;
    std::string whole = std::to_string(value / 100);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A space goes in wherever the digits still to come are a multiple of three: in "187450"
        // that is at i = 3. Without the i > 0 test the same number would start with a space.
        if (i > 0 && (whole.size() - i) % 3 == 0) {
            grouped += ' ';
        }
        grouped += whole[i];
    }
    std::string text = (negative ? "-" : "") + grouped;
    // 18745075 splits into 187450 and 75, giving ",75". The two-digit padding matters for small
    // remainders: 5 must read ",05", not ",5".
    if (value % 100 != 0) {
        char cents[8];
        std::snprintf(cents, sizeof cents, ",%02lld", static_cast<long long>(value % 100));
        text += cents;
    }
    return text + " FCFA";
}

// A money value of the answers: the decimal number and its display text.
json money(std::int64_t hundredths) {
    // Whole amounts stay JSON integers, so 500000 is sent as 5000; other amounts go through a
    // double, so 18745075 is sent as 187450.75. Calculations are done on hundredths before this
    // point.
    json raw = hundredths % 100 == 0 ? json(hundredths / 100) : json(static_cast<double>(hundredths) / 100.0);
    return {{"raw", raw}, {"formatted", formatted(hundredths)}};
}

// A typed amount ("15000.5"): hundredths, or nothing when it has another shape or more than two decimals.
std::optional<std::int64_t> hundredthsOf(const std::string& text) {
    // Twelve digits at most keep the multiplication by 100 far inside 64 bits and stoll within its
    // range. Signs, spaces, decimal commas and empty text do not match.
    static const std::regex shape("^([0-9]{1,12})(?:\\.([0-9]{1,6}))?$");
    std::smatch m;
    if (!std::regex_match(text, m, shape)) {
        return std::nullopt;
    }
    std::string decimals = m[2].matched ? m[2].str() : std::string();
    // Surplus zeros carry no value and are dropped: "15000.500" becomes "15000.50". "1.005" keeps
    // its three decimals and is refused below rather than rounded.
    while (decimals.size() > 2 && decimals.back() == '0') {
        decimals.pop_back();
    }
    if (decimals.size() > 2) {
        return std::nullopt;
    }
    // Pads on the right, since the first decimal counts tenths: "5" becomes "50", so "15000.5"
    // gives 1500050. With no decimals this makes "00", because stoll throws on an empty text.
    decimals.resize(2, '0');
    return std::stoll(m[1].str()) * 100 + std::stoll(decimals);
}

// Rows store an age in days instead of a date, so the label is worked out from the current UTC day
// at each read and the demo history keeps looking recent.
std::string dateLabel(std::int64_t daysAgo) {
    return QDateTime::currentDateTimeUtc().addDays(-daysAgo).toString(QStringLiteral("dd/MM/yyyy")).toStdString();
}

// The result is text, not a number, because leading zeros count: "0042" is a valid four-digit
// code.
std::string randomDigits(std::size_t count) {
    const crypto::Bytes bytes = crypto::randomBytes(count);
    std::string digits;
    for (const auto b : bytes) {
        digits += static_cast<char>('0' + b % 10);
    }
    return digits;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not show how many leading characters match. Only a difference in length returns early.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Stored hashes and the client's withdraw_pin_sha256 are compared with this text byte by byte, so
// a client must use the same hexadecimal letter case as toHex.
std::string sha256Hex(const std::string& text) {
    return crypto::toHex(crypto::sha256(text));
}

// Commands report a refusal as a normal result, while financeRead and paymentPin throw ApiError
// with an HTTP status.
json rejected(const char* code, const std::string& message) {
    return {{"state", "rejected"}, {"code", code}, {"message", message}};
}

// ---- the payout methods ----

struct MethodKeys {
    const char* method;
    // The members "payment.save" accepts for this method; any other name refuses the whole
    // command.
    std::vector<const char*> keys;
};

// Returns a reference to a static list because applyFinanceAction keeps a pointer to one of its
// entries. A method added here also needs an entry in the stored "values", since the
// payment-settings answer reads it with at(), which throws when the key is absent.
const std::vector<MethodKeys>& methodKeys() {
    static const std::vector<MethodKeys> list{
        {"bank", {"ac_name", "ac_type", "ac_number", "routing_number", "bank_name", "bank_addr", "iban", "swift"}},
        {"paypal", {"email"}},
        {"skrill", {"email"}},
        {"dokan_custom", {"value", "extra_text", "extra_select"}},
    };
    return list;
}

// An empty hint leaves the member out of the answer. The hint is dereferenced, so it must not be
// null.
json textField(const char* key, const char* label, const char* type = "text", const char* hint = "") {
    json f{{"key", key}, {"label", label}, {"type", type}};
    if (*hint != '\0') {
        f["hint"] = hint;
    }
    return f;
}

// The keys must agree with methodKeys, or the form would offer a field that "payment.save"
// refuses. Any method other than bank, paypal and skrill gets the mobile money form.
json methodFields(const std::string& method) {
    if (method == "bank") {
        return json::array(
            {textField("ac_name", "Titulaire du compte"),
             {{"key", "ac_type"},
              {"label", "Type de compte"},
              {"type", "select"},
              {"options", json::array({{{"value", "personal"}, {"label", "Personnel"}},
                                       {{"value", "business"}, {"label", "Professionnel"}}})}},
             textField("ac_number", "Numéro de compte"),
             textField("routing_number", "Code guichet"),
             textField("bank_name", "Nom de la banque"),
             textField("bank_addr", "Adresse de la banque", "textarea"),
             textField("iban", "IBAN", "text", "Sans espaces, par exemple BF42BF0840101300463574000390."),
             textField("swift", "Code SWIFT / BIC")});
    }
    if (method == "paypal" || method == "skrill") {
        return json::array({textField("email", "Adresse e-mail", "email")});
    }
    return json::array({textField("value", "Numéro Mobile Money", "text", "Le numéro qui reçoit les paiements."),
                        textField("extra_text", "Nom du titulaire"),
                        {{"key", "extra_select"},
                         {"label", "Opérateur"},
                         {"type", "select"},
                         {"options", json::array({{{"value", "orange"}, {"label", "Orange Money"}},
                                                  {{"value", "moov"}, {"label", "Moov Money"}},
                                                  {{"value", "coris"}, {"label", "Coris Money"}}})}}});
}

// Built from fixed formulas with no randomness, so each new shop starts with the same figures. All
// amounts are hundredths: the available 18745075 is 187 450,75 FCFA.
json demoState() {
    json requests = json::array();
    const char* const statuses[] = {"pending", "approved", "approved", "cancelled", "approved"};
    for (int i = 1; i <= 30; ++i) {
        // The remainder picks the status, so multiples of five are pending: requests 5, 10, 15,
        // 20, 25 and 30. Request 29 has remainder 4 and is approved.
        const std::string status = statuses[i % 5];
        const bool bank = i % 3 != 0;
        // The step of 125,50 makes odd requests end in decimals and even ones whole: request 1 is
        // 512550 (5 125,50 FCFA), request 2 is 525100 (5 251 FCFA).
        const std::int64_t amount = 500000 + i * 12550;
        // Ages run from 60 days for request 1 down to 2 days for request 30, so list order is also
        // date order. newestFirst depends on that.
        requests.push_back({{"id", i},
                            {"amount", amount},
                            {"charge", bank ? 50000 : 0},
                            {"method", bank ? "bank" : "paypal"},
                            {"status", status},
                            {"days_ago", 2 * (31 - i)},
                            {"note", i % 4 == 0 ? "Retrait du mois" : ""}});
    }
    json deposits = json::array();
    for (int i = 1; i <= 30; ++i) {
        const std::int64_t subtotal = 1200000 + i * 37525;
        // The refund test comes first, so order 3028 is refunded although it is past 27; only 3029
        // and 3030 are pending.
        deposits.push_back({{"order_id", 3000 + i},
                            {"subtotal", subtotal},
                            {"shipping", i % 2 == 0 ? 150000 : 0},
                            {"status", i % 7 == 0 ? "refunded" : (i > 27 ? "pending" : "paid")},
                            {"days_ago", 31 - i}});
    }
    json values{
        {"bank",
         {{"ac_name", "Awa Ouédraogo"},
          {"ac_type", "business"},
          {"ac_number", "0130046357400"},
          {"routing_number", "01301"},
          {"bank_name", "Banque Commerciale du Faso"},
          {"bank_addr", "Avenue Kwame N’Krumah, Ouagadougou"},
          {"iban", "BF42BF0840101300463574000390"},
          {"swift", "BCBFBFBF"}}},
        {"paypal", {{"email", "boutique@wend-panga.bf"}}},
        {"skrill", {{"email", ""}}},
        {"dokan_custom", {{"value", "+226 70 12 34 56"}, {"extra_text", "Awa Ouédraogo"}, {"extra_select", "orange"}}}};
    json social{{"facebook", "https://www.facebook.com/wendpanga"},
                {"twitter", ""},
                {"instagram", "https://www.instagram.com/wendpanga"},
                {"youtube", ""},
                {"linkedin", ""},
                {"tiktok", ""}};
    return {{"available", 18745075}, {"pending_order", 4250050}, {"limit", 500000},
            {"requests", requests},  {"deposits", deposits},     {"values", values},
            {"social", social},      {"payment_version", 1},     {"social_version", 1}};
}

std::string methodLabel(const std::string& method) {
    if (method == "bank") {
        return "Virement bancaire";
    }
    if (method == "paypal") {
        return "PayPal";
    }
    return method;
}

// Reads the payout details as they are now, not as they were when a request was made, so after a
// "payment.save" older requests show the new account too. Methods other than bank are treated as
// having an e-mail address.
json detailRows(const json& state, const std::string& method) {
    const json& values = member(member(state, "values"), method.c_str());
    if (method == "bank") {
        return json::array({{{"label", "Titulaire"}, {"value", textOf(member(values, "ac_name"))}},
                            {{"label", "Banque"}, {"value", textOf(member(values, "bank_name"))}},
                            {{"label", "IBAN"}, {"value", textOf(member(values, "iban"))}}});
    }
    return json::array({{{"label", "E-mail"}, {"value", textOf(member(values, "email"))}}});
}

// The last return serves "paid", and any status not tested above would also read "Payé".
const char* statusLabel(const std::string& status) {
    if (status == "pending") {
        return "En attente";
    }
    if (status == "approved") {
        return "Approuvé";
    }
    if (status == "cancelled") {
        return "Annulé";
    }
    if (status == "refunded") {
        return "Remboursé";
    }
    return "Payé";
}

// The charge comes out of the requested amount, not on top of it: bank request 1 has 512550 with a
// charge of 50000, so 462550 (4 625,50 FCFA) is receivable.
json requestRow(const json& state, const json& r) {
    const std::int64_t amount = r.at("amount").get<std::int64_t>();
    const std::int64_t charge = r.at("charge").get<std::int64_t>();
    const std::string method = r.at("method").get<std::string>();
    json row{{"id", r.at("id")},
             {"amount", money(amount)},
             {"date", {{"label", dateLabel(r.at("days_ago").get<std::int64_t>())}}},
             {"status", {{"label", statusLabel(r.at("status").get<std::string>())}}},
             {"method", {{"key", method}, {"label", methodLabel(method)}}},
             {"receivable", money(amount - charge)},
             {"note", r.at("note")},
             {"details", {{"rows", detailRows(state, method)}}}};
    // A request without a charge, such as a PayPal one, has no "charge" member at all rather than
    // a zero.
    if (charge > 0) {
        row["charge"] = money(charge);
    }
    if (r.at("status") == "cancelled") {
        row["status"]["message"] = "Demande annulée par la plateforme : coordonnées bancaires à vérifier.";
    }
    return row;
}

// Derives the row's figures from subtotal and shipping. Order 3002 has 1275050 and 150000: the
// commission is 127505, so the vendor earns 1275050 - 127505 + 150000 = 1297545, or 12 975,45
// FCFA.
json depositRow(const json& d) {
    const std::int64_t subtotal = d.at("subtotal").get<std::int64_t>();
    const std::int64_t shipping = d.at("shipping").get<std::int64_t>();
    // Integer division drops the last fraction to the vendor's benefit: 1237525 gives 123752, and
    // the vendor's part is taken as the rest, so the two still add up to the subtotal.
    const std::int64_t commission = subtotal / 10;
    const std::int64_t earning = subtotal - commission + shipping;
    const std::int64_t orderId = d.at("order_id").get<std::int64_t>();
    const std::string status = d.at("status").get<std::string>();
    // Members are written in the alphabetical order of their keys, not in the order the register lists them.
    json details{{"products_subtotal", money(subtotal)},
                 {"product_tax", money(0)},
                 {"product_commission", money(commission)},
                 {"vendor_products_earning", money(subtotal - commission)},
                 {"vendor_earning", money(earning)},
                 {"products", json::array({{{"name", "Riz parfumé 5 kg"},
                                            {"qty", 2},
                                            {"unit_price", money(subtotal / 4)},
                                            {"line_total", money(subtotal / 2)}},
                                           {{"name", "Huile d’arachide 1 L"},
                                            {"qty", 1},
                                            {"unit_price", money(subtotal - subtotal / 2)},
                                            {"line_total", money(subtotal - subtotal / 2)}}})}};
    // Orders without shipping lack these members entirely, so a reader must not expect zeros.
    if (shipping > 0) {
        details["shipping_total"] = money(shipping);
        details["vendor_shipping_earning"] = money(shipping);
        details["lpv_delivery_gross_total"] = money(shipping);
        details["lpv_delivery_company_share"] = money(shipping * 8 / 10);
        details["lpv_delivery_platform_commission"] = money(shipping / 10);
        // The fee is the remainder after the two other shares, so rounding cannot break the sum:
        // 150000 splits into 120000, 15000 and 15000.
        details["lpv_delivery_payment_fee"] = money(shipping - shipping * 8 / 10 - shipping / 10);
    }
    json row{{"order_id", orderId},
             {"label", "Commande #" + std::to_string(orderId)},
             {"amount", money(earning)},
             {"date", {{"label", dateLabel(d.at("days_ago").get<std::int64_t>())}}},
             {"status", {{"label", statusLabel(status)}}},
             {"details", details}};
    // The refund is reported beside the row's amount, which is not reduced by it. Order 3007 has a
    // subtotal of 1462675, so 292535 is shown as refunded.
    if (status == "refunded") {
        row["refund"] = {{"is_refund", true}, {"total_refunded", money(subtotal / 5)}};
    }
    // The newest deposit belongs to a grouped order whose number the platform has not given yet.
    row["global_order_number"] = orderId == 3030 ? json(0) : json(std::to_string(9000 + orderId));
    return row;
}

// Newest first.
std::vector<json> newestFirst(const json& list) {
    // Simply reverses a copy without looking at dates, so new entries must be appended at the end
    // of the stored list. The state itself keeps its order.
    std::vector<json> rows(list.begin(), list.end());
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// Summed from the requests at each read, so no stored total can drift from them. The six pending
// demo requests give 4317750.
std::int64_t pendingWithdraw(const json& state) {
    std::int64_t total = 0;
    for (const auto& r : state.at("requests")) {
        if (r.at("status") == "pending") {
            total += r.at("amount").get<std::int64_t>();
        }
    }
    return total;
}

// These must be the same two methods that "wallet.request" accepts, or the wallet would offer a
// choice the command refuses.
json requestableItems(const json& state) {
    json items = json::array();
    for (const char* method : {"bank", "paypal"}) {
        items.push_back(
            {{"key", method}, {"label", methodLabel(method)}, {"details", {{"rows", detailRows(state, method)}}}});
    }
    return items;
}

// The version is hashed along with the values, so saving identical values, or going back to
// earlier ones, still gives a new revision and makes older copies stale.
std::string paymentRevision(const json& state) {
    return contentHash(json{{"values", state.at("values")}, {"version", state.at("payment_version")}});
}

// Has its own version counter, so saving payout details does not make an open profile form stale,
// and the reverse.
std::string socialRevision(const json& state) {
    return contentHash(json{{"social", state.at("social")}, {"version", state.at("social_version")}});
}

// The list fixes the display order and titles. The keys that "social.save" accepts come from the
// stored profiles instead, so a new network must be added in both places.
json socialItems(const json& state) {
    static const std::vector<std::pair<const char*, const char*>> profiles{
        {"facebook", "Facebook"}, {"twitter", "X (Twitter)"}, {"instagram", "Instagram"},
        {"youtube", "YouTube"},   {"linkedin", "LinkedIn"},   {"tiktok", "TikTok"}};
    json items = json::array();
    for (const auto& [key, title] : profiles) {
        items.push_back({{"key", key},
                         {"title", title},
                         {"value", textOf(member(state.at("social"), key))},
                         {"placeholder", std::string("https://www.") + key + ".com/votre-boutique"}});
    }
    return items;
}

// A missing page is refused, not read as 1. The shape is tested before stoi runs, so the
// conversion cannot throw; "0" and "007" fail the shape, and 101 to 999 fail the upper bound.
int pageParam(const std::map<std::string, std::string>& query) {
    const auto found = query.find("page");
    static const std::regex shape("^[1-9][0-9]{0,2}$");
    if (found == query.end() || !std::regex_match(found->second, shape) || std::stoi(found->second) > 100) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : page.");
    }
    return std::stoi(found->second);
}

// Expects a page of 1 or more. With 30 rows, page 2 starts at 10 and reports more because 30 > 20,
// while page 3 does not because 30 > 30 is false. A page past the end gives empty items, not an
// error.
json historyPage(std::vector<json> rows, int page) {
    const std::size_t start = std::size_t(page - 1) * kHistoryPageSize;
    json items = json::array();
    for (std::size_t i = start; i < rows.size() && items.size() < kHistoryPageSize; ++i) {
        items.push_back(std::move(rows[i]));
    }
    const bool more = rows.size() > start + kHistoryPageSize;
    return {{"vendor_id", kVendor}, {"page", page}, {"has_more", more}, {"items", items}};
}

} // namespace

// The first call stores the demo state, so even a read can write. Later calls parse the stored
// copy, so an edit to demoState does not reach a shop that already has one.
json SimulatorStore::financeState() {
    if (const auto stored = optionalMeta(kStateKey)) {
        return json::parse(*stored);
    }
    json state = demoState();
    saveFinanceState(state);
    return state;
}

void SimulatorStore::saveFinanceState(const json& state) {
    setMeta(kStateKey, canonicalJson(state));
}

// The code's presence stands for the whole setup, so everything is written in one transaction. If
// the code were stored alone before an interruption, the next start would skip the password for
// good.
void SimulatorStore::ensureFinance() {
    SQLite::Transaction tx(*_db);
    if (!optionalMeta("finance.pin")) {
        // The demo withdrawal code and vendor account password, made once per shop and printed at each start.
        setMeta("finance.pin", randomDigits(4));
        setMeta("finance.vendor_password", readableSecret(4) + "-" + readableSecret(4));
        financeState();
    }
    tx.commit();
}

// Reads the stored values at each call, so a withdrawal code changed through paymentPin is the one
// returned. ensureFinance must have run first, as it creates both.
std::pair<std::string, std::string> SimulatorStore::financeDemoSecrets() {
    std::lock_guard lock(_mutex);
    return {meta("finance.pin"), meta("finance.vendor_password")};
}

// Holds the lock for the whole read and checks the session before looking at the state or the
// kind, so an unknown kind is reported only after that check has passed.
json SimulatorStore::financeRead(const std::string& deviceToken, const std::string& sessionToken,
                                 const std::string& kind, const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const json state = financeState();
    if (kind == "wallet") {
        const std::int64_t available = state.at("available").get<std::int64_t>();
        const std::int64_t pending = pendingWithdraw(state);
        const std::int64_t pendingOrder = state.at("pending_order").get<std::int64_t>();
        json deposits = json::array();
        json requests = json::array();
        for (const auto& d : newestFirst(state.at("deposits"))) {
            if (deposits.size() < kSummaryItems) {
                deposits.push_back(depositRow(d));
            }
        }
        // The loop runs through all requests even once five are collected, because the newest
        // approved one may be older than those. In the demo it is request 29: 863950, or 8 639,50
        // FCFA.
        std::string lastApproved;
        for (const auto& r : newestFirst(state.at("requests"))) {
            if (requests.size() < kSummaryItems) {
                requests.push_back(requestRow(state, r));
            }
            if (lastApproved.empty() && r.at("status") == "approved") {
                lastApproved = "Dernier retrait approuvé : " + formatted(r.at("amount").get<std::int64_t>()) + " le " +
                               dateLabel(r.at("days_ago").get<std::int64_t>());
            }
        }
        // A request lowers "available" as soon as it is made, so the gross balance adds the
        // pending ones back: 18745075 + 4317750 = 23062825, or 230 628,25 FCFA, with the demo
        // state.
        return {
            {"vendor_id", kVendor},
            {"wallet",
             {{"balance", money(available)},
              {"gross_balance", money(available + pending)},
              {"pending_withdraw", money(pending)},
              {"available_balance", money(available)},
              {"pending_order_balance", money(pendingOrder)},
              {"withdraw_limit", money(state.at("limit").get<std::int64_t>())},
              {"last_approved_text", lastApproved},
              {"pending_order_message",
               "Les versements des commandes en cours arrivent une fois la livraison confirmée."}}},
            {"rules", {{"can_request", available >= state.at("limit").get<std::int64_t>()}, {"blocked_reason", ""}}},
            {"methods", {{"requestable_items", requestableItems(state)}, {"default_method", "bank"}}},
            {"security", {{"withdraw_pin", {{"configured", true}}}}},
            {"deposits", {{"items", deposits}}},
            {"requests", {{"items", requests}}}};
    }
    if (kind == "wallet-requests") {
        const int page = pageParam(query);
        const auto status = query.find("status");
        // A missing status means all requests, but a status that is sent and unknown is an error
        // rather than an empty list.
        const std::string filter = status == query.end() ? "all" : status->second;
        if (filter != "all" && filter != "pending" && filter != "approved" && filter != "cancelled") {
            throw ApiError(400, "invalid_request", "Paramètre invalide : status.");
        }
        std::vector<json> rows;
        for (const auto& r : newestFirst(state.at("requests"))) {
            if (filter == "all" || r.at("status") == filter) {
                rows.push_back(requestRow(state, r));
            }
        }
        // Filtering comes before paging, so the page number and has_more count matching rows only.
        return historyPage(std::move(rows), page);
    }
    if (kind == "wallet-deposits") {
        const int page = pageParam(query);
        std::vector<json> rows;
        for (const auto& d : newestFirst(state.at("deposits"))) {
            rows.push_back(depositRow(d));
        }
        return historyPage(std::move(rows), page);
    }
    if (kind == "payment-settings") {
        json methods = json::object();
        for (const auto& m : methodKeys()) {
            const std::string key = m.method;
            methods[key] = {{"editable", true},
                            // Skrill is offered for editing but not switched on for this shop.
                            {"enabled", key != "skrill"},
                            {"title", key == "dokan_custom" ? "Mobile Money"
                                      : key == "bank"       ? "Virement bancaire"
                                      : key == "paypal"     ? "PayPal"
                                                            : "Skrill"},
                            {"fields", methodFields(key)},
                            {"values", state.at("values").at(key)}};
        }
        // This member is an array and not a method of methodKeys, so a client must leave it out of
        // what it sends back: "payment.save" refuses unknown names.
        methods["other_active_methods"] = json::array({{{"title", "Wave"}}});
        return {{"vendor_id", kVendor},
                {"revision", paymentRevision(state)},
                {"methods", methods},
                {"security", {{"withdraw_pin", {{"configured", true}}}}}};
    }
    if (kind == "social-profiles") {
        return {
            {"vendor_id", kVendor}, {"revision", socialRevision(state)}, {"social", {{"items", socialItems(state)}}}};
    }
    throw ApiError(404, "not_found", "Ressource inconnue.");
}

// Takes no lock, opens no transaction and checks no session itself, unlike paymentPin. Each branch
// edits a copy of the state and saves it after its last check, so a refused command changes
// nothing in it.
json SimulatorStore::applyFinanceAction(const std::string& action, const json& request) {
    json state = financeState();
    if (action == "wallet.request") {
        const json& pin = member(request, "withdraw_pin");
        const json& pinHash = member(request, "withdraw_pin_sha256");
        const std::string current = meta("finance.pin");
        // A plain code sent as text decides alone: the hash is looked at only when withdraw_pin is
        // not a string, so a wrong plain code is not rescued by a right hash.
        const bool pinOk = pin.is_string()
                               ? sameText(pin.get<std::string>(), current)
                               : pinHash.is_string() && sameText(pinHash.get<std::string>(), sha256Hex(current));
        if (!pinOk) {
            return rejected("qvo_withdraw_pin", "Code de retrait incorrect.");
        }
        const std::string method = textOf(member(request, "method"));
        if (method != "bank" && method != "paypal") {
            return rejected("qvo_withdraw_method", "Moyen de paiement indisponible pour un retrait.");
        }
        const auto amount = hundredthsOf(textOf(member(request, "amount")));
        const std::int64_t available = state.at("available").get<std::int64_t>();
        // The missing amount is tested first because the other tests dereference it. Both bounds
        // are allowed: with a limit of 500000, "5000" passes and "4999.99" (499999) does not, and
        // the full available balance can be withdrawn.
        if (!amount || *amount <= 0 || *amount < state.at("limit").get<std::int64_t>() || *amount > available) {
            return rejected("qvo_withdraw_amount", "Montant hors des limites du portefeuille.");
        }
        const std::string note = textOf(member(request, "note"));
        if (note.size() > kMaxValue) {
            return rejected("invalid_request", "Note trop longue.");
        }
        // Numbering by list length gives unique ids as long as requests are appended and not
        // removed; the first one after the demo's 30 gets id 31.
        const std::int64_t id = static_cast<std::int64_t>(state.at("requests").size()) + 1;
        state["requests"].push_back({{"id", id},
                                     {"amount", *amount},
                                     {"charge", method == "bank" ? 50000 : 0},
                                     {"method", method},
                                     {"status", "pending"},
                                     {"days_ago", 0},
                                     {"note", note}});
        // The full amount leaves the balance at once, charge included. A bank request of "10000"
        // takes 1000000, leaving 17745075 of the demo balance, and 950000 of it is receivable.
        state["available"] = available - *amount;
        // The new request and the lowered balance are in the same document, so this one write
        // stores both together.
        saveFinanceState(state);
        return {{"state", "applied"}, {"data", {{"request_id", id}, {"message", "Demande de retrait enregistrée."}}}};
    }
    if (action == "payment.save") {
        // A missing or non-text revision also differs from the hash and counts as stale. When two
        // clients start from the same revision, the first save changes it and the second is
        // refused.
        if (member(request, "revision") != paymentRevision(state)) {
            return rejected("qvo_stale", "Les coordonnées ont changé sur la plateforme. Actualisez puis recommencez.");
        }
        const json& methods = member(request, "methods");
        if (!methods.is_object()) {
            return rejected("invalid_request", "Coordonnées de paiement invalides.");
        }
        // Changes gather in this copy and reach the state after the loop, so one bad field in the
        // last method also discards the valid ones before it. Fields that are not sent keep their
        // values.
        json values = state.at("values");
        for (auto entry = methods.begin(); entry != methods.end(); ++entry) {
            const std::string method = entry.key();
            const json& sent = entry.value();
            const MethodKeys* known = nullptr;
            for (const auto& m : methodKeys()) {
                known = method == m.method ? &m : known;
            }
            // Also refuses a known method sent as null or a list, since the loop below needs named
            // members.
            if (known == nullptr || !sent.is_object()) {
                return rejected("qvo_payment_method", "Moyen de paiement non modifiable : " + method + ".");
            }
            for (auto item = sent.begin(); item != sent.end(); ++item) {
                const std::string key = item.key();
                const json& value = item.value();
                bool allowed = false;
                for (const char* k : known->keys) {
                    allowed = allowed || key == k;
                }
                // Checks the name, type and size but not the format, so an empty text is accepted
                // and clears the field. The type test must precede get<std::string>(), which
                // throws on other types.
                if (!allowed || !value.is_string() || value.get<std::string>().size() > kMaxValue) {
                    return rejected("invalid_request", "Valeur invalide : " + method + "." + key + ".");
                }
                values[method][key] = value;
            }
        }
        state["values"] = values;
        // Raised before the answer's revision is computed, so the client gets the one its next
        // save must send. Even an empty "methods" object counts as a save and makes earlier
        // revisions stale.
        state["payment_version"] = state.at("payment_version").get<std::int64_t>() + 1;
        saveFinanceState(state);
        return {{"state", "applied"}, {"data", {{"revision", paymentRevision(state)}}}};
    }
    if (action == "social.save") {
        if (member(request, "revision") != socialRevision(state)) {
            return rejected("qvo_stale", "Les profils ont changé sur la plateforme. Actualisez puis recommencez.");
        }
        const json& social = member(request, "social");
        if (!social.is_object()) {
            return rejected("invalid_request", "Profils sociaux invalides.");
        }
        json profiles = state.at("social");
        for (const auto& [key, value] : social.items()) {
            // The stored profiles define the accepted names, so a client can change or empty a
            // profile but not add one.
            if (!profiles.contains(key) || !value.is_string() || value.get<std::string>().size() > kMaxValue) {
                return rejected("invalid_request", "Profil social invalide : " + key + ".");
            }
            profiles[key] = value;
        }
        state["social"] = profiles;
        state["social_version"] = state.at("social_version").get<std::int64_t>() + 1;
        saveFinanceState(state);
        return {{"state", "applied"}, {"data", {{"revision", socialRevision(state)}}}};
    }
    return rejected("qvo_unknown_action", "Action inconnue de la plateforme.");
}

// Either "save" replaces a known code, or a reset runs in three calls: reset_request sends a code,
// reset_verify trades it for a token, and reset_complete trades that for a new withdrawal code.
// Each step checks what the one before it stored.
json SimulatorStore::paymentPin(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const std::string action = textOf(member(body, "action"));
    static const std::regex pinShape("^[0-9]{4}$");
    // Called after the caller has proved its right to change the code, so format errors appear
    // only then. The text must be four digits and equal its confirmation; otherwise it throws
    // before anything is stored.
    const auto newPin = [&body]() {
        const std::string pin = textOf(member(body, "new_pin"));
        if (!std::regex_match(pin, pinShape) || !sameText(pin, textOf(member(body, "confirmation")))) {
            throw ApiError(422, "qvo_pin_format", "Le nouveau code doit compter 4 chiffres et être confirmé.");
        }
        return pin;
    };
    const json saved{{"security", {{"withdraw_pin", {{"configured", true}}}}}};
    // Leaving without commit rolls back, so an exception undoes the writes of its call. A branch
    // that must keep its changes despite an error has to commit before throwing.
    SQLite::Transaction tx(*_db);
    if (action == "save") {
        if (!sameText(textOf(member(body, "current_pin")), meta("finance.pin"))) {
            throw ApiError(422, "qvo_pin_invalid", "Code de retrait actuel incorrect.");
        }
        setMeta("finance.pin", newPin());
        tx.commit();
        return saved;
    }
    if (action == "reset_request") {
        if (!sameText(textOf(member(body, "password")), meta("finance.vendor_password"))) {
            throw ApiError(422, "qvo_password_invalid", "Mot de passe du compte vendeur incorrect.");
        }
        const std::string otp = randomDigits(6);
        const std::int64_t expires = nowSeconds() + kResetSeconds;
        // Only the hash is stored; the plain code goes to announceEmail. A new request overwrites
        // the previous code and starts again with zero attempts.
        setMeta("finance.otp", canonicalJson(json{{"hash", sha256Hex(otp)}, {"expires_at", expires}, {"attempts", 0}}));
        // Ends any earlier reset that was verified but not completed, so its token no longer
        // works.
        setMeta("finance.reset_token", "");
        tx.commit();
        // Announced after the commit, so a code that has been printed is already stored and can be
        // verified at once.
        announceEmail(otp, expires);
        return {{"security", {{"email_masked", kVendorEmailMasked}, {"expires_at", expires}}}};
    }
    if (action == "reset_verify") {
        const auto stored = optionalMeta("finance.otp");
        // An empty text marks that no code is waiting. It is tested before parsing because
        // json::parse throws on it, and the null value used instead fails the is_object test.
        json otp = stored && !stored->empty() ? json::parse(*stored) : json();
        const bool live = otp.is_object() && otp.at("expires_at").get<std::int64_t>() > nowSeconds();
        // The live test must come first: at() would throw on the null value that stands for no
        // code.
        if (!live || !sameText(sha256Hex(textOf(member(body, "otp"))), otp.at("hash").get<std::string>())) {
            // Wrong codes one to four store the counts 1 to 4. The fifth finds 4 + 1 = 5, which is
            // not below kOtpAttempts, so the code is cleared, as is an expired one.
            if (live && otp.at("attempts").get<int>() + 1 < kOtpAttempts) {
                otp["attempts"] = otp.at("attempts").get<int>() + 1;
                setMeta("finance.otp", canonicalJson(otp));
            } else {
                setMeta("finance.otp", "");
            }
            // Needed before the throw: otherwise the rollback would undo the count and wrong codes
            // could be tried without limit.
            tx.commit();
            throw ApiError(422, "qvo_otp_invalid", "Code reçu par e-mail incorrect ou expiré.");
        }
        const std::string token = randomToken();
        const std::int64_t expires = nowSeconds() + kResetSeconds;
        // A code works once: it is cleared in the same transaction that stores the token, so a
        // second verification fails.
        setMeta("finance.otp", "");
        // The token gets its own 600 seconds from now, whatever was left of the code's time. Its
        // plain text appears only in this answer; the store keeps the hash.
        setMeta("finance.reset_token", canonicalJson(json{{"hash", sha256Hex(token)}, {"expires_at", expires}}));
        tx.commit();
        return {{"security", {{"reset_token", token}, {"expires_at", expires}}}};
    }
    if (action == "reset_complete") {
        const auto stored = optionalMeta("finance.reset_token");
        const json reset = stored && !stored->empty() ? json::parse(*stored) : json();
        // Covers a token that is absent, expired or different with one answer. At the exact second
        // of expires_at it already counts as expired.
        if (!reset.is_object() || reset.at("expires_at").get<std::int64_t>() <= nowSeconds() ||
            !sameText(sha256Hex(textOf(member(body, "reset_token"))), reset.at("hash").get<std::string>())) {
            throw ApiError(422, "qvo_reset_invalid", "Autorisation de réinitialisation expirée. Recommencez.");
        }
        // If the new code has a bad format this throws before the token is cleared, so the vendor
        // can correct the entry with the same token until it expires.
        setMeta("finance.pin", newPin());
        // Cleared together with the change of code, so one token allows one new code.
        setMeta("finance.reset_token", "");
        tx.commit();
        return saved;
    }
    throw ApiError(400, "invalid_request", "Action inconnue du code de retrait.");
}

// The e-mail the marketplace would send: printed on the console instead (a JSON line for the tests).
void SimulatorStore::announceEmail(const std::string& otp, std::int64_t expiresAt) {
    if (_options.printJson) {
        const json line{{"email",
                         {{"to", kVendorEmail},
                          {"subject", "Réinitialisation du code de retrait"},
                          {"code", otp},
                          {"expires_at", expiresAt}}}};
        // The dump has no line breaks, so a test can read one message per line, and std::endl
        // flushes it at once even when the output is a pipe.
        std::cout << line.dump() << std::endl;
    } else {
        std::cout << "E-mail de démonstration pour " << kVendorEmail
                  << " : code de réinitialisation du code de retrait " << otp << " (valable 10 min)." << std::endl;
    }
}

} // namespace tlr::sim
