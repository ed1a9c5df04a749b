/*
 * Checks that a signed lease is accepted only with a matching signature, context, time and
 * permission. The fixture signs claims as the server would, SignedLease::fromJson checks the outer
 * shape, and verify then compares the lease with the caller's public key, device, epoch, shop and
 * time. Dates and permissions are read in verify, not in fromJson, so a lease with malformed ones
 * can still be built. Refusals are told apart by their DomainError code, while unreadable dates or
 * permissions are expected as FormatError.
 */
#include "test_support/printers.h"
#include "test_support/test_clock.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// RFC 8032 test 2's key pair plays the server.
constexpr const char* kServerSeed = "TM0Imyj/ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U+4pvs=";
// Has to be the public half of the seed above, or no lease signed by the fixture would verify.
constexpr const char* kServerPublic = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
// ReorderedClaimsStillVerify spells this value and the shop out in its JSON text, so a change here
// has to be made there too.
constexpr const char* kDevice = "0b9e5a3c-2f4d-4a1b-9c8d-7e6f5a4b3c2d";
constexpr const char* kShop = "shop-1";
// Times are counted in microseconds, which lets the tests step one unit past a boundary.
constexpr std::int64_t kSecond = 1'000'000;

std::int64_t utc(const char* text) {
    return parseIsoTime(text, QTimeZone::utc()).value().utcMicros;
}

// GoogleTest builds a new fixture for each test, so a zone set on the clock in one test does not
// reach another.
class SignedLeaseTest : public ::testing::Test {
protected:
    DeviceKeys server = DeviceKeys::fromStored(kServerSeed, kServerPublic);
    test::TestClock clock;

    // Returns a fresh object that tests may alter before signing. The epoch is the text "7", and
    // its type matters to verify. The window runs from 10:00 to 18:00 UTC, so the tests use noon
    // as a time well inside it.
    json claims() const {
        return json{{"device_id", kDevice},
                    {"shop_id", kShop},
                    {"epoch", "7"},
                    {"issued_at", "2026-06-01T10:00:00Z"},
                    {"expires_at", "2026-06-01T18:00:00.000Z"},
                    {"permissions", json::array({"sales.read", "sales.record"})},
                    {"employee_name", "Awa"}};
    }
    // Signs whatever claims it is given, so an altered set still carries a matching signature and
    // a refusal must come from the claims themselves.
    SignedLease lease(const json& c) const {
        return SignedLease::fromJson(json{{"claims", c}, {"signature", server.sign(c)}});
    }
    // Supplies the context that claims() matches. The sales permission is required by default, and
    // std::nullopt leaves the permission check out.
    void verify(const SignedLease& l, std::int64_t now,
                std::optional<std::string_view> permission = kPermissionSalesRecord) const {
        l.verify(kServerPublic, now, kDevice, "7", kShop, clock, permission);
    }
    // Returns an empty string when the action completes. Only DomainError is turned into a code;
    // an unrelated exception passes through and fails the test.
    static std::string codeOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const DomainError& e) {
            return e.code();
        }
        return "";
    }
};

} // namespace

// A lease holds from 120 seconds before its issue, inclusive, up to its expiry, exclusive. Issued
// at 10:00:00, it is accepted at 09:58:00 and refused one microsecond earlier; at 18:00:00 it is
// already expired.
TEST_F(SignedLeaseTest, ValidityWindowBoundaries) {
    const auto l = lease(claims());
    const std::int64_t issued = utc("2026-06-01T10:00:00Z");
    const std::int64_t expires = utc("2026-06-01T18:00:00Z");
    struct Row {
        const char* name;
        std::int64_t now;
        const char* code;
    };
    const Row rows[] = {
        {"exactlyGraceBeforeIssue", issued - 120 * kSecond, ""},
        {"oneSecondBeforeGrace", issued - 121 * kSecond, "offline_authorization_expired"},
        {"oneMicroBeforeGrace", issued - 120 * kSecond - 1, "offline_authorization_expired"},
        {"atIssue", issued, ""},
        {"lastMicroBeforeExpiry", expires - 1, ""},
        {"exactlyAtExpiry", expires, "offline_authorization_expired"},
        {"afterExpiry", expires + kSecond, "offline_authorization_expired"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(codeOf([&] { verify(l, row.now); }), row.code) << row.name;
    }
    // Looks only at the message and the retry flag. That this instant is refused is covered by the
    // exactlyAtExpiry row.
    try {
        verify(l, expires);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.message(), "La session a expiré. Reconnectez-vous au serveur local.");
        EXPECT_FALSE(e.retryable());
    }
}

