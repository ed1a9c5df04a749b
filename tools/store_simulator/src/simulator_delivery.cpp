// The demo vendor's delivery settings on the marketplace: the weekly delivery times, a partner company per city
// (30 cities over two pages, companies with decimal prices), two shipping zones with their classes, flat-rate
// methods and destinations, and the regions of a few countries. Each resource carries the revision of its
// current state; the commands "delivery.save", "partner.save" and "shipping.save" refuse a stale revision.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QString>

#include <algorithm>
#include "tlr_domain/std_regex.h"
#include <set>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Answers the simulator's delivery screens from one JSON document kept under a single metadata
// key, and applies the three save commands to it. deliveryState loads that document or seeds it
// from demoState; deliveryRead takes the lock, checks the session, then shapes one part of the
// document into the answer for the requested kind. applyDeliveryAction edits its own copy and
// stores it only after a command has passed its checks. The two are tied by revisionOf: a read
// hashes the stored part it shows, and a save hashes that same part again and compares.
constexpr std::int64_t kVendor = 501;
constexpr std::size_t kPage = 25;
constexpr const char* kStateKey = "qvo.delivery.v1";

// The revision is a hash of the content, not a counter, so a value put back to its earlier state
// gets its earlier revision again. It is taken only of the time settings, a city or a zone: the
// canonical form refuses the decimal prices found in the companies.
std::string revisionOf(const json& value) {
    return crypto::toHex(crypto::sha256(canonicalJson(value)));
}

// Folding levels case but keeps accents: a search for "BOUAKÉ" finds "Bouaké", while "bouake" does
// not. Both the search text and the name compared with it must pass through here.
std::string foldedText(const std::string& text) {
    return toUtf8(QString::fromUtf8(text.data(), qsizetype(text.size())).toCaseFolded());
}

// In the seeded days the two lists have the same length and read together by position: Monday
// opens at 08:00 and 14:00 and closes at 12:00 and 18:00, which makes two ranges.
json day(const char* key, const char* label, bool enabled, std::vector<std::string> openings,
         std::vector<std::string> closings) {
    return {
        {"key", key}, {"label", label}, {"enabled", enabled}, {"opening_times", openings}, {"closing_times", closings}};
}

