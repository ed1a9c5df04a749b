/*
 * Records a sale of stocked products on the device, either against a local quota or as an online
 * sale that awaits the server. Checks that need no database come first; then one transaction walks
 * the cart, builds the event lines and the receipt lines side by side, settles the payment and
 * stores the result through writeRecordedEvent. Quota mode changes local stock at once and gives a
 * final receipt, while online mode leaves the payment figures open until the acknowledgement fills
 * them in.
 */
#include "tlr_local_database/sale_recording.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/permissions.h"
#include "tlr_contracts/receipt_contract.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/settlement.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/outbox.h"
#include "tlr_local_database/sql.h"

#include <set>

namespace tlr::recording {

namespace {

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// Strict on purpose: a missing flag, a null, 1 or "true" all count as false, and `get<bool>` is
// not reached for a value on which it would throw.
bool isTrue(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

nlohmann::json storedObject(const std::string& text) {
    nlohmann::json value = parseJson(text);
    if (!value.is_object()) {
        failFormat();
    }
    return value;
}

// A snapshot's integer; anything else is a damaged or foreign snapshot, not a user error.
std::int64_t snapshotInteger(const nlohmann::json& snapshot, const char* key) {
    // The test is on the JSON type, so 3.0 is refused even though its value is whole.
    const nlohmann::json& value = member(snapshot, key);
    if (!value.is_number_integer()) {
        throw FormatError(std::string("the product snapshot has no integer ") + key);
    }
    return value.get<std::int64_t>();
}

// The head of a UUID text, "xxxxxxxx-xxxx-4xxx-y": its first three groups and the variant digit. The tail,
// "xxx-xxxxxxxxxxxx", holds the other 60 of its random bits.
constexpr std::size_t kMovementHead = 20;

} // namespace

// Returns the receipt with its local status and event id. Every refusal is an exception, and the
// ones raised inside the transaction rely on its rollback.
nlohmann::json recordSale(SQLite::Database& db, const SaleInput& input, std::int64_t eventUtcMicros,
                          const Clock& clock) {
    // The receipt mode is resolved first because the customer rules and the credit rule below both
    // depend on it.
    const std::string receiptMode = stockReceiptMode(input.receiptMode, input.documentVersion);
    const SaleCustomer customer =
        stockSaleCustomer(input.documentVersion, input.customerName, input.customerPhone, receiptMode);
    // Checked at the event time, before the transaction starts, so a refused lease changes no
    // table.
    input.lease.verify(input.serverPublicKey, eventUtcMicros, input.deviceId, input.epoch, input.shopId, clock,
                       kPermissionSalesRecord);
    const nlohmann::json profile = businessProfile(input.businessDetails);
    const std::string occurredAt = isoUtcText(eventUtcMicros);
    const std::string stockMode = input.useQuota ? "quota" : "online";
    // Credit needs a document that can show what is still due: not the roll receipt, not the first layout.
    const bool creditAllowed = input.documentVersion >= 2 && receiptMode != kReceiptModeGrocery;

    // Quota is consumed line by line, before later lines and the payment have been checked. If the
    // third line fails, the rollback is what gives back the quantities taken for the first two, so
    // no part of the loop may move outside.
    return sql::withTransaction(db, [&](SQLite::Database& d) {
        device_state::checkEventClock(d, input.deviceId, input.epoch, eventUtcMicros);
        const nlohmann::json& cart = input.lines;
        // The array test comes first, since `size()` on a JSON object would count its members. The
        // upper limit is inclusive.
        if (!cart.is_array() || cart.empty() || cart.size() > static_cast<std::size_t>(kMaxSaleLines)) {
            throw DomainError("invalid_lines", "Ajoutez de 1 à 100 produits au panier.");
        }
        // Reserved here in name only: writeRecordedEvent stores it at the end, so a sale that
        // fails leaves no gap. With 41 stored, this sale gets 42, and so does the next attempt if
        // this one fails.
        const std::int64_t sequence = device_state::storedSequence(d) + 1;
        validateDocumentUnitIdentifiers(cart);
        const std::string saleId = newId();
        const std::string eventId = newId();
        // The stock movements of one sale share the random head of their ids (each keeps a random tail of its own):
        // side by side in the index of the ids, they are written on one of its pages instead of one page each.
        const std::string movementHead = newId().substr(0, kMovementHead);

        std::set<std::string> seenVariants;
        nlohmann::json eventLines = nlohmann::json::array();
        nlohmann::json receiptLines = nlohmann::json::array();
        std::int64_t total = 0;

        for (const nlohmann::json& line : cart) {
            const std::string variantId = uuidValue(member(line, "variant_id"), "variant_id");
            // A variant may appear once per cart. `insert` reports false for an id it already
            // holds, and the comparison uses the id as uuidValue returned it.
            if (!seenVariants.insert(variantId).second) {
                throw DomainError("duplicate_line", "Regroupez les lignes du même produit.");
            }
            // In thousandths of a unit: 1500 is one and a half. Zero and negative quantities fall
            // below the minimum of 1.
            const std::int64_t quantity = checkedInt(member(line, "quantity_milli"), "quantity", 1, kMaxQuantityMilli);

            nlohmann::json snapshot;
            // Stays empty for an online sale, and that is how the code below knows whether the
            // line has a grant to name.
            std::optional<sql::Row> quota;
            if (input.useQuota) {
                // The oldest active grant that alone has room for the whole line: a line is never split.
                quota =
                    sql::selectOptional(d,
                                        "SELECT * FROM local_quotas WHERE variant_id=? AND warehouse_id=? AND "
                                        "status='active' AND granted_milli-consumed_milli>=? ORDER BY rowid LIMIT 1",
                                        {variantId, input.warehouseId, quantity});
                if (!quota) {
                    throw DomainError("quota_insufficient", "Quota insuffisant sur cette caisse. Le dépassement "
                                                            "supervisé n’est pas encore activé.");
                }
                // In quota mode the name, price and scale come from the snapshot kept with the
                // grant, not from the catalogue, and the active flag is not consulted.
                snapshot = storedObject(quota->text("snapshot"));
                // Taken at once, in the same transaction as the search for room. A grant of 10000
                // with 7000 consumed has 3000 left: a line of 3000 fits and uses it up, while a
                // line of 3001 is not offered this grant.
                sql::exec(d, "UPDATE local_quotas SET consumed_milli=consumed_milli+? WHERE id=?",
                          {quantity, quota->text("id")});
            } else {
                const auto row = sql::selectOptional(d, "SELECT snapshot FROM catalog WHERE variant_id=?", {variantId});
                if (!row) {
                    throw DomainError("unknown_product", "Produit absent du catalogue local.");
                }
                // An online sale takes its name, price and scale from the catalogue as this device
                // holds it.
                snapshot = storedObject(row->text("snapshot"));
                if (!isTrue(member(snapshot, "active"))) {
                    throw DomainError("product_inactive", "Ce produit est désactivé.");
                }
            }

            const std::int64_t scale = snapshotInteger(snapshot, "quantity_scale");
            // Scale 0 means whole units and 3 means thousandths; other values are refused. At
            // scale 0 a quantity of 2000 passes and 1500 does not, since 1500 % 1000 is 500. At
            // scale 3 both pass.
            if ((scale != 0 && scale != 3) || (scale == 0 && quantity % 1000 != 0)) {
                throw DomainError("quantity_precision", "Ce produit se vend uniquement en unités entières.");
            }

            // Read for untracked products as well: identifiers given there are kept on the line,
            // but their number is not compared with the quantity.
            const std::vector<std::string> identifiers = unitIdentifiers(member(line, "unit_identifiers"));
            const bool tracked = isTrue(member(snapshot, "track_units"));
            if (tracked) {
                if (input.useQuota) {
                    throw DomainError("unit_identifiers_require_server_stock",
                                      "Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode "
                                      "quota.");
                }
                // One identifier per unit: a quantity of 3000 needs exactly three, and a tracked
                // line without identifiers is refused because the quantity is at least 1.
                if (quantity % 1000 != 0 || quantity != 1000 * static_cast<std::int64_t>(identifiers.size())) {
                    throw DomainError("unit_identifier_quantity",
                                      "Indiquez exactement un ID distinct par exemplaire : le nombre d’ID doit "
                                      "correspondre à la quantité.");
                }
                for (const std::string& identifier : identifiers) {
                    // Read in this transaction, so no other sale can take the same unit meanwhile.
                    if (journal_index::unitPending(d, unitIdentifierKey(identifier))) {
                        throw DomainError("unit_identifier_pending", "Un ID figure déjà dans une vente en attente de "
                                                                     "confirmation. Actualisez cette caisse.");
                    }
                }
            }

            const nlohmann::json& unitPrice = member(snapshot, "unit_price_xof");
            // The price is kept as JSON because the receipt line copies it unchanged; the integer
            // test protects the conversion below.
            if (!unitPrice.is_number_integer()) {
                throw FormatError("the product snapshot has no integer unit_price_xof");
            }
            const std::int64_t amount = lineAmountXof(unitPrice.get<std::int64_t>(), quantity);
            total += amount;
            // Checked after each line, so the running sum passes the limit by no more than one
            // line's amount before the sale is refused. The lower bound catches amounts below
            // zero.
            if (total < 0 || total > kMaxAmountXof) {
                throw DomainError("invalid_total", "Valeur invalide : total.");
            }

            // The event names the product and its price revision but carries no amount, neither
            // here nor as a total in the payload. Names, prices and amounts go on the receipt.
            nlohmann::json eventLine = {{"variant_id", variantId},
                                        {"price_revision_id", member(snapshot, "price_revision_id")},
                                        {"quantity_milli", quantity}};
            nlohmann::json receiptLine = {{"name", member(snapshot, "name")},
                                          {"quantity_milli", quantity},
                                          {"unit_price_xof", unitPrice},
                                          {"total_xof", amount}};
            // The key is left out when there are no identifiers, so an ordinary line does not
            // carry an empty list.
            if (!identifiers.empty()) {
                eventLine["unit_identifiers"] = identifiers;
                receiptLine["unit_identifiers"] = identifiers;
            }
            if (tracked) {
                eventLine["unit_tracking"] = true;
            }
            // Ties the line to the grant it consumed, with the generation that the grant had when
            // it was read.
            if (quota) {
                eventLine["quota_grant_id"] = quota->text("id");
                eventLine["quota_generation"] = quota->integer("generation");
            }
            // Both lists grow together, so a line has the same position in the event and on the
            // receipt.
            eventLines.push_back(std::move(eventLine));
            receiptLines.push_back(std::move(receiptLine));

            // Sold stock is a negative movement: a quantity of 2000 is stored as -2000. Online
            // sales write none; until they are answered, outbox::pendingOnlineQuantities reports
            // them from their envelopes.
            if (input.useQuota) {
                // A UUID text has 36 characters: the first 20 are shared by the sale, and the last
                // 16 come from a fresh id for each movement.
                sql::exec(d, "INSERT INTO provisional_stock(id,sale_id,variant_id,delta_milli) VALUES(?,?,?,?)",
                          {movementHead + newId().substr(kMovementHead), saleId, variantId, -quantity});
            }
        }

        // Settled in both modes, so a payment the rules refuse fails an online sale too.
        const Settlement settlement = documentSettlement(input.paymentMethod, total, input.tenderedXof, creditAllowed);

        nlohmann::json payload = {
            {"document_version", input.documentVersion},
            {"receipt_mode", receiptMode},
            {"customer_phone", customer.phone},
            {"sale_id", saleId},
            {"customer_name", customer.name},
            {"warehouse_id", input.warehouseId},
            {"stock_mode", stockMode},
            {"lines", std::move(eventLines)},
            {"payment_method", input.paymentMethod},
            {"cash_tendered_xof", input.tenderedXof},
        };
        // The key is added just for a sale that has a profile id, and before the payload is moved
        // into the body.
        if (input.businessProfileId) {
            payload["business_profile_id"] = *input.businessProfileId;
        }
        nlohmann::json body = {
            {"event_id", eventId},
            {"device_id", input.deviceId},
            {"sequence", sequence},
            {"schema_version", 1},
            {"type", kEventSaleRecorded},
            {"occurred_at_device", occurredAt},
            {"authorization", input.lease.toJson()},
            {"payload", std::move(payload)},
        };
        // The event takes over the finished body, so nothing can be added to it afterwards.
        const SaleEvent event = SaleEvent::create(std::move(body), input.keys);

        // An online sale shows nothing collected and no change, whatever the settlement gave,
        // because the server has not accepted it yet. When it does, the members of its receipt
        // replace these values.
        const bool quotaMode = input.useQuota;
        nlohmann::json receipt = {
            {"sale_id", saleId},
            {"document_type", "stock_sale"},
            {"receipt_mode", receiptMode},
            {"cashier_name", input.lease.employeeName().value_or("")},
            {"cash_tendered_xof", input.tenderedXof},
            {"business_profile", profile},
            {"shop_name", input.shopName},
            {"document_version", input.documentVersion},
            {"platform_shop", input.platformShop},
            {"customer_name", customer.name},
            {"customer_phone", customer.phone},
            {"payment_method", input.paymentMethod},
            {"receipt_number", receiptNumber(input.deviceId, sequence)},
            {"total_xof", total},
            {"payment_status", quotaMode ? settlement.paymentStatus : std::string("awaiting_server")},
            {"collected_xof", quotaMode ? settlement.collectedXof : 0},
            {"change_xof", quotaMode ? settlement.changeXof : 0},
            {"lines", std::move(receiptLines)},
            {"occurred_at", occurredAt},
            {"stock_mode", stockMode},
        };
        // A quota sale is final on the register, so a later refusal turns it into
        // "conflict_review". An online sale that is refused becomes "rejected". Acceptance makes
        // either one "consolidated".
        const std::string localStatus = quotaMode ? "recorded_local" : "awaiting_server";
        // Stays after the whole loop and the settlement: it queues the event as pending and
        // advances the sequence, which must not happen for a sale that a check can still refuse.
        writeRecordedEvent(d, saleId, localStatus, receipt, event, sequence);

        // Set on the returned copy after the write, since the stored row has columns of its own
        // for both values.
        receipt["local_status"] = localStatus;
        receipt["event_id"] = eventId;
        return receipt;
    });
}

} // namespace tlr::recording
