// The simulated store server's documents: catalogue images, quota acknowledgements, document changes and
// payments, tracked units and scan look-ups, pro forma invoices, the business profile and barcode assignment.

#include "simulator_store.h"

#include "demo_shop.h"
#include "sim_crypto.h"

#include "test_support/cert_maker.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include "tlr_domain/std_regex.h"
#include <set>
#include <sstream>
#include <stdexcept>

#include "store_support.h"

using nlohmann::json;

namespace tlr::sim {

using namespace store_support;

namespace {

// Serves the register's calls on pictures, quotas, documents, tracked units, pro formas, the
// business profile and barcodes, with SQLite as the store. The calls take the store's lock, then
// check the device and, except for pictures, the session, before they touch the data. Payments,
// pro formas and barcode assignments share one scheme: the request's canonical text is stored
// under its operation id, a repeat with the same text gets an answer without a second write, and
// another text under that id is a collision. Each does this inside a transaction that is rolled
// back unless it reaches the commit.
constexpr int kDocumentPageSize = 50;
constexpr int kUnitPageSize = 50;
constexpr int kProformaPageSize = 20;

// For a total of 1000, 0 paid is "unpaid", 400 is "partial" and 1000 is "confirmed". The first
// test comes first for a reason: a document with a total of 0 is confirmed with nothing paid.
std::string paymentStatus(std::int64_t total, std::int64_t paid) {
    if (paid >= total) {
        return "confirmed";
    }
    return paid > 0 ? "partial" : "unpaid";
}

} // namespace

json SimulatorStore::catalogImage(const std::string& deviceToken, const std::string& hash) {
    std::lock_guard lock(_mutex);
    // Pictures are no secret of an employee: the register may load them before anyone signs in.
    requireDevice(deviceToken);
    // Only lower-case hexadecimal passes, so the same hash in capitals is a malformed request
    // (400), not a missing picture (404).
    static const std::regex shape("^[0-9a-f]{64}$");
    if (!std::regex_match(hash, shape)) {
        throw ApiError(400, "invalid_image_hash", "Identifiant invalide : hash.");
    }
    SQLite::Statement q(*_db, "SELECT mime_type,data FROM images WHERE hash=?");
    q.bind(1, hash);
    if (!q.executeStep()) {
        throw ApiError(404, "image_not_found", "Image introuvable sur le serveur.");
    }
    const SQLite::Column data = q.getColumn(1);
    // The blob belongs to the statement's current row and is valid only while the statement stays
    // on it. The bytes are copied and encoded before the statement goes away at the return.
    const auto* bytes = static_cast<const std::uint8_t*>(data.getBlob());
    return {{"hash", hash},
            {"mime_type", q.getColumn(0).getString()},
            {"bytes_base64", crypto::base64Encode(crypto::Bytes(bytes, bytes + data.getBytes()))}};
}

// Moves a quota from "proposed" to "active" once the register confirms that it has it. A repeat is
// harmless: a quota in another status is left alone and its status is reported back.
json SimulatorStore::acknowledgeQuota(const std::string& deviceToken, const std::string& sessionToken,
                                      const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    const json& id = member(body, "quota_grant_id");
    const json& generation = member(body, "generation");
    if (!isText(id) || !isInt(generation)) {
        throw ApiError(422, "invalid_quota", "Champ obligatoire ou invalide : quota_grant_id.");
    }
    SQLite::Transaction tx(*_db);
    // The device is part of the condition, so a quota given to another register is answered as
    // unknown.
    SQLite::Statement q(*_db, "SELECT generation,status FROM quotas WHERE id=? AND device_id=?");
    q.bind(1, id.get<std::string>());
    q.bind(2, device.id);
    if (!q.executeStep()) {
        throw ApiError(404, "unknown_quota", "Quota inconnu pour cette caisse.");
    }
    // An acknowledgement of an earlier generation must not activate the present one, so a
    // difference stops here before anything is written.
    if (q.getColumn(0).getInt64() != generation.get<std::int64_t>()) {
        throw ApiError(409, "quota_generation_changed", "Génération de quota modifiée ; examen requis.");
    }
    // Read into a string before the reset, after which the row's columns can no longer be used.
    // The reset ends the read before the update and the commit.
    const std::string status = q.getColumn(1).getString();
    q.reset();
    if (status == "proposed") {
        SQLite::Statement up(*_db, "UPDATE quotas SET status='active' WHERE id=?");
        up.bind(1, id.get<std::string>());
        up.exec();
    }
    tx.commit();
    const json quota = quotaObject(id.get<std::string>());
    return {{"status", quota.at("status")}, {"quota", quota}};
}

// Hands out documents in the order of their change sequence. The cursor is the sequence of the
// last document sent, and the client returns it to get what follows.
json SimulatorStore::documentChanges(const std::string& deviceToken, const std::string& sessionToken,
                                     const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    const std::int64_t after = parseCursor(cursor);
    SQLite::Statement q(*_db, "SELECT change_sequence,snapshot FROM documents WHERE change_sequence>? "
                              "ORDER BY change_sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(after));
    // One row more than a page is asked for; the extra row is not sent and only shows that there
    // is more.
    q.bind(2, kDocumentPageSize + 1);
    json items = json::array();
    std::int64_t next = after;
    bool more = false;
    while (q.executeStep()) {
        if (static_cast<int>(items.size()) == kDocumentPageSize) {
            more = true;
            break;
        }
        // Moved on only for rows that are sent. After cursor 120, with changes 121 to 171, the
        // page ends at 170 with has_more set, and 171 opens the next page. Without new rows the
        // cursor comes back unchanged.
        next = q.getColumn(0).getInt64();
        items.push_back(json::parse(q.getColumn(1).getString()));
    }
    return {{"cursor", next}, {"has_more", more}, {"items", std::move(items)}};
}

// Adds one payment to a document and returns the account. The repeat check comes first, then the
// document, amount, method, reference and balance are checked, and only then is anything written.
json SimulatorStore::documentPayment(const std::string& deviceToken, const std::string& sessionToken,
                                     const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken, "sales.record");
    if (!body.is_object()) {
        throw ApiError(400, "invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    const std::string operationId = uuidValue(member(body, "operation_id"), "operation_id");
    // The whole body is kept, so a repeat must match in each field and not just in the amount. The
    // canonical text is compared, not the bytes as received.
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    // This lookup has to come before the other checks. A repeat of a payment that settled the
    // document would otherwise be refused, as its reference is already used and no balance is
    // left.
    SQLite::Statement known(*_db, "SELECT request,document_id FROM payment_requests WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Ce règlement possède déjà un autre contenu.");
        }
        // The same request again (a lost answer): the account as it stands, which lists the payment.
        return document(known.getColumn(1).getString());
    }
    known.reset();

    const json& documentIdValue = member(body, "document_id");
    std::string documentId;
    // An id that is no valid UUID gets the same 404 as an unknown document. The operation id above
    // has no such conversion, so its DomainError goes out as it is.
    try {
        documentId = uuidValue(documentIdValue, "document_id");
    } catch (const DomainError&) {
        throw ApiError(404, "unknown_document", "Document inconnu du serveur.");
    }
    json account = document(documentId);
    if (account.is_null()) {
        throw ApiError(404, "unknown_document", "Document inconnu du serveur.");
    }
    const json& amountValue = member(body, "amount_xof");
    // The type is tested before the value is read as an integer. The lower bound of 1 rules out
    // zero and negative payments, which would otherwise pass the balance check.
    if (!isInt(amountValue) || amountValue.get<std::int64_t>() < 1 || amountValue.get<std::int64_t>() > kMaxAmountXof) {
        throw ApiError(422, "invalid_amount", "Montant du règlement invalide.");
    }
    const std::int64_t amount = amountValue.get<std::int64_t>();
    const json& method = member(body, "method");
    if (!isText(method) || (method != "cash" && method != "mobile_money" && method != "card")) {
        throw ApiError(422, "unsupported_payment", "Moyen de paiement non pris en charge.");
    }
    const json& reference = member(body, "reference");
    if (!reference.is_null() && !isText(reference)) {
        throw ApiError(422, "invalid_reference", "Valeur invalide : reference.");
    }
    // Trimmed before the length and the presence are judged, so a card payment whose reference is
    // only spaces counts as having none.
    const std::string referenceText = reference.is_null() ? "" : trimmedText(reference.get<std::string>());
    // The length is counted in UTF-16 units: an accented letter such as é takes one, an emoji
    // usually two or more.
    if (utf16Length(referenceText) > 160) {
        throw ApiError(422, "invalid_reference", "Valeur invalide : reference.");
    }
    if (method != "cash" && referenceText.empty()) {
        throw ApiError(422, "payment_reference_required",
                       "Indiquez la référence de la transaction pour ce moyen de paiement.");
    }
    std::string referenceKey;
    if (!referenceText.empty()) {
        // The key joins the method and the reference in capitals: "ab12" and "AB12" clash for card
        // payments, while the same reference under "mobile_money" is a different key. A cash
        // payment that gives a reference is checked too.
        referenceKey = method.get<std::string>() + ":" + toUtf8(toQString(referenceText).toUpper());
        // Searched over all recorded payments, not only those of this document, so one transaction
        // cannot pay two documents.
        SQLite::Statement used(*_db, "SELECT 1 FROM payment_requests WHERE reference_key=?");
        used.bind(1, referenceKey);
        if (used.executeStep()) {
            throw ApiError(409, "payment_reference_used", "Cette référence de paiement a déjà été enregistrée.");
        }
    }
    const std::int64_t total = account.at("total_xof").get<std::int64_t>();
    const std::int64_t paid = account.value("paid_xof", std::int64_t{0});
    // With a total of 10000 and 4000 already paid, 6000 is accepted and 6001 refused. A document
    // already settled accepts nothing more, since the amount is at least 1.
    if (amount > total - paid) {
        throw ApiError(422, "payment_exceeds_balance", "Le montant dépasse le reste à payer de ce document.");
    }
    json payment = {{"id", operationId},      {"document_id", documentId},        {"amount_xof", amount},
                    {"method", method},       {"reference", reference},           {"created_at", isoUtc(nowMillis())},
                    {"device_id", device.id}, {"employee_id", session.employeeId}};
    // If the account has no payments yet, this creates the list: indexing adds a null member, and
    // push_back turns a null into an array.
    account["payments"].push_back(payment);
    account["paid_xof"] = paid + amount;
    account["payment_status"] = paymentStatus(total, paid + amount);
    saveDocument(account);
    SQLite::Statement add(*_db, "INSERT INTO payment_requests(operation_id,document_id,request,reference_key) "
                                "VALUES(?,?,?,?)");
    add.bind(1, operationId);
    add.bind(2, documentId);
    add.bind(3, requestText);
    // Without a reference the key is stored as NULL, not as empty text. NULL equals nothing in
    // SQL, so the check above never takes such a payment for a used reference.
    if (referenceKey.empty()) {
        add.bind(4);
    } else {
        add.bind(4, referenceKey);
    }
    add.exec();
    tx.commit();
    return document(documentId);
}

// Lists the units of a product that are in stock, at most 50 at a time. There is no cursor:
// has_more tells the client to narrow the search.
json SimulatorStore::availableUnits(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& variantId, const std::string& warehouseId,
                                    const std::string& search) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    std::string variant;
    try {
        variant = uuidValue(json(variantId), "variant_id");
    } catch (const DomainError& e) {
        throw ApiError(400, e.code(), e.message());
    }
    requireWarehouse(warehouseId);
    // The encoding is checked before the length, so the count is made on valid text only.
    if (!isValidUtf8(search) || utf16Length(search) > 128) {
        throw ApiError(422, "invalid_search", "Valeur invalide : search.");
    }
    if (product(variant).is_null()) {
        throw ApiError(404, "unknown_product", "Produit inconnu du serveur local.");
    }
    // The search is turned into the same kind of key as the stored column, which is what makes the
    // comparison below meaningful. The answer still shows the identifier as it was stored.
    const std::string wanted = unitIdentifierKey(search);
    SQLite::Statement q(*_db, "SELECT identifier,unit_key FROM units WHERE variant_id=? AND status='in_stock' "
                              "ORDER BY unit_key");
    q.bind(1, variant);
    json items = json::array();
    bool more = false;
    while (q.executeStep()) {
        // Filtered here rather than in the query, so the query cannot carry a LIMIT: the page size
        // must count matches, not rows read. An empty key is found in every unit.
        if (q.getColumn(1).getString().find(wanted) == std::string::npos) {
            continue;
        }
        if (static_cast<int>(items.size()) == kUnitPageSize) {
            more = true;
            break;
        }
        items.push_back(q.getColumn(0).getString());
    }
    return {{"items", std::move(items)}, {"has_more", more}};
}

