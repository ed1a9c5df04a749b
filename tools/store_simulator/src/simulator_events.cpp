// The events a register pushes to the simulated store server: each one checked, recorded and answered with its
// receipt, the way a shop server settles sales, invoices and payments.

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

// The refusal text in pushEvents spells out the same bound ("1 à 20"), so the two must change
// together.
constexpr int kMaxEventsPerPush = 20;

// What settle decides about a payment. `collected` is the part of the amount handed over that
// counts toward the total and `change` is what goes back to the customer, both in whole XOF like
// the totals they come from.
struct Settlement {
    std::string status;
    std::int64_t collected = 0;
    std::int64_t change = 0;
};

// The register's own payment rules, so that the server's receipt agrees with what the register settled.
// A sale may be left unpaid or partly paid only where credit is allowed; an invoice always may.
// Throws a text describing the refusal.
Settlement settle(const std::string& method, std::int64_t total, std::int64_t tendered, bool creditAllowed,
                  bool invoice) {
    // Runs before the method is looked at, so a document whose lines add up to zero is refused
    // even when it would be left unpaid.
    if (tendered < 0 || total < 1) {
        throw std::runtime_error("Montant invalide.");
    }
    // Covers cash below the total further down; the "unpaid" branch tests the same two flags
    // itself.
    const bool partialAllowed = invoice || creditAllowed;
    if (method == "unpaid") {
        if (!invoice && !creditAllowed) {
            throw std::runtime_error("Paiement non pris en charge.");
        }
        // A sale on credit must come with a zero amount. Money handed over in part has to be sent
        // as "cash", which ends in the "partial" status.
        if (!invoice && tendered != 0) {
            throw std::runtime_error("Un achat à crédit ne comporte pas de montant reçu.");
        }
        return {"unpaid", 0, 0};
    }
    // Neither method is confirmed here: whatever amount was sent, nothing counts as collected and
    // the document waits for verification.
    if (method == "mobile_money" || method == "card") {
        return {"pending_verification", 0, 0};
    }
    if (method != "cash") {
        throw std::runtime_error("Moyen de paiement non pris en charge.");
    }
    // Cash is collected up to the total and the rest is change. With a total of 5000 and 6000
    // handed over, 5000 is collected and 1000 returned; an exact 5000 gives zero change.
    if (tendered >= total) {
        return {"confirmed", total, tendered - total};
    }
    if (!partialAllowed) {
        throw std::runtime_error("Le montant reçu est inférieur au total.");
    }
    // Reached only by cash below the total where credit or an invoice allows it. For a total of
    // 5000, handing over 3000 gives "partial" with 3000 collected, and 0 gives "unpaid".
    return tendered > 0 ? Settlement{"partial", tendered, 0} : Settlement{"unpaid", 0, 0};
}

} // namespace

// Checks the request as a whole, then hands the events to processEvent in the order received. A
// refused event yields an acknowledgement and the loop goes on, whereas an ApiError ends the
// request without a list. Events committed before that error stay stored, and sending them again
// returns their saved acknowledgements.
json SimulatorStore::pushEvents(const std::string& deviceToken, const std::string& deviceId, const json& body) {
    // Held for the entire batch, so another caller taking this mutex cannot slip in between two
    // events and change the stock or the last sequence.
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    // A token that is valid for one register must not push under another register's id.
    if (device.id != deviceId) {
        throw ApiError(403, "device_unauthorized", "Ce jeton n’appartient pas à cette caisse.");
    }
    if (pushesRefused(device.id)) {
        throw ApiError(503, "push_unavailable", "Réception des ventes momentanément suspendue.", true);
    }
    const json& events = member(body, "events");
    // The array test comes first because size and emptiness say nothing useful about other JSON
    // values. An empty list is an error too, not a request with nothing to do.
    if (!events.is_array() || events.empty() || static_cast<int>(events.size()) > kMaxEventsPerPush) {
        throw ApiError(400, "invalid_events", "Envoyez de 1 à 20 événements par requête.");
    }
    json acknowledgements = json::array();
    // The device is read again on each pass because processEvent advances its last sequence in the
    // database. With the copy read at the top, the second new event of a batch would look like a
    // gap.
    for (const json& envelope : events) {
        // Each event is its own transaction: what was acknowledged stays stored even if a later one fails.
        acknowledgements.push_back(processEvent(requireDevice(deviceToken), envelope));
    }
    return {{"acknowledgements", std::move(acknowledgements)}};
}

