#include "tlr_contracts/signed_lease.h"

#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/json_member.h"

namespace tlr {

namespace {

[[noreturn]] void failInvalid() {
    throw DomainError("invalid_offline_authorization", "Habilitation locale invalide. Reconnectez cette caisse.");
}

[[noreturn]] void failExpired() {
    throw DomainError("offline_authorization_expired", "La session a expiré. Reconnectez-vous au serveur local.");
}

// Equal values of the same JSON type: a text never equals a number, an integer never equals a float.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            // One side may hold a value above the signed range; compare without converting it.
            const auto& unsignedSide = a.is_number_unsigned() ? a : b;
            const auto& signedSide = a.is_number_unsigned() ? b : a;
            const auto s = signedSide.get<std::int64_t>();
            return s >= 0 && static_cast<std::uint64_t>(s) == unsignedSide.get<std::uint64_t>();
        }
        return a == b;
    }
    return a.type() == b.type() && a == b;
}

std::int64_t claimTime(const nlohmann::json& claims, const char* key, const Clock& clock) {
    const auto& value = member(claims, key);
    if (!value.is_string()) {
        throw FormatError(std::string("lease claim ") + key + " is not a date");
    }
    const std::string& text = value.get_ref<const std::string&>();
    // The local zone is asked for (a look-up of the system's zone each time) only for a time written without
    // a zone; UTC has no gap, so a text it refuses no zone accepts.
    static const QTimeZone utc = QTimeZone::utc();
    auto parsed = parseIsoTime(text, utc);
    if (parsed && !parsed->hasZone) {
        parsed = parseIsoTime(text, clock.localZone());
    }
    if (!parsed) {
        throw FormatError(std::string("lease claim ") + key + " is not a date");
    }
    return parsed->utcMicros;
}

} // namespace

SignedLease::SignedLease(nlohmann::json claims, std::string signature)
    : _claims(std::move(claims)), _signature(std::move(signature)) {}

SignedLease SignedLease::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    const auto& claims = member(value, "claims");
    if (!claims.is_object()) {
        throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    const auto& signature = member(value, "signature");
    requiredText(signature, "signature", 128);
    // Kept exactly as received: the lease is embedded unchanged in every event.
    return SignedLease(claims, signature.get<std::string>());
}

nlohmann::json SignedLease::toJson() const {
    return nlohmann::json{{"claims", _claims}, {"signature", _signature}};
}

std::optional<std::string> SignedLease::employeeName() const {
    const auto& value = member(_claims, "employee_name");
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

void SignedLease::verify(std::string_view serverPublicKey, std::int64_t nowUtcMicros, const nlohmann::json& deviceId,
                         const nlohmann::json& epoch, const nlohmann::json& shopId, const Clock& clock,
                         std::optional<std::string_view> requiredPermission) const {
    if (!verifySignature(_claims, _signature, serverPublicKey)) {
        failInvalid();
    }
    if (!sameValue(member(_claims, "device_id"), deviceId) || !sameValue(member(_claims, "shop_id"), shopId) ||
        !sameValue(member(_claims, "epoch"), epoch)) {
        failInvalid();
    }
    const std::int64_t issuedAt = claimTime(_claims, "issued_at", clock);
    const std::int64_t expiresAt = claimTime(_claims, "expires_at", clock);
    if (nowUtcMicros < issuedAt - kLeaseEarlyGraceMicros || nowUtcMicros >= expiresAt) {
        failExpired();
    }
    if (requiredPermission) {
        Permissions::require(member(_claims, "permissions"), *requiredPermission);
    }
}

} // namespace tlr
