/*
 * Checks how the simulator settles what a register pushes: sales, invoices, tampered events,
 * payments and a crash in between. A typical test pairs a register, builds a body, signs it into
 * an envelope, pushes it and reads the one acknowledgement. It then compares the stock, the last
 * sequence and the database rows with the state before. The register's sequence counter is shared
 * state that moves on when a body is built, not when it is pushed, so events have to be built in
 * the order in which they are meant to arrive.
 */
#include "simulator_fixture.h"

#include "tlr_contracts/crypto.h"

using nlohmann::json;

namespace tlr::test {
namespace {

// Returns a copy because callers mostly pass a temporary reply. After a status other than 200 the
// failure is recorded and an empty object comes back, so a caller's at() throws and ends the test
// there.
json firstAck(const ApiReply& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status != 200) {
        return json::object();
    }
    EXPECT_EQ(r.data().at("acknowledgements").size(), 1U);
    return r.data().at("acknowledgements").at(0);
}

// Returns the first active quota, or JSON null when there is none, so the caller has to check for
// null before using it.
json activeQuota(const json& boot) {
    for (const json& q : boot.at("quotas")) {
        if (q.at("status") == "active") {
            return q;
        }
    }
    return nullptr;
}

TEST_F(SimulatorTest, AcceptedSaleMovesStockOnceAndAReplayGetsTheSameAcknowledgement) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json rice = catalog(reg).at(1); // sold by weight
    // The product is picked by its position in the catalog. This guard stops the test if the demo
    // data changes and another product, not sold to three decimals, stands there.
    ASSERT_EQ(rice.at("quantity_scale"), 3);
    const std::int64_t before = rice.at("physical_milli").get<std::int64_t>();

    // An online sale of 1.5 kg paid in cash: the server settles it and moves its stock.
    const json env = envelope(saleBody(reg, json::array({line(rice, 1500)}), "online", "cash", 1000), *reg.keys);
    const json ack = firstAck(push(reg, env));
    EXPECT_EQ(ack.at("status"), "accepted");
    EXPECT_EQ(ack.at("event_id"), env.at("body").at("event_id"));
    EXPECT_EQ(ack.at("payload_hash"), env.at("payload_hash"));
    EXPECT_EQ(ack.at("sequence"), 1);
    const json& receipt = ack.at("receipt");
    // Quantities are in thousandths, and adding 500 before the division rounds halves up. At a
    // unit price of 333, for example, 333 * 1500 + 500 is 500000, which gives 500 for an exact
    // 499.5.
    const std::int64_t total = (rice.at("unit_price_xof").get<std::int64_t>() * 1500 + 500) / 1000;
    EXPECT_EQ(receipt.at("total_xof"), total);
    EXPECT_EQ(receipt.at("payment_status"), "confirmed");
    EXPECT_EQ(receipt.at("collected_xof"), total);
    // 1000 was handed over in cash, so the demo price must keep the total at or below that for the
    // change to make sense.
    EXPECT_EQ(receipt.at("change_xof"), 1000 - total);
    // The expected number is worked out from the device id and sequence 1 alone, so the server has
    // to arrive at the same one the register can compute for itself.
    EXPECT_EQ(receipt.at("receipt_number"), receiptNumber(reg.deviceId, 1));
    EXPECT_EQ(receipt.at("sale_id"), env.at("body").at("payload").at("sale_id"));

    const json afterFirst = product(reg, rice.at("variant_id").get<std::string>());
    EXPECT_EQ(afterFirst.at("physical_milli"), before - 1500);
    // This is the product's own change number, not the event's. It must rise with the stock, or a
    // register asking for changes could not notice the new quantity.
    EXPECT_GT(afterFirst.at("sequence").get<std::int64_t>(), rice.at("sequence").get<std::int64_t>());

    // The answer was lost and the register sends the same event again.
    EXPECT_EQ(firstAck(push(reg, env)), ack);
    // Still 1500 below the start and not 3000: the repeated event was recognised and its stock
    // movement was not applied again.
    EXPECT_EQ(product(reg, rice.at("variant_id").get<std::string>()).at("physical_milli"), before - 1500);
    EXPECT_EQ(bootstrap(reg).at("last_sequence"), 1);
    // Counted in the database itself, so a second stored copy would show even if the replies
    // looked right.
    EXPECT_EQ(countRows("SELECT count(*) FROM events"), 1);
    EXPECT_EQ(countRows("SELECT count(*) FROM documents"), 1);
}