// The signature must depend on the claims' names and values, not on the order in which the text
// lists them. The values have to be kept letter for letter, including the .000 in the expiry.
TEST_F(SignedLeaseTest, ReorderedClaimsStillVerify) {
    const auto c = claims();
    const std::string signature = server.sign(c);
    // The same claims as another server would write them, keys in another order.
    const std::string text =
        std::string(R"({"signature":")") + signature +
        R"(","claims":{"permissions":["sales.read","sales.record"],"employee_name":"Awa",)"
        R"("expires_at":"2026-06-01T18:00:00.000Z","epoch":"7","issued_at":"2026-06-01T10:00:00Z",)"
        R"("shop_id":"shop-1","device_id":"0b9e5a3c-2f4d-4a1b-9c8d-7e6f5a4b3c2d"}})";
    const auto l = SignedLease::fromJson(json::parse(text));
    EXPECT_NO_THROW(verify(l, utc("2026-06-01T12:00:00Z")));
    EXPECT_EQ(l.toJson(), json::parse(text));
    EXPECT_EQ(l.employeeName(), "Awa");
}

TEST_F(SignedLeaseTest, AnyChangedClaimOrContextIsInvalid) {
    const auto c = claims();
    const std::string signature = server.sign(c);
    struct Row {
        const char* name;
        const char* key;
        json value;
    };
    // Each row changes one claim but keeps the old signature. At noon the altered dates still form
    // a valid window and the altered permissions still include sales.record, so those rows can
    // fail only through the signature.
    const Row changed[] = {
        {"device", "device_id", "0b9e5a3c-2f4d-4a1b-9c8d-7e6f5a4b3c2e"},
        {"shop", "shop_id", "shop-2"},
        {"epoch", "epoch", "8"},
        {"issuedAt", "issued_at", "2026-06-01T09:00:00Z"},
        {"expiresAt", "expires_at", "2026-06-02T18:00:00.000Z"},
        {"permissions", "permissions", json::array({"sales.record", "stock.manage"})},
        {"employee", "employee_name", "Awa "},
        {"added", "extra", true},
    };
    const std::int64_t now = utc("2026-06-01T12:00:00Z");
    for (const auto& row : changed) {
        json altered = c;
        // Indexing adds the key when it is absent, which is how the "extra" claim gets in.
        altered[row.key] = row.value;
        const auto l = SignedLease::fromJson(json{{"claims", altered}, {"signature", signature}});
        EXPECT_EQ(codeOf([&] { verify(l, now); }), "invalid_offline_authorization") << row.name;
    }

    // A correctly signed lease, but for another register, shop or epoch (the number 7 is not the text "7").
    const auto l = SignedLease::fromJson(json{{"claims", c}, {"signature", signature}});
    EXPECT_EQ(codeOf([&] { l.verify(kServerPublic, now, "0b9e5a3c-2f4d-4a1b-9c8d-7e6f5a4b3c2e", "7", kShop, clock); }),
              "invalid_offline_authorization");
    EXPECT_EQ(codeOf([&] { l.verify(kServerPublic, now, kDevice, "7", "shop-2", clock); }),
              "invalid_offline_authorization");
    EXPECT_EQ(codeOf([&] { l.verify(kServerPublic, now, kDevice, 7, kShop, clock); }), "invalid_offline_authorization");
    // This lease is signed with the number 7, so the helper's text "7" is refused and only the
    // direct call with the number passes.
    json numeric = c;
    numeric["epoch"] = 7;
    const auto numericEpoch = lease(numeric);
    EXPECT_EQ(codeOf([&] { verify(numericEpoch, now); }), "invalid_offline_authorization");
    EXPECT_NO_THROW(numericEpoch.verify(kServerPublic, now, kDevice, 7, kShop, clock));
    // Signed by another key, or checked against a key that is not base64: invalid, never a crash.
    EXPECT_EQ(codeOf([&] { l.verify("PUAXw", now, kDevice, "7", kShop, clock); }), "invalid_offline_authorization");
    const auto other = DeviceKeys::generate();
    // The signature is well formed and made over the right claims, so fromJson accepts it and only
    // the check against the server's key can refuse it.
    const auto forged = SignedLease::fromJson(json{{"claims", c}, {"signature", other.sign(c)}});
    try {
        verify(forged, now);
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_offline_authorization");
        EXPECT_EQ(e.message(), "Habilitation locale invalide. Reconnectez cette caisse.");
        EXPECT_FALSE(e.retryable());
    }
    // The signature is checked before the dates: an expired forged lease is invalid, not expired.
    EXPECT_EQ(codeOf([&] { verify(forged, utc("2030-01-01T00:00:00Z")); }), "invalid_offline_authorization");
}

