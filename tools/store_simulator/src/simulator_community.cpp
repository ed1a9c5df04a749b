// The demo vendor's community on the marketplace: the verification sections (one refused), its documents,
// badges with levels, 40 followers, 30 products to suggest, 30 customer reviews with every media type, the
// review history and notifications, and the follower campaigns. Demo media links are empty or under
// ".invalid", so nothing is ever fetched from them. The reviews synchronisation answers "unchanged" when the
// register already holds the page's etag.

#include "simulator_store.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/json_member.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>
#include <sstream>

using nlohmann::json;

namespace tlr::sim {

namespace {

// Every answer names this vendor, except that reviews-sync can be told by an option to answer with
// the next number instead.
constexpr std::int64_t kVendor = 501;
// The page size is fixed here and cannot be chosen by the caller. The 40 followers and 30 reviews
// both exceed it, so a second page exists in the demo data.
constexpr std::size_t kPage = 25;
// The whole community state is one JSON text under this key. With another key, communityState
// would find nothing and seed a fresh demo state, leaving the saved changes behind.
constexpr const char* kStateKey = "qvo.community.v1";

// Hashes the canonical form of the value, so equal content gives equal text. Cache keys, the
// verification revision, the review etag and campaign ids all rely on that repeatability.
std::string hex64(const json& value) {
    return crypto::toHex(crypto::sha256(canonicalJson(value)));
}

// An absent parameter and an empty one give the same result, which is why the filters below treat
// an empty text as "no filter".
std::string parameter(const std::map<std::string, std::string>& query, const char* name) {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

int pageOf(const std::map<std::string, std::string>& query) {
    const std::string text = parameter(query, "page");
    if (text.empty()) {
        return 1;
    }
    // The order of the tests matters: at most three characters, all digits, are let through to
    // std::stoi, so it can neither throw nor overflow. "0" and "101" are refused, while "100" is
    // accepted and "007" is read as 7.
    if (text.size() > 3 || !std::all_of(text.begin(), text.end(), ::isdigit) || std::stoi(text) < 1 ||
        std::stoi(text) > 100) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : page.");
    }
    return std::stoi(text);
}

// A day of the demo month as the platform writes it for display, and as ISO text.
std::string demoDisplay(int day, const char* time) {
    // Pads the day to two digits: day 5 with "09:30" gives "05/12/2026 09:30".
    return std::string(day < 10 ? "0" : "") + std::to_string(day) + "/12/2026 " + time;
}
// The seconds are added here, so the time must be given as hours and minutes only: day 10 with
// "08:00" gives "2026-12-10T08:00:00Z".
std::string demoIso(int day, const char* time) {
    return "2026-12-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T" + time + ":00Z";
}
json demoDate(int day, const char* time) {
    return {{"display", demoDisplay(day, time)}};
}

// A rating drawn as the platform draws it: filled stars, then empty ones.
std::string demoStars(int value) {
    // Five characters always come out: a value of 2 gives two filled stars and three empty ones.
    std::string stars;
    for (int i = 1; i <= 5; ++i) {
        stars += i <= value ? "\u2605" : "\u2606";
    }
    return stars;
}

json demoMedium(int review, int index) {
    static const char* types[] = {"image", "video", "audio", "file"};
    static const char* mimes[] = {"image/jpeg", "video/mp4", "audio/mpeg", "application/pdf"};
    static const char* names[] = {"photo.jpg", "video.mp4", "message.mp3", "facture.pdf"};
    // The kind moves on by one with each index, so a review with four or more media shows all four
    // types. Review 3 starts with a file (3 % 4 = 3) and goes on with an image (4 % 4 = 0). The
    // three tables above must keep the same order, since one index reads them all.
    const int kind = (review + index) % 4;
    // Even indexes have an empty address and odd ones an unreachable one, so a client meets both
    // cases. The cache key hashes the review and the index, not the address, so it stays distinct
    // even where the address is empty.
    return {{"type", types[kind]},
            {"url", index % 2 == 0
                        ? ""
                        : "https://media.example.invalid/r" + std::to_string(review) + "/" + std::to_string(index)},
            {"thumbnail", ""},
            {"filename", names[kind]},
            {"mime_type", mimes[kind]},
            {"cache_key", hex64(json{{"review", review}, {"media", index}})},
            {"size", 2048 * (index + 1)}};
}

// Everything is computed from loop counters, with no clock and no random numbers, so two fresh
// registers start with identical data, hashes and etags.
json demoState() {
    json state;
    static const char* cities[] = {"Ouagadougou", "Bobo-Dioulasso", "Koudougou", "Banfora"};
    static const char* names[] = {"Awa", "Issa", "Mariam", "Paul", "Fatim", "Salif", "Aminata", "Boris"};
    json followers = json::array();
    // Names repeat every 8 followers and cities every 4, so a given name always comes with the
    // same city, and each city has ten followers. The day followed is i % 28 + 1, which stays
    // between 01 and 28 and is thus a valid November date: follower 27 gets the 28th, follower 28
    // the 1st.
    for (int i = 1; i <= 40; ++i) {
        followers.push_back({{"id", 7000 + i},
                             {"name", std::string(names[i % 8]) + " " + std::to_string(i)},
                             {"email_masked", "c***" + std::to_string(i) + "@exemple.bf"},
                             {"avatar", i % 5 == 0 ? "https://avatars.example.invalid/" + std::to_string(i) : ""},
                             {"city", cities[i % 4]},
                             {"followed_at", "2026-11-" + std::string(i % 28 + 1 < 10 ? "0" : "") +
                                                 std::to_string(i % 28 + 1) + "T10:00:00Z"}});
    }
    state["followers"] = followers;
    json products = json::array();
    // Ids run from 9101 to 9130, and the reviews below use the same formula, so review i refers to
    // product i of this list.
    for (int i = 1; i <= 30; ++i) {
        products.push_back({{"id", 9100 + i},
                            {"title", "Produit de la boutique " + std::to_string(i)},
                            {"price", std::to_string(500 * i) + " FCFA"},
                            {"image", ""}});
    }
    state["products"] = products;
    json reviews = json::array();
    // These texts keep their tags and entities on purpose of the "full" field. Texts and excerpts
    // are both read with i % 4, so a text added or moved here needs the same change in the
    // excerpts.
    static const char* texts[] = {"<p>Très bon accueil, livraison rapide.</p>", "<p>A&amp;B&nbsp;C</p>",
                                  "<p>Produit conforme, je recommande.</p>", "<p>Emballage abîmé&nbsp;!</p>"};
    // The platform's own short form of each text, without markup.
    static const char* excerpts[] = {"Très bon accueil, livraison rapide.", "A&B C", "Produit conforme, je recommande.",
                                     "Emballage abîmé !"};
    for (int i = 1; i <= 30; ++i) {
        json media = json::array();
        // The number of media runs from 0 to 5: review 5 has five, review 6 has none.
        for (int m = 0; m < i % 6; ++m) {
            media.push_back(demoMedium(i, m));
        }
        // The remainders mix the cases so that filters can be combined: review 21 is both new (21
        // % 3 = 0) and reported (21 % 7 = 0), with a rating of 2. "can_report" starts as the
        // opposite of "reported", a pairing the reviews.report action maintains.
        reviews.push_back({{"id", 3000 + i},
                           {"content", {{"full", texts[i % 4]}, {"excerpt", excerpts[i % 4]}}},
                           {"customer", {{"name", std::string(names[i % 8]) + " " + std::to_string(i)}}},
                           {"rating", {{"value", i % 5 + 1}, {"stars", demoStars(i % 5 + 1)}}},
                           {"is_new", i % 3 == 0},
                           {"reported", i % 7 == 0},
                           {"can_report", i % 7 != 0},
                           {"date", demoDate(i % 18 + 1, "09:30")},
                           {"media", media},
                           {"product",
                            {{"id", 9100 + i},
                             {"title", "Produit de la boutique " + std::to_string(i)},
                             {"thumbnail", ""},
                             {"thumbnail_key", hex64(json{{"cover", i}})}}}});
    }
    state["reviews"] = reviews;
    json history = json::array();
    // This list is fixed: the actions at the end of the file change review flags but add no
    // history rows.
    for (int i = 1; i <= 12; ++i) {
        history.push_back({{"id", 4000 + i},
                           {"label", i % 2 == 0 ? "Commentaire signalé" : "Commentaire lu"},
                           {"snapshot", {{"product_title", "Produit de la boutique " + std::to_string(i)}}},
                           {"actor", {{"name", "Awa Ouédraogo"}}},
                           {"created_at_display", demoDisplay(10, "08:00")},
                           {"created_at", demoIso(10, "08:00")}});
    }
    state["history"] = history;
    json notifications = json::array();
    // Notifications 3, 6 and 9 start as read and the others as unread. Numbers 4 and 8 have an
    // empty id, so a client cannot count on each row having one of its own.
    for (int i = 1; i <= 10; ++i) {
        // Most carry their text with markup; a few only the older "message".
        json notification = {{"id", i % 4 == 0 ? "" : "n" + std::to_string(i)},
                             {"status", i % 3 == 0 ? "read" : "unread"},
                             {"created_at", demoDate(12, "08:00")}};
        // Numbers 5 and 10 keep the "text" key but with null, so a reader has to test the value,
        // not just the presence of the key, before turning to "message".
        if (i % 5 == 0) {
            notification["text"] = nullptr;
            notification["message"] = "Nouveau commentaire sur votre boutique";
        } else {
            notification["text"] = "Nouveau commentaire sur <b>votre boutique</b>&nbsp;!";
        }
        notifications.push_back(notification);
    }
    state["notifications"] = notifications;
    json badges = json::array();
    static const char* badgeNames[] = {"Vendeur vérifié", "Livraison rapide", "Service client", "Top ventes"};
    for (int i = 0; i < 4; ++i) {
        json levels = json::array();
        // Badge i gets i levels, so the last one has three and the first none from this loop.
        // Level 1 leaves its acquired text empty; level 2 gives "20 ventes".
        for (int l = 1; l <= i; ++l) {
            levels.push_back({{"level", l},
                              {"acquired_data", l == 1 ? "" : std::to_string(10 * l) + " ventes"},
                              {"level_data", "Palier " + std::to_string(l)},
                              {"created_at", demoDisplay(l, "10:00")}});
        }
        if (i == 0) {
            // A badge without levels of its own: one level without number.
            levels.push_back({{"level", nullptr}, {"acquired_data", "Dossier validé"}, {"created_at", demoDisplay(2, "10:00")}});
        }
        // std::max keeps the first badge, whose index is 0, at "Niveau 1 sur 3" rather than level
        // 0.
        badges.push_back({{"name", badgeNames[i]},
                          {"description", "Décerné par la plateforme selon l’activité de la boutique."},
                          {"logo_url", ""},
                          {"event_label", "Activité de la boutique"},
                          {"level_label", "Niveau " + std::to_string(std::max(i, 1)) + " sur 3"},
                          {"levels", levels}});
    }
    state["badges"] = badges;
    // Document 61 is attached to the identity section and 62 to the trader section below. 63 is
    // attached to none, so the verification read lists it as available.
    state["documents"] = json::array({{{"id", 61}, {"filename", "cni-recto.jpg"}, {"is_image", true}},
                                      {{"id", 62}, {"filename", "registre.pdf"}, {"is_image", false}},
                                      {{"id", 63}, {"filename", "facture-electricite.pdf"}, {"is_image", false}}});
    // Each section is keyed by the name that verification.save must use, since that action refuses
    // unknown keys. The attachment lists are built with json::array so that an empty one is still
    // an array and not null. The phone section has no such list.
    state["methods"] = {{"phone",
                         {{"enabled", true},
                          {"label", "Téléphone"},
                          {"status", "approved"},
                          {"badge_required", true},
                          {"number", "70 00 00 00"},
                          {"country_code", "+226"}}},
                        {"id_card",
                         {{"enabled", true},
                          {"label", "Pièce d’identité"},
                          {"status", "rejected"},
                          {"required", true},
                          {"help_text", "Recto et verso de la pièce, lisibles."},
                          {"rejected_reason", "Photo illisible."},
                          {"document_type", "CNI"},
                          {"document_number", "B1234567"},
                          {"notes", ""},
                          {"attachment_ids", json::array({61})}}},
                        {"trader_card",
                         {{"enabled", true},
                          {"label", "Carte de commerçant"},
                          {"status", "pending"},
                          {"document_number", ""},
                          {"notes", ""},
                          {"attachment_ids", json::array({62})}}},
                        {"address",
                         {{"enabled", true},
                          {"label", "Adresse"},
                          {"status", "none"},
                          {"line_1", "Avenue Kwame N’Krumah"},
                          {"line_2", ""},
                          {"city", "Ouagadougou"},
                          {"state", ""},
                          {"zip", ""},
                          {"country", "BF"},
                          {"notes", ""},
                          {"attachment_ids", json::array()}}},
                        {"company",
                         {{"enabled", false},
                          {"label", "Société"},
                          {"status", "none"},
                          {"company_name", ""},
                          {"registration_number", ""},
                          {"tax_number", ""},
                          {"notes", ""},
                          {"attachment_ids", json::array()}}}};
    // Starts empty and is keyed by campaign id: followers.suggest adds entries and the
    // followers-campaign read advances them.
    state["campaigns"] = json::object();
    return state;
}

// Lowercases copies of both texts and looks for one inside the other, so "awa" finds "Awa 8". An
// empty needle would match everything; the callers test for that before calling.
bool contains(const std::string& haystack, const std::string& needle) {
    std::string a = haystack;
    std::string b = needle;
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    return a.find(b) != std::string::npos;
}

// One page of 25 rows of a list, with its pagination.
json paged(const std::vector<json>& rows, int page) {
    json items = json::array();
    // The page counts from 1, and pageOf has already refused anything lower, so the subtraction
    // cannot wrap. With 40 rows, page 1 holds rows 0 to 24 and has more (40 > 25); page 2 holds
    // rows 25 to 39 and has none (40 < 50). A page beyond the end gives an empty list with the
    // total still filled in.
    const std::size_t start = static_cast<std::size_t>(page - 1) * kPage;
    for (std::size_t i = start; i < rows.size() && i < start + kPage; ++i) {
        items.push_back(rows[i]);
    }
    return {{"vendor_id", kVendor},
            {"items", items},
            {"pagination", {{"page", page}, {"has_more", rows.size() > start + kPage}, {"total", rows.size()}}}};
}

// A review must pass every filter given, and the stored order is kept. Both the plain list and the
// synchronisation use this function, so the same query gives them the same rows.
std::vector<json> filteredReviews(const json& state, const std::map<std::string, std::string>& query) {
    const std::string search = parameter(query, "search");
    const std::string rating = parameter(query, "rating");
    const std::string report = parameter(query, "report_status");
    const std::string seen = parameter(query, "seen_status");
    std::vector<json> rows;
    for (const auto& review : state.at("reviews")) {
        // The search looks at the text with its markup, not at the excerpt, and at the customer's
        // name; a match in either is enough.
        if (!search.empty() && !contains(review.at("content").at("full").get<std::string>(), search) &&
            !contains(review.at("customer").at("name").get<std::string>(), search)) {
            continue;
        }
        // "0" means any rating, like an empty value. The comparison is between texts, so "05"
        // matches no review.
        if (!rating.empty() && rating != "0" && std::to_string(review.at("rating").at("value").get<int>()) != rating) {
            continue;
        }
        // Only these two words filter; any other value, empty included, lets all reviews through.
        // The seen filter below works the same way.
        if ((report == "reported" && review.at("reported") != true) ||
            (report == "not_reported" && review.at("reported") == true)) {
            continue;
        }
        if ((seen == "new" && review.at("is_new") != true) || (seen == "seen" && review.at("is_new") == true)) {
            continue;
        }
        rows.push_back(review);
    }
    return rows;
}

std::vector<std::int64_t> idList(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) {
        // Twelve digits at most keep std::stoll well within 64 bits. An empty text gives an empty
        // list, since the loop never runs, but an empty part between two commas is refused.
        // Repeated ids are kept as sent.
        if (part.empty() || part.size() > 12 || !std::all_of(part.begin(), part.end(), ::isdigit)) {
            throw ApiError(400, "invalid_request", "Paramètre invalide : known_ids.");
        }
        ids.push_back(std::stoll(part));
    }
    return ids;
}

bool pictureName(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const char* ending : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) {
        const std::string e = ending;
        // The size test comes first because the subtraction would wrap on a name shorter than the
        // ending. "Scan.JPG" counts as a picture, since the name was lowercased above.
        if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
            return true;
        }
    }
    return false;
}