TEST_F(SimulatorTest, QuotaSaleConsumesTheQuotaAndAnInvoiceLeavesStockAlone) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json quota = activeQuota(bootstrap(reg));
    ASSERT_FALSE(quota.is_null());
    const json sugar = product(reg, quota.at("variant_id").get<std::string>());
    // A quota line is an ordinary sale line that also names the grant and its generation. Both
    // come from the bootstrap reply read just before.
    json quotaLine = line(sugar, 2000);
    quotaLine["quota_grant_id"] = quota.at("id");
    quotaLine["quota_generation"] = quota.at("generation");
    const json sale =
        firstAck(push(reg, envelope(saleBody(reg, json::array({quotaLine}), "quota", "card", 0), *reg.keys)));
    EXPECT_EQ(sale.at("status"), "accepted");
    // A card payment is accepted but stays to be verified, unlike the cash sale in the test above,
    // which is confirmed at once.
    EXPECT_EQ(sale.at("receipt").at("payment_status"), "pending_verification");
    // A plain 2000 is expected because the demo grant starts with nothing consumed.
    EXPECT_EQ(activeQuota(bootstrap(reg)).at("quantity_consumed_milli"), 2000);
    const json afterSale = product(reg, sugar.at("variant_id").get<std::string>());
    EXPECT_EQ(afterSale.at("physical_milli"), sugar.at("physical_milli").get<std::int64_t>() - 2000);
    // Goods under a quota were already reserved, so the sale lowers the physical and the reserved
    // quantity by the same 2000. The difference between the two stays as it was.
    EXPECT_EQ(afterSale.at("reserved_milli"), sugar.at("reserved_milli").get<std::int64_t>() - 2000);

    const json catalogBefore = catalog(reg);
    const json invoice = firstAck(push(reg, envelope(invoiceBody(reg, 5000, "cash", 2000), *reg.keys)));
    EXPECT_EQ(invoice.at("status"), "accepted");
    // 2000 paid of 5000 makes the invoice partly paid.
    EXPECT_EQ(invoice.at("receipt").at("payment_status"), "partial");
    EXPECT_EQ(invoice.at("receipt").at("receipt_number").get<std::string>().substr(0, 3), "FA-");
    // Compares the whole catalog, so a moved quantity or a raised change number on any product
    // would fail here.
    EXPECT_EQ(catalog(reg), catalogBefore);

    // Both documents now have a server account, listed in change order.
    const ApiReply changes = reg.api->get("/documents/changes?cursor=0");
    ASSERT_EQ(changes.status, 200) << changes.raw;
    const json& items = changes.data().at("items");
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items.at(0).at("document_type"), "stock_sale");
    EXPECT_EQ(items.at(1).at("document_type"), "manual_invoice");
    EXPECT_EQ(items.at(1).at("paid_xof"), 2000);
    EXPECT_EQ(changes.data().at("has_more"), false);
    const std::int64_t cursor = changes.data().at("cursor").get<std::int64_t>();
    // The cursor is the change number of the last item delivered. Asking again from it returns
    // only later changes, and an empty page hands the same cursor back, so a client can store it
    // either way.
    EXPECT_EQ(cursor, items.at(1).at("change_sequence").get<std::int64_t>());
    const ApiReply none = reg.api->get("/documents/changes?cursor=" + std::to_string(cursor));
    EXPECT_TRUE(none.data().at("items").empty());
    EXPECT_EQ(none.data().at("cursor"), cursor);
}

TEST_F(SimulatorTest, ASequenceThatSkipsAheadIsAGapAndStoresNothing) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json p = catalog(reg).at(0);
    EXPECT_EQ(firstAck(push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys))).at("status"),
              "accepted");
    reg.sequence += 1; // sequence 2 never reaches the server
    const ApiReply gap = push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys));
    // A gap refuses the push as a whole with 409, without an acknowledgement. The last sequence
    // stays at 1, so the missing event can still be sent and accepted.
    EXPECT_EQ(gap.status, 409);
    EXPECT_EQ(gap.errorCode(), "sequence_gap");
    EXPECT_EQ(countRows("SELECT count(*) FROM events"), 1);
    EXPECT_EQ(bootstrap(reg).at("last_sequence"), 1);
}

// A tampered or unauthorised event is refused in an acknowledgement that names it as it was sent.
struct TamperRow {
    const char* name;
    const char* reason;
    // Runs on an envelope that is already complete and signed. A row that aims at a later check
    // than hash or signature has to sign the changed body again, or it would be refused too early.
    void (*tamper)(json& envelope, TestRegister& reg);
};