// Takes one event through replay detection, sequence check, verification and application, then
// stores it with its answer. Three outcomes differ: an ApiError stores nothing, a conflict or
// reused sequence returns a rejection that is not stored either, and an event refused by verify or
// acceptEvent is stored and uses up its sequence.
json SimulatorStore::processEvent(const Device& device, const json& envelope) {
    const json& body = member(envelope, "body");
    const json& eventIdValue = member(body, "event_id");
    const json& sequenceValue = member(body, "sequence");
    const json& payloadHash = member(envelope, "payload_hash");
    // The sequence is compared last so that its value is read only once isInt has passed. Without
    // these four fields no acknowledgement could be built, which is why the answer is an error and
    // not a rejection.
    if (!body.is_object() || !isText(eventIdValue) || !isInt(sequenceValue) || !isText(payloadHash) ||
        sequenceValue.get<std::int64_t>() < 1) {
        throw ApiError(400, "invalid_event", "Événement illisible : identifiant, séquence ou empreinte manquant.");
    }
    const std::string eventId = eventIdValue.get<std::string>();
    const std::int64_t sequence = sequenceValue.get<std::int64_t>();
    // Echoes the id, hash and sequence exactly as received, so the register can match the refusal
    // to the event it sent.
    const auto rejected = [&](const std::string& reason, const std::string& message) {
        return json{{"event_id", eventIdValue},         {"payload_hash", payloadHash}, {"sequence", sequenceValue},
                    {"status", "rejected_with_reason"}, {"reason_code", reason},       {"message", message}};
    };

    // Any return or exception before the commit rolls back when this object is destroyed. That
    // covers the early returns below as well as a failure halfway through acceptEvent's writes.
    SQLite::Transaction tx(*_db);
    // Searched by event id alone, across all registers, so an id already used by another register
    // is found and ends as a conflict. This comes before the sequence test because a replayed
    // event carries a sequence that is already used.
    SQLite::Statement known(*_db, "SELECT device_id,payload_hash,acknowledgement FROM events WHERE event_id=?");
    known.bind(1, eventId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() == device.id && known.getColumn(1).getString() == payloadHash) {
            // A replay (the answer was lost): the same acknowledgement, and nothing applied twice.
            return json::parse(known.getColumn(2).getString());
        }
        return rejected("event_conflict", "Cet identifiant d’événement a déjà été reçu avec un autre contenu.");
    }
    // Ends the read so that the statement holds no open cursor while the same connection goes on
    // to write and commit.
    known.reset();

    // With 7 as the last sequence, 8 goes on, 9 is a gap and 7 or lower is already used. A gap is
    // an error instead of a stored refusal: storing 9 would move the last sequence past 8, and the
    // missing event could no longer be taken in.
    if (sequence > device.lastSequence + 1) {
        throw ApiError(409, "sequence_gap",
                       "Des événements de cette caisse manquent avant la séquence " + std::to_string(sequence) +
                           " (dernière reçue : " + std::to_string(device.lastSequence) + "). Caisse à récupérer.");
    }
    if (sequence <= device.lastSequence) {
        // Another event already holds this sequence: a copy of an older journal. Nothing is stored.
        return rejected("sequence_reused", "Séquence déjà utilisée par un autre événement de cette caisse.");
    }

    std::string rejection;
    json ack;
    // The register's own reading of the envelope (schema, identifiers, payload hash), then the two signatures.
    const auto verify = [&]() -> std::pair<std::string, std::string> {
        // Returns an empty pair when all checks pass, otherwise a reason code and its message. It
        // writes nothing, so a failure here leaves only the refused event to store.
        try {
            const SaleEvent event = SaleEvent::fromJson(envelope);
            // Compared as JSON values, so a device id of another type counts as a mismatch and
            // does not throw.
            if (member(body, "device_id") != json(device.id)) {
                return {"wrong_device", "Cet événement appartient à une autre caisse."};
            }
            // Uses the public key held on the server for this device, never one supplied in the
            // envelope.
            if (!verifySignature(body, event.signature(), device.publicKey)) {
                return {"invalid_signature", "Signature de la caisse invalide."};
            }
            const std::optional<IsoTime> at = parseIsoTime(isText(member(body, "occurred_at_device"))
                                                               ? member(body, "occurred_at_device").get<std::string>()
                                                               : std::string(),
                                                           QTimeZone::utc());
            // A time without a zone does not name one instant, and the lease check below needs the
            // sale's moment in UTC.
            if (!at || !at->hasZone) {
                return {"invalid_event_time", "Heure de l’événement illisible."};
            }
            // The lease must have been valid when the sale was made, for this register, shop and epoch.
            SignedLease::fromJson(member(body, "authorization"))
                .verify(_signingPublicKey, at->utcMicros, json(device.id), json(meta("epoch")), json(meta("shop_id")),
                        *SystemClock::shared());
        } catch (const DomainError& e) {
            // The domain code travels unchanged into the acknowledgement as its reason code.
            return {e.code(), e.message()};
        } catch (const FormatError&) {
            // Any FormatError raised inside the block ends with this same answer.
            return {"invalid_offline_authorization", "Habilitation locale illisible."};
        }
        return {};
    };
    auto [code, message] = verify();
    // acceptEvent runs only for a verified event, which is why it can read the type and the sale
    // time without testing them again. Its own refusals all share the code "refused", with the
    // detail carried in the message.
    if (code.empty()) {
        ack = acceptEvent(device, body, rejection);
        if (rejection.empty()) {
            // acceptEvent leaves this field null; it is filled in here, before the acknowledgement
            // is stored and returned.
            ack["payload_hash"] = payloadHash;
        } else {
            code = "refused";
            message = rejection;
        }
    }
    if (!code.empty()) {
        // Replaces the null that acceptEvent returns along with a rejection, so `ack` is a
        // complete object by the time it is stored.
        ack = rejected(code, message);
    }
    SQLite::Statement add(*_db, "INSERT INTO events(device_id,sequence,event_id,type,payload_hash,status,envelope,"
                                "acknowledgement,received_at) VALUES(?,?,?,?,?,?,?,?,?)");
    add.bind(1, device.id);
    add.bind(2, static_cast<std::int64_t>(sequence));
    add.bind(3, eventId);
    // A refused event may have no readable type; the column is then bound to NULL so the row can
    // still be written.
    if (isText(member(body, "type"))) {
        add.bind(4, member(body, "type").get<std::string>());
    } else {
        add.bind(4);
    }
    add.bind(5, payloadHash.get<std::string>());
    add.bind(6, ack.at("status").get<std::string>());
    // The envelope is kept whole, as a record of what the register sent, also when it was refused.
    add.bind(7, envelope.dump());
    // This stored text is what a replay gets back, so it must be the final acknowledgement,
    // payload hash included.
    add.bind(8, canonicalJson(ack));
    add.bind(9, isoUtc(nowMillis()));
    add.exec();
    // A refused event still takes its place in the sequence: the next one follows it without a gap.
    SQLite::Statement seq(*_db, "UPDATE devices SET last_sequence=? WHERE id=?");
    seq.bind(1, static_cast<std::int64_t>(sequence));
    seq.bind(2, device.id);
    seq.exec();
    // One commit covers the stock, the document, the event row and the last sequence. Splitting
    // them could leave stock moved for an event the server does not know, and its replay would
    // then move the stock a second time.
    tx.commit();
    // Counted after the commit, so refused events that were stored count as well, while replays do
    // not.
    ++_storedEvents;
    if (_options.exitAfterEvents > 0 && _storedEvents >= _options.exitAfterEvents) {
        // Crash test hook: the event is stored but its answer never leaves.
        std::fflush(stdout);
        // Leaves without running destructors or flushing streams, which is why stdout is flushed
        // by hand just before.
        std::_Exit(75);
    }
    return ack;
}

