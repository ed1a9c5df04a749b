/*
 * Checks the life of a sale event: SaleEvent::create hashes and signs a body, toJson and
 * canonicalText give the envelope to store, and fromJson reads it back or refuses it. One fixed
 * key pair and one valid body serve the tests, and the failure cases change a copy of a good
 * envelope or body. The refusal table also fixes the order of the checks, since a change to a
 * signed body breaks its hash as well and could be refused for two reasons.
 */
#include "test_support/printers.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace tlr;

namespace {

// RFC 8032 test 1's key pair plays the register.
constexpr const char* kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr const char* kPublic = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

json body() {
    return json{{"event_id", "5d0c6f2e-8b1a-4c3d-9e7f-1a2b3c4d5e6f"},
                {"device_id", "0b9e5a3c-2f4d-4a1b-9c8d-7e6f5a4b3c2d"},
                {"sequence", 3},
                {"schema_version", 1},
                {"type", "SaleRecorded"},
                {"occurred_at_device", "2026-06-01T12:00:00.000Z"},
                {"authorization", json{{"claims", json{{"epoch", "7"}}}, {"signature", "c2ln"}}},
                {"payload", json{{"sale_id", "s-1"}, {"total_xof", 1500}}}};
}

std::string codeOf(const json& envelope) {
    try {
        SaleEvent::fromJson(envelope);
    } catch (const DomainError& e) {
        return e.code();
    }
    return "";
}

} // namespace

TEST(SaleEvent, CreateHashesAndSignsTheCanonicalBody) {
    const auto keys = DeviceKeys::fromStored(kSeed, kPublic);
    const auto event = SaleEvent::create(body(), keys);
    // The hash covers the whole body, not just its payload member, so a change to the sequence or
    // the type shows up as well.
    EXPECT_EQ(event.payloadHash(), contentHash(body()));
    EXPECT_EQ(event.payloadHash().size(), 64u);
    EXPECT_TRUE(verifySignature(event.body(), event.signature(), kPublic));
    EXPECT_EQ(event.id(), "5d0c6f2e-8b1a-4c3d-9e7f-1a2b3c4d5e6f");
    EXPECT_EQ(event.sale(), (json{{"sale_id", "s-1"}, {"total_xof", 1500}}));

    // The same members written in another order sign alike (the signature covers the canonical text).
    const json original = body();
    // json keeps its keys sorted, so ordered_json is needed to hold them in another order. Walking
    // the sorted keys backwards puts type first, which the assertion below confirms before the
    // comparison.
    nlohmann::ordered_json reordered;
    for (auto it = original.rbegin(); it != original.rend(); ++it) {
        reordered[it.key()] = *it;
    }
    ASSERT_EQ(reordered.begin().key(), "type");
    const auto again = SaleEvent::create(json::parse(reordered.dump()), keys);
    EXPECT_EQ(again.signature(), event.signature());
    EXPECT_EQ(again.payloadHash(), event.payloadHash());

    // What the outbox stores reads back as the same event.
    const std::string stored = canonicalJson(event.toJson());
    const auto read = SaleEvent::fromJson(parseJson(stored));
    EXPECT_EQ(read.body(), event.body());
    EXPECT_EQ(read.signature(), event.signature());
    EXPECT_EQ(canonicalJson(read.toJson()), stored);
    // The stored text built from the signed body's own text is that same text, for a created and a read event.
    EXPECT_EQ(event.canonicalText(), stored);
    EXPECT_EQ(read.canonicalText(), stored);
}