// Neither the hash nor the signature matches the body any more. The reason expected for this row
// shows that the hash is checked first.
void changeQuantity(json& env, TestRegister&) {
    env["body"]["payload"]["lines"][0]["quantity_milli"] = 9000;
}
void flipSignature(json& env, TestRegister&) {
    crypto::Bytes sig;
    crypto::base64Decode(env.at("signature").get<std::string>(), sig);
    // One flipped bit keeps the length and the base64 form valid, so the refusal comes from
    // verifying the signature and not from decoding it.
    sig[10] ^= 0x01;
    env["signature"] = crypto::base64Encode(sig);
}
void signWithAnotherKey(json& env, TestRegister&) {
    // The signature is valid for this body, but its key was generated on the spot and is not the
    // one the register was paired with.
    env["signature"] = DeviceKeys::generate().sign(env.at("body"));
}
void widenLease(json& env, TestRegister& reg) {
    // The register re-signs the body, but the lease claims no longer match the server's signature.
    json body = env.at("body");
    body["authorization"]["claims"]["permissions"].push_back("devices.pair");
    env = signedEnvelope(body, *reg.keys);
}
void leaseFromAnotherEpoch(json& env, TestRegister& reg) {
    json body = env.at("body");
    // As with the widened permissions, any edited claim stops matching the server's signature, so
    // the reason is the same.
    body["authorization"]["claims"]["epoch"] = "another-epoch";
    env = signedEnvelope(body, *reg.keys);
}
void signedAfterLeaseExpiry(json& env, TestRegister& reg) {
    json body = env.at("body");
    // The lease itself stays untouched. Only the time of sale moves beyond its end, which is why
    // the reason is expiry and not an invalid authorization.
    body["occurred_at_device"] = "2099-01-01T00:00:00.000Z";
    env = signedEnvelope(body, *reg.keys);
}
void unknownProduct(json& env, TestRegister& reg) {
    json body = env.at("body");
    // A fresh id matches no product. Hash, signature and lease are in order, so the event gets as
    // far as the product lookup.
    body["payload"]["lines"][0]["variant_id"] = newId();
    env = signedEnvelope(body, *reg.keys);
}
void moreThanInStock(json& env, TestRegister& reg) {
    json body = env.at("body");
    // In thousandths this is 8,000,000 units. The value does not fit into 32 bits, so quantities
    // have to be handled as 64-bit numbers on the way.
    body["payload"]["lines"][0]["quantity_milli"] = 8'000'000'000;
    env = signedEnvelope(body, *reg.keys);
}
void schemaTwo(json& env, TestRegister& reg) {
    json body = env.at("body");
    body["schema_version"] = 2;
    // Signed by hand: the register's own event maker refuses to write this version.
    env = {{"body", body}, {"payload_hash", contentHash(body)}, {"signature", reg.keys->sign(body)}};
}

class SimulatorTamperTest : public SimulatorTest, public ::testing::WithParamInterface<TamperRow> {};

TEST_P(SimulatorTamperTest, IsRejectedWithReasonAndStillCountsInTheSequence) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json p = catalog(reg).at(0);
    json env = envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys);
    // The sale took sequence 1 when it was built, so the register's counter has already moved on,
    // whatever the server makes of the event.
    GetParam().tamper(env, reg);

    const json ack = firstAck(push(reg, env));
    EXPECT_EQ(ack.at("status"), "rejected_with_reason");
    EXPECT_EQ(ack.at("reason_code"), GetParam().reason);
    EXPECT_TRUE(ack.at("message").is_string());
    EXPECT_FALSE(ack.contains("receipt"));
    EXPECT_EQ(ack.at("event_id"), env.at("body").at("event_id"));
    // The hash comes back as sent and is not computed anew. This matters in the row with the
    // changed body, where the hash sent no longer fits the content.
    EXPECT_EQ(ack.at("payload_hash"), env.at("payload_hash"));
    EXPECT_EQ(ack.at("sequence"), env.at("body").at("sequence"));
    EXPECT_EQ(product(reg, p.at("variant_id").get<std::string>()).at("physical_milli"), p.at("physical_milli"));
    EXPECT_EQ(countRows("SELECT count(*) FROM documents"), 0);
    // Replayed, the refusal is the same; the next event follows it without a gap.
    EXPECT_EQ(firstAck(push(reg, env)), ack);
    // The refused event has used up sequence 1. If it had not, this sale with number 2 would be
    // answered as a gap and the register could never get past the refusal.
    const json next = firstAck(push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys)));
    EXPECT_EQ(next.at("status"), "accepted");
    EXPECT_EQ(next.at("sequence"), 2);
}