// The units a tracked line takes out of stock, added to `taken`; or the reason the sale is refused.
std::string SimulatorStore::takeUnits(const std::string& variantId, const json& product, const json& line,
                                      std::int64_t quantity, const std::string& stockMode,
                                      std::vector<std::pair<std::string, std::string>>& taken) {
    const std::string name = product.at("name").get<std::string>();
    // A tracked unit has to be checked against the server's own list, so it cannot be sold from a
    // register's quota.
    if (stockMode == "quota") {
        return "« " + name + " » est suivi par ID : vendez-le sur le stock du serveur.";
    }
    const std::vector<std::string> identifiers = unitIdentifiers(member(line, "unit_identifiers"));
    // Quantities are in thousandths, so three identifiers require exactly 3000; 2500 or 4000 is
    // refused.
    if (quantity != 1000 * static_cast<std::int64_t>(identifiers.size())) {
        return "Indiquez exactement un ID distinct par exemplaire de « " + name + " ».";
    }
    for (const std::string& identifier : identifiers) {
        // Units are looked up by this derived key, and the same key is what acceptEvent later uses
        // to mark them sold. The text as entered serves for the messages.
        const std::string key = unitIdentifierKey(identifier);
        SQLite::Statement q(*_db, "SELECT status FROM units WHERE variant_id=? AND unit_key=?");
        q.bind(1, variantId);
        q.bind(2, key);
        if (!q.executeStep()) {
            return "L’ID « " + identifier + " » ne correspond à aucun exemplaire de « " + name + " ».";
        }
        if (q.getColumn(0).getString() != "in_stock") {
            return "L’ID « " + identifier + " » a déjà été vendu.";
        }
        // Only noted here: the unit stays "in_stock" until acceptEvent has passed its remaining
        // checks. After a refusal `taken` may hold some of the line's units, which does no harm
        // because the caller then drops the whole list.
        taken.emplace_back(variantId, key);
    }
    return {};
}

