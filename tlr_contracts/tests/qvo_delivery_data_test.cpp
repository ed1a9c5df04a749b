// The delivery answer checks: one named row per edge case that can fail on its own, each with the code it
// must give ("" when the answer passes, and then the very same object comes back).

#include "tlr_contracts/qvo_delivery_data.h"

#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using namespace tlr;

namespace {

const std::string kRevision(64, 'a');
const std::string kDelivery = "qvo_delivery_response";
const std::string kFormat = "invalid_json";

json day(const std::string& key) {
    return {{"key", key},
            {"enabled", true},
            {"label", key},
            {"opening_times", json::array({"08:00"})},
            {"closing_times", json::array({"18:00"})}};
}

json deliveryTime() {
    json days = json::array();
    for (const char* key : {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"}) {
        days.push_back(day(key));
    }
    return {{"vendor_id", 501},
            {"revision", kRevision},
            {"can_edit", true},
            {"hide_days_slots_ui", false},
            {"settings",
             {{"delivery_support", true},
              {"enable_delivery_notification", false},
              {"preorder_date", 3},
              {"delivery_prep_date", 1},
              {"order_per_slot", 4},
              {"delivery_time_slot", 30},
              {"days", days}}}};
}

json partnerForm() {
    return {{"vendor_id", 501},
            {"city_missing", false},
            {"setting",
             {{"revision", kRevision},
              {"city_code", "ABJ"},
              {"city_name", "Abidjan"},
              {"company_name", ""},
              {"enabled", false},
              {"company_invalid", false},
              {"company_id", 0}}}};
}

json shippingForm() {
    return {{"vendor_id", 501},
            {"revision", kRevision},
            {"can_edit", true},
            {"zone_id", 12},
            {"zone_name", "Afrique de l’Ouest"},
            {"currency", "XOF"},
            {"locations", json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}, {"type", "country"}}})},
            {"methods",
             json::array({{{"instance_id", 3},
                           {"enabled", true},
                           {"settings",
                            {{"title", "Tarif fixe"}, {"cost", "500"}, {"tax_status", "none"}, {"type", "class"}}}}})},
            {"classes", json::array({{{"key", "class_cost_10"}, {"name", "Lourd"}}})},
            {"selectors",
             {{"countries", json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}}})},
              {"continents", json::array({{{"code", "AF"}, {"label", "Afrique"}}})},
              {"states", json::array({{{"code", "CI"}, {"label", "Abidjan"}}})}}}};
}

json partnersPage() {
    return {{"vendor_id", 501},
            {"items", json::array({{{"city_code", "ABJ"},
                                    {"city_name", "Abidjan"},
                                    {"enabled", true},
                                    {"company_name", "Rapide"},
                                    {"company_invalid", false}}})}};
}

json shippingPage() {
    return {{"vendor_id", 501}, {"items", json::array({{{"zone_id", 0}, {"name", "Monde"}, {"location", "Partout"}}})}};
}

json companiesPage() {
    return {{"vendor_id", 501},
            {"items",
             json::array({{{"id", 4},
                           {"name", "Rapide"},
                           {"delivery_time_max", "2 jours"},
                           {"rates", json::array({{{"label", "Zone 1"}, {"price", 1500.5}, {"max_items", 3}}})}}})}};
}

struct Case {
    const char* name;
    bool page; // qvoDeliveryPage, else qvoDeliveryForm
    std::string kind;
    std::function<json()> make;
    std::string code; // "" when accepted
};

template <typename Change> std::function<json()> from(json (*base)(), Change change) {
    return [base, change] {
        json answer = base();
        change(answer);
        return answer;
    };
}

std::function<json()> same(json (*base)()) {
    return base;
}

json rows(int count, const std::function<json(int)>& row) {
    json items = json::array();
    for (int i = 0; i < count; ++i) {
        items.push_back(row(i));
    }
    return items;
}

json shippingRow(int i) {
    return {{"zone_id", i}, {"name", "Zone"}, {"location", ""}};
}

json location(int i) {
    return {{"code", "C" + std::to_string(i)}, {"label", "L"}, {"type", "postcode"}};
}