// The second column is the exact reason code. The unknown product and the excessive quantity share
// the general code "refused".
INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatorTamperTest,
    ::testing::Values(TamperRow{"BodyChangedAfterSigning", "payload_corrupt", changeQuantity},
                      TamperRow{"SignatureBitFlipped", "invalid_signature", flipSignature},
                      TamperRow{"SignedByAnotherKey", "invalid_signature", signWithAnotherKey},
                      TamperRow{"LeaseClaimsWidened", "invalid_offline_authorization", widenLease},
                      TamperRow{"LeaseOfAnotherEpoch", "invalid_offline_authorization", leaseFromAnotherEpoch},
                      TamperRow{"SoldAfterTheLeaseEnded", "offline_authorization_expired", signedAfterLeaseExpiry},
                      TamperRow{"UnknownProduct", "refused", unknownProduct},
                      TamperRow{"MoreThanTheServerHas", "refused", moreThanInStock},
                      TamperRow{"UnsupportedSchema", "unsupported_schema", schemaTwo}),
    [](const ::testing::TestParamInfo<TamperRow>& row) { return std::string(row.param.name); });

TEST_F(SimulatorTest, ASaleByAnEmployeeWithoutTheRightToSellIsRejected) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "ibrahim");
    // Body and signature are made in the normal way and only the employee differs. The push still
    // answers 200, which firstAck checks, and the refusal is in the acknowledgement.
    const json ack =
        firstAck(push(reg, envelope(saleBody(reg, json::array({line(catalog(reg).at(0), 1000)})), *reg.keys)));
    EXPECT_EQ(ack.at("status"), "rejected_with_reason");
    EXPECT_EQ(ack.at("reason_code"), "forbidden");
}

TEST_F(SimulatorTest, AnotherEventReusingAKnownSequenceIsRejectedAndNotStored) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json p = catalog(reg).at(0);
    ASSERT_EQ(firstAck(push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys))).at("status"),
              "accepted");
    reg.sequence = 0; // an older copy of the journal numbers its next sale 1 again
    // This is a new event with its own id, so it does not count as a replay of the first sale
    // although both carry sequence 1. Unlike a gap, it is refused in an acknowledgement and not
    // with 409.
    const json ack = firstAck(push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys)));
    EXPECT_EQ(ack.at("status"), "rejected_with_reason");
    EXPECT_EQ(ack.at("reason_code"), "sequence_reused");
    EXPECT_EQ(countRows("SELECT count(*) FROM events"), 1);
}

