#include "fuzz_targets.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/online_order.h"
#include "tlr_contracts/product_image_data.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_domain/clock.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/outbox.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using nlohmann::json;

namespace tlr::fuzz {

namespace {

// Inputs above this size only slow the search down; nothing in the readers depends on size beyond it.
constexpr std::size_t kMaxInput = 64 * 1024;

// A refusal is the expected answer to most inputs: any exception is one (a DomainError, a FormatError, the
// JSON library's type errors that the readers deliberately let through). A crash, undefined behaviour or a
// broken property is a finding.
template <typename F> void refusedOrDone(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

std::optional<json> parsed(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) {
        return std::nullopt;
    }
    try {
        return parseJson(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void check(bool property) {
    if (!property) {
        std::abort();
    }
}

constexpr const char* kEventId = "5b0c3f9e-1d2a-4c6b-9e8f-7a6b5c4d3e2f";
constexpr const char* kSaleId = "8e7d6c5b-4a39-4281-9f0e-1d2c3b4a5968";
constexpr const char* kDeviceId = "3f2a9c4e-8b1d-4e6f-9a2b-7c5d1e0f4a3b";

// A journal in memory holding one pending online sale (event kEventId, sequence 1), made once.
struct Journal {
    std::unique_ptr<SQLite::Database> db;
    std::string payloadHash;

    Journal() {
        db = schema::openJournal(":memory:");
        const json body = {{"event_id", kEventId},
                           {"device_id", kDeviceId},
                           {"sequence", 1},
                           {"schema_version", 1},
                           {"type", "SaleRecorded"},
                           {"occurred_at_device", "2026-05-28T20:26:40.000000Z"},
                           {"authorization", json::object()},
                           {"payload",
                            {{"sale_id", kSaleId},
                             {"stock_mode", "online"},
                             {"lines", json::array({{{"variant_id", kSaleId}, {"quantity_milli", 1000}}})}}}};
        const SaleEvent event = SaleEvent::create(body, DeviceKeys::generate());
        payloadHash = event.payloadHash();
        sql::withTransaction(*db, [&](SQLite::Database& d) {
            recording::writeRecordedEvent(d, kSaleId, "awaiting_server",
                                          {{"sale_id", kSaleId}, {"payment_status", "awaiting_server"}}, event.toJson(),
                                          event.payloadHash(), 1);
        });
    }
};

Journal& journal() {
    static Journal j;
    return j;
}

} // namespace

int canonicalWriter(const std::uint8_t* data, std::size_t size) {
    const auto value = parsed(data, size);
    if (!value) {
        return 0;
    }
    std::string text;
    try {
        text = canonicalJson(*value);
    } catch (const std::exception&) {
        return 0;
    }
    // What the writer wrote is read back as the same value, and written again as the same bytes.
    const json again = parseJson(text);
    check(again == *value);
    check(canonicalJson(again) == text);
    check(contentHash(again) == contentHash(*value));
    return 0;
}

int saleEvent(const std::uint8_t* data, std::size_t size) {
    const auto value = parsed(data, size);
    if (!value) {
        return 0;
    }
    refusedOrDone([&] {
        const SaleEvent event = SaleEvent::fromJson(*value);
        const SaleEvent again = SaleEvent::fromJson(event.toJson());
        check(again.payloadHash() == event.payloadHash());
        check(again.body() == event.body());
        check(event.payloadHash() == contentHash(event.body()));
        (void)event.id();
        (void)event.sale();
    });
    refusedOrDone([&] {
        const SignedLease lease = SignedLease::fromJson(*value);
        (void)lease.toJson();
        static const DeviceKeys server = DeviceKeys::generate();
        lease.verify(server.publicKey(), 1'780'000'000'000'000, kDeviceId, "epoch-7", "shop-1", *SystemClock::shared(),
                     std::nullopt);
    });
    if (value->is_object() && value->contains("envelope")) {
        refusedOrDone([&] { (void)SaleEvent::fromJson(value->at("envelope")); });
    }
    return 0;
}

int serverAnswers(const std::uint8_t* data, std::size_t size) {
    const auto value = parsed(data, size);
    if (!value) {
        return 0;
    }
    Journal& j = journal();
    refusedOrDone([&] {
        // Rolled back whatever happens, so every input meets the same pending event.
        sql::TransactionGuard guard(*j.db);
        json ack = *value;
        // Most acknowledgements worth trying name the pending event: let the input fill in the rest.
        if (ack.is_object() && ack.value("name_the_event", false)) {
            ack["event_id"] = kEventId;
            ack["payload_hash"] = j.payloadHash;
            ack["sequence"] = 1;
        }
        outbox::applyAcknowledgement(*j.db, ack);
    });
    refusedOrDone([&] { (void)businessProfile(*value); });
    refusedOrDone([&] { (void)documentPaid(*value); });
    refusedOrDone([&] { (void)documentDue(*value); });
    refusedOrDone([&] { (void)documentFullyPaid(*value); });
    refusedOrDone([&] { (void)onlineOrderStatus(*value); });
    refusedOrDone([&] { (void)onlineOrderStatusLabel(*value); });
    refusedOrDone([&] { (void)onlineOrderUnavailableLabel(*value); });
    refusedOrDone([&] { (void)ProductImageData::fromJson(*value); });
    refusedOrDone([&] { (void)customerName(*value); });
    refusedOrDone([&] { (void)customerPhone(*value); });
    refusedOrDone([&] { (void)publicStoreUrl(*value); });
    if (value->is_object()) {
        for (const auto& item : value->items()) {
            const json& member = item.value();
            refusedOrDone([&] { (void)businessProfile(member); });
            refusedOrDone([&] { (void)documentDue(member); });
        }
    }
    return 0;
}

} // namespace tlr::fuzz