// Every verification document the marketplace holds: the demo's and those uploaded through the local server.
std::vector<json> verificationDocuments(const json& state, SQLite::Database& db) {
    std::vector<json> documents;
    for (const auto& document : state.at("documents")) {
        documents.push_back(document);
    }
    // The uploads are read from the table on each call rather than copied into the stored state,
    // so a new one shows at the next read.
    SQLite::Statement uploaded(db, "SELECT id,file_name FROM qvo_verification_documents ORDER BY id");
    while (uploaded.executeStep()) {
        const std::string name = uploaded.getColumn(1).getString();
        // The replacement name is for display only. The picture test uses the stored name, so a
        // document without a name is not an image.
        documents.push_back({{"id", uploaded.getColumn(0).getInt64()},
                             {"filename", name.empty() ? std::string("justificatif") : name},
                             {"is_image", pictureName(name)}});
    }
    return documents;
}

// Actions report a refusal as ordinary data through this shape, whereas reads throw ApiError.
json rejected(const char* code, const char* message) {
    return {{"state", "rejected"}, {"code", code}, {"message", message}};
}

} // namespace

// The demo state is created at the first call and saved at once; later calls parse the stored
// text. A change to demoState therefore has no effect on a register that already holds a state. No
// lock is taken here: communityRead calls it with the mutex already held.
json SimulatorStore::communityState() {
    if (const auto stored = optionalMeta(kStateKey)) {
        return json::parse(*stored);
    }
    json state = demoState();
    setMeta(kStateKey, state.dump());
    return state;
}