TEST_F(SimulatorTest, PaymentsAreIdempotentByOperationAndRefusedWithTheirCodes) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    // The balance of this invoice runs through the whole test: 10000 at first, 6000 after the cash
    // payment, 5000 after the mobile money payment and 0 at the end.
    const json invoice = envelope(invoiceBody(reg, 10000, "unpaid", 0), *reg.keys);
    ASSERT_EQ(firstAck(push(reg, invoice)).at("status"), "accepted");
    const std::string documentId = invoice.at("body").at("payload").at("invoice_id").get<std::string>();

    // The operation id is what makes the request repeatable. It comes back as the id of the
    // payment.
    const json request = {{"operation_id", newId()}, {"document_id", documentId}, {"amount_xof", 4000},
                          {"method", "cash"},        {"reference", ""},           {"verified", true}};
    const ApiReply paid = reg.api->post("/documents/payments", request);
    ASSERT_EQ(paid.status, 200) << paid.raw;
    const json& account = paid.data();
    EXPECT_EQ(account.at("sale_id"), documentId);
    EXPECT_EQ(account.at("paid_xof"), 4000);
    EXPECT_EQ(account.at("payment_status"), "partial");
    ASSERT_EQ(account.at("payments").size(), 1U);
    const json& payment = account.at("payments").at(0);
    EXPECT_EQ(payment.at("id"), request.at("operation_id"));
    EXPECT_EQ(payment.at("document_id"), documentId);
    EXPECT_EQ(payment.at("amount_xof"), 4000);
    EXPECT_EQ(payment.at("method"), "cash");
    EXPECT_EQ(payment.at("reference"), "");
    EXPECT_EQ(payment.at("device_id"), reg.deviceId);
    EXPECT_TRUE(payment.at("created_at").is_string());

    // The same request after a lost answer: the same account, nothing paid twice.
    EXPECT_EQ(reg.api->post("/documents/payments", request).data(), account);
    json changed = request;
    changed["amount_xof"] = 5000;
    // Reusing an operation id with another amount is a conflict. It is neither a replay nor a
    // second payment.
    EXPECT_EQ(reg.api->post("/documents/payments", changed).errorCode(), "idempotency_collision");

    // Takes the body by value and gives it a new operation id, so a refusal is due to the content
    // and never to a repeated id. The result is empty when the payment is accepted.
    const auto refusal = [&](json body) {
        body["operation_id"] = newId();
        return reg.api->post("/documents/payments", body).errorCode();
    };
    json tooMuch = request;
    // One more than the 6000 still open, so this tests the exact limit.
    tooMuch["amount_xof"] = 6001;
    EXPECT_EQ(refusal(tooMuch), "payment_exceeds_balance");
    json unknown = request;
    unknown["document_id"] = newId();
    EXPECT_EQ(refusal(unknown), "unknown_document");
    json zero = request;
    zero["amount_xof"] = 0;
    EXPECT_EQ(refusal(zero), "invalid_amount");
    json noReference = request;
    noReference["method"] = "mobile_money";
    EXPECT_EQ(refusal(noReference), "payment_reference_required");
    json withReference = noReference;
    withReference["reference"] = "MM-2026-0001";
    withReference["amount_xof"] = 1000;
    // An empty code means success: this payment goes through, lowers the balance to 5000 and
    // leaves its reference on record for the next check.
    EXPECT_EQ(refusal(withReference), "");
    // The same reference in lower case and with spaces around it still counts as used, so
    // references are compared without regard to case or outer blanks.
    withReference["reference"] = " mm-2026-0001 ";
    EXPECT_EQ(refusal(withReference), "payment_reference_used");

    json rest = request;
    // 10000 less the 4000 and 1000 already paid. The refused attempts in between must not have
    // changed the balance.
    rest["amount_xof"] = 5000;
    const ApiReply settled = reg.api->post("/documents/payments", [&] {
        rest["operation_id"] = newId();
        return rest;
    }());
    ASSERT_EQ(settled.status, 200) << settled.raw;
    EXPECT_EQ(settled.data().at("paid_xof"), 10000);
    EXPECT_EQ(settled.data().at("payment_status"), "confirmed");
    // Each payment has to raise the change number, or a register reading document changes from its
    // old cursor would miss the settled account.
    EXPECT_GT(settled.data().at("change_sequence").get<std::int64_t>(),
              account.at("change_sequence").get<std::int64_t>());
}

TEST_F(SimulatorTest, ACrashAfterStoringAnEventLosesNothingAndDoublesNothing) {
    // Declared outside the block because these values must outlive the first simulator, whose port
    // the second one takes over.
    int port = 0;
    TestRegister reg;
    json p;
    json second;
    {
        auto sim = start({"--exit-after-events", "2"});
        port = sim->port();
        reg = pairAndLogin(*sim, sim->pairingCode());
        p = catalog(reg).at(0);
        ASSERT_EQ(firstAck(push(reg, envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys))).at("status"),
                  "accepted");
        // Kept in a variable so that the identical envelope, with the same event id and signature,
        // can be sent again after the restart.
        second = envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys);
        // Stored, then the process dies before answering.
        EXPECT_EQ(push(reg, second).status, 0);
        // The exact code tells the intended exit from a death by signal, for which waitForExit
        // returns -1. The call also reaps the process before the restart.
        EXPECT_EQ(sim->waitForExit(10000), 75);
    }
    auto sim = start({}, port);
    // A new client is needed, but keys, sequence and device token carry over. The register only
    // logs in again and is not paired a second time.
    reg.api = std::make_unique<SimulatorApi>(sim->port());
    reg.api->deviceToken = reg.pairing.at("device_token").get<std::string>();
    login(*sim, reg, "moussa");
    EXPECT_EQ(firstAck(push(reg, second)).at("status"), "accepted");
    json third = envelope(saleBody(reg, json::array({line(p, 1000)})), *reg.keys);
    // Sequence 3 is accepted only if the event stored just before the exit was counted as number
    // 2.
    EXPECT_EQ(firstAck(push(reg, third)).at("sequence"), 3);
    EXPECT_EQ(countRows("SELECT count(*) FROM events WHERE status='accepted'"), 3);
    // Three sales of 1000 each, although the second was pushed twice: applying it again would give
    // 4000, and losing it 2000.
    EXPECT_EQ(product(reg, p.at("variant_id").get<std::string>()).at("physical_milli"),
              p.at("physical_milli").get<std::int64_t>() - 3000);
}

} // namespace
} // namespace tlr::test