// Looks for the code among the products first and among the tracked units only if no product
// matches, so a product's barcode or SKU wins over a unit with the same text.
json SimulatorStore::scanLookup(const std::string& deviceToken, const std::string& sessionToken,
                                const std::string& codeText, const std::string& warehouseId) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    requireWarehouse(warehouseId);
    std::string code;
    try {
        // A DomainError keeps its own code in the answer; another failure while reading the code
        // becomes the general "invalid_code". Both are a 422.
        code = scanCode(json(codeText));
    } catch (const DomainError& e) {
        throw ApiError(422, e.code(), e.message());
    } catch (const std::exception&) {
        throw ApiError(422, "invalid_code", "Code scanné invalide.");
    }
    // The second form of the code is compared with barcodes only; a SKU has to match the code
    // itself.
    const std::string alternative = scanBarcodeAlternative(code);
    // Never below zero: 2000 in stock with 3000 reserved gives 0, not -1000.
    const auto available = [](const json& p) {
        return std::max<std::int64_t>(0, p.at("physical_milli").get<std::int64_t>() -
                                             p.at("reserved_milli").get<std::int64_t>());
    };
    SQLite::Statement products(*_db, "SELECT snapshot FROM products ORDER BY rowid");
    while (products.executeStep()) {
        const json p = json::parse(products.getColumn(0).getString());
        // Products that are not active are passed over, so their codes may still match a later
        // product or a unit. With two matches the one stored first wins.
        if (p.at("active") != json(true)) {
            continue;
        }
        const json& barcode = member(p, "barcode");
        if (barcode == json(code) || barcode == json(alternative) || member(p, "sku") == json(code)) {
            return {{"variant_id", p.at("variant_id")}, {"available_milli", available(p)}};
        }
    }
    // The comparison yields 1 or 0, so units in stock sort first. A sold unit therefore cannot
    // hide one in stock under the same key, and a first row that is not in stock means that none
    // is.
    SQLite::Statement unit(*_db, "SELECT variant_id,identifier,status FROM units WHERE unit_key=? "
                                 "ORDER BY status='in_stock' DESC, rowid");
    unit.bind(1, unitIdentifierKey(code));
    if (unit.executeStep()) {
        if (unit.getColumn(2).getString() != "in_stock") {
            throw ApiError(409, "unit_sold", "Cet ID a déjà été vendu.");
        }
        const json p = product(unit.getColumn(0).getString());
        // The quantity is that of the whole product. The extra "identifier" is what sets a unit's
        // answer apart from a product's.
        return {{"variant_id", p.at("variant_id")},
                {"available_milli", available(p)},
                {"identifier", unit.getColumn(1).getString()}};
    }
    throw ApiError(404, "unknown_code", "Code inconnu du serveur local.");
}