// Replaces the whole stored text, so the caller must pass a complete state: read it with
// communityState, change it, then save it.
void SimulatorStore::saveCommunityState(const json& state) {
    setMeta(kStateKey, state.dump());
}

// One entry for all community reads, chosen by the kind; an unknown kind ends in a 404. The lock
// covers the whole call, because a campaign read also writes and its read, change and save must
// not be interleaved with another call.
json SimulatorStore::communityRead(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::string& kind, const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    // Comes before the state is read, and so before the demo state can be created.
    requireCatalogManager(deviceToken, sessionToken);
    const json state = communityState();
    // Parsed for every kind, so a bad page is refused with a 400 even where the answer has no
    // pages.
    const int page = pageOf(query);
    if (kind == "verification") {
        const std::vector<json> documents = verificationDocuments(state, *_db);
        // A copy, because the loop adds labels and attachments meant for the answer alone. The
        // stored sections stay as they are and serve for the revision below.
        json methods = state.at("methods");
        std::set<std::int64_t> attached;
        for (auto& [key, section] : methods.items()) {
            json attachments = json::array();
            // Turns stored ids into id and file name pairs. An id with no matching document is
            // left out of the answer, and each one found is noted so that it is not offered again
            // as available.
            for (const auto& id : member(section, "attachment_ids")) {
                for (const auto& document : documents) {
                    if (document.at("id") == id) {
                        attachments.push_back({{"id", id}, {"filename", document.at("filename")}});
                        attached.insert(id.get<std::int64_t>());
                    }
                }
            }
            if (key != "phone") {
                section["attachments"] = attachments;
            }
            static const std::map<std::string, std::string> statusLabels{{"approved", "Vérifié"},
                                                                         {"rejected", "Refusé"},
                                                                         {"pending", "En cours d’examen"},
                                                                         {"none", "Non envoyé"}};
            const auto label = statusLabels.find(member(section, "status").get<std::string>());
            // A status outside the table is shown like one that was never sent.
            section["status_label"] = label == statusLabels.end() ? "Non envoyé" : label->second;
        }
        // Documents sent earlier but attached to no section.
        json available = json::array();
        for (const auto& document : documents) {
            if (!attached.contains(document.at("id").get<std::int64_t>())) {
                available.push_back({{"id", document.at("id")}, {"filename", document.at("filename")}});
            }
        }
        // The revision hashes the stored sections only, so it moves when a save changes one but
        // not when a document is merely uploaded. The upload limit is 8 × 1024 × 1024 bytes.
        return {{"vendor_id", kVendor},
                {"revision", hex64(state.at("methods"))},
                {"methods", methods},
                {"overview", {{"overall_status_label", "Dossier incomplet : une pièce a été refusée."}}},
                {"limits", {{"max_files_per_section", 8}}},
                {"available_documents", available},
                {"max_upload_bytes", 8'388'608},
                {"protected_uploads", true}};
    }
    if (kind == "verification-document") {
        // The register names the document "media_id"; older callers sent "document_id".
        const std::string id =
            query.contains("media_id") ? parameter(query, "media_id") : parameter(query, "document_id");
        for (const auto& document : verificationDocuments(state, *_db)) {
            // The number is turned into text rather than the parameter into a number, so a
            // malformed id simply matches nothing and ends in the 404. "media_id" wins whenever it
            // is present.
            if (std::to_string(document.at("id").get<std::int64_t>()) == id) {
                json shown = document;
                shown["available"] = true;
                shown["url"] = "";
                return {{"vendor_id", kVendor}, {"document", shown}};
            }
        }
        throw ApiError(404, "qvo_document_not_found", "Document introuvable.");
    }
    if (kind == "badges") {
        return {{"vendor_id", kVendor}, {"items", state.at("badges")}, {"summary", {{"module_available", true}}}};
    }
    if (kind == "followers") {
        const std::string search = parameter(query, "search");
        const std::string city = parameter(query, "city");
        std::vector<json> rows;
        for (const auto& follower : state.at("followers")) {
            // The city is matched like the name, on a part of it and in any case, so "bobo" is
            // enough for Bobo-Dioulasso.
            if ((!search.empty() && !contains(follower.at("name").get<std::string>(), search)) ||
                (!city.empty() && !contains(follower.at("city").get<std::string>(), city))) {
                continue;
            }
            rows.push_back(follower);
        }
        if (parameter(query, "sort") == "az" || parameter(query, "sort") == "name") {
            // Sorting happens before paging, so the order runs across pages. Names are compared as
            // text: "Awa 16" comes before "Awa 8".
            std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
                return a.at("name").get<std::string>() < b.at("name").get<std::string>();
            });
        }
        json answer = paged(rows, page);
        for (auto& follower : answer["items"]) {
            // The date is copied out first because the same field is replaced just below by an
            // object with two forms. "2026-11-09T10:00:00Z" gives "09/11/2026"; a text under ten
            // characters is passed on unchanged.
            const std::string followed =
                follower.at("followed_at").is_string() ? follower.at("followed_at").get<std::string>() : std::string();
            follower["location_label"] = follower.at("city");
            follower["followed_at"] = {
                {"iso", followed},
                {"date", followed.size() >= 10
                             ? followed.substr(8, 2) + "/" + followed.substr(5, 2) + "/" + followed.substr(0, 4)
                             : followed}};
        }
        json cities = json::array();
        // Repeats the cities of demoState, so a city added there must be added here to appear
        // among the filter choices.
        for (const char* name : {"Ouagadougou", "Bobo-Dioulasso", "Koudougou", "Banfora"}) {
            cities.push_back({{"value", name}, {"label", name}});
        }
        answer["module_available"] = true;
        // Counts all followers whatever the filters, while the total in the pagination counts only
        // the rows that matched.
        answer["total_followers"] = state.at("followers").size();
        answer["summary"] = {{"followers_count", state.at("followers").size()}};
        answer["filters"] = {{"city_options", cities}};
        return answer;
    }
    if (kind == "follower-products") {
        const std::string search = parameter(query, "search");
        std::vector<json> rows;
        for (const auto& product : state.at("products")) {
            if (search.empty() || contains(product.at("title").get<std::string>(), search)) {
                // The stored fields take the names used by this answer, and the price gains markup
                // that a client has to strip or render.
                rows.push_back({{"id", product.at("id")},
                                {"title", product.at("title")},
                                {"thumbnail", product.at("image")},
                                {"price_text", "<span>" + product.at("price").get<std::string>() + "</span>"}});
            }
        }
        return paged(rows, page);
    }
    if (kind == "followers-campaign") {
        // This read changes the state, so it works on a copy. Looking up an unknown id adds a null
        // entry to that copy, which the next test catches; the copy is then dropped unsaved.
        json advanced = state;
        json& campaign = advanced["campaigns"][parameter(query, "campaign_id")];
        if (!campaign.is_object()) {
            throw ApiError(404, "qvo_campaign_not_found", "Envoi introuvable.");
        }
        // A campaign moves on by twenty followers each time its progress is read.
        const std::int64_t total = campaign.at("total").get<std::int64_t>();
        // The minimum stops the count at the total. A campaign of 40 reads 20 and "processing",
        // then 40 and "completed", and stays there. One with no followers is completed at the
        // first read.
        const std::int64_t sent = std::min<std::int64_t>(total, campaign.at("sent_count").get<std::int64_t>() + 20);
        campaign["sent_count"] = sent;
        campaign["offset"] = sent;
        campaign["status"] = sent >= total ? "completed" : "processing";
        saveCommunityState(advanced);
        json answer = campaign;
        // Added after saving, so the stored campaign does not contain it.
        answer["vendor_id"] = kVendor;
        return answer;
    }
    if (kind == "reviews") {
        return paged(filteredReviews(state, query), page);
    }
    if (kind == "reviews-history") {
        return {{"vendor_id", kVendor}, {"items", state.at("history")}};
    }
    if (kind == "reviews-notifications") {
        return {{"vendor_id", kVendor}, {"items", state.at("notifications")}};
    }
    if (kind == "reviews-sync") {
        if (_options.reviewsSyncForbidden) {
            throw ApiError(
                403, "qvo_scope",
                "Autorisez cette rubrique dans la connexion Desktop de votre compte vendeur, puis actualisez.");
        }
        const std::vector<json> rows = filteredReviews(state, query);
        json answer = paged(rows, page);
        std::set<std::int64_t> existing;
        // Built from all reviews, not from the filtered page. Otherwise a review the client knows
        // from another page or filter would be reported as deleted.
        for (const auto& review : state.at("reviews")) {
            existing.insert(review.at("id").get<std::int64_t>());
        }
        json checked = json::array();
        json deleted = json::array();
        for (const auto id : idList(parameter(query, "known_ids"))) {
            checked.push_back(id);
            if (!existing.contains(id)) {
                deleted.push_back(id);
            }
        }
        // Taken before the fields below are added, so it depends on the page's rows and pagination
        // alone. The ids the client says it knows, or the other vendor option, do not alter it.
        const std::string etag = hex64(answer);
        const std::int64_t vendor = _options.reviewsOtherVendor ? kVendor + 1 : kVendor;
        answer["vendor_id"] = vendor;
        answer["sync_protocol"] = 1;
        answer["etag"] = etag;
        answer["cache_binding"] = contentHash(json{{"reviews_of", kVendor}});
        answer["checked_ids"] = checked;
        answer["deleted_ids"] = deleted;
        // A deletion forces a full answer even when the etag matches. In the unchanged case only
        // the rows are removed; the pagination, the etag and the checked ids are still sent.
        if (parameter(query, "if_none_match") == etag && deleted.empty()) {
            answer.erase("items");
            answer["unchanged"] = true;
        } else {
            answer["unchanged"] = false;
        }
        return answer;
    }
    throw ApiError(404, "not_found", "Ressource inconnue.");
}

