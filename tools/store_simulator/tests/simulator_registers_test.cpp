// The owner's management of register accounts: the list, an account created and edited, the pairing codes
// (standard and shared) and an unpairing, each code and unpairing behind the owner's password.
#include "simulator_fixture.h"

#include <QUrl>

namespace tlr::test {
namespace {

// Drives a running store simulator over HTTP as its owner, and as a second workstation that the
// owner lets in. An account is created first. Its id buys a pairing code against the owner's
// password, the new workstation confirms that code with its own public key, and the device token
// it receives precedes its login. The journal test repeats this path, pushes sales from both
// registers, then reads them back through the address that salesQuery builds. Two kinds of id
// travel here: the account's id in the /registers and pairing calls, and the workstation's device
// id in the journal's filters and the unpairing.
class SimulatorRegistersTest : public SimulatorTest {};

TEST_F(SimulatorRegistersTest, TheOwnerCreatesAnAccountPairsItAndUnpairsItsWorkstation) {
    auto sim = start({"--reset"});
    TestRegister owner = pairAndLogin(*sim, sim->pairingCode(), "awa");
    // The owner's own login password, sent again in the body of each code request and unpairing;
    // being signed in is not enough for those calls.
    const std::string password = sim->password("awa");

    // Five characters are too few. The refused call must also leave nothing behind: the same
    // username is accepted just below, and the list then holds a single account.
    EXPECT_EQ(owner.api
                  ->post("/registers", {{"name", "Comptoir"},
                                        {"username", "comptoir"},
                                        {"password", "court"},
                                        {"permissions", {"sales.record"}}})
                  .errorCode(),
              "weak_password");
    // The password is twelve letters with two spaces on either side, sixteen characters in all,
    // and the login further down sends exactly the same text. Three permissions are asked for, of
    // which one must not survive.
    const ApiReply created =
        owner.api->post("/registers", {{"name", "Comptoir"},
                                       {"username", "comptoir"},
                                       {"password", "  abcdefghijkl  "},
                                       {"permissions", {"sales.record", "devices.pair", "x.custom"}}});
    // ASSERT rather than EXPECT, because the id read next exists only in a successful reply; the
    // raw body is printed to show why it failed.
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string id = created.data().at("id");
    // Two plain strings in braces make a JSON array here, not a key and its value, so the
    // comparison covers order as well as content. The unknown x.custom is kept, and only
    // devices.pair is dropped.
    EXPECT_EQ(created.data().at("permissions"), nlohmann::json({"sales.record", "x.custom"}))
        << "pairing stays the owner's";

    const ApiReply listed = owner.api->get("/registers");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.data().at("device_management"), true);
    // One entry, although the owner's workstation is already paired: the list holds the accounts
    // created here, not the owner's own register. The lookups at index 0 below rely on this.
    ASSERT_EQ(listed.data().at("registers").size(), 1u);
    EXPECT_EQ(listed.data().at("registers")[0].at("paired"), false);

    // A wrong owner password gets nothing; the right one a code the new workstation pairs with.
    EXPECT_EQ(owner.api->post("/devices/pair/start", {{"register_id", id}, {"password", "wrong"}}).errorCode(),
              "owner_password_invalid");
    const ApiReply code = owner.api->post("/devices/pair/start", {{"register_id", id}, {"password", password}});
    ASSERT_EQ(code.status, 200) << code.raw;
    // A second client with its own keys and its own tokens. Sharing the owner's SimulatorApi would
    // overwrite the owner's tokens and turn the later owner calls into calls from the counter.
    TestRegister counter;
    counter.keys = DeviceKeys::generate();
    counter.api = std::make_unique<SimulatorApi>(sim->port());
    // The code is what links this request to the account: no register id is sent, only the code, a
    // workstation name and the public half of the new keys.
    const ApiReply paired =
        counter.api->post("/devices/pair/confirm", {{"pairing_code", code.data().at("pairing_code")},
                                                    {"name", "Poste 2"},
                                                    {"public_key", counter.keys->publicKey()}});
    ASSERT_EQ(paired.status, 200) << paired.raw;
    counter.api->deviceToken = paired.data().at("device_token");
    // Had the spaces been trimmed at creation but not here, or the reverse, the two texts would
    // differ and the login would fail.
    const ApiReply signedIn =
        counter.api->post("/auth/login", {{"username", "comptoir"}, {"password", "  abcdefghijkl  "}});
    EXPECT_EQ(signedIn.status, 200) << "the password as typed, spaces included: " << signedIn.raw;