// Builds the state a shop starts with. It is fixed, so the revisions of a fresh shop are the same
// on each run. A shop that already has a stored state does not pick up changes made here.
json demoState() {
    json days = json::array({day("sunday", "Dimanche", false, {}, {}),
                             day("monday", "Lundi", true, {"08:00", "14:00"}, {"12:00", "18:00"}),
                             day("tuesday", "Mardi", true, {"08:00", "14:00"}, {"12:00", "18:00"}),
                             day("wednesday", "Mercredi", true, {"08:00"}, {"17:00"}),
                             day("thursday", "Jeudi", true, {"08:00", "14:00"}, {"12:00", "18:00"}),
                             day("friday", "Vendredi", true, {"08:00", "15:00"}, {"12:30", "19:00"}),
                             day("saturday", "Samedi", true, {"09:00"}, {"13:00"})});
    json time{{"delivery_support", true},
              {"enable_delivery_notification", true},
              {"preorder_date", 3},
              {"delivery_prep_date", 1},
              {"order_per_slot", 5},
              {"delivery_time_slot", 30},
              {"days", days}};
    // Thirty names with a page size of 25 make the unfiltered partner list run to a second page of
    // five cities.
    static const std::array<const char*, 30> kCities{
        "Abidjan",   "Abengourou", "Aboisso", "Adzopé",   "Agboville", "Bingerville",    "Bondoukou", "Bouaflé",
        "Bouaké",    "Dabou",      "Daloa",   "Danané",   "Divo",      "Ferkessédougou", "Gagnoa",    "Grand-Bassam",
        "Guiglo",    "Issia",      "Katiola", "Korhogo",  "Man",       "Odienné",        "Oumé",      "San-Pédro",
        "Sassandra", "Séguéla",    "Soubré",  "Tiassalé", "Touba",     "Yamoussoukro"};
    json cities = json::array();
    for (std::size_t i = 0; i < kCities.size(); ++i) {
        const std::string code = "CI-" + std::to_string(100 + i);
        // Each fourth city, from Abidjan at index 0 to Touba at index 28, starts with company 11
        // and enabled; the others hold 0, which stands for no company. This fits the rule of
        // "partner.save" that an enabled city must have a company.
        cities.push_back({{"city_code", code},
                          {"city_name", kCities[i]},
                          {"company_id", i % 4 == 0 ? 11 : 0},
                          {"enabled", i % 4 == 0}});
    }
    // Prices mix decimals and whole numbers on purpose of the format: 1500.5 beside 2500. Company
    // 14 has an empty rate list, so a reader must cope with a company without rates.
    json companies = json::array({
        {{"id", 11},
         {"name", "Rapide Express"},
         {"delivery_time_max", "24 h"},
         {"rates", json::array({{{"label", "Centre-ville"}, {"price", 1500.5}, {"max_items", 5}},
                                {{"label", "Périphérie"}, {"price", 2500}, {"max_items", 10}}})}},
        {{"id", 12},
         {"name", "Moto Livraison"},
         {"delivery_time_max", "48 h"},
         {"rates", json::array({{{"label", "Standard"}, {"price", 999.99}, {"max_items", 3}}})}},
        {{"id", 13},
         {"name", "Colis Sûr"},
         {"delivery_time_max", "3 jours"},
         {"rates", json::array({{{"label", "Colis léger"}, {"price", 1250.25}, {"max_items", 2}},
                                {{"label", "Colis lourd"}, {"price", 4000}, {"max_items", 1}}})}},
        {{"id", 14}, {"name", "Wend-Panga Transport"}, {"delivery_time_max", "5 jours"}, {"rates", json::array()}},
    });
    // The class keys are also the names of settings inside a zone's methods: "class_cost_1" there
    // holds the cost for the class named "Lourd".
    json classes =
        json::array({{{"key", "class_cost_1"}, {"name", "Lourd"}}, {{"key", "class_cost_2"}, {"name", "Fragile"}}});
    // Costs are text, since a cost may be a formula such as "10% min 500 max 3000", and
    // "shipping.save" accepts only text settings. The second zone has neither destinations nor
    // methods, which gives the empty case.
    json zones = json::array({
        {{"zone_id", 1},
         {"name", "Afrique de l’Ouest"},
         {"zone_location", "Côte d’Ivoire, Burkina Faso, Sénégal"},
         {"locations", json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}, {"type", "country"}},
                                    {{"code", "BF"}, {"label", "Burkina Faso"}, {"type", "country"}}})},
         {"methods", json::array({{{"instance_id", 1},
                                   {"enabled", true},
                                   {"settings",
                                    {{"title", "Livraison standard"},
                                     {"description", "Sous 3 jours"},
                                     {"cost", "1500"},
                                     {"no_class_cost", "0"},
                                     {"class_cost_1", "2000"},
                                     {"class_cost_2", "500"},
                                     {"tax_status", "none"},
                                     {"type", "class"}}}},
                                  {{"instance_id", 2},
                                   {"enabled", false},
                                   {"settings",
                                    {{"title", "Express"},
                                     {"description", ""},
                                     {"cost", "10% min 500 max 3000"},
                                     {"no_class_cost", "0"},
                                     {"class_cost_1", ""},
                                     {"class_cost_2", ""},
                                     {"tax_status", "taxable"},
                                     {"type", "order"}}}}})}},
        {{"zone_id", 2},
         {"name", "Europe"},
         {"zone_location", "Toutes les destinations de la zone"},
         {"locations", json::array()},
         {"methods", json::array()}},
    });
    // The counter starts at 3 because the seeded methods already use instance ids 1 and 2. A
    // method added to the seed must move it on too, or the next "add" would hand out an id already
    // in use.
    return {{"time", time},       {"cities", cities}, {"companies", companies},
            {"classes", classes}, {"zones", zones},   {"next_instance", 3}};
}

