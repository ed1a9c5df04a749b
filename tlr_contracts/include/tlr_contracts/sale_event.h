#pragma once

#include "tlr_contracts/device_keys.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tlr {

inline constexpr std::string_view kEventSaleRecorded = "SaleRecorded";
inline constexpr std::string_view kEventInvoiceIssued = "InvoiceIssued";

// The signed envelope of one journal event: {"body", "payload_hash", "signature"}. The outbox stores the
// canonical JSON of toJson() and pushes exactly that text.
//
// Body keys: "event_id" (new UUID), "device_id" (the register's UUID), "sequence" (integer >= 1, without
// gaps), "schema_version" (1), "type" ("SaleRecorded" or "InvoiceIssued"), "occurred_at_device" (ISO-8601
// UTC text, see isoUtcText), "authorization" (SignedLease::toJson()) and "payload" (the sale or invoice).
//
//     auto event = SaleEvent::create(body, keys);          // hash and sign
//     std::string stored = event.canonicalText();          // what the outbox keeps: canonicalJson(toJson())
//     auto again = SaleEvent::fromJson(parseJson(stored)); // checks schema, ids, sequence and hash
class SaleEvent {
public:
    // Hashes and signs the body with the register's key; the body is kept unchanged. The body is checked
    // first as fromJson checks it (object, schema, type, ids, sequence), so that no event is written that
    // could not be read back.
    static SaleEvent create(nlohmann::json body, const DeviceKeys& keys);

    // A validated envelope, in this order: "body" an object ("invalid_json"); schema_version the integer 1
    // and a known type ("unsupported_schema"); event_id and device_id UUIDs, sequence >= 1
    // ("invalid_event_id", ...); payload_hash a text of at most 64 characters equal to the recomputed
    // contentHash of the body ("payload_corrupt"); signature a text of at most 128 characters. The signature
    // itself is not verified here.
    static SaleEvent fromJson(const nlohmann::json& envelope);

    nlohmann::json toJson() const;
    // canonicalJson(toJson()), from the body's canonical text kept since it was hashed and signed.
    std::string canonicalText() const;

    const nlohmann::json& body() const noexcept { return _body; }
    const std::string& payloadHash() const noexcept { return _payloadHash; }
    const std::string& signature() const noexcept { return _signature; }

    // The body's "event_id".
    std::string id() const;
    // The body's "payload" object; "invalid_json" when it is not an object.
    const nlohmann::json& sale() const;

private:
    SaleEvent(nlohmann::json body, std::string bodyText, std::string payloadHash, std::string signature);

    nlohmann::json _body;
    std::string _bodyText;
    std::string _payloadHash;
    std::string _signature;
};

} // namespace tlr