// One lease that grants only sales.read is checked three ways: with no permission required it
// passes, with the default it is "forbidden", and with the permission it holds it passes.
TEST_F(SignedLeaseTest, RequiredPermission) {
    json c = claims();
    c["permissions"] = json::array({"sales.read"});
    const auto l = lease(c);
    const std::int64_t now = utc("2026-06-01T12:00:00Z");
    EXPECT_NO_THROW(verify(l, now, std::nullopt));
    try {
        verify(l, now);
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "forbidden");
        EXPECT_EQ(e.message(), "Vous ne disposez pas de cette autorisation.");
    }
    EXPECT_NO_THROW(verify(l, now, "sales.read"));
}

TEST_F(SignedLeaseTest, MalformedDatesAndPermissionsAreFormatFailures) {
    const std::int64_t now = utc("2026-06-01T12:00:00Z");
    struct Row {
        const char* name;
        const char* key;
        json value;
    };
    // A null value in this table means that the claim is removed, not that it is set to null.
    const Row rows[] = {
        {"issuedMissing", "issued_at", nullptr},
        {"issuedNotADate", "issued_at", "yesterday"},
        {"issuedNumber", "issued_at", 1780000000},
        {"expiresNoSuchDay", "expires_at", "2026-02-30T00:00:00Z"},
        {"expiresTrailingNewline", "expires_at", "2026-06-01T18:00:00Z\n"},
        {"permissionsText", "permissions", "sales.record"},
        {"permissionsMissing", "permissions", nullptr},
    };
    for (const auto& row : rows) {
        json c = claims();
        if (row.value.is_null()) {
            c.erase(row.key);
        } else {
            c[row.key] = row.value;
        }
        // Signed after the change and built outside the EXPECT_THROW, so the failure has to come
        // from verify reading the claim.
        const auto l = lease(c);
        EXPECT_THROW(verify(l, now), FormatError) << row.name;
    }
    // Without a permission check, a malformed list does not matter.
    json c = claims();
    c["permissions"] = "sales.record";
    EXPECT_NO_THROW(verify(lease(c), now, std::nullopt));
}

TEST_F(SignedLeaseTest, TimesWithoutZoneAreReadInTheLocalZone) {
    json c = claims();
    c["issued_at"] = "2026-06-01T10:00:00";
    c["expires_at"] = "2026-06-01T18:00:00";
    const auto l = lease(c);
    // In a zone one hour ahead of UTC, 10:00 local is 09:00 UTC.
    clock.setZone(QTimeZone(3600));
    // The lease was built before the zone was set, so the zone must be applied during verify.
    // Issue at 09:00 UTC less the 120 seconds of grace gives 08:58:00 as the first accepted
    // moment, and 18:00 local gives 17:00 UTC as the expiry.
    EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T08:58:00Z")); }), "");
    EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T08:57:59Z")); }), "offline_authorization_expired");
    EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T16:59:59Z")); }), "");
    EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T17:00:00Z")); }), "offline_authorization_expired");
    // A named zone with summer time: Paris is UTC+2 on 1 June.
    const QTimeZone paris("Europe/Paris");
    // The zone is invalid where the system has no data for that name, and this part is then
    // skipped. With it, 10:00 and 18:00 local are 08:00 and 16:00 UTC.
    if (paris.isValid()) {
        clock.setZone(paris);
        EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T07:58:00Z")); }), "");
        EXPECT_EQ(codeOf([&] { verify(l, utc("2026-06-01T16:00:00Z")); }), "offline_authorization_expired");
    }
}

TEST_F(SignedLeaseTest, FromJsonChecksShape) {
    const auto c = claims();
    const std::string signature = server.sign(c);
    struct Row {
        const char* name;
        json value;
        const char* code;
    };
    // A fault in the document or its claims gives "invalid_json", while a signature that is
    // missing, blank, not text or longer than 128 characters gives "invalid_signature".
    const Row rows[] = {
        {"notAnObject", json::array(), "invalid_json"},
        {"claimsMissing", json{{"signature", signature}}, "invalid_json"},
        {"claimsList", json{{"claims", json::array()}, {"signature", signature}}, "invalid_json"},
        {"signatureMissing", json{{"claims", c}}, "invalid_signature"},
        {"signatureBlank", json{{"claims", c}, {"signature", "  "}}, "invalid_signature"},
        {"signatureNumber", json{{"claims", c}, {"signature", 12}}, "invalid_signature"},
        {"signature129", json{{"claims", c}, {"signature", std::string(129, 'A')}}, "invalid_signature"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(codeOf([&] { SignedLease::fromJson(row.value); }), row.code) << row.name;
    }
    try {
        SignedLease::fromJson(json{{"claims", c}});
    } catch (const DomainError& e) {
        EXPECT_EQ(e.message(), "Champ obligatoire ou invalide : signature.");
    }
    // 128 characters is the longest signature accepted. It need not be genuine here, because
    // fromJson does not compare it with the claims.
    EXPECT_NO_THROW(SignedLease::fromJson(json{{"claims", c}, {"signature", std::string(128, 'A')}}));
}