// These lists serve twice: zoneForm sends them as the choices for destinations, and labelOf looks
// labels up in them. A country or continent missing here is therefore refused by "shipping.save".
json selectors() {
    return {{"countries", json::array({{{"code", "CI"}, {"label", "Côte d’Ivoire"}},
                                       {{"code", "BF"}, {"label", "Burkina Faso"}},
                                       {{"code", "SN"}, {"label", "Sénégal"}},
                                       {{"code", "ML"}, {"label", "Mali"}},
                                       {{"code", "GH"}, {"label", "Ghana"}},
                                       {{"code", "FR"}, {"label", "France"}},
                                       {{"code", "BE"}, {"label", "Belgique"}}})},
            {"continents", json::array({{{"code", "AF"}, {"label", "Afrique"}},
                                        {{"code", "EU"}, {"label", "Europe"}},
                                        {{"code", "AS"}, {"label", "Asie"}}})},
            {"states", json::array()}};
}

// Region codes begin with their country code and a colon, and labelOf relies on that to find the
// right list. A country without regions here gives an empty list, not an error.
json regionsOf(const std::string& country) {
    if (country == "CI") {
        return json::array({{{"code", "CI:AB"}, {"label", "Abidjan"}},
                            {{"code", "CI:YM"}, {"label", "Yamoussoukro"}},
                            {{"code", "CI:VB"}, {"label", "Vallée du Bandama"}}});
    }
    if (country == "BF") {
        return json::array({{{"code", "BF:CE"}, {"label", "Centre"}}, {{"code", "BF:HB"}, {"label", "Hauts-Bassins"}}});
    }
    if (country == "SN") {
        return json::array({{{"code", "SN:DK"}, {"label", "Dakar"}}, {{"code", "SN:TH"}, {"label", "Thiès"}}});
    }
    return json::array();
}

// A page of 25 from `offset` ("before" is the offset of the page as text), and the cursor of the next one.
json pageOf(const std::vector<json>& rows, const std::string& before) {
    std::size_t offset = 0;
    if (!before.empty()) {
        // The six-digit limit keeps std::stoul far from overflow, and the leading "p" means a bare
        // number is refused with a 400.
        static const std::regex shape("^p([0-9]{1,6})$");
        std::smatch match;
        if (!std::regex_match(before, match, shape)) {
            throw ApiError(400, "invalid_request", "Paramètre invalide : before.");
        }
        offset = static_cast<std::size_t>(std::stoul(match[1].str()));
    }
    json items = json::array();
    // An offset past the end gives an empty page without a cursor rather than an error, because
    // the loop then does not run.
    for (std::size_t i = offset; i < rows.size() && i < offset + kPage; ++i) {
        items.push_back(rows[i]);
    }
    json page{{"vendor_id", kVendor}, {"items", items}};
    // The cursor appears only if a row remains after this page. With 30 rows the first page
    // carries "p25", and the second, which starts at 25, has none because 50 is not below 30;
    // exactly 25 rows give a single page.
    if (offset + kPage < rows.size()) {
        page["next_before"] = "p" + std::to_string(offset + kPage);
    }
    return page;
}