TEST(SaleEvent, FromJsonRefusesInOrder) {
    const auto keys = DeviceKeys::fromStored(kSeed, kPublic);
    const json good = SaleEvent::create(body(), keys).toJson();
    struct Row {
        const char* name;
        std::function<void(json&)> change;
        const char* code;
    };
    // A body changed after signing no longer fits its hash, yet the rows for schema, type, ids and
    // sequence expect their own codes, so those checks must come before the hash comparison. With
    // the hash compared first, they would turn into payload_corrupt.
    const Row rows[] = {
        {"valid", [](json&) {}, ""},
        {"invoice",
         [](json& e) {
             e["body"]["type"] = "InvoiceIssued";
             // Changing the type changes the hash, so it is computed again here. The signature
             // still belongs to the old body and the row passes: fromJson does not verify
             // signatures, and verifySignature is a separate call.
             e["payload_hash"] = contentHash(e["body"]);
         },
         ""},
        {"envelopeNotObject", [](json& e) { e = json::array(); }, "invalid_json"},
        {"bodyMissing", [](json& e) { e.erase("body"); }, "invalid_json"},
        {"bodyText", [](json& e) { e["body"] = "{}"; }, "invalid_json"},
        {"schema2", [](json& e) { e["body"]["schema_version"] = 2; }, "unsupported_schema"},
        {"schemaText", [](json& e) { e["body"]["schema_version"] = "1"; }, "unsupported_schema"},
        {"schemaFloat", [](json& e) { e["body"]["schema_version"] = 1.0; }, "unsupported_schema"},
        {"schemaMissing", [](json& e) { e["body"].erase("schema_version"); }, "unsupported_schema"},
        {"unknownType", [](json& e) { e["body"]["type"] = "SaleVoided"; }, "unsupported_schema"},
        {"badEventId", [](json& e) { e["body"]["event_id"] = "event-1"; }, "invalid_event_id"},
        {"badDeviceId", [](json& e) { e["body"].erase("device_id"); }, "invalid_device_id"},
        {"sequenceZero", [](json& e) { e["body"]["sequence"] = 0; }, "invalid_sequence"},
        {"sequenceText", [](json& e) { e["body"]["sequence"] = "3"; }, "invalid_sequence"},
        // After signing, any change of the body is caught by the recomputed hash.
        {"bodyModified", [](json& e) { e["body"]["payload"]["total_xof"] = 15; }, "payload_corrupt"},
        {"sequenceModified", [](json& e) { e["body"]["sequence"] = 4; }, "payload_corrupt"},
        {"hashUpperCase",
         [](json& e) {
             // The hash keeps its length and value, but the comparison is exact about case, so
             // capitals give payload_corrupt and not invalid_payload_hash.
             std::string h = e["payload_hash"];
             for (char& c : h) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             e["payload_hash"] = h;
         },
         "payload_corrupt"},
        {"hashMissing", [](json& e) { e.erase("payload_hash"); }, "invalid_payload_hash"},
        {"hashTooLong", [](json& e) { e["payload_hash"] = e["payload_hash"].get<std::string>() + "0"; },
         "invalid_payload_hash"},
        {"signatureMissing", [](json& e) { e.erase("signature"); }, "invalid_signature"},
        {"signatureTooLong", [](json& e) { e["signature"] = std::string(129, 'A'); }, "invalid_signature"},
    };
    for (const auto& row : rows) {
        json envelope = good;
        row.change(envelope);
        EXPECT_EQ(codeOf(envelope), row.code) << row.name;
    }
    json corrupt = good;
    // 1500 becomes 15, which is still a well-formed body, so the recomputed hash is what tells.
    // The table covers the code; this checks the message that goes with it.
    corrupt["body"]["payload"]["total_xof"] = 15;
    try {
        SaleEvent::fromJson(corrupt);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.message(), "L’événement a été altéré.");
    }
    json schema = good;
    schema["body"]["schema_version"] = 2;
    try {
        SaleEvent::fromJson(schema);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.message(), "Version de l’événement non prise en charge.");
    }
}

TEST(SaleEvent, CreateRefusesABodyThatCouldNotBeReadBack) {
    const auto keys = DeviceKeys::fromStored(kSeed, kPublic);
    json b = body();
    b["sequence"] = 0;
    EXPECT_THROW(SaleEvent::create(b, keys), DomainError);
    // Starts again from a valid body, so that the fraction in the payload is the one reason left
    // for the refusal.
    b = body();
    b["payload"]["total_xof"] = 1.5;
    EXPECT_THROW(SaleEvent::create(b, keys), DomainError);
}

TEST(SaleEvent, SaleMustBeAnObject) {
    const auto keys = DeviceKeys::fromStored(kSeed, kPublic);
    json b = body();
    b["payload"] = json::array();
    // create accepts a payload that is an array; its shape is checked when sale() is called, which
    // is where the failure is expected.
    const auto event = SaleEvent::create(b, keys);
    try {
        event.sale();
        ADD_FAILURE();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), "invalid_json");
        EXPECT_EQ(e.message(), "Les données reçues sont dans un format incorrect.");
    }
}