// ---- Pro forma invoices and the shop's business profile ----

// Added to a shop made before pro forma invoices existed, at its next start.
void SimulatorStore::ensureDocumentTables() {
    // IF NOT EXISTS makes this harmless on a shop that already has the tables. The request is kept
    // to recognise a repeat, and the reply to answer it without redoing the work.
    _db->exec("CREATE TABLE IF NOT EXISTS barcode_assignments(operation_id TEXT PRIMARY KEY, request TEXT NOT NULL, "
              "reply TEXT NOT NULL)");
    _db->exec("CREATE TABLE IF NOT EXISTS proformas(operation_id TEXT PRIMARY KEY, number TEXT NOT NULL UNIQUE, "
              "request TEXT NOT NULL, document TEXT NOT NULL, created_at TEXT NOT NULL)");
}

// The saved profile, else the demo shop's own details.
json SimulatorStore::businessProfileObject() {
    // A saved profile replaces the demo details as a whole; the two are not merged field by field.
    // The demo profile below is not written to the store, and both have the same shape, an id with
    // its data.
    if (const auto saved = optionalMeta("business_profile")) {
        return json::parse(*saved);
    }
    const json profile = {{"legal_name", "Épicerie Wend-Panga SARL"},
                          {"address", "Secteur 15, avenue de la Liberté\nOuagadougou"},
                          {"phone", "+226 00 00 00 00"},
                          {"email", "contact@wend-panga.example"},
                          {"rccm", "BF-OUA-0000-B-00000"},
                          {"ifu", "00000000X"},
                          {"website", ""},
                          // Terms that fit every document the register prints: a counter sale as well
                          // as an invoice still due.
                          {"payment_terms",
                           "Règlement à réception de la facture, en espèces, par Mobile Money ou par carte."},
                          {"footer", "Merci de votre visite !"}};
    return {{"id", meta("business_profile_id")}, {"data", profile}};
}

