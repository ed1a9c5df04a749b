// Pro forma invoices and the shop's business profile on the simulator, and the start option that sets a
// capability of the bootstrap.

#include "simulator_fixture.h"

#include "tlr_contracts/canonical_json.h"

namespace tlr::test {
namespace {

using nlohmann::json;

// Pro forma invoices, the business profile and the capability option are tested through a
// TestRegister paired and logged in to a simulator process. Replies come back with their status
// and error code instead of throwing, so refusals are read directly, and row counts in the
// database show whether a request stored anything. The invoice tests share one request builder:
// the operation id makes a request new or a resend, and a changed price under the same id makes a
// collision.
json proformaRequest(const std::string& operationId, std::int64_t price = 12500) {
    // The spaces around the name are there to be trimmed. Null fees add nothing to the total, and
    // 1800 basis points are 18 %.
    return {{"operation_id", operationId},
            {"issue_date", "2026-03-02"},
            {"valid_until", "2026-03-31"},
            {"customer_name", "  Aminata Koné "},
            {"customer_phone", "+226 70 00 00 01"},
            {"lines", json::array({{{"name", "Installation"}, {"quantity_milli", 2000}, {"unit_price_xof", price}}})},
            {"discount_xof", 1000},
            {"fees_xof", nullptr},
            {"tax_basis_points", 1800}};
}

TEST_F(SimulatorTest, AProformaIsIssuedOncePerOperationAndNumberedInTheShopsOrder) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    EXPECT_EQ(bootstrap(reg).at("capabilities").at("proforma_invoices"), true);

    const json request = proformaRequest(newId());
    const ApiReply issued = reg.api->post("/proformas", request);
    ASSERT_EQ(issued.status, 200) << issued.raw;
    const json& document = issued.data();
    // The document takes the operation id as its own, so the sender knows the id even when the
    // answer is lost.
    EXPECT_EQ(document.at("id"), request.at("operation_id"));
    EXPECT_EQ(document.at("document_type"), "proforma");
    EXPECT_EQ(document.at("number"), "PF-000001");
    EXPECT_EQ(document.at("customer_name"), "Aminata Koné");
    // 2 × 12 500 − 1 000 = 24 000, and 18 % of it.
    EXPECT_EQ(document.at("tax_base_xof"), 24000);
    EXPECT_EQ(document.at("tax_xof"), 4320);
    EXPECT_EQ(document.at("total_xof"), 28320);
    EXPECT_EQ(document.at("device_id"), reg.deviceId);

    // A lost answer: the same request again is the same document, not a second one.
    EXPECT_EQ(reg.api->post("/proformas", request).data(), document);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM proformas"), 1);
    // The same operation id with a price of 13 000 instead of 12 500: refused, since answering the
    // first document would hide the difference.
    const ApiReply collision = reg.api->post("/proformas", proformaRequest(request.at("operation_id"), 13000));
    EXPECT_EQ(collision.status, 409);
    EXPECT_EQ(collision.errorCode(), "idempotency_collision");

    const ApiReply second = reg.api->post("/proformas", proformaRequest(newId()));
    ASSERT_EQ(second.status, 200) << second.raw;
    // The number follows directly, so neither the resend nor the collision used one up.
    EXPECT_EQ(second.data().at("number"), "PF-000002");

    // What the register would refuse, the server refuses too, and issues nothing.
    json badDate = proformaRequest(newId());
    // Well formed as text, but February has no 30th.
    badDate["valid_until"] = "2026-02-30";
    const ApiReply refused = reg.api->post("/proformas", badDate);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.errorCode(), "invalid_proforma_date");
    json noOperation = proformaRequest(newId());
    noOperation.erase("operation_id");
    EXPECT_EQ(reg.api->post("/proformas", noOperation).status, 422);
    // Still the two issued above: both refusals left the table as it was.
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM proformas"), 2);
}

TEST_F(SimulatorTest, TheHistoryListsProformasNewestFirstBySearchAndPage) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    std::vector<std::string> ids;
    // Two more than a page holds, so the second page is short: 22 = 20 + 2.
    for (int i = 0; i < 22; ++i) {
        json request = proformaRequest(newId());
        // One name stands apart for the search. Index 3 is the fourth issued, hence PF-000004
        // further down.
        request["customer_name"] = i == 3 ? "Grand Sac Kaboré" : "Client " + std::to_string(i);
        ASSERT_EQ(reg.api->post("/proformas", request).status, 200);
        ids.push_back(request.at("operation_id"));
    }
    // Here search has no equals sign and on the second page it has an empty value; both list
    // everything.
    const ApiReply first = reg.api->get("/proformas?page=1&search");
    ASSERT_EQ(first.status, 200) << first.raw;
    ASSERT_EQ(first.data().at("items").size(), 20u);
    EXPECT_EQ(first.data().at("items")[0].at("number"), "PF-000022");
    EXPECT_EQ(first.data().at("has_more"), true);
    const ApiReply second = reg.api->get("/proformas?page=2&search=");
    ASSERT_EQ(second.data().at("items").size(), 2u);
    // The last line of the last page is the oldest document, the first one issued.
    EXPECT_EQ(second.data().at("items")[1].at("number"), "PF-000001");
    EXPECT_EQ(second.data().at("has_more"), false);

    // Folded like the register's searches: case and accents do not matter; number and phone match too.
    // (This test client encodes a "+" itself; the register's own "+" is met end to end.)
    const ApiReply byName = reg.api->get("/proformas?page=1&search=grand%20sac%20kabore");
    ASSERT_EQ(byName.data().at("items").size(), 1u) << byName.raw;
    // Compared by id, which is the operation id kept when the request was sent.
    EXPECT_EQ(byName.data().at("items")[0].at("id"), ids[3]);
    EXPECT_EQ(reg.api->get("/proformas?page=1&search=pf-000004").data().at("items").size(), 1u);
    // The text decodes to "+226 70", the start of the phone on all 22 documents, so the page is
    // full.
    EXPECT_EQ(reg.api->get("/proformas?page=1&search=%2B226%2070").data().at("items").size(), 20u);

    const ApiReply stored = reg.api->get("/proformas/" + ids[3]);
    ASSERT_EQ(stored.status, 200) << stored.raw;
    EXPECT_EQ(stored.data().at("number"), "PF-000004");
    EXPECT_EQ(stored.data().at("customer_name"), "Grand Sac Kaboré");
    const ApiReply unknown = reg.api->get("/proformas/" + newId());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.errorCode(), "proforma_not_found");
    // Pages count from 1, and 0 is refused instead of being taken as the first.
    EXPECT_EQ(reg.api->get("/proformas?page=0&search").status, 422);
}

