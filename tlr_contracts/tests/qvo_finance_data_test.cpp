/*
 * Checks the rules that qvoFinanceData and qvoSocialData apply to decoded JSON answers. Small
 * builders make answers that pass, a row's edit turns one into the case under test, and a deferred
 * check runs the validator inside the test body. outcome() reduces the result to one string,
 * either the error code or "passes", so one parameterised test covers accepted and refused answers
 * alike. The builders return fresh values, so the rows share no state. A plain test at the end
 * looks at what the codes don't show: the returned JSON, the message and the retry flag.
 */
#include "tlr_contracts/qvo_finance_data.h"

#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using nlohmann::json;
using namespace tlr;

namespace {

// Sixty-four lower-case characters. The case matters: the revisionInUpperCase row sends 64 capital
// letters and is refused.
const std::string kRevision(64, 'c');

// raw is taken as json and not as a double, so rows can pass a string, an integer or infinity in
// its place. The formatted text stays the same whatever raw holds, and walletPasses shows that the
// two need not agree.
json money(json raw = 1500.5) {
    return {{"raw", std::move(raw)}, {"formatted", "1 500,50 FCFA"}};
}

json textField(const std::string& key, const std::string& type = "text") {
    return {{"key", key}, {"label", "Libellé " + key}, {"type", type}};
}

// fieldCount takes the first names from keys, so 7 leaves out swift. It must stay at 8 or below,
// the number of names there. values fills in ac_name alone, so a field without a value is
// accepted.
json bank(bool editable = true, std::size_t fieldCount = 8) {
    const char* keys[] = {"ac_name",   "ac_type",   "ac_number", "routing_number",
                          "bank_name", "bank_addr", "iban",      "swift"};
    // Starts as an explicit array, so that a fieldCount of 0 gives an empty list and not null.
    json fields = json::array();
    for (std::size_t i = 0; i < fieldCount; ++i) {
        fields.push_back(textField(keys[i]));
    }
    return {{"editable", editable},
            {"enabled", true},
            {"title", "Virement bancaire"},
            {"fields", fields},
            {"values", {{"ac_name", "Awa Ouédraogo"}}}};
}

// The values run v0, v1, v2 and so on and never repeat, while every label is the same. settings()
// uses three of these options and passes, so equal labels are accepted; twoOptionsWithOneValue
// shows that equal values are not.
json selectField(std::size_t options) {
    json field = textField("extra_select", "select");
    field["options"] = json::array();
    for (std::size_t i = 0; i < options; ++i) {
        field["options"].push_back({{"value", "v" + std::to_string(i)}, {"label", "Choix"}});
    }
    return field;
}

// The passing payment-settings answer from which the edits start. It mixes the shapes a method may
// take: editable with all eight bank fields, editable but not enabled, null, not editable with a
// select, and a method under another name whose content is plain text. A single field object in
// braces becomes a one-element array, which is why the edits can use fields[0].
json settings() {
    return {
        {"vendor_id", 7},
        {"revision", kRevision},
        {"methods",
         {{"bank", bank()},
          {"paypal",
           {{"editable", true}, {"enabled", false}, {"title", "PayPal"}, {"fields", {textField("email", "email")}}}},
          {"skrill", nullptr},
          {"dokan_custom",
           {{"editable", false},
            {"enabled", true},
            {"title", "Orange Money"},
            {"fields", {textField("value"), selectField(3)}},
            {"values", {{"extra_select", "v1"}}}}},
          {"other_method", "kept as it came"}}},
        {"security", {{"withdraw_pin", {{"configured", true}}}}}};
}

// The extra braces round the requestable item make an array holding one object. With one pair
// fewer, nlohmann would read the two string pairs as an object, and the edits that use
// requestable_items[0] would throw.
json wallet() {
    return {{"vendor_id", 7},
            {"wallet",
             {{"balance", money()},
              {"gross_balance", money(2000)},
              {"pending_withdraw", money(0)},
              {"available_balance", money(1500.5)},
              {"pending_order_balance", money(0)},
              {"withdraw_limit", money(500)}}},
            {"rules", {{"can_request", true}, {"blocked_reason", ""}}},
            {"methods", {{"requestable_items", {{{"key", "bank"}, {"label", "Banque"}}}}, {"default_method", "bank"}}},
            {"deposits", {{"items", json::array()}}},
            {"requests", {{"items", json::array()}}}};
}

// requests picks the member that carries an entry's number: id for wallet-requests, order_id for
// wallet-deposits. The depositWithoutOrderId row relies on this by sending a requests page as
// deposits. Numbers start at 100, so 25 items run from 100 to 124.
json historyPage(bool requests, std::size_t items = 1) {
    json page = {{"vendor_id", 7}, {"page", 1}, {"has_more", false}, {"items", json::array()}};
    for (std::size_t i = 0; i < items; ++i) {
        json item = {{"amount", money(250)}, {"date", {{"label", "05/03/2025"}}}, {"status", {{"label", "Payé"}}}};
        item[requests ? "id" : "order_id"] = 100 + int(i);
        page["items"].push_back(item);
    }
    return page;
}

// The value is empty in the passing answer, so an entry that has not been filled in is accepted.
// The extra braces make items an array of one object, as in wallet().
json social() {
    return {
        {"vendor_id", 7},
        {"revision", kRevision},
        {"social",
         {{"items",
           {{{"key", "facebook"}, {"title", "Facebook"}, {"value", ""}, {"placeholder", "https://facebook.com/…"}}}}}}};
}

// Only a DomainError is turned into a code. Any other exception, such as a type error from
// nlohmann, leaves this function and gtest reports the test as failed, so it can't be mistaken for
// a refusal.
std::string outcome(const std::function<json()>& check) {
    try {
        (void)check();
    } catch (const DomainError& error) {
        return error.code();
    }
    return "passes";
}

// One case of the table. name becomes the test's suffix, so it must be unique and hold only
// letters, digits or underscores, as gtest requires. code is an error code or the word "passes".
struct Row {
    const char* name;
    std::function<json()> check;
    std::string code;
};

// value is a copy and change edits that copy through a reference, so an answer passed in by name
// keeps its content.
json changed(json value, const std::function<void(json&)>& change) {
    change(value);
    return value;
}

// Stores the answer and the kind by value and calls the validator later, when the test runs.
// Calling it while the rows are being built would throw outside any test for the refused cases.
// The lambda returns a plain json, so the result doesn't refer to the captured answer.
std::function<json()> finance(json answer, std::string kind) {
    return [answer = std::move(answer), kind = std::move(kind)] {
        return qvoFinanceData(answer, kind);
    };
}

// Delays the call as finance() does, but has no kind to store because qvoSocialData takes none.
std::function<json()> socialCheck(json answer) {
    return [answer = std::move(answer)] {
        return qvoSocialData(answer);
    };
}

class QvoFinanceRules : public testing::TestWithParam<Row> {};

// Comparing strings makes failures readable both ways: an answer refused by mistake shows its
// code, and one accepted by mistake shows "passes".
TEST_P(QvoFinanceRules, EachRuleFailsWithItsOwnCode) {
    EXPECT_EQ(outcome(GetParam().check), GetParam().code);
}

// Expected where a value breaks a rule: a number out of range, a repeated key, too many entries,
// an unknown kind. A single value that is missing or has the wrong type also lands here, as
// depositWithoutOrderId and pageAsText show.
const char* const kFinance = "qvo_finance_response";
// Expected where an object is needed and something else stands there, or nothing at all: a field
// given as text, a missing security block, an answer that is an array.
const char* const kJson = "invalid_json";

// Several limits come in pairs, the last accepted value beside the first refused one: 100 and 101
// options, 2000 and 2001 characters, 25 and 26 entries, pages 100 and 101. Many rules share a
// code, so a row can't tell which rule fired; a new edit should break just one. keyOfAnotherMethod
// and sameKeyTwice do so by replacing field 7, which leaves the bank with its eight fields.
// rawNotFinite has to be built in memory, because JSON text has no infinity.
INSTANTIATE_TEST_SUITE_P(
    Answers, QvoFinanceRules,
    testing::Values(
        Row{"settingsPass", finance(settings(), "payment-settings"), "passes"},
        Row{"methodAsNullListOrEmptyObjectIsNotOffered",
            finance(changed(settings(),
                            [](json& a) {
                                // An empty list, an empty object and null each count as a method
                                // that is not offered, so the bank's eight-field rule doesn't
                                // apply here. Text in the same place is refused, as the next row
                                // shows.
                                a["methods"]["bank"] = json::array();
                                a["methods"]["paypal"] = json::object();
                                a["methods"]["skrill"] = nullptr;
                            }),
                    "payment-settings"),
            "passes"},
        Row{"methodAsTextIsMalformed",
            finance(changed(settings(), [](json& a) { a["methods"]["paypal"] = "paypal"; }), "payment-settings"),
            kJson},
        Row{"editableBankWithSevenFields",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"] = bank(true, 7); }), "payment-settings"),
            kFinance},
        Row{"notEditableBankWithSevenFields",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"] = bank(false, 7); }), "payment-settings"),
            "passes"},
        Row{"keyOfAnotherMethod",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"]["fields"][7] = textField("email"); }),
                    "payment-settings"),
            kFinance},
        Row{"sameKeyTwice",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"]["fields"][7] = textField("ac_name"); }),
                    "payment-settings"),
            kFinance},
        Row{"thirteenFields",
            finance(changed(settings(),
                            [](json& a) {
                                // Eight fields plus five make thirteen. The five repeat the iban
                                // key that bank() already supplies.
                                for (int i = 0; i < 5; ++i) {
                                    a["methods"]["bank"]["fields"].push_back(textField("iban"));
                                }
                            }),
                    "payment-settings"),
            kFinance},
        Row{"unknownFieldType",
            finance(changed(settings(), [](json& a) { a["methods"]["paypal"]["fields"][0]["type"] = "number"; }),
                    "payment-settings"),
            kFinance},
        Row{"fieldNotAnObject",
            finance(changed(settings(), [](json& a) { a["methods"]["paypal"]["fields"][0] = "email"; }),
                    "payment-settings"),
            kJson},
        Row{"hundredOptions",
            finance(changed(settings(), [](json& a) { a["methods"]["dokan_custom"]["fields"][1] = selectField(100); }),
                    "payment-settings"),
            "passes"},
        Row{"hundredAndOneOptions",
            finance(changed(settings(), [](json& a) { a["methods"]["dokan_custom"]["fields"][1] = selectField(101); }),
                    "payment-settings"),
            kFinance},
        Row{"twoOptionsWithOneValue",
            finance(changed(settings(),
                            [](json& a) { a["methods"]["dokan_custom"]["fields"][1]["options"][1]["value"] = "v0"; }),
                    "payment-settings"),
            kFinance},
        Row{"twoOptionsWithOneLabelPass", finance(settings(), "payment-settings"), "passes"},
        Row{"optionNotAnObject",
            finance(changed(settings(), [](json& a) { a["methods"]["dokan_custom"]["fields"][1]["options"][0] = 1; }),
                    "payment-settings"),
            kJson},
        Row{"valueOf2000Characters",
            finance(changed(settings(),
                            [](json& a) { a["methods"]["bank"]["values"]["iban"] = std::string(2000, 'x'); }),
                    "payment-settings"),
            "passes"},
        Row{"valueOf2001Characters",
            finance(changed(settings(),
                            [](json& a) { a["methods"]["bank"]["values"]["iban"] = std::string(2001, 'x'); }),
                    "payment-settings"),
            kFinance},
        Row{"valueAsNumber",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"]["values"]["iban"] = 12; }),
                    "payment-settings"),
            kFinance},
        Row{"valuesAsText",
            finance(changed(settings(), [](json& a) { a["methods"]["bank"]["values"] = "x"; }), "payment-settings"),
            kJson},
        Row{"revisionInUpperCase",
            finance(changed(settings(), [](json& a) { a["revision"] = std::string(64, 'C'); }), "payment-settings"),
            kFinance},
        Row{"securityMissing", finance(changed(settings(), [](json& a) { a.erase("security"); }), "payment-settings"),
            kJson},
        Row{"walletPasses", finance(wallet(), "wallet"), "passes"},
        Row{"integerRawPasses",
            finance(changed(wallet(), [](json& a) { a["wallet"]["balance"] = money(15000); }), "wallet"), "passes"},
        Row{"rawAsDigits",
            finance(changed(wallet(), [](json& a) { a["wallet"]["balance"] = money("15000"); }), "wallet"), kFinance},
        Row{"rawNotFinite",
            finance(changed(wallet(),
                            [](json& a) { a["wallet"]["balance"] = money(std::numeric_limits<double>::infinity()); }),
                    "wallet"),
            kFinance},
        Row{"moneyAsNumber", finance(changed(wallet(), [](json& a) { a["wallet"]["withdraw_limit"] = 500; }), "wallet"),
            kJson},
        Row{"emptyRequestableItemsPass",
            finance(changed(wallet(), [](json& a) { a["methods"]["requestable_items"] = json::array(); }), "wallet"),
            "passes"},
        Row{"requestableKeyInUpperCase",
            finance(changed(wallet(), [](json& a) { a["methods"]["requestable_items"][0]["key"] = "Bank"; }), "wallet"),
            kFinance},
        Row{"requestableKeyWithASpace",
            finance(changed(wallet(), [](json& a) { a["methods"]["requestable_items"][0]["key"] = "my bank"; }),
                    "wallet"),
            kFinance},
        Row{"requestableKeyOf81Characters",
            finance(changed(wallet(),
                            [](json& a) { a["methods"]["requestable_items"][0]["key"] = std::string(81, 'a'); }),
                    "wallet"),
            kFinance},
        Row{"requestableKeyTwice",
            finance(changed(wallet(),
                            [](json& a) {
                                // The label differs from the first item's, so the repeated key
                                // alone causes the refusal.
                                a["methods"]["requestable_items"].push_back({{"key", "bank"}, {"label", "Autre"}});
                            }),
                    "wallet"),
            kFinance},
        Row{"rulesMissing", finance(changed(wallet(), [](json& a) { a.erase("rules"); }), "wallet"), kJson},
        Row{"requestsPage100", finance(changed(historyPage(true), [](json& a) { a["page"] = 100; }), "wallet-requests"),
            "passes"},
        Row{"requestsPage0", finance(changed(historyPage(true), [](json& a) { a["page"] = 0; }), "wallet-requests"),
            kFinance},
        Row{"requestsPage101", finance(changed(historyPage(true), [](json& a) { a["page"] = 101; }), "wallet-requests"),
            kFinance},
        Row{"pageAsText", finance(changed(historyPage(true), [](json& a) { a["page"] = "1"; }), "wallet-requests"),
            kFinance},
        Row{"twentyFiveEntries", finance(historyPage(false, 25), "wallet-deposits"), "passes"},
        Row{"twentySixEntries", finance(historyPage(false, 26), "wallet-deposits"), kFinance},
        Row{"entryWithoutDate",
            finance(changed(historyPage(false), [](json& a) { a["items"][0].erase("date"); }), "wallet-deposits"),
            kJson},
        Row{"depositWithoutOrderId", finance(historyPage(true), "wallet-deposits"), kFinance},
        Row{"requestIdAsFraction",
            finance(changed(historyPage(true), [](json& a) { a["items"][0]["id"] = 100.5; }), "wallet-requests"),
            kFinance},
        Row{"fifthKind", finance(wallet(), "wallet-history"), kFinance},
        Row{"vendorZeroBeforeTheKind",
            finance(changed(wallet(), [](json& a) { a["vendor_id"] = 0; }), "wallet-history"), kFinance},
        Row{"answerNotAnObject", finance(json::array(), "wallet"), kJson},
        Row{"socialPasses", socialCheck(social()), "passes"},
        Row{"socialVendorZero", socialCheck(changed(social(), [](json& a) { a["vendor_id"] = 0; })), kFinance},
        Row{"socialKeyInUpperCase",
            socialCheck(changed(social(), [](json& a) { a["social"]["items"][0]["key"] = "Facebook"; })), kFinance},
        Row{"socialKeyTwice",
            socialCheck(changed(social(), [](json& a) { a["social"]["items"].push_back(a["social"]["items"][0]); })),
            kFinance},
        Row{"socialNotAnObject", socialCheck(changed(social(), [](json& a) { a["social"] = json::array(); })), kJson},
        Row{"socialValueOf2001Characters",
            socialCheck(changed(social(), [](json& a) { a["social"]["items"][0]["value"] = std::string(2001, 'x'); })),
            kFinance}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// Compares whole answers, because the rows above see only whether something was thrown and would
