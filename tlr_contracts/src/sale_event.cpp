/*
 * Builds sale events for sending and reads them back from their JSON envelope. Both ways in run
 * the same body check before an event exists. Creating one derives the hash and signature from a
 * single canonical text and keeps that text; reading one recomputes the hash and compares it with
 * the received value. The kept text later lets an event be written out without serialising its
 * body again.
 */
#include "tlr_contracts/sale_event.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"

#include <limits>

namespace tlr {

namespace {

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// Runs before hashing, so an unsupported event is refused as such rather than as a corrupt one.
// The payload is left alone here; sale() checks it on use.
void checkBody(const nlohmann::json& body) {
    if (!body.is_object()) {
        failFormat();
    }
    const auto& schema = member(body, "schema_version");
    const auto& type = member(body, "type");
    // Only an integer 1 passes, not 1.0 or "1". Unsigned values are read as unsigned so that a
    // huge one is not converted to a signed number.
    const bool schemaOk = schema.is_number_unsigned()  ? schema.get<std::uint64_t>() == 1
                          : schema.is_number_integer() ? schema.get<std::int64_t>() == 1
                                                       : false;
    const bool typeOk = type.is_string() && (type.get_ref<const std::string&>() == kEventSaleRecorded ||
                                             type.get_ref<const std::string&>() == kEventInvoiceIssued);
    if (!schemaOk || !typeOk) {
        throw DomainError("unsupported_schema", "Version de l’événement non prise en charge.");
    }
    // The returned values are not needed; these calls are made for the exceptions they throw.
    uuidValue(member(body, "event_id"), "event_id");
    uuidValue(member(body, "device_id"), "device_id");
    checkedInt(member(body, "sequence"), "sequence", 1, std::numeric_limits<std::int64_t>::max());
}

} // namespace

// Checks nothing itself: the four parts must already belong together. An empty bodyText means that
// no canonical text was kept.
SaleEvent::SaleEvent(nlohmann::json body, std::string bodyText, std::string payloadHash, std::string signature)
    : _body(std::move(body)), _bodyText(std::move(bodyText)), _payloadHash(std::move(payloadHash)),
      _signature(std::move(signature)) {}

SaleEvent SaleEvent::create(nlohmann::json body, const DeviceKeys& keys) {
    checkBody(body);
    // One canonical text serves the hash, the signature and the stored envelope.
    std::string text = canonicalJson(body);
    std::string hash = crypto::toHex(crypto::sha256(text));
    std::string signature = crypto::base64Encode(keys.keyPair().sign(text));
    // The body may be moved only here, after the text has been made from it.
    return SaleEvent(std::move(body), std::move(text), std::move(hash), std::move(signature));
}

SaleEvent SaleEvent::fromJson(const nlohmann::json& envelope) {
    if (!envelope.is_object()) {
        failFormat();
    }
    const auto& body = member(envelope, "body");
    checkBody(body);
    const auto& hashValue = member(envelope, "payload_hash");
    const std::string hash = requiredText(hashValue, "payload_hash", 64);
    // A body changed after hashing no longer matches: altering one amount gives another hash and
    // ends here.
    if (hash != contentHash(body)) {
        throw DomainError("payload_corrupt", "L’événement a été altéré.");
    }
    const auto& signatureValue = member(envelope, "signature");
    requiredText(signatureValue, "signature", 128);
    // The empty text sends canonicalText through full serialisation. The hash and signature are
    // stored as received, so toJson gives them back unchanged.
    return SaleEvent(body, std::string(), hashValue.get<std::string>(), signatureValue.get<std::string>());
}

nlohmann::json SaleEvent::toJson() const {
    return nlohmann::json{{"body", _body}, {"payload_hash", _payloadHash}, {"signature", _signature}};
}

std::string SaleEvent::canonicalText() const {
    if (_bodyText.empty()) {
        return canonicalJson(toJson());
    }
    // The envelope's keys in their canonical order, around texts that are canonical already.
    std::string out;
    out.reserve(_bodyText.size() + _payloadHash.size() + _signature.size() + 40);
    // A member added to toJson must be added here too, in its canonical place, or created and
    // received events would produce different texts.
    out += "{\"body\":";
    out += _bodyText;
    out += ",\"payload_hash\":";
    out += canonicalJson(nlohmann::json(_payloadHash));
    out += ",\"signature\":";
    out += canonicalJson(nlohmann::json(_signature));
    out += '}';
    return out;
}

std::string SaleEvent::id() const {
    const auto& id = member(_body, "event_id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

// Returns a reference into this event's body, so it must not be used after the event is gone. An
// event without an object as payload can exist and fails only here.
const nlohmann::json& SaleEvent::sale() const {
    const auto& payload = member(_body, "payload");
    if (!payload.is_object()) {
        failFormat();
    }
    return payload;
}

} // namespace tlr