TEST_F(SimulatorTest, ProformasNeedTheSalesPermission) {
    auto sim = start();
    // This employee lacks the permission, and both issuing and listing answer 403.
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "ibrahim");
    const ApiReply refused = reg.api->post("/proformas", proformaRequest(newId()));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM proformas"), 0);
    EXPECT_EQ(reg.api->get("/proformas?page=1&search").status, 403);
}

TEST_F(SimulatorTest, ASavedBusinessProfileIsWhatLaterBootstrapsCarry) {
    auto sim = start();
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const json before = bootstrap(reg).at("business_profile");
    EXPECT_EQ(before.at("data").at("legal_name"), "Épicerie Wend-Panga SARL");

    // Two fields of the profile are sent, one with spaces around it, to see what becomes of the
    // others.
    const json body = {{"operation_id", newId()},
                       {"data", {{"legal_name", " Wend-Panga & Fils SARL "}, {"phone", "+226 25 00 00 00"}}}};
    const ApiReply saved = reg.api->post("/shop/business-profile", body);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    // The same id as before: the profile is changed in place, not replaced by a new one.
    EXPECT_EQ(saved.data().at("id"), before.at("id"));
    EXPECT_EQ(saved.data().at("data").at("legal_name"), "Wend-Panga & Fils SARL");
    // A field left out of the request comes back as empty text, and all nine are present in the
    // reply.
    EXPECT_EQ(saved.data().at("data").at("address"), "");
    EXPECT_EQ(saved.data().at("data").size(), 9U);
    EXPECT_EQ(bootstrap(reg).at("business_profile"), saved.data());

    // Kept across a restart of the server.
    sim.reset();
    auto again = start();
    TestRegister other = pairAndLogin(*again, again->pairingCode(), "moussa");
    EXPECT_EQ(bootstrap(other).at("business_profile"), saved.data());

    // The copy keeps the operation id already used, yet the reply names the profile as invalid and
    // not a collision: the content is checked before the id is matched.
    json tooLong = body;
    tooLong["data"]["legal_name"] = std::string(201, 'a');
    // Changes the employee on the register already paired; no second pairing is needed.
    login(*again, other, "awa");
    EXPECT_EQ(other.api->post("/shop/business-profile", tooLong).errorCode(), "invalid_business_profile");
    // Shop details are the manager's: a cashier may not change them.
    login(*again, other, "moussa");
    // This very request was applied earlier for the manager, and still a cashier gets 403 instead
    // of the stored reply: the permission is checked before a resend is recognised.
    EXPECT_EQ(other.api->post("/shop/business-profile", body).status, 403);
    EXPECT_EQ(bootstrap(other).at("business_profile"), saved.data());
}

TEST_F(SimulatorTest, TheCapabilityOptionTurnsANamedCapabilityOnOrOff) {
    // The option may be repeated, once for each capability.
    auto sim = start({"--capability", "manual_invoices=off", "--capability", "proforma_invoices=on", "--capability",
                      "register_accounts=on"});
    TestRegister reg = pairAndLogin(*sim, sim->pairingCode());
    const json capabilities = bootstrap(reg).at("capabilities");
    EXPECT_EQ(capabilities.at("manual_invoices"), false);
    EXPECT_EQ(capabilities.at("proforma_invoices"), true);
    // Not named in any option, so it keeps the shop's own value.
    EXPECT_EQ(capabilities.at("document_accounts"), true);
    // One the shop does not announce is added, for a register that tests it.
    EXPECT_EQ(capabilities.at("register_accounts"), true);
}

TEST_F(SimulatorTest, AMalformedCapabilityOptionStopsTheStart) {
    // In turn: a capital letter, a space, an empty name, a value other than on or off, and no
    // value at all.
    for (const char* option :
         {"Manual_invoices=off", "manual invoices=off", "=on", "manual_invoices=no", "manual_invoices"}) {
        // Each option gets its own start, so one refusal cannot cover for another.
        EXPECT_THROW(start({"--capability", option}), std::runtime_error) << option;
    }
}

} // namespace
} // namespace tlr::test