// Issues a numbered pro forma. Content is checked by proformaData before a number is drawn, so a
// refused request uses none up.
json SimulatorStore::issueProforma(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken, "sales.record");
    const std::string operationId = uuidValue(member(body, "operation_id"), "operation_id");
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT request,document FROM proformas WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Cette pro forma possède déjà un autre contenu.");
        }
        // The same request again (a lost answer): the document already issued, not a second one.
        return json::parse(known.getColumn(1).getString());
    }
    known.reset();

    // The register's own contract: what it would refuse, the server refuses too (a DomainError is a 422).
    const nlohmann::ordered_json computed = proformaData(body);
    // The first number is 1, when no sequence is stored yet. Reading and raising it happen under
    // the lock, so two registers cannot draw the same one.
    const std::int64_t next = std::stoll(optionalMeta("proforma_sequence").value_or("0")) + 1;
    setMeta("proforma_sequence", std::to_string(next));
    std::string digits = std::to_string(next);
    // Pads to six digits: 42 becomes PF-000042. The size is tested first because it is unsigned:
    // for 1234567, 6 minus 7 would wrap round to a huge count, whereas now the number simply keeps
    // its seven digits.
    digits.insert(0, digits.size() < 6 ? 6 - digits.size() : 0, '0');
    const std::string number = "PF-" + digits;
    // Read once, so that the date inside the document and the column used for sorting agree
    // exactly.
    const std::string createdAt = isoUtc(nowMillis());

    json document = json::parse(computed.dump());
    // The document's id is the operation id, which is why storedProforma can find it with a search
    // on that column.
    document["id"] = operationId;
    document["number"] = number;
    document["created_at"] = createdAt;
    document["device_id"] = device.id;
    document["employee_id"] = session.employeeId;
    SQLite::Statement add(*_db, "INSERT INTO proformas(operation_id,number,request,document,created_at) "
                                "VALUES(?,?,?,?,?)");
    add.bind(1, operationId);
    add.bind(2, number);
    add.bind(3, requestText);
    // The complete document is stored, number and date included, so repeats, the list and the
    // single read all return what was issued without computing it again.
    add.bind(4, canonicalJson(document));
    add.bind(5, createdAt);
    add.exec();
    tx.commit();
    return document;
}