    // Copied, not referenced, because the reply is a temporary that ends with this statement. The
    // same entry said paired false before the confirmation, so the two reads together show the
    // change.
    const nlohmann::json registerObject = owner.api->get("/registers").data().at("registers")[0];
    EXPECT_EQ(registerObject.at("paired"), true);
    EXPECT_EQ(registerObject.at("standard_paired"), true);
    // Unpairing needs this id next to the account's: one says which account, the other which
    // workstation leaves it.
    const std::string deviceId = registerObject.at("device").at("id");
    // The shared code is asked for while a workstation already holds the standard pairing, so an
    // occupied account must not block it. The code is never confirmed, which leaves one
    // workstation to unpair below.
    const ApiReply shared =
        owner.api->post("/devices/pair/start-account", {{"register_id", id}, {"password", password}});
    EXPECT_EQ(shared.status, 200) << shared.raw;
    EXPECT_TRUE(shared.data().at("pairing_code").is_string());

    // An edit without a password keeps the old one.
    ASSERT_EQ(owner.api
                  ->post("/registers", {{"register_id", id},
                                        {"name", "Comptoir 1"},
                                        {"username", "comptoir"},
                                        {"permissions", {"sales.record"}}})
                  .status,
              200);
    // The register_id in the body is what made the same route edit instead of create. The account
    // is still at index 0, under its new name.
    EXPECT_EQ(owner.api->get("/registers").data().at("registers")[0].at("name"), "Comptoir 1");