// Applies an accepted event and returns its acknowledgement, or sets `rejection` and changes nothing.
json SimulatorStore::acceptEvent(const Device& device, const json& body, std::string& rejection) {
    const json& payload = member(body, "payload");
    const std::string type = body.at("type").get<std::string>();
    const json& lines = member(payload, "lines");
    // The upper limit is 100 lines; an invoice or sale with no line is refused as incomplete.
    if (!payload.is_object() || !lines.is_array() || lines.empty() || lines.size() > 100) {
        rejection = "Contenu de l’événement incomplet.";
        return nullptr;
    }
    // Any type other than "SaleRecorded" follows the invoice path from here on.
    const std::string documentIdKey = type == "SaleRecorded" ? "sale_id" : "invoice_id";
    std::string documentId;
    try {
        documentId = uuidValue(member(payload, documentIdKey.c_str()), documentIdKey);
    } catch (const DomainError&) {
        rejection = "Identifiant du document invalide.";
        return nullptr;
    }
    // Guards against a second event with a new event id for a document already saved; the replay
    // check in processEvent sees only event ids.
    if (!document(documentId).is_null()) {
        rejection = "Ce document existe déjà sur le serveur.";
        return nullptr;
    }
    const std::int64_t sequence = body.at("sequence").get<std::int64_t>();
    const std::string occurredAt = member(body, "occurred_at_device").get<std::string>();
    const json& method = member(payload, "payment_method");
    const json& tendered = member(payload, "cash_tendered_xof");
    if (!isText(method) || !isInt(tendered)) {
        rejection = "Règlement de l’événement illisible.";
        return nullptr;
    }

    std::int64_t total = 0;
    // The snapshots are changed and saved back after all checks, so each product may appear in
    // this list once.
    std::vector<std::pair<json, std::int64_t>> stockChanges; // product snapshot, quantity sold
    std::vector<std::pair<std::string, std::int64_t>> quotaUse;
    std::vector<std::pair<std::string, std::string>> unitsSold; // variant id, unit key
    std::string stockMode = "none";
    std::string documentType = "manual_invoice";
    std::string receiptNumber;
    Settlement settlement;
    // Everything in this block only reads and collects. processEvent commits the refused event in
    // the same transaction, so a write made before a refusal would be kept; new checks belong
    // above the first write.
    try {
        if (type == "SaleRecorded") {
            documentType = "stock_sale";
            stockMode =
                member(payload, "stock_mode").is_string() ? member(payload, "stock_mode").get<std::string>() : "";
            // A sale must say which stock it draws on, since the two modes check and reduce
            // different amounts.
            if (stockMode != "quota" && stockMode != "online") {
                rejection = "Mode de stock inconnu.";
                return nullptr;
            }
            std::map<std::string, std::int64_t> pendingByVariant;
            for (const json& line : lines) {
                const std::string variantId = uuidValue(member(line, "variant_id"), "variant_id");
                const json& quantityValue = member(line, "quantity_milli");
                if (!isInt(quantityValue) || quantityValue.get<std::int64_t>() < 1 ||
                    quantityValue.get<std::int64_t>() > kMaxQuantityMilli) {
                    rejection = "Quantité invalide.";
                    return nullptr;
                }
                const std::int64_t quantity = quantityValue.get<std::int64_t>();
                json p = product(variantId);
                if (p.is_null() || p.at("active") != json(true)) {
                    rejection = "Produit inconnu ou désactivé sur le serveur.";
                    return nullptr;
                }
                // A scale of 0 means whole units: 2000 passes, 1500 is refused.
                if (p.at("quantity_scale") == json(0) && quantity % 1000 != 0) {
                    rejection = "Ce produit se vend uniquement en unités entières.";
                    return nullptr;
                }
                // Each line is checked against the stock on its own and saves its own snapshot.
                // Two lines of 2000 on a stock of 10000 would both save 8000 and lose one of the
                // two sales.
                if (pendingByVariant.count(variantId) != 0) {
                    rejection = "Produit présent sur deux lignes.";
                    return nullptr;
                }
                pendingByVariant[variantId] = quantity;
                if (p.at("track_units") == json(true)) {
                    std::string refusal = takeUnits(variantId, p, line, quantity, stockMode, unitsSold);
                    if (!refusal.empty()) {
                        rejection = std::move(refusal);
                        return nullptr;
                    }
                }
                if (stockMode == "quota") {
                    const json& grant = member(line, "quota_grant_id");
                    const json& generation = member(line, "quota_generation");
                    // The second column is what is left of the grant. Filtering on the device
                    // keeps a register from drawing on another one's quota.
                    SQLite::Statement q(*_db, "SELECT generation,granted_milli-consumed_milli,status,variant_id FROM "
                                              "quotas WHERE id=? AND device_id=?");
                    q.bind(1, isText(grant) ? grant.get<std::string>() : std::string());
                    q.bind(2, device.id);
                    // The step comes first because the columns can be read only when a row was
                    // found. The generation must match exactly, and the grant must be active and
                    // belong to this very product.
                    if (!q.executeStep() || !isInt(generation) ||
                        q.getColumn(0).getInt64() != generation.get<std::int64_t>() ||
                        q.getColumn(3).getString() != variantId || q.getColumn(2).getString() != "active") {
                        rejection = "Quota inconnu, inactif ou d’une autre génération.";
                        return nullptr;
                    }
                    if (q.getColumn(1).getInt64() < quantity) {
                        rejection = "Quota épuisé sur le serveur.";
                        return nullptr;
                    }
                    quotaUse.emplace_back(grant.get<std::string>(), quantity);
                } else {
                    // A sale on server stock may not touch what is set aside for quotas: with
                    // 10000 physical and 4000 reserved, 6000 is free.
                    const std::int64_t free =
                        p.at("physical_milli").get<std::int64_t>() - p.at("reserved_milli").get<std::int64_t>();
                    if (free < quantity) {
                        rejection =
                            "Stock insuffisant sur le serveur pour « " + p.at("name").get<std::string>() + " ».";
                        return nullptr;
                    }
                }
                // Priced from the server's product, not from anything in the line, so the payment
                // below is settled against the server's own total.
                total += lineAmountXof(p.at("unit_price_xof").get<std::int64_t>(), quantity);
                // The product is moved away here, so nothing after this line in the loop may read
                // it.
                stockChanges.emplace_back(std::move(p), quantity);
            }
            const std::int64_t version = member(payload, "document_version").is_number_integer()
                                             ? member(payload, "document_version").get<std::int64_t>()
                                             : 0;
            // Credit needs document version 2 or later and a receipt mode other than "grocery". A
            // missing version counts as 0, so such a sale must be paid in full or wait for
            // verification.
            const bool credit = version >= 2 && member(payload, "receipt_mode") != json("grocery");
            settlement = settle(method.get<std::string>(), total, tendered.get<std::int64_t>(), credit, false);
            receiptNumber = tlr::receiptNumber(device.id, sequence);
        } else {
            for (const json& line : lines) {
                if (!isText(member(line, "name"))) {
                    rejection = "Désignation manquante.";
                    return nullptr;
                }
                // An invoice has no product behind it, so its prices and quantities come from the
                // lines themselves and no stock is checked or moved.
                total += lineAmountXof(member(line, "unit_price_xof"), member(line, "quantity_milli"));
            }
            settlement = settle(method.get<std::string>(), total, tendered.get<std::int64_t>(), false, true);
            // Swaps the first three characters of the usual number for "FA-", so an invoice keeps
            // the rest of the number built from its device and sequence.
            receiptNumber = "FA-" + tlr::receiptNumber(device.id, sequence).substr(3);
        }
    } catch (const DomainError& e) {
        // Caught ahead of the general handler so that the domain message is what reaches the
        // register.
        rejection = e.message();
        return nullptr;
    } catch (const std::runtime_error& e) {
        // Turns the refusal texts thrown by settle into the rejection message.
        rejection = e.what();
        return nullptr;
    }

    // Stock moves once per event: the event id is unique, and this runs in the event's transaction.
    for (auto& [p, quantity] : stockChanges) {
        p["physical_milli"] = p.at("physical_milli").get<std::int64_t>() - quantity;
        // A quota sale lowers both figures, leaving the free stock as it was. Selling 2000 from
        // 10000 physical and 4000 reserved gives 8000 and 2000, still 6000 free. A sale on server
        // stock lowers the physical figure alone.
        if (stockMode == "quota") {
            p["reserved_milli"] = std::max<std::int64_t>(0, p.at("reserved_milli").get<std::int64_t>() - quantity);
        }
        saveProduct(p);
    }
    {
        // Amounts are worked out with the same price and rounding as the total above, so the
        // movements add up to the receipt. For an invoice the list stays empty.
        std::vector<SoldLine> sold;
        for (const auto& [p, quantity] : stockChanges) {
            sold.push_back({p.at("variant_id").get<std::string>(), quantity,
                            lineAmountXof(p.at("unit_price_xof").get<std::int64_t>(), quantity)});
        }
        const json& cashier = member(payload, "cashier_name");
        const json& customer = member(payload, "customer_name");
        recordSaleMovements(device.id, isText(cashier) ? cashier.get<std::string>() : std::string(), receiptNumber,
                            isText(customer) ? customer.get<std::string>() : std::string(), sold);
    }
    // Ties each unit to the document that sold it; from then on takeUnits refuses it as already
    // sold.
    for (const auto& [variantId, key] : unitsSold) {
        SQLite::Statement q(*_db, "UPDATE units SET status='sold',sale_id=? WHERE variant_id=? AND unit_key=?");
        q.bind(1, documentId);
        q.bind(2, variantId);
        q.bind(3, key);
        q.exec();
    }
    for (const auto& [grant, quantity] : quotaUse) {
        // Adds to the stored figure instead of writing a computed one, so the remaining quota read
        // for the next event already reflects this sale.
        SQLite::Statement q(*_db, "UPDATE quotas SET consumed_milli=consumed_milli+? WHERE id=?");
        q.bind(1, static_cast<std::int64_t>(quantity));
        q.bind(2, grant);
        q.exec();
    }
    // Read once, so the saved document and the receipt carry the same time.
    const std::string consolidatedAt = isoUtc(nowMillis());
    // The document later found by its id, which is what makes a second event for it fail. Money
    // fields hold the collected part, not the cash handed over: 6000 given for 5000 is recorded as
    // 5000.
    json account = {
        {"sale_id", documentId},
        {"document_type", documentType},
        {"receipt_number", receiptNumber},
        {"total_xof", total},
        {"paid_xof", settlement.collected},
        {"collected_xof", settlement.collected},
        {"payment_status", settlement.status},
        {"payment_method", method},
        {"payments", json::array()},
        {"customer_name", isText(member(payload, "customer_name")) ? member(payload, "customer_name") : json("")},
        {"customer_phone", isText(member(payload, "customer_phone")) ? member(payload, "customer_phone") : json("")},
        {"occurred_at", occurredAt},
        {"device_id", device.id},
        {"event_id", body.at("event_id")},
        {"stock_mode", stockMode},
        {"consolidated_at", consolidatedAt}};
    saveDocument(account);
    {
        json reportLines = json::array();
        // Sale lines take their name and price from the server's product, invoice lines from the
        // payload, following the source each total was computed from.
        if (documentType == "stock_sale") {
            for (const auto& [p, quantity] : stockChanges) {
                const std::int64_t unitPrice = p.at("unit_price_xof").get<std::int64_t>();
                reportLines.push_back({{"name", p.value("name", std::string())},
                                       {"sku", p.value("sku", std::string())},
                                       {"quantity_milli", quantity},
                                       {"unit_price_xof", unitPrice},
                                       {"total_xof", lineAmountXof(unitPrice, quantity)}});
            }
        } else {
            for (const json& line : lines) {
                reportLines.push_back(
                    {{"name", member(line, "name")},
                     {"quantity_milli", member(line, "quantity_milli")},
                     {"unit_price_xof", member(line, "unit_price_xof")},
                     {"total_xof", lineAmountXof(member(line, "unit_price_xof"), member(line, "quantity_milli"))}});
            }
        }
        const json& cashier = member(payload, "cashier_name");
        recordReportDocument(documentId, isText(cashier) ? cashier.get<std::string>() : std::string(), reportLines);
    }
    json receipt = {{"sale_id", documentId},
                    {"receipt_number", receiptNumber},
                    {"total_xof", total},
                    {"payment_status", settlement.status},
                    {"collected_xof", settlement.collected},
                    {"consolidated_at", consolidatedAt}};
    // An invoice receipt has no change field at all, even when the cash handed over exceeded the
    // total.
    if (type == "SaleRecorded") {
        receipt["change_xof"] = settlement.change;
    }
    // The hash is left null because this method does not receive the envelope; processEvent sets
    // it before storing the answer.
    return {{"event_id", body.at("event_id")},
            {"payload_hash", nullptr},
            {"sequence", body.at("sequence")},
            {"status", "accepted"},
            {"receipt", std::move(receipt)}};
}

} // namespace tlr::sim