// A missing parameter and an empty one look the same to the callers: no search filter, or the
// first page.
std::string parameter(const std::map<std::string, std::string>& query, const char* name) {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

// Returns a copy of the company, or null when the id matches none. A city without a company has id
// 0, which no seeded company uses, so it ends in the null case.
json companyOf(const json& state, std::int64_t id) {
    for (const auto& company : state.at("companies")) {
        if (company.at("id") == id) {
            return company;
        }
    }
    return nullptr;
}

// Joins the city with its company's name, left empty when the city has no company. The name comes
// from another part of the state, which is why the result is not what a revision is computed on.
json partnerSetting(const json& state, const json& city) {
    const json company = companyOf(state, city.at("company_id").get<std::int64_t>());
    return {{"city_code", city.at("city_code")},
            {"city_name", city.at("city_name")},
            {"company_id", city.at("company_id")},
            {"company_name", company.is_null() ? "" : company.at("name").get<std::string>()},
            {"enabled", city.at("enabled")},
            {"company_invalid", false}};
}

json zoneForm(const json& state, const json& zone) {
    json form{{"vendor_id", kVendor},
              {"can_edit", true},
              {"zone_id", zone.at("zone_id")},
              {"zone_name", zone.at("name")},
              {"zone_location", zone.at("zone_location")},
              {"currency", "XOF"},
              {"locations", zone.at("locations")},
              {"methods", zone.at("methods")},
              {"classes", state.at("classes")},
              {"selectors", selectors()}};
    // Hashes the stored zone, not the form. Classes and selectors stay out of the revision, and a
    // change in one zone does not make a form opened on the other stale.
    form["revision"] = revisionOf(zone);
    return form;
}

json timeForm(const json& state) {
    return {{"vendor_id", kVendor},
            {"revision", revisionOf(state.at("time"))},
            {"can_edit", true},
            {"hide_days_slots_ui", false},
            {"settings", state.at("time")}};
}

// A refused command is an ordinary answer with a state, a code and a message, where deliveryRead
// throws an ApiError with an HTTP status instead.
json rejected(const char* code, const char* message) {
    return {{"state", "rejected"}, {"code", code}, {"message", message}};
}

json conflict() {
    return rejected("qvo_conflict", "Les réglages ont changé sur le site. Actualisez puis recommencez.");
}

// Gives a pointer into the caller's state, so writing through it edits that state; it must not
// outlive it. Ids are compared as JSON values: the text "1" does not match the number 1. The
// result is null when no zone matches.
json* zoneById(json& state, const json& id) {
    for (auto& zone : state.at("zones")) {
        if (zone.at("zone_id") == id) {
            return &zone;
        }
    }
    return nullptr;
}

// The label a destination shows: from the selectors, from the regions of its country, or the postcode itself.
std::string labelOf(const std::string& type, const std::string& code) {
    // Kept in a local because the loop below walks a reference into it; looping directly over a
    // member of the temporary returned by selectors() could leave that reference dangling.
    const json lists = selectors();
    const char* list = type == "country" ? "countries" : type == "continent" ? "continents" : nullptr;
    if (list != nullptr) {
        for (const auto& entry : lists.at(list)) {
            if (entry.at("code") == code) {
                return entry.at("label").get<std::string>();
            }
        }
        // An empty label is how this function reports an unknown code, and "shipping.save" refuses
        // the destination on seeing it.
        return std::string();
    }
    if (type == "state") {
        // For "CI:AB" the part before the colon is "CI", whose regions hold "Abidjan". Without a
        // colon the whole code is taken as the country, and no region matches since their codes
        // all contain one.
        const std::string country = code.substr(0, code.find(':'));
        for (const auto& entry : regionsOf(country)) {
            if (entry.at("code") == code) {
                return entry.at("label").get<std::string>();
            }
        }
        return std::string();
    }
    // Reached for a postcode, which has no list to be checked against. An empty postcode yields an
    // empty label and so is refused like an unknown code.
    return code;
}

} // namespace

// Loads the whole state, seeding and storing it at first use. A stored state is taken as it is: a
// field newly added to demoState will be absent from shops that already have one, and at() would
// throw on it.
json SimulatorStore::deliveryState() {
    if (const auto stored = optionalMeta(kStateKey)) {
        return json::parse(*stored);
    }
    json state = demoState();
    saveDeliveryState(state);
    return state;
}

// Stored as written: the companies' rates hold decimal prices, which the canonical form refuses.
void SimulatorStore::saveDeliveryState(const json& state) {
    setMeta(kStateKey, state.dump());
}