const std::vector<Case> kCases{
    // Pages.
    {"PartnersPagePasses", true, "partners", same(partnersPage), ""},
    {"ShippingZoneZeroPasses", true, "shipping", same(shippingPage), ""},
    {"DecimalPricePasses", true, "partner-companies", same(companiesPage), ""},
    {"TwentyFiveRowsPass", true, "shipping", from(shippingPage, [](json& a) { a["items"] = rows(25, shippingRow); }),
     ""},
    {"TwentySixRowsFail", true, "shipping", from(shippingPage, [](json& a) { a["items"] = rows(26, shippingRow); }),
     kDelivery},
    {"NextBeforeOf80Passes", true, "shipping",
     from(shippingPage, [](json& a) { a["next_before"] = std::string(80, 'x'); }), ""},
    {"NextBeforeOf81Fails", true, "shipping",
     from(shippingPage, [](json& a) { a["next_before"] = std::string(81, 'x'); }), kDelivery},
    {"NullNextBeforePasses", true, "shipping", from(shippingPage, [](json& a) { a["next_before"] = nullptr; }), ""},
    {"RepeatedCityFails", true, "partners", from(partnersPage, [](json& a) { a["items"].push_back(a["items"][0]); }),
     kDelivery},
    {"NegativeZoneFails", true, "shipping", from(shippingPage, [](json& a) { a["items"][0]["zone_id"] = -1; }),
     kDelivery},
    {"CompanyZeroFails", true, "partner-companies", from(companiesPage, [](json& a) { a["items"][0]["id"] = 0; }),
     kDelivery},
    {"CompanyWithoutRatesFails", true, "partner-companies",
     from(companiesPage, [](json& a) { a["items"][0].erase("rates"); }), kDelivery},
    {"EmptyRatesPass", true, "partner-companies",
     from(companiesPage, [](json& a) { a["items"][0]["rates"] = json::array(); }), ""},
    {"PriceAsTextFails", true, "partner-companies",
     from(companiesPage, [](json& a) { a["items"][0]["rates"][0]["price"] = "1500"; }), kDelivery},
    {"DecimalMaxItemsFails", true, "partner-companies",
     from(companiesPage, [](json& a) { a["items"][0]["rates"][0]["max_items"] = 2.5; }), kDelivery},
    {"RateThatIsANumberIsMalformed", true, "partner-companies",
     from(companiesPage, [](json& a) { a["items"][0]["rates"][0] = 4; }), kFormat},
    {"VendorAsTextFails", true, "partners", from(partnersPage, [](json& a) { a["vendor_id"] = "501"; }), kDelivery},
    {"RowThatIsAListIsMalformed", true, "partners", from(partnersPage, [](json& a) { a["items"][0] = json::array(); }),
     kFormat},
    {"PageThatIsAListIsMalformed", true, "partners", [] { return json::array(); }, kFormat},
    {"EmptyPagePasses", true, "shipping",
     [] {
         return json{{"vendor_id", 1}, {"items", json::array()}};
     },
     ""},
    {"PageOfAnotherKindFails", true, "zones", same(shippingPage), kDelivery},

    // Delivery time form.
    {"DeliveryTimePasses", false, "delivery-time", same(deliveryTime), ""},
    {"VendorZeroFails", false, "delivery-time", from(deliveryTime, [](json& a) { a["vendor_id"] = 0; }), kDelivery},
    {"VendorMissingFails", false, "delivery-time", from(deliveryTime, [](json& a) { a.erase("vendor_id"); }),
     kDelivery},
    {"VendorDecimalFails", false, "delivery-time", from(deliveryTime, [](json& a) { a["vendor_id"] = 5.0; }),
     kDelivery},
    {"UpperCaseRevisionFails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["revision"] = std::string(64, 'A'); }), kDelivery},
    {"ShortRevisionFails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["revision"] = std::string(63, 'a'); }), kDelivery},
    {"SixDaysFail", false, "delivery-time", from(deliveryTime, [](json& a) { a["settings"]["days"].erase(6); }),
     kDelivery},
    {"EightDaysFail", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"].push_back(day("monday")); }), kDelivery},
    {"ADayThatIsANumberIsMalformed", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"][6] = 3; }), kFormat},
    {"MondayTwiceFails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"][0] = day("monday"); }), kDelivery},
    {"FourRangesPass", false, "delivery-time",
     from(deliveryTime,
          [](json& a) {
              a["settings"]["days"][1]["opening_times"] = {"08:00", "10:00", "12:00", "14:00"};
              a["settings"]["days"][1]["closing_times"] = {"09:00", "11:00", "13:00", "15:00"};
          }),
     ""},
    {"FiveRangesFail", false, "delivery-time",
     from(deliveryTime,
          [](json& a) {
              a["settings"]["days"][1]["opening_times"] = {"08:00", "10:00", "12:00", "14:00", "16:00"};
              a["settings"]["days"][1]["closing_times"] = {"09:00", "11:00", "13:00", "15:00", "17:00"};
          }),
     kDelivery},
    {"UnequalTimeListsFail", false, "delivery-time",
     from(deliveryTime,
          [](json& a) {
              a["settings"]["days"][1]["opening_times"] = {"08:00", "10:00"};
          }),
     kDelivery},
    {"Time2400Fails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"][1]["closing_times"] = {"24:00"}; }), kDelivery},
    {"Time730Fails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"][1]["opening_times"] = {"7:30"}; }), kDelivery},
    {"Time1260Fails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["days"][1]["opening_times"] = {"12:60"}; }), kDelivery},
    {"Times0000And2359Pass", false, "delivery-time",
     from(deliveryTime,
          [](json& a) {
              a["settings"]["days"][1]["opening_times"] = {"00:00"};
              a["settings"]["days"][1]["closing_times"] = {"23:59"};
          }),
     ""},
    {"EmptyTimeListsPass", false, "delivery-time",
     from(deliveryTime,
          [](json& a) {
              a["settings"]["days"][2]["opening_times"] = json::array();
              a["settings"]["days"][2]["closing_times"] = json::array();
          }),
     ""},
    {"PreorderZeroPasses", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["preorder_date"] = 0; }), ""},
    {"PreorderNegativeFails", false, "delivery-time",
     from(deliveryTime, [](json& a) { a["settings"]["preorder_date"] = -1; }), kDelivery},
    {"SettingsMissingIsMalformed", false, "delivery-time", from(deliveryTime, [](json& a) { a.erase("settings"); }),
     kFormat},

    // Partner form.
    {"PartnerFormPasses", false, "partner-form", same(partnerForm), ""},
    {"EmptyCityCodeFails", false, "partner-form", from(partnerForm, [](json& a) { a["setting"]["city_code"] = ""; }),
     kDelivery},
    {"PartnerFormWithoutTopRevisionPasses", false, "partner-form",
     from(partnerForm, [](json& a) { a.erase("revision"); }), ""},
    {"PartnerCityMissingNotABoolFails", false, "partner-form",
     from(partnerForm, [](json& a) { a["city_missing"] = 0; }), kDelivery},

    // Shipping form.
    {"ShippingFormPasses", false, "shipping-form", same(shippingForm), ""},
    {"ShippingFormZoneZeroPasses", false, "shipping-form", from(shippingForm, [](json& a) { a["zone_id"] = 0; }), ""},
    {"InstanceZeroFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"][0]["instance_id"] = 0; }), kDelivery},
    {"RepeatedInstanceFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"].push_back(a["methods"][0]); }), kDelivery},
    {"CostAsNumberFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"][0]["settings"]["cost"] = 500; }), kDelivery},
    {"MethodSettingsThatAreAListAreMalformed", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"][0]["settings"] = json::array(); }), kFormat},
    {"OtherTaxStatusFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"][0]["settings"]["tax_status"] = "Taxable"; }), kDelivery},
    {"OtherTypeFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["methods"][0]["settings"]["type"] = "item"; }), kDelivery},
    {"ClassCost0Fails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["classes"][0]["key"] = "class_cost_0"; }), kDelivery},
    {"ClassCost01Fails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["classes"][0]["key"] = "class_cost_01"; }), kDelivery},
    {"TwoHundredLocationsPass", false, "shipping-form",
     from(shippingForm, [](json& a) { a["locations"] = rows(200, location); }), ""},
    {"TwoHundredOneLocationsFail", false, "shipping-form",
     from(shippingForm, [](json& a) { a["locations"] = rows(201, location); }), kDelivery},
    {"ZipLocationFails", false, "shipping-form", from(shippingForm, [](json& a) { a["locations"][0]["type"] = "zip"; }),
     kDelivery},
    {"NoSelectorsIsMalformed", false, "shipping-form", from(shippingForm, [](json& a) { a.erase("selectors"); }),
     kFormat},
    {"NoStatesFails", false, "shipping-form", from(shippingForm, [](json& a) { a["selectors"].erase("states"); }),
     kDelivery},
    {"CountryCodeTwiceFails", false, "shipping-form",
     from(shippingForm, [](json& a) { a["selectors"]["countries"].push_back(a["selectors"]["countries"][0]); }),
     kDelivery},
    {"EmptyLocationsAndMethodsPass", false, "shipping-form",
     from(shippingForm,
          [](json& a) {
              a["locations"] = json::array();
              a["methods"] = json::array();
          }),
     ""},
    {"FormOfAnotherKindFails", false, "zone-form", same(shippingForm), kDelivery},
};

class DeliveryData : public testing::TestWithParam<Case> {};

TEST_P(DeliveryData, Validates) {
    const Case& c = GetParam();
    const json answer = c.make();
    std::string code;
    try {
        const json& got = c.page ? qvoDeliveryPage(answer, c.kind) : qvoDeliveryForm(answer, c.kind);
        EXPECT_EQ(&got, &answer);
    } catch (const DomainError& e) {
        code = e.code();
        EXPECT_FALSE(e.retryable());
        if (code == kDelivery) {
            EXPECT_EQ(e.message(), "Les paramètres de livraison reçus sont invalides. Actualisez pour réessayer.");
        }
    }
    EXPECT_EQ(code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeliveryData, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

} // namespace