json SimulatorStore::listProformas(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::string& page, const std::string& search) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    std::int64_t number = 1;
    if (!page.empty()) {
        // Six digits at most keep both the conversion and the multiplication by the page size in
        // range. An empty page means the first.
        if (page.size() > 6 || !std::all_of(page.begin(), page.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw ApiError(422, "invalid_page", "Valeur invalide : page.");
        }
        number = std::stoll(page);
    }
    // Catches "0" and "000", which pass the digit test but would give a negative start.
    if (number < 1) {
        throw ApiError(422, "invalid_page", "Valeur invalide : page.");
    }
    if (!isValidUtf8(search) || utf16Length(search) > 120) {
        throw ApiError(422, "invalid_search", "Valeur invalide : search.");
    }
    const std::string wanted = customerSearch(search);
    // Newest first; the number settles the order of pro formas issued at the same instant, so
    // pages do not shuffle between calls.
    SQLite::Statement q(*_db, "SELECT document FROM proformas ORDER BY created_at DESC, number DESC");
    // The count of matches to skip: page 1 skips none, page 3 skips 40.
    const std::int64_t first = (number - 1) * kProformaPageSize;
    std::int64_t matched = 0;
    json items = json::array();
    bool more = false;
    while (q.executeStep()) {
        json document = json::parse(q.getColumn(0).getString());
        // A field that is missing, null or not text counts as empty, so a pro forma without a
        // customer can still be found by its number.
        const auto text = [&document](const char* key) {
            const auto found = document.find(key);
            return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        // Number, name and phone are searched as one text, with spaces so that the end of one
        // field does not run into the next. Both sides go through customerSearch, or they could
        // not be compared.
        const std::string haystack =
            customerSearch(text("number") + " " + text("customer_name") + " " + text("customer_phone"));
        if (!wanted.empty() && haystack.find(wanted) == std::string::npos) {
            continue;
        }
        // Counts matches, not rows, so the pages stay full under a search. The counter goes up for
        // each match, and the ones before the page are dropped.
        if (matched++ < first) {
            continue;
        }
        // The match after the twentieth is not sent; it only sets has_more.
        if (static_cast<std::int64_t>(items.size()) == kProformaPageSize) {
            more = true;
            break;
        }
        items.push_back(std::move(document));
    }
    return {{"items", std::move(items)}, {"has_more", more}};
}

json SimulatorStore::storedProforma(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& id) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    // The id is not checked for its shape: it is bound as a value, and a malformed one simply
    // finds nothing and gives the 404.
    SQLite::Statement q(*_db, "SELECT document FROM proformas WHERE operation_id=?");
    q.bind(1, id);
    if (!q.executeStep()) {
        throw ApiError(404, "proforma_not_found", "Pro forma introuvable sur le serveur.");
    }
    return json::parse(q.getColumn(0).getString());
}