// not notice a changed or dropped member.
TEST(QvoFinanceData, AnAnswerThatPassesComesBackAsItCame) {
    const json answer = settings();
    EXPECT_EQ(qvoFinanceData(answer, "payment-settings"), answer);
    // A method under a name without rules of its own keeps its content even when that is text,
    // which is refused for paypal.
    EXPECT_EQ(qvoFinanceData(answer, "payment-settings")["methods"]["other_method"], "kept as it came");
    try {
        (void)qvoFinanceData(changed(wallet(),
                                     [](json& a) {
                                         // A page number, as the history answers have, doesn't
                                         // make up for the missing summary: the kind passed in
                                         // decides which members are required.
                                         a["page"] = 1;
                                         a.erase("wallet");
                                     }),
                             "wallet");
        // Reached only if nothing was thrown. Without it the test would pass silently when the
        // answer is accepted.
        ADD_FAILURE() << "a wallet without its summary passed";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.message(), "Les données reçues sont dans un format incorrect.");
        EXPECT_FALSE(error.retryable());
    }
    // The wallet itself is valid, so the unknown kind is the sole reason for this refusal, and the
    // message is the payment one instead of the general format one above.
    try {
        (void)qvoFinanceData(wallet(), "other");
        ADD_FAILURE() << "another kind passed";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.message(), "Les données de paiement reçues sont invalides. Actualisez pour réessayer.");
    }
}

} // namespace
