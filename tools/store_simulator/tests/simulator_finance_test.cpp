// The demo vendor's money on the simulator: its answers keep the register's contracts, a withdrawal checks the
// code and moves the balance once per operation id, the payout and social saves apply with their revision, the
// withdrawal code is reset with the vendor password and the code the console prints in place of the e-mail, and
// no stored or listed request holds a typed code.

#include "simulator_fixture.h"

#include "tlr_contracts/qvo_finance_data.h"

using nlohmann::json;

namespace tlr::test {
namespace {

// Sends finance requests straight to the simulator's HTTP routes as the signed-in vendor and
// checks the replies against the register's contract parsers. Reads go through read(), changes to
// money and settings through command(), and withdrawal-code steps through their own route, all
// under this path prefix. The tests take their effects from a fresh read of the wallet or
// settings, not from the receipt alone. Each test starts its process with --reset and signs in as
// awa, so balances and page counts do not depend on another test.
const std::string kW = "/integrations/solbury/workspace/";

class SimulatorFinanceTest : public SimulatorTest {
protected:
    // Differs from start() in passing true as the fourth constructor argument. The test that waits
    // for printed lines with printed() starts its process this way. The option list is taken by
    // value, so putting --reset in front does not touch the caller's list.
    std::unique_ptr<SimulatorProcess> startKept(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "--reset");
        return std::make_unique<SimulatorProcess>(dataDir(), std::move(extra), 0, true);
    }
    // The resource may carry a query string, so the contract to check is named separately by kind.
    // Social profiles have their own parser, and the other kinds share qvoFinanceData. After a
    // status other than 200 the result is an empty object, so a caller's at() on it throws.
    json read(TestRegister& reg, const std::string& resource, const std::string& kind) {
        const ApiReply reply = reg.api->get(kW + resource);
        EXPECT_EQ(reply.status, 200) << resource << ": " << reply.raw;
        const json data = reply.status == 200 ? reply.data() : json::object();
        if (kind == "social-profiles") {
            EXPECT_NO_THROW(qvoSocialData(data)) << resource;
        } else {
            EXPECT_NO_THROW(qvoFinanceData(data, kind)) << resource;
        }
        return data;
    }
    // The request is taken by value, and the id and time are added to the copy. The default id is
    // made anew on each call, so two plain calls are two operations; a test that repeats an
    // operation passes the id itself. The fixed time keeps such a repeat identical. A refusal also
    // arrives with status 200, and its state and code are in the data.
    json command(TestRegister& reg, const std::string& action, json request, const std::string& operationId = newId()) {
        request["operation_id"] = operationId;
        request["created_at"] = "2026-12-18T10:00:00.000Z";
        const ApiReply reply = reg.api->post(kW + "command", {{"action", action}, {"request", request}});
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.status == 200 ? reply.data() : json::object();
    }
    static double available(const json& wallet) {
        return wallet.at("wallet").at("available_balance").at("raw").get<double>();
    }
    // The code comes from the running process, so the tests hold no copy of it.
    static std::string pin(SimulatorProcess& sim) {
        return sim.info().at("finance_demo").at("withdraw_pin").get<std::string>();
    }
};

TEST_F(SimulatorFinanceTest, AnswersKeepTheContractsAndHistoriesPage) {
    auto sim = start({"--reset"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    EXPECT_EQ(bootstrap(reg).at("capabilities").at("platform_finance"), true);
    const json caps = reg.api->get(kW + "capabilities?refresh=1").data();
    // Each name gives three flags: wallet stands for wallet_read and wallet_write under scopes,
    // and wallet_service at the top level.
    for (const char* scope : {"wallet", "payment", "social"}) {
        EXPECT_EQ(caps.at("scopes").at(std::string(scope) + "_read"), true) << scope;
        EXPECT_EQ(caps.at("scopes").at(std::string(scope) + "_write"), true) << scope;
        EXPECT_EQ(caps.at(std::string(scope) + "_service"), true) << scope;
    }
    EXPECT_EQ(caps.at("wallet_guard"), true);

    const json wallet = read(reg, "wallet", "wallet");
    const json& balance = wallet.at("wallet").at("available_balance");
    // The raw amount has to be a JSON float, since the balance has a fraction: 187450.75 here.
    EXPECT_TRUE(balance.at("raw").is_number_float()) << balance;
    EXPECT_EQ(balance.at("formatted"), "187 450,75 FCFA");
    const json& methods = wallet.at("methods").at("requestable_items");
    ASSERT_EQ(methods.size(), 2u);
    for (const auto& method : methods) {
        EXPECT_FALSE(method.at("details").at("rows").empty()) << method;
    }

    // Requests: 30 in pages of 10, the status filter; deposits likewise.
    const json first = read(reg, "wallet-requests?page=1&status=all", "wallet-requests");
    EXPECT_EQ(first.at("items").size(), 10u);
    EXPECT_EQ(first.at("has_more"), true);
    const json third = read(reg, "wallet-requests?page=3&status=all", "wallet-requests");
    EXPECT_EQ(third.at("items").size(), 10u);
    // The last page is full, yet has_more is false: 30 requests fill exactly three pages of 10. A
    // full page therefore does not mean that another follows.
    EXPECT_EQ(third.at("has_more"), false);
    const json pendingOnly = read(reg, "wallet-requests?page=1&status=pending", "wallet-requests");
    EXPECT_EQ(pendingOnly.at("items").size(), 6u);
    for (const auto& item : pendingOnly.at("items")) {
        EXPECT_EQ(item.at("status").at("label"), "En attente");
    }
    // A page past the end is a normal reply with no items, and read() still expects status 200 for
    // it.
    EXPECT_EQ(read(reg, "wallet-requests?page=4&status=all", "wallet-requests").at("items").size(), 0u);
    const json deposits = read(reg, "wallet-deposits?page=1", "wallet-deposits");
    EXPECT_EQ(deposits.at("has_more"), true);
    // The first deposit has order number 0, which must be present as a number and not left out.
    EXPECT_EQ(deposits.at("items").at(0).at("global_order_number"), 0);
    EXPECT_TRUE(deposits.at("items").at(0).at("details").contains("lpv_delivery_company_share"));
    EXPECT_EQ(read(reg, "wallet-deposits?page=3", "wallet-deposits").at("has_more"), false);
    // Page numbers outside the accepted range are refused, unlike page 4 above, which is in range
    // but has no data. Text in place of a number and an unknown status are refused as well.
    for (const char* bad : {"page=0", "page=101", "page=x", "page=1&status=unknown"}) {
        EXPECT_EQ(reg.api->get(kW + "wallet-requests?" + bad).status, 400) << bad;
    }

    const json payment = read(reg, "payment-settings", "payment-settings");
    EXPECT_EQ(payment.at("methods").at("bank").at("fields").size(), 8u);
    EXPECT_EQ(payment.at("methods").at("skrill").at("enabled"), false);
    EXPECT_EQ(payment.at("methods").at("dokan_custom").at("fields").at(2).at("type"), "select");
    EXPECT_EQ(payment.at("security").at("withdraw_pin").at("configured"), true);
    const json social = read(reg, "social-profiles", "social-profiles");
    EXPECT_GE(social.at("social").at("items").size(), 4u);
}

TEST_F(SimulatorFinanceTest, AWithdrawalChecksTheCodeAndMovesTheBalanceOncePerOperation) {
    auto sim = start({"--reset"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const double before = available(read(reg, "wallet", "wallet"));
    const std::string code = pin(*sim);
    // Picks a code that is sure to differ from the real one, even if that is 0000.
    const std::string wrong = code == "0000" ? "1111" : "0000";
    const json request = {{"amount", "15000.5"}, {"method", "bank"}, {"note", ""}, {"withdraw_pin", wrong}};
    const json refused = command(reg, "wallet.request", request);
    EXPECT_EQ(refused.at("state"), "rejected");
    EXPECT_EQ(refused.at("code"), "qvo_withdraw_pin");
    // The first amount is just under 5000, which another test withdraws successfully. The second
    // is 0.01 above the balance of 187450.75. The third has three decimals.
    for (const char* amount : {"4999.99", "187450.76", "12.345"}) {
        json outside = request;
        outside["amount"] = amount;
        // With the right code in place, the refusal can only be about the amount.
        outside["withdraw_pin"] = code;
        EXPECT_EQ(command(reg, "wallet.request", outside).at("code"), "qvo_withdraw_amount") << amount;
    }
    // Four refused requests must leave the balance where it was.
    EXPECT_DOUBLE_EQ(available(read(reg, "wallet", "wallet")), before);

    json good = request;
    good["withdraw_pin"] = code;
    const std::string operation = newId();
    const json applied = command(reg, "wallet.request", good, operation);
    ASSERT_EQ(applied.at("state"), "applied") << applied;
    // The repeat must return the stored receipt unchanged. The wallet read below shows a single
    // debit: 187450.75 - 15000.5 = 172450.25.
    EXPECT_EQ(command(reg, "wallet.request", good, operation), applied);
    const json wallet = read(reg, "wallet", "wallet");
    EXPECT_DOUBLE_EQ(available(wallet), before - 15000.5);
    // The newest request comes first in the wallet's list.
    EXPECT_EQ(wallet.at("requests").at("items").at(0).at("id"), applied.at("data").at("request_id"));
    EXPECT_EQ(wallet.at("requests").at("items").at(0).at("amount").at("formatted"), "15 000,50 FCFA");
    // Sent again under the same operation id with another code: a conflict, nothing moves.
    json other = good;
    other["withdraw_pin"] = wrong;
    // This is posted directly because command() expects status 200. The id and time match the
    // applied request, so the code is the one difference that can cause the conflict.
    other["operation_id"] = operation;
    other["created_at"] = "2026-12-18T10:00:00.000Z";
    EXPECT_EQ(reg.api->post(kW + "command", {{"action", "wallet.request"}, {"request", other}}).status, 409);
    // Looks for the quoted key name in the stored requests. Searching for the digits instead could
    // match part of an amount or an id by chance.
    EXPECT_EQ(countRows("SELECT count(*) FROM qvo_operations WHERE instr(request,'\"withdraw_pin\"')>0"), 0);
}

TEST_F(SimulatorFinanceTest, AnUndecidedWithdrawalIsListedWithoutItsRequestAndSettlesOnce) {
    auto sim = start({"--reset", "--finance-undecided"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const double before = available(read(reg, "wallet", "wallet"));
    const std::string operation = newId();
    const json receipt = command(
        reg, "wallet.request",
        {{"amount", "10000"}, {"method", "paypal"}, {"note", "Fin de mois"}, {"withdraw_pin", pin(*sim)}}, operation);
    EXPECT_EQ(receipt.at("state"), "uncertain");
    const ApiReply listed = reg.api->get(kW + "operations");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.data().at("items").size(), 1u);
    const json item = listed.data().at("items").at(0);
    // The listed item carries a result to show but not the request, which would include the typed
    // code.
    EXPECT_FALSE(item.contains("request")) << item;
    EXPECT_TRUE(item.at("result").at("message").is_string());
    // The closing quote limits the search to a text value that ends in the code, so the same
    // digits inside a longer id or time do not count.
    EXPECT_EQ(listed.raw.find(pin(*sim) + "\""), std::string::npos);
    // While the outcome is uncertain the balance does not move.
    EXPECT_DOUBLE_EQ(available(read(reg, "wallet", "wallet")), before);

    // Resuming needs no more than the operation id; the amount and code are not sent again. A
    // second resume returns the same data, and the balance drops by 10000 once.
    const ApiReply resumed = reg.api->post(kW + "resume", {{"operation_id", operation}});
    ASSERT_EQ(resumed.status, 200) << resumed.raw;
    EXPECT_EQ(resumed.data().at("state"), "applied");
    EXPECT_EQ(reg.api->post(kW + "resume", {{"operation_id", operation}}).data(), resumed.data());
    EXPECT_DOUBLE_EQ(available(read(reg, "wallet", "wallet")), before - 10000);
    EXPECT_TRUE(reg.api->get(kW + "operations").data().at("items").empty());
}

TEST_F(SimulatorFinanceTest, PayoutAndSocialSavesApplyWithTheirRevision) {
    auto sim = start({"--reset"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const json settings = read(reg, "payment-settings", "payment-settings");
    // A text of 300 characters shows that a long address comes back whole after saving.
    const std::string longAddress(300, 'a');
    json methods = json::object();
    for (const auto& [key, method] : settings.at("methods").items()) {
        // Entries that are not objects with values are passed over. What is left has the shape
        // payment.save takes: method key, then its field values.
        if (!method.is_object() || !method.contains("values")) {
            continue;
        }
        methods[key] = method.at("values");
    }
    methods["bank"]["bank_addr"] = longAddress;
    methods["skrill"]["email"] = "";
    // The made-up revision does not match the current settings, so the save is refused as stale.
    // The same methods go through below with the revision that was read.
    EXPECT_EQ(command(reg, "payment.save", {{"revision", std::string(64, 'a')}, {"methods", methods}}).at("code"),
              "qvo_stale");
    EXPECT_EQ(command(reg, "payment.save", {{"revision", settings.at("revision")}, {"methods", methods}}).at("state"),
              "applied");
    const json saved = read(reg, "payment-settings", "payment-settings");
    EXPECT_EQ(saved.at("methods").at("bank").at("values").at("bank_addr"), longAddress);
    // A save changes the revision, so the next save must use the one from a new read.
    EXPECT_NE(saved.at("revision"), settings.at("revision"));
    // The revision is current here, but email is not a field of the bank method, so the save is
    // refused.
    json foreign = {{"bank", {{"email", "x@y.z"}}}};
    EXPECT_EQ(command(reg, "payment.save", {{"revision", saved.at("revision")}, {"methods", foreign}}).at("state"),
              "rejected");

    const json social = read(reg, "social-profiles", "social-profiles");
    // Only one profile is sent; the others need not be repeated.
    const json applied =
        command(reg, "social.save",
                {{"revision", social.at("revision")}, {"social", {{"youtube", "https://www.youtube.com/@wendpanga"}}}});
    EXPECT_EQ(applied.at("state"), "applied");
    bool found = false;
    const json after = read(reg, "social-profiles", "social-profiles");
    for (const auto& item : after.at("social").at("items")) {
        found = found || (item.at("key") == "youtube" && item.at("value") == "https://www.youtube.com/@wendpanga");
    }
    EXPECT_TRUE(found);
}

TEST_F(SimulatorFinanceTest, TheCodeIsChangedAndResetWithThePrintedEmailCode) {
    auto sim = startKept();
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    const std::string code = pin(*sim);
    const std::string password = sim->info().at("finance_demo").at("vendor_password").get<std::string>();
    // This route takes no operation id and reports refusals as error codes, so it does not go
    // through command().
    const auto pinPost = [&reg](json body) {
        return reg.api->post(kW + "payment-pin", body);
    };
    EXPECT_EQ(pinPost({{"action", "save"}, {"current_pin", "99999"}, {"new_pin", "4321"}, {"confirmation", "4321"}})
                  .errorCode(),
              "qvo_pin_invalid");
    // The current code is right, but the new code and its confirmation differ by one digit.
    EXPECT_EQ(
        pinPost({{"action", "save"}, {"current_pin", code}, {"new_pin", "4321"}, {"confirmation", "4322"}}).errorCode(),
        "qvo_pin_format");
    // From here the valid code is 4321, and the variable code no longer holds it.
    const ApiReply changed =
        pinPost({{"action", "save"}, {"current_pin", code}, {"new_pin", "4321"}, {"confirmation", "4321"}});
    ASSERT_EQ(changed.status, 200) << changed.raw;
    EXPECT_EQ(changed.data().at("security").at("withdraw_pin").at("configured"), true);

    EXPECT_EQ(pinPost({{"action", "reset_request"}, {"password", password + "x"}}).errorCode(), "qvo_password_invalid");
    // A wrong password must not cause a code to be printed. This has to be checked before the
    // valid request, whose printed line would otherwise be found. The wait is given a limit
    // because no line is expected.
    EXPECT_TRUE(sim->printed("email", 300).is_null());
    const ApiReply requested = pinPost({{"action", "reset_request"}, {"password", password}});
    ASSERT_EQ(requested.status, 200) << requested.raw;
    EXPECT_EQ(requested.data().at("security").at("email_masked"), "b*******@wend-panga.bf");
    EXPECT_TRUE(requested.data().at("security").at("expires_at").is_number_integer());
    const json email = sim->printed("email");
    ASSERT_TRUE(email.is_object());
    // The code is read as text, so leading zeros count towards its six characters.
    const std::string otp = email.at("code").get<std::string>();
    ASSERT_EQ(otp.size(), 6u);
    // A new code cannot be set with an invented token before the printed code has been verified.
    EXPECT_EQ(
        pinPost({{"action", "reset_complete"}, {"new_pin", "2468"}, {"confirmation", "2468"}, {"reset_token", "x"}})
            .errorCode(),
        "qvo_reset_invalid");
    // The wrong guess is chosen to differ from the printed code. One failed try does not use the
    // code up, as the next step shows.
    EXPECT_EQ(pinPost({{"action", "reset_verify"}, {"otp", otp == "000000" ? "111111" : "000000"}}).errorCode(),
              "qvo_otp_invalid");
    const ApiReply verified = pinPost({{"action", "reset_verify"}, {"otp", otp}});
    ASSERT_EQ(verified.status, 200) << verified.raw;
    // Verifying exchanges the printed code for a token, which is what reset_complete accepts.
    const std::string token = verified.data().at("security").at("reset_token").get<std::string>();
    // The code works once.
    EXPECT_EQ(pinPost({{"action", "reset_verify"}, {"otp", otp}}).errorCode(), "qvo_otp_invalid");
    const ApiReply completed =
        pinPost({{"action", "reset_complete"}, {"new_pin", "2468"}, {"confirmation", "2468"}, {"reset_token", token}});
    ASSERT_EQ(completed.status, 200) << completed.raw;
    // The token also works once, so 1357 does not replace 2468.
    EXPECT_EQ(
        pinPost({{"action", "reset_complete"}, {"new_pin", "1357"}, {"confirmation", "1357"}, {"reset_token", token}})
            .errorCode(),
        "qvo_reset_invalid");
    // A withdrawal with 2468 shows that the reset reached the code the wallet checks, not just the
    // security status.
    EXPECT_EQ(
        command(reg, "wallet.request", {{"amount", "5000"}, {"method", "bank"}, {"note", ""}, {"withdraw_pin", "2468"}})
            .at("state"),
        "applied");
}

TEST_F(SimulatorFinanceTest, StartOptionsRefuseWithoutAMessageAndWithdrawTheGuard) {
    auto sim = start({"--reset", "--finance-reject", "--finance-guard-off"});
    auto reg = pairAndLogin(*sim, sim->pairingCode(), "awa");
    EXPECT_EQ(reg.api->get(kW + "capabilities?refresh=1").data().at("wallet_guard"), false);
    const json receipt = command(reg, "social.save", {{"revision", std::string(64, 'a')}, {"social", json::object()}});
    EXPECT_EQ(receipt.at("state"), "rejected");
    // A rejected receipt may have no message at all, so whoever reads it must not assume the field
    // exists.
    EXPECT_FALSE(receipt.contains("message")) << receipt;
}

} // namespace
} // namespace tlr::test