json SimulatorStore::saveBusinessProfile(const std::string& deviceToken, const std::string& sessionToken,
                                         const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "catalog.manage");
    // Only the shape of the operation id is checked and the result is not kept. No record is
    // needed here, as sending the same profile twice stores the same thing twice.
    uuidValue(member(body, "operation_id"), "operation_id");
    const json& data = member(body, "data");
    if (!data.is_object()) {
        throw ApiError(422, "invalid_business_profile", "Coordonnée de boutique invalide ou trop longue.");
    }
    // Stored as the register would print it: the nine keys, trimmed.
    const json profile = {{"id", meta("business_profile_id")}, {"data", businessProfile(data)}};
    // From here on businessProfileObject returns this profile instead of the demo one.
    setMeta("business_profile", canonicalJson(profile));
    return profile;
}

// Gives a product a barcode, provided that the one it has now is still the one the client saw and
// that no other product carries the new one.
json SimulatorStore::assignBarcode(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "catalog.manage");
    const std::string operationId = uuidValue(member(body, "operation_id"), "operation_id");
    const std::string variantId = uuidValue(member(body, "variant_id"), "variant_id");
    const std::string barcode = productBarcode(member(body, "barcode"));
    // The barcode the client last saw on the product; null means that it saw none.
    const json& expected = member(body, "expected_barcode");
    if (!expected.is_null() && !isText(expected)) {
        throw ApiError(422, "invalid_expected_barcode", "Champ obligatoire ou invalide : expected_barcode.");
    }
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    // Looked up before the product is compared. After a first success the product already has the
    // new barcode, so a repeat with the old expected value would be refused as changed.
    SQLite::Statement known(*_db, "SELECT request,reply FROM barcode_assignments WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Cette opération possède déjà un autre contenu.");
        }
        return json::parse(known.getColumn(1).getString());
    }
    json p = product(variantId);
    if (p.is_null()) {
        throw ApiError(404, "unknown_product", "Produit introuvable.");
    }
    const json current = p.contains("barcode") ? p["barcode"] : json();
    // A barcode that is missing, not text or empty is treated as null, so that each of these
    // matches a client that expects none.
    const json currentOrNull = current.is_string() && !current.get_ref<const std::string&>().empty() ? current : json();
    if (currentOrNull != expected) {
        throw ApiError(409, "scan_barcode_changed", "Le code-barres du produit a changé. Actualisez puis recommencez.");
    }
    // The barcode lies inside the JSON snapshot, so the other products are read one by one. This
    // product is left out and may be given its own code again. Inactive products count too,
    // although scanLookup passes them over.
    SQLite::Statement others(*_db, "SELECT variant_id,snapshot FROM products WHERE variant_id<>?");
    others.bind(1, variantId);
    while (others.executeStep()) {
        const json other = json::parse(others.getColumn(1).getString());
        if (other.contains("barcode") && other["barcode"] == barcode) {
            throw ApiError(409, "barcode_in_use", "Ce code-barres est déjà celui d’un autre produit.");
        }
    }
    p["barcode"] = barcode;
    saveProduct(p);
    const json reply = {{"operation_id", operationId}, {"variant_id", variantId}, {"barcode", barcode}};
    // Written in the same transaction as the product change, so that a repeat finds the reply once
    // the assignment has been committed.
    SQLite::Statement add(*_db, "INSERT INTO barcode_assignments(operation_id,request,reply) VALUES(?,?,?)");
    add.bind(1, operationId);
    add.bind(2, requestText);
    add.bind(3, canonicalJson(reply));
    add.exec();
    tx.commit();
    return reply;
}

} // namespace tlr::sim