    // Account and device are both right and only the password is wrong. The successful call after
    // it shows that this refusal left the pairing in place.
    EXPECT_EQ(owner.api->post("/registers/unpair", {{"register_id", id}, {"device_id", deviceId}, {"password", "x"}})
                  .errorCode(),
              "owner_password_invalid");
    const ApiReply unpaired =
        owner.api->post("/registers/unpair", {{"register_id", id}, {"device_id", deviceId}, {"password", password}});
    EXPECT_EQ(unpaired.status, 200) << unpaired.raw;
    // The entry can still be read after the unpairing: the workstation goes, the account stays and
    // could be paired again.
    EXPECT_EQ(owner.api->get("/registers").data().at("registers")[0].at("paired"), false);
}

// With both capabilities switched off at start, the list still answers 200 and carries the flags
// as false, so a client can read them there before it tries anything. The owner's password is
// correct in the last call and no account "r" was created, yet the error names the missing
// capability: that refusal comes ahead of any complaint about the account.
TEST_F(SimulatorRegistersTest, ServerFlagsSwitchOffAndOnlyTheOwnerManages) {
    auto sim = start({"--reset", "--capability", "register_device_management=off", "--capability",
                      "multi_register_installation=off"});
    TestRegister owner = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const ApiReply listed = owner.api->get("/registers");
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(listed.data().at("device_management"), false);
    EXPECT_EQ(listed.data().at("multi_register_installation"), false);
    EXPECT_EQ(owner.api->post("/devices/pair/start-account", {{"register_id", "r"}, {"password", sim->password("awa")}})
                  .errorCode(),
              "device_management_unavailable");
}

// Builds the journal's path with a full set of filters, then lets the caller override some. The
// period runs from yesterday's midnight UTC to tomorrow's: at 05:00 on day 20000 it covers day
// 19999 up to the start of day 20001. Sales pushed just before midnight and read just after it
// therefore still fall inside.
std::string salesQuery(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A day in microseconds, the unit of now. The integer division drops the time of day, and
    // multiplying back gives a midnight.
    const std::int64_t day = 86'400'000'000;
    std::vector<std::pair<std::string, std::string>> query = {{"from", isoUtcText((now / day - 1) * day)},
                                                              {"to", isoUtcText((now / day + 1) * day)},
                                                              {"register_id", ""},
                                                              {"search", ""},
                                                              {"payment_status", "all"},
                                                              {"document_type", "all"},
                                                              {"page", "1"}};
    // A known key is overwritten in place so that it is never sent twice: {"page", "2"} leaves
    // seven pairs. A key without a default, such as document_id, is appended as an eighth.
    for (const auto& [key, value] : extra) {
        bool replaced = false;
        for (auto& entry : query) {
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            query.emplace_back(key, value);
        }
    }
    std::string text = "/reports/register-sales?";
    for (const auto& [key, value] : query) {
        // The text ends in '?' only before the first pair. Afterwards it ends in '=' for an empty
        // value or in an encoded one, where a '?' would read %3F, so the test for the separator
        // holds. Keys go in unencoded and must stay plain names.
        text += (text.back() == '?' ? "" : "&") + key + "=" +
                QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
    }
    return text;
}

// Two registers and 23 documents give each filter something to leave out. The counter is paired
// and signed in by hand as in the first test, but keeps its device id and session too, because it
// pushes a sale and later asks for the journal itself.
TEST_F(SimulatorRegistersTest, TheRegisterSalesJournalListsEveryRegistersDocumentsPagesAndDetails) {
    auto sim = start({"--reset"});
    TestRegister owner = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const std::string password = sim->password("awa");
    const ApiReply created = owner.api->post("/registers", {{"name", "Comptoir"},
                                                            {"username", "comptoir"},
                                                            {"password", "abcdefghijkl"},
                                                            {"permissions", {"sales.record"}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const ApiReply code =
        owner.api->post("/devices/pair/start", {{"register_id", created.data().at("id")}, {"password", password}});
    ASSERT_EQ(code.status, 200) << code.raw;
    TestRegister counter;
    counter.keys = DeviceKeys::generate();
    counter.api = std::make_unique<SimulatorApi>(sim->port());
    const ApiReply paired =
        counter.api->post("/devices/pair/confirm", {{"pairing_code", code.data().at("pairing_code")},
                                                    {"name", "Poste 2"},
                                                    {"public_key", counter.keys->publicKey()}});
    ASSERT_EQ(paired.status, 200) << paired.raw;
    // The journal names a register by this device id, so the option check and the register filter
    // below both use it.
    counter.deviceId = paired.data().at("device_id");
    counter.api->deviceToken = paired.data().at("device_token");
    const ApiReply signedIn =
        counter.api->post("/auth/login", {{"username", "comptoir"}, {"password", "abcdefghijkl"}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.raw;
    // With a session in place, the counter's refusal at the end is about who may read the journal
    // and not about a missing login.
    counter.api->sessionToken = signedIn.data().at("session_token");
    counter.lease = signedIn.data().at("offline_lease");

    const nlohmann::json rice = catalog(owner).at(0);
    const std::int64_t price = rice.at("unit_price_xof");
    // 21 sales on the owner's register (a page and one more), one on the counter, one unpaid invoice.
    for (int i = 0; i < 21; ++i) {
        // Body and envelope are built anew on each turn, which makes 21 separate sales. One
        // envelope pushed 21 times would count as a single event.
        ASSERT_EQ(push(owner, envelope(saleBody(owner, nlohmann::json::array({line(rice, 1000)})), *owner.keys)).status,
                  200);
    }
    // A quantity of 2000 thousandths is two units, hence the price * 2 expected further down. The
    // envelope takes the counter's keys, not the owner's.
    ASSERT_EQ(
        push(counter, envelope(saleBody(counter, nlohmann::json::array({line(rice, 2000)})), *counter.keys)).status,
        200);
    ASSERT_EQ(push(owner, envelope(invoiceBody(owner, 4000, "unpaid", 0), *owner.keys)).status, 200);

    const ApiReply first = owner.api->get(salesQuery());
    ASSERT_EQ(first.status, 200) << first.raw;
    const nlohmann::json& list = first.data();
    // The summary counts the whole period, 21 + 1 + 1 = 23, while the items stop at the page size
    // of 20.
    EXPECT_EQ(list.at("summary").at("total"), 23);
    EXPECT_EQ(list.at("items").size(), 20u);
    EXPECT_EQ(list.at("has_more"), true);
    ASSERT_EQ(list.at("register_filter").at("options").size(), 2u);
    EXPECT_EQ(list.at("register_filter").at("options")[1].at("name"), "Comptoir");
    // The option's register_id is the workstation's device id, not the account id that /registers
    // returned at creation.
    EXPECT_EQ(list.at("register_filter").at("options")[1].at("register_id"), counter.deviceId);
    const ApiReply second = owner.api->get(salesQuery({{"page", "2"}}));
    ASSERT_EQ(second.status, 200) << second.raw;
    // What is left after the first page: 23 - 20 = 3, and nothing follows.
    EXPECT_EQ(second.data().at("items").size(), 3u);
    EXPECT_EQ(second.data().at("has_more"), false);

    // One register, one kind, what is still due.
    const ApiReply counterOnly = owner.api->get(salesQuery({{"register_id", counter.deviceId}}));
    ASSERT_EQ(counterOnly.data().at("items").size(), 1u);
    const nlohmann::json counterSale = counterOnly.data().at("items")[0];
    EXPECT_EQ(counterSale.at("register_name"), "Comptoir");
    EXPECT_EQ(counterSale.at("total_xof"), price * 2);
    const ApiReply due = owner.api->get(salesQuery({{"payment_status", "due"}}));
    // The 22 sales owe nothing, so only the invoice of 4000 with 0 paid remains, and the summary
    // follows the filter.
    ASSERT_EQ(due.data().at("items").size(), 1u);
    EXPECT_EQ(due.data().at("items")[0].at("balance_due_xof"), 4000);
    EXPECT_EQ(due.data().at("summary").at("due_xof"), 4000);
    EXPECT_EQ(owner.api->get(salesQuery({{"document_type", "manual_invoice"}})).data().at("items").size(), 1u);
    EXPECT_EQ(owner.api->get(salesQuery({{"search", "aminata"}})).data().at("items").size(), 1u);

    // The detail, with its lines.
    const ApiReply detail = owner.api->get(
        salesQuery({{"register_id", counter.deviceId}, {"document_id", counterSale.at("id").get<std::string>()}}));
    ASSERT_EQ(detail.status, 200) << detail.raw;
    // Adding document_id to the same route makes it answer with a single document. The receipt
    // number then ties that document to the row of the list.
    const nlohmann::json& document = detail.data().at("document");
    EXPECT_EQ(document.at("receipt_number"), counterSale.at("receipt_number"));
    ASSERT_EQ(document.at("lines").size(), 1u);
    EXPECT_EQ(document.at("lines")[0].at("quantity_milli"), 2000);
    EXPECT_EQ(document.at("lines")[0].at("name"), rice.at("name"));
    EXPECT_EQ(document.at("balance_due_xof"), 0);

    // Only the owner reads it, and a period or filter out of shape is refused.
    EXPECT_EQ(counter.api->get(salesQuery()).errorCode(), "forbidden");
    EXPECT_EQ(owner.api->get(salesQuery({{"from", "hier"}})).status, 400);
    EXPECT_EQ(owner.api->get(salesQuery({{"payment_status", "some"}})).status, 400);
    // An unknown register is an error, not an empty journal, whereas the empty register_id of the
    // defaults means all registers, as the first page showed.
    EXPECT_EQ(owner.api->get(salesQuery({{"register_id", "inconnu"}})).status, 400);
}

} // namespace
} // namespace tlr::test