json SimulatorStore::deliveryRead(const std::string& deviceToken, const std::string& sessionToken,
                                  const std::string& kind, const std::map<std::string, std::string>& query) {
    // Held for the whole read, since even a read may write: deliveryState stores the seed when
    // nothing is stored yet.
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const json state = deliveryState();
    json answer;
    if (kind == "delivery-time") {
        answer = timeForm(state);
    } else if (kind == "partners") {
        // The filter runs before paging, so a cursor counts matching rows, not cities. The client
        // has to send the same "q" along with the cursor to continue the same list.
        const std::string search = foldedText(parameter(query, "q"));
        std::vector<json> rows;
        for (const auto& city : state.at("cities")) {
            if (search.empty() ||
                foldedText(city.at("city_name").get<std::string>()).find(search) != std::string::npos) {
                json row = partnerSetting(state, city);
                rows.push_back(row);
            }
        }
        answer = pageOf(rows, parameter(query, "before"));
        answer["city_missing"] = false;
        answer["vendor_city_name"] = "Abidjan";
    } else if (kind == "shipping") {
        std::vector<json> rows;
        for (const auto& zone : state.at("zones")) {
            rows.push_back(
                {{"zone_id", zone.at("zone_id")}, {"name", zone.at("name")}, {"location", zone.at("zone_location")}});
        }
        answer = pageOf(rows, parameter(query, "before"));
        answer["can_edit"] = true;
    } else if (kind == "partner-form" || kind == "partner-companies") {
        const std::string code = parameter(query, "city_code");
        // Points into the state held above, which is constant and lives until the end of the
        // method, so the pointer stays valid.
        const json* city = nullptr;
        for (const auto& entry : state.at("cities")) {
            if (entry.at("city_code") == code) {
                city = &entry;
            }
        }
        // Checked for both kinds: the company list also answers 404 for an unknown city, although
        // its rows do not depend on the city.
        if (city == nullptr) {
            throw ApiError(404, "qvo_city_not_found", "Ville inconnue sur la plateforme.");
        }
        if (kind == "partner-form") {
            json setting = partnerSetting(state, *city);
            // Taken from the stored city rather than from the setting, which also carries the
            // company's name. "partner.save" hashes the stored city too; with the setting hashed
            // here, the two would never agree.
            setting["revision"] = revisionOf(*city);
            answer = {{"vendor_id", kVendor}, {"city_missing", false}, {"setting", setting}};
        } else {
            const std::string search = foldedText(parameter(query, "q"));
            std::vector<json> rows;
            for (const auto& company : state.at("companies")) {
                if (search.empty() ||
                    foldedText(company.at("name").get<std::string>()).find(search) != std::string::npos) {
                    rows.push_back(company);
                }
            }
            answer = pageOf(rows, parameter(query, "before"));
        }
    } else if (kind == "shipping-form") {
        const std::string id = parameter(query, "zone_id");
        // At most nine digits always fit the number read below, so std::stoll cannot throw. Signs,
        // spaces and letters are refused here as well.
        if (id.empty() || id.size() > 9 || !std::all_of(id.begin(), id.end(), ::isdigit)) {
            throw ApiError(400, "invalid_request", "Paramètre invalide : zone_id.");
        }
        // zoneById needs a state it may hand out for writing, and the one here is constant, hence
        // the copy. The zone found points into this copy, which must stay alive until the form is
        // built.
        json copy = state;
        const json* zone = zoneById(copy, json(std::stoll(id)));
        if (zone == nullptr) {
            throw ApiError(404, "qvo_zone_not_found", "Zone inconnue sur la plateforme.");
        }
        answer = zoneForm(state, *zone);
    } else if (kind == "shipping-states") {
        answer = {{"items", regionsOf(parameter(query, "country"))}};
    } else {
        throw ApiError(404, "not_found", "Ressource inconnue.");
    }
    // The option only adds a mark; the data sent is still the current state. Region lists are
    // fixed and go out without it.
    if (_options.deliveryStale && kind != "shipping-states") {
        answer["stale"] = true;
    }
    return answer;
}