// Each action changes a copy of the state and saves it once at the end, so a refusal on the way
// leaves the register untouched. It takes no lock and checks no access itself; both rest with the
// caller.
json SimulatorStore::applyCommunityAction(const std::string& action, const json& request) {
    json state = communityState();
    if (action == "verification.save") {
        const json& sections = member(request, "sections");
        if (!sections.is_object()) {
            return rejected("invalid_request", "Vérification invalide.");
        }
        for (const auto& [key, section] : sections.items()) {
            if (!state.at("methods").contains(key) || !section.is_object()) {
                return rejected("invalid_request", "Vérification invalide.");
            }
            // Merges field by field, so a field that is not sent keeps its stored value. The
            // status is set after this loop, which overrides any status in the request.
            for (const auto& [name, value] : section.items()) {
                state["methods"][key][name] = value;
            }
            state["methods"][key]["status"] = "pending";
        }
        saveCommunityState(state);
        return {{"state", "applied"}, {"data", {{"message", "Vérification envoyée."}}}};
    }
    if (action == "followers.suggest") {
        const json& product = member(request, "product_id");
        const json& followers = member(request, "follower_ids");
        // The follower list must be an array even when all followers are chosen, although it is
        // not used for the count in that case.
        if (!product.is_number_integer() || !followers.is_array() || !member(request, "message").is_string() ||
            !member(request, "all_followers").is_boolean()) {
            return rejected("invalid_request", "Suggestion invalide.");
        }
        const std::size_t total =
            member(request, "all_followers") == true ? state.at("followers").size() : followers.size();
        // The id comes from the request's content, so sending the same request again gives the
        // same id and restarts that campaign from zero.
        const std::string id = "c" + hex64(request).substr(0, 12);
        state["campaigns"][id] = {{"campaign_id", id}, {"status", "queued"}, {"total", total},   {"offset", 0},
                                  {"sent_count", 0},   {"skipped_count", 0}, {"failed_count", 0}};
        saveCommunityState(state);
        return {{"state", "applied"},
                {"data",
                 {{"message", "Suggestion programmée."},
                  {"queued", true},
                  {"campaign_id", id},
                  {"status", "queued"},
                  {"requested_count", total}}}};
    }
    if (action == "reviews.report" || action == "reviews.seen") {
        const bool report = action == "reviews.report";
        // A report names a single review and is wrapped in a list so that both actions share the
        // loop below. Ids that match no review are passed over, and the action is still applied.
        const json ids = report ? json::array({member(request, "comment_id")}) : member(request, "review_ids");
        if (!ids.is_array() || ids.empty()) {
            return rejected("invalid_request", "Commentaires invalides.");
        }
        for (auto& review : state["reviews"]) {
            if (std::find(ids.begin(), ids.end(), review.at("id")) != ids.end()) {
                // The same boolean serves both actions: a report sets "reported" to true, and
                // marking as seen sets "is_new" to false.
                review[report ? "reported" : "is_new"] = report;
                if (report) {
                    review["can_report"] = false;
                }
            }
        }
        saveCommunityState(state);
        return {{"state", "applied"},
                {"data", {{"message", report ? "Commentaire signalé." : "Commentaires marqués comme lus."}}}};
    }
    if (action == "reviews.notifications_read") {
        const json& ids = member(request, "notification_ids");
        // Unlike the review actions, an empty list is accepted here; it changes nothing and is
        // answered as applied.
        if (!ids.is_array()) {
            return rejected("invalid_request", "Notifications invalides.");
        }
        for (auto& notification : state["notifications"]) {
            if (std::find(ids.begin(), ids.end(), notification.at("id")) != ids.end()) {
                notification["status"] = "read";
            }
        }
        saveCommunityState(state);
        return {{"state", "applied"}, {"data", {{"message", "Notifications lues."}}}};
    }
    return {{"state", "rejected"}, {"code", "qvo_unknown_action"}, {"message", "Action inconnue de la plateforme."}};
}

} // namespace tlr::sim
