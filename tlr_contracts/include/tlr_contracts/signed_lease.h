#pragma once

#include "tlr_contracts/permissions.h"
#include "tlr_domain/clock.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tlr {

// The employee's offline authorisation: claims signed by the server's key at sign-in, checked before any
// event is written and embedded unchanged in every event under "authorization".
//
// Claims read here: "device_id", "shop_id", "epoch", "issued_at", "expires_at" (ISO-8601), "permissions"
// (list of texts) and the optional "employee_name".
class SignedLease {
public:
    // From {"claims": object, "signature": text}. Fails "invalid_json" when claims is not an object and
    // "invalid_signature" when the signature is missing, blank or over 128 characters.
    static SignedLease fromJson(const nlohmann::json& value);

    // {"claims": claims, "signature": signature}, exactly as received.
    nlohmann::json toJson() const;

    const nlohmann::json& claims() const noexcept { return _claims; }
    const std::string& signature() const noexcept { return _signature; }
    // The claim "employee_name" when it is a text, else empty.
    std::optional<std::string> employeeName() const;

    // Fails unless the lease is valid now, in this order:
    //  1. the signature of the claims by the server key, and "device_id", "shop_id" and "epoch" equal to the
    //     given values with the same JSON type (the number 7 is not the text "7"): else DomainError
    //     "invalid_offline_authorization";
    //  2. issued_at − 120 s <= now < expires_at: else "offline_authorization_expired". A time without a zone
    //     designator is a wall time of clock.localZone();
    //  3. with a required permission, the claims' "permissions" list holds it: else "forbidden".
    // A missing or malformed "issued_at"/"expires_at", or a "permissions" that is not a list, is a
    // FormatError, not a DomainError.
    // `nowUtcMicros` is the trusted server time of the caller; the clock only gives the local zone.
    void verify(std::string_view serverPublicKey, std::int64_t nowUtcMicros, const nlohmann::json& deviceId,
                const nlohmann::json& epoch, const nlohmann::json& shopId, const Clock& clock,
                std::optional<std::string_view> requiredPermission = kPermissionSalesRecord) const;

private:
    SignedLease(nlohmann::json claims, std::string signature);

    nlohmann::json _claims;
    std::string _signature;
};

// The grace before "issued_at" that absorbs a small clock difference between register and server.
inline constexpr std::int64_t kLeaseEarlyGraceMicros = 120'000'000;

} // namespace tlr