// Takes no lock and checks no session itself, unlike deliveryRead, so the caller must have done
// both. The edits go to a local copy: a return before saveDeliveryState drops them all, which lets
// the checks and the edits below be interleaved.
json SimulatorStore::applyDeliveryAction(const std::string& action, const json& request) {
    json state = deliveryState();
    if (action == "delivery.save") {
        // The revision is compared before the content, so a form that is both stale and invalid is
        // answered as a conflict.
        if (member(request, "revision") != revisionOf(state.at("time"))) {
            return conflict();
        }
        const json& patch = member(request, "patch");
        // These two settings are required in each patch, while the slot length and the days are
        // optional. Settings not named here, such as "order_per_slot", keep their stored value.
        if (!patch.is_object() || !member(patch, "delivery_support").is_boolean() ||
            !member(patch, "preorder_date").is_number_integer()) {
            return rejected("invalid_request", "Réglages de livraison invalides.");
        }
        json& time = state["time"];
        time["delivery_support"] = patch.at("delivery_support");
        time["preorder_date"] = patch.at("preorder_date");
        if (patch.contains("delivery_time_slot")) {
            time["delivery_time_slot"] = patch.at("delivery_time_slot");
        }
        if (patch.contains("days")) {
            const json& days = patch.at("days");
            // The days come as a full week or not at all. A refusal at this point also loses the
            // settings assigned just above, because the copy has not been saved.
            if (!days.is_array() || days.size() != 7) {
                return rejected("invalid_request", "Jours de livraison invalides.");
            }
            for (const auto& sent : days) {
                for (auto& kept : time["days"]) {
                    // Days are paired by key, not by position, so the client may send them in
                    // another order and the stored order is kept.
                    if (kept.at("key") == member(sent, "key")) {
                        // Only a literal true enables the day; a missing value or one of another
                        // type turns it off.
                        kept["enabled"] = member(sent, "enabled") == true;
                        kept["opening_times"] = member(sent, "opening_times");
                        kept["closing_times"] = member(sent, "closing_times");
                    }
                }
            }
        }
        saveDeliveryState(state);
        // The reply carries the revision after the change, so the client can save again without
        // reading the form first.
        return {{"state", "applied"}, {"data", {{"revision", revisionOf(state.at("time"))}}}};
    }
    if (action == "partner.save") {
        for (auto& city : state["cities"]) {
            if (city.at("city_code") != member(request, "city_code")) {
                continue;
            }
            if (member(request, "revision") != revisionOf(city)) {
                return conflict();
            }
            const json& company = member(request, "company_id");
            const json& enabled = member(request, "enabled");
            // The type is tested first, because the lookup converts the id to an integer. Id 0
            // with enabled false clears the city; id 12 with enabled false assigns a company but
            // leaves it off; id 0 with enabled true is refused.
            if (!company.is_number_integer() || !enabled.is_boolean() ||
                (company != 0 && companyOf(state, company.get<std::int64_t>()).is_null()) ||
                (enabled == true && company == 0)) {
                return rejected("invalid_request", "Partenaire invalide pour cette ville.");
            }
            city["company_id"] = company;
            city["enabled"] = enabled;
            saveDeliveryState(state);
            return {{"state", "applied"}, {"data", {{"revision", revisionOf(city)}}}};
        }
        return rejected("qvo_city_not_found", "Ville inconnue sur la plateforme.");
    }
    if (action == "shipping.save") {
        json* zone = zoneById(state, member(request, "zone_id"));
        if (zone == nullptr) {
            return rejected("qvo_zone_not_found", "Zone inconnue sur la plateforme.");
        }
        // The revision covers the whole zone with its methods and destinations, so a change to one
        // method makes a form opened for another method of the same zone stale.
        if (member(request, "revision") != revisionOf(*zone)) {
            return conflict();
        }
        const json& change = member(request, "change");
        json& methods = (*zone)["methods"];
        // Looks the method up by instance id among this zone's methods only; an id belonging to
        // another zone counts as not found.
        const auto method = [&]() -> json* {
            for (auto& entry : methods) {
                if (entry.at("instance_id") == member(request, "instance_id")) {
                    return &entry;
                }
            }
            return nullptr;
        };
        // A title is required and each value must be text, so a cost sent as the number 1500 is
        // refused. This also keeps decimal numbers out of the zone, which revisionOf could not
        // hash.
        const auto settingsOk = [&] {
            const json& settings = member(request, "settings");
            if (!settings.is_object() || !member(settings, "title").is_string() ||
                member(settings, "title").get<std::string>().empty()) {
                return false;
            }
            return std::all_of(settings.begin(), settings.end(), [](const json& value) { return value.is_string(); });
        };
        if (change == "add") {
            if (!settingsOk()) {
                return rejected("invalid_request", "Tarif fixe invalide.");
            }
            // The counter is shared by the zones and only goes up, so the id of a deleted method
            // is not given to a later one.
            const std::int64_t id = state.at("next_instance").get<std::int64_t>();
            state["next_instance"] = id + 1;
            zone = zoneById(state, member(request, "zone_id"));
            (*zone)["methods"].push_back(
                {{"instance_id", id}, {"enabled", true}, {"settings", request.at("settings")}});
        } else if (change == "edit" || change == "toggle" || change == "delete") {
            json* found = method();
            if (found == nullptr) {
                return rejected("qvo_method_not_found", "Ce tarif fixe n’existe plus sur le site.");
            }
            if (change == "edit") {
                if (!settingsOk()) {
                    return rejected("invalid_request", "Tarif fixe invalide.");
                }
                (*found)["settings"] = request.at("settings");
            } else if (change == "toggle") {
                if (!member(request, "enabled").is_boolean()) {
                    return rejected("invalid_request", "Tarif fixe invalide.");
                }
                (*found)["enabled"] = request.at("enabled");
            } else {
                // Copied before the removal: std::remove_if moves entries within the array that
                // found points into, so a reference to the id could change its value halfway
                // through.
                const json id = found->at("instance_id");
                methods.erase(std::remove_if(methods.begin(), methods.end(),
                                             [&id](const json& entry) { return entry.at("instance_id") == id; }),
                              methods.end());
            }
        } else if (change == "locations") {
            // The list sent replaces the stored one completely, and an empty array clears it. Up
            // to 200 entries pass; 201 are refused.
            const json& sent = member(request, "locations");
            if (!sent.is_array() || sent.size() > 200) {
                return rejected("invalid_request", "Destinations invalides.");
            }
            json locations = json::array();
            for (const auto& entry : sent) {
                const json& code = member(entry, "code");
                const json& type = member(entry, "type");
                if (!code.is_string() || !type.is_string() ||
                    (type != "country" && type != "continent" && type != "state" && type != "postcode")) {
                    return rejected("invalid_request", "Destinations invalides.");
                }
                // The label is worked out here and one sent by the client is ignored. A state
                // "FR:75" has no label, as France has no regions in regionsOf, and one such entry
                // refuses the whole list.
                const std::string label = labelOf(type.get<std::string>(), code.get<std::string>());
                if (label.empty()) {
                    return rejected("invalid_request", "Destination inconnue.");
                }
                locations.push_back({{"code", code}, {"label", label}, {"type", type}});
            }
            (*zone)["locations"] = locations;
        } else {
            return rejected("invalid_request", "Modification inconnue.");
        }
        saveDeliveryState(state);
        zone = zoneById(state, member(request, "zone_id"));
        return {{"state", "applied"}, {"data", {{"revision", revisionOf(*zone)}}}};
    }
    return rejected("qvo_unknown_action", "Action inconnue de la plateforme.");
}

} // namespace tlr::sim
