// The marketplace workspace of the demo vendor: its capabilities, the media library and product list in pages
// of 25 (cursors, search, filters, thumbnail references the register's caches accept), the product form, the
// commands with one stored receipt per operation id, the pending operations and their resumption.

#include "simulator_store.h"

#include "demo_shop.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_domain/json_member.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QString>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include "tlr_domain/std_regex.h"
#include <set>
#include <thread>

using nlohmann::json;

namespace tlr::sim {

namespace {

constexpr std::int64_t kVendorId = 501;
// Catalogue products have no stored workspace id: it is this number plus their position in
// sequence order. ensureWorkspace and workspaceProductRows both count this way and must keep the
// same order and limit, or states would attach to the wrong products.
constexpr std::int64_t kFirstProductId = 9001;
// Follows the same position as the product id, so product 9003 has image 7003.
constexpr std::int64_t kFirstImageId = 7001;
constexpr std::size_t kPageSize = 25;
// Caps catalogue ids at 9040, well below 10001, where the products created in the editor begin.
constexpr std::size_t kMaxWorkspaceProducts = 40;
constexpr std::int64_t kMediaLimit = 200;
constexpr std::int64_t kProductLimit = 50;

// The length is passed explicitly, so zero bytes inside a picture are kept.
std::string blobText(const SQLite::Column& column) {
    return std::string(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
}

// This form of bind takes a length and copies the bytes, so a temporary may be passed, as
// ensureWorkspace does with its generated previews.
void bindBlob(SQLite::Statement& statement, int index, const std::string& bytes) {
    statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

// Gives the hex form of the SHA-256 digest, not of the bytes themselves.
std::string hexOf(const std::string& bytes) {
    return crypto::toHex(crypto::sha256(bytes));
}

// Folds case over Unicode, so "É" matches "é". A search works only when both the searched text and
// the name go through it.
std::string folded(const std::string& text) {
    return toUtf8(QString::fromUtf8(text.data(), qsizetype(text.size())).toCaseFolded());
}

// Judges by the last extension alone, in any case: "photo.JPG" is image/jpeg, while "a.tar.gz", a
// name without a dot, or an extension not listed gives application/octet-stream.
std::string mimeOf(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : folded(fileName.substr(dot + 1));
    if (ext == "png")
        return "image/png";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "webp")
        return "image/webp";
    if (ext == "mp4" || ext == "m4v")
        return "video/mp4";
    if (ext == "mov")
        return "video/quicktime";
    if (ext == "webm")
        return "video/webm";
    if (ext == "pdf")
        return "application/pdf";
    if (ext == "txt")
        return "text/plain";
    if (ext == "csv")
        return "text/csv";
    if (ext == "zip")
        return "application/zip";
    if (ext == "rar")
        return "application/vnd.rar";
    if (ext == "7z")
        return "application/x-7z-compressed";
    return "application/octet-stream";
}

// The four results are the values the media page accepts as `filter`. An unrecognised type counts
// as a document, so each file falls under exactly one filter.
std::string kindOf(const std::string& mime) {
    if (mime.rfind("image/", 0) == 0)
        return "image";
    if (mime.rfind("video/", 0) == 0)
        return "video";
    if (mime == "application/zip" || mime == "application/vnd.rar" || mime == "application/x-7z-compressed") {
        return "archive";
    }
    return "document";
}

// Empty text means the first page. Other text must be a positive number of at most 13 digits
// without a leading zero, which also keeps std::stoll within 64 bits.
std::optional<std::int64_t> cursorOf(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    static const std::regex shape("^[1-9][0-9]{0,12}$");
    if (!std::regex_match(text, shape)) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : before.");
    }
    return std::stoll(text);
}

std::vector<std::int64_t> knownIdsOf(const std::string& text) {
    std::vector<std::int64_t> ids;
    if (text.empty()) {
        return ids;
    }
    // Allows 1 to 128 ids, the same ceiling checkedAndDeleted puts on its answer.
    static const std::regex shape("^[1-9][0-9]{0,12}(,[1-9][0-9]{0,12}){0,127}$");
    if (!std::regex_match(text, shape)) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : known_ids.");
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const auto comma = text.find(',', start);
        // For "12,9001" the first pass takes "12" and moves to position 3; the second finds no
        // comma, so the substring runs to the end and the loop stops after 9001.
        ids.push_back(std::stoll(text.substr(start, comma - start)));
        start = comma == std::string::npos ? text.size() : comma + 1;
    }
    return ids;
}

// One page of rows sorted by id, newest first, starting below `before`.
std::pair<json, std::optional<std::int64_t>> pageOf(std::vector<json> rows, std::optional<std::int64_t> before) {
    // The sort makes the cursor work: each page continues with ids smaller than the last one
    // shown, whatever order the caller collected the rows in.
    std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
        return a.at("id").get<std::int64_t>() > b.at("id").get<std::int64_t>();
    });
    json items = json::array();
    std::optional<std::int64_t> next;
    for (const auto& row : rows) {
        const std::int64_t id = row.at("id").get<std::int64_t>();
        if (before && id >= *before) {
            continue;
        }
        // Tested when another row is waiting, so exactly 25 rows give no cursor. With ids 30 to 1,
        // the first page holds 30 to 6 and the cursor is 6; asking below 6 gives 5 to 1 and no
        // cursor.
        if (items.size() == kPageSize) {
            next = items.back().at("id").get<std::int64_t>();
            break;
        }
        items.push_back(row);
    }
    return {items, next};
}

// What a page tells a client's cache of the ids it keeps: every id of the page checked, then the ids the client
// sent until 128 are checked, those no longer existing listed as deleted.
std::pair<json, json> checkedAndDeleted(const json& items, const std::vector<std::int64_t>& known,
                                        const std::set<std::int64_t>& existing) {
    json checked = json::array();
    json deleted = json::array();
    for (const auto& item : items) {
        checked.push_back(item.at("id"));
    }
    for (const auto id : known) {
        // Ids beyond the limit appear in neither list, so nothing is said about them. A page takes
        // up to 25 places, leaving at least 103 for the client's own ids.
        if (checked.size() >= 128) {
            break;
        }
        // Skips ids already on the page and repeats in the client's list, so an id is checked, and
        // reported deleted, at most once.
        if (std::find(checked.begin(), checked.end(), json(id)) == checked.end()) {
            checked.push_back(id);
            // `existing` must hold the ids found before search and filters. Otherwise an item
            // merely hidden by a search would be reported as deleted and dropped from the client's
            // cache.
            if (!existing.contains(id)) {
                deleted.push_back(id);
            }
        }
    }
    return {checked, deleted};
}

// Decides three things: where applyWorkspaceAction sends the action, which test options apply to
// it in workspaceCommand, and whether its request is hidden in the list of pending operations.
bool isFinanceAction(const std::string& action) {
    return action.starts_with("wallet.") || action.starts_with("payment.") || action.starts_with("social.");
}

// What is kept of a request: a withdrawal code only as its digest, so that neither the stored request nor a
// listing of pending operations holds it, while the same request sent again still matches.
json storedRequest(const json& request) {
    json stored = request;
    if (stored.is_object() && member(stored, "withdraw_pin").is_string()) {
        // The digest must be added before the erase, as it is computed from the field being
        // removed.
        stored["withdraw_pin_sha256"] = hexOf(stored.at("withdraw_pin").get<std::string>());
        stored.erase("withdraw_pin");
    }
    return stored;
}

} // namespace

// Creates the tables on each call but fills in the demo data once, marked by the "qvo_workspace"
// entry. Everything runs in one transaction, so a failure halfway leaves neither the mark nor half
// the data, and the next call starts over.
void SimulatorStore::ensureWorkspace() {
    SQLite::Transaction tx(*_db);
    _db->exec(R"SQL(
CREATE TABLE IF NOT EXISTS qvo_media_info(id INTEGER PRIMARY KEY, mime TEXT NOT NULL, available INTEGER NOT NULL,
  date_gmt TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS qvo_product_state(id INTEGER PRIMARY KEY, status TEXT NOT NULL, revision INTEGER NOT NULL,
  type TEXT NOT NULL, delete_request TEXT, blocked_message TEXT);
CREATE TABLE IF NOT EXISTS qvo_operations(operation_id TEXT PRIMARY KEY, action TEXT NOT NULL, state TEXT NOT NULL,
  created_at TEXT NOT NULL, request TEXT NOT NULL, receipt TEXT);
)SQL");
    if (optionalMeta("qvo_workspace")) {
        tx.commit();
        return;
    }
    // Set before the data is written, which is fine only because it is undone with the rest if the
    // transaction does not commit.
    setMeta("qvo_workspace", "1");
    // The first media (from the relay) are pictures with previews.
    {
        SQLite::Statement existing(*_db, "SELECT id,file_name FROM qvo_media ORDER BY id");
        // The rows are gathered first, so the inserts do not run while the query is still being
        // stepped.
        std::vector<std::pair<std::int64_t, std::string>> rows;
        while (existing.executeStep()) {
            rows.emplace_back(existing.getColumn(0).getInt64(), existing.getColumn(1).getString());
        }
        for (const auto& [id, name] : rows) {
            // OR IGNORE keeps the details of a file that already has some.
            SQLite::Statement info(*_db, "INSERT OR IGNORE INTO qvo_media_info(id,mime,available,date_gmt) "
                                         "VALUES(?,?,1,'2026-11-02 08:30:00')");
            info.bind(1, id);
            info.bind(2, mimeOf(name));
            info.exec();
        }
    }
    // Enough media for two pages: every filter kind, some pictures without a preview, some files the site no
    // longer serves.
    const std::vector<std::string> kinds = {"png", "mp4", "pdf", "zip", "jpg", "mov", "txt", "7z"};
    for (int i = 1; i <= 30; ++i) {
        // i starts at 1, so the first file is demo-01.mp4, and the first png is demo-08. Eight
        // kinds over 30 files give each kind at least three files.
        const std::string ext = kinds[std::size_t(i) % kinds.size()];
        char name[64];
        std::snprintf(name, sizeof name, "demo-%02d.%s", i, ext.c_str());
        const std::string mime = mimeOf(name);
        const bool picture = mime.rfind("image/", 0) == 0;
        // The pictures are the multiples of 4. Of these just demo-20.jpg is also a multiple of 5,
        // so it is the one without a preview. Files 11 (zip) and 22 (txt) are the unavailable
        // ones.
        const bool withPreview = picture && i % 5 != 0;
        const bool available = i % 11 != 0;
        // Each file gets its own colour, and even the thirtieth stays within 24 bits (0x7AD732).
        const std::uint32_t colour = 0x204060u + std::uint32_t(i) * 0x030507u;
        const std::string bytes = picture ? solidPng(colour, 64) : std::string("Fichier de démonstration ") + name;
        SQLite::Statement q(*_db, "INSERT INTO qvo_media(file_name,data,preview) VALUES(?,?,?)");
        q.bind(1, std::string(name));
        bindBlob(q, 2, bytes);
        if (withPreview) {
            bindBlob(q, 3, solidPng(colour, 24));
        } else {
            // Binding without a value stores NULL, which the media page reads as "no preview".
            q.bind(3);
        }
        q.exec();
        SQLite::Statement info(*_db, "INSERT INTO qvo_media_info(id,mime,available,date_gmt) VALUES(?,?,?,?)");
        // Must directly follow the media insert: this id is what joins the two tables, and another
        // insert in between would replace it.
        info.bind(1, _db->getLastInsertRowid());
        info.bind(2, mime);
        info.bind(3, available ? 1 : 0);
        char date[32];
        // Days run from 3 to 27 and minutes from 01 to 30, so the dates are real ones in November.
        std::snprintf(date, sizeof date, "2026-11-%02d 09:%02d:00", 3 + i % 25, i);
        info.bind(4, std::string(date));
        info.exec();
    }
    // The products: the catalogue's first ones, published, with a few to show each case.
    SQLite::Statement q(*_db, "SELECT snapshot FROM products ORDER BY sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(kMaxWorkspaceProducts));
    std::int64_t index = 0;
    std::vector<std::int64_t> ids;
    while (q.executeStep()) {
        ids.push_back(kFirstProductId + index++);
    }
    for (std::size_t n = 0; n < ids.size(); ++n) {
        // The cases sit among the newest products, on the first page.
        const std::size_t i = ids.size() - 1 - n;
        std::string status = "publish";
        std::string type = "simple";
        json deleteRequest;
        std::string blocked;
        if (n == 1) {
            status = "pause";
        } else if (n == 2) {
            status = "pause";
            // This text makes the product impossible to publish again: the product list shows it
            // with can_publish false, and "product.publish_paused" is refused with the same
            // message.
            blocked = "Renouvelez votre pack pour republier ce produit.";
        } else if (n == 3) {
            deleteRequest = {{"status", "pending"}};
        } else if (n == 4) {
            type = "variable";
        } else if (n == 5) {
            status = "draft";
        } else if (n == 6) {
            status = "pending";
        } else if (n == 7) {
            type = "grouped";
        }
        // A state that already exists for the id is kept, with its revision.
        SQLite::Statement state(*_db, "INSERT OR IGNORE INTO qvo_product_state(id,status,revision,type,"
                                      "delete_request,blocked_message) VALUES(?,?,1,?,?,?)");
        state.bind(1, ids[i]);
        state.bind(2, status);
        state.bind(3, type);
        if (deleteRequest.is_null()) {
            state.bind(4);
        } else {
            state.bind(4, canonicalJson(deleteRequest));
        }
        if (blocked.empty()) {
            state.bind(5);
        } else {
            state.bind(5, blocked);
        }
        state.exec();
    }
    tx.commit();
}

// Counts from the stored states at each call, so a product published or paused shows at once.
// Published and pending products use up places; paused ones count towards the total alone, and
// drafts nowhere. The demo data with 40 products gives 37 used, 2 paused and 13 remaining. Takes
// no lock: the calling methods already hold _mutex.
json SimulatorStore::workspaceSubscription() {
    std::int64_t used = 0;
    std::int64_t paused = 0;
    SQLite::Statement q(*_db, "SELECT status FROM qvo_product_state");
    while (q.executeStep()) {
        const std::string status = q.getColumn(0).getString();
        if (status == "publish" || status == "pending") {
            ++used;
        } else if (status == "pause") {
            ++paused;
        }
    }
    // A full pack is shown by lowering the limit to what is in use, which leaves 0 remaining and
    // forbids new products whatever the number in use.
    const std::int64_t limit = _options.workspacePackFull ? used : kProductLimit;
    json subscription{{"has_module", true},
                      {"pack_title", "Pack Essentiel"},
                      {"has_active_pack", true},
                      {"product_limit", limit},
                      {"used_products", used},
                      {"remaining_products", std::max<std::int64_t>(0, limit - used)},
                      {"total_products", used + paused},
                      {"paused_products", paused},
                      {"pack_end_date", "2027-06-30"},
                      {"counted_statuses", json::array({"publish", "pending"})},
                      {"can_create_product", limit > used}};
    // The exact opposite of the can_create_product test. applyWorkspaceAction relies on this: when
    // creation is not allowed it reads error_message without checking that it is there.
    if (limit <= used) {
        subscription["error_message"] = "Votre pack est complet : retirez un produit ou changez de pack.";
    }
    return subscription;
}

json SimulatorStore::workspaceCapabilities(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    json answer = {
        {"scopes", {{"media_read", true}, {"media_write", true}, {"catalog_write", true}, {"stock_write", true}}},
        {"max_upload_bytes", _options.workspaceMaxUpload}};
    // Each marketplace section: its read and write scopes, and its service flag beside them.
    for (const char* scope : {"delivery", "partners", "shipping", "subscription", "store", "verification", "badges",
                              "followers", "reviews", "wallet", "payment", "social"}) {
        answer["scopes"][std::string(scope) + "_read"] = true;
        answer["scopes"][std::string(scope) + "_write"] = true;
        answer[std::string(scope) + "_service"] = true;
    }
    // Set apart from the loop because the names differ: the scopes say "coupons", the service flag
    // "coupon".
    answer["scopes"]["coupons_read"] = true;
    answer["scopes"]["coupons_write"] = true;
    answer["coupon_service"] = true;
    // The review cache protocol and the follower campaigns of the community screens.
    answer["reviews_cache_protocol"] = 1;
    answer["follower_campaign_service"] = true;
    // The platform's protection of withdrawals: without it the register offers none.
    answer["wallet_guard"] = !_options.financeGuardOff;
    return answer;
}

// With the reviewsOtherVendor option the answer names vendor 502, while the binding stays that of
// 501, so a client can be tested against data belonging to someone else.
json SimulatorStore::reviewsContext(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    // The binding names this vendor's review data on the marketplace: fixed for the demo vendor.
    return {{"authorized", true},
            {"sync_protocol", 1},
            {"cache_binding", contentHash(json{{"reviews_of", kVendorId}})},
            {"vendor_id", _options.reviewsOtherVendor ? kVendorId + 1 : kVendorId}};
}

// Reads the whole library, filters it in code and cuts the page last. That way the totals and the
// list of existing ids cover all files, while the items cover just what was asked for.
json SimulatorStore::workspaceMediaPage(const std::string& deviceToken, const std::string& sessionToken,
                                        const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const auto param = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    // The parameter must be present but may be empty, which means no search.
    if (!query.contains("q")) {
        throw ApiError(400, "invalid_request", "Paramètre manquant : q.");
    }
    const std::string search = folded(param("q"));
    const std::string filter = param("filter");
    if (!filter.empty() && filter != "image" && filter != "video" && filter != "document" && filter != "archive") {
        throw ApiError(400, "invalid_request", "Paramètre invalide : filter.");
    }
    const auto before = cursorOf(param("before"));
    const auto known = knownIdsOf(param("known_ids"));
    const bool stale = _options.workspaceStale;
    std::vector<json> rows;
    std::set<std::int64_t> existing;
    std::int64_t count = 0;
    // The outer join keeps files that have no details row. For them the code below takes the type
    // from the name, counts the file as available and gives a fixed date.
    SQLite::Statement q(*_db, "SELECT m.id,m.file_name,length(m.data),m.preview,i.mime,i.available,i.date_gmt "
                              "FROM qvo_media m LEFT JOIN qvo_media_info i ON i.id=m.id "
                              "WHERE coalesce(i.deleted,0)=0 ORDER BY m.id");
    while (q.executeStep()) {
        ++count;
        const std::int64_t id = q.getColumn(0).getInt64();
        // Recorded before the filter and the search, as checkedAndDeleted needs; the count above
        // is taken early for the same reason.
        existing.insert(id);
        const std::string name = q.getColumn(1).getString();
        const std::string mime = q.getColumn(4).isNull() ? mimeOf(name) : q.getColumn(4).getString();
        if (!filter.empty() && kindOf(mime) != filter) {
            continue;
        }
        if (!search.empty() && folded(name).find(search) == std::string::npos) {
            continue;
        }
        const bool preview = !q.getColumn(3).isNull();
        const bool available = q.getColumn(5).isNull() || q.getColumn(5).getInt() == 1;
        json row{{"id", id},
                 {"name", name},
                 {"filename", name},
                 {"mime", mime},
                 {"size", q.getColumn(2).getInt64()},
                 {"date_gmt", q.getColumn(6).isNull() ? "2026-11-30 10:00:00" : q.getColumn(6).getString()},
                 {"preview", preview},
                 {"available", available}};
        // A stale answer carries no thumbnail references, since it also leaves out the cache
        // fields that go with them.
        if (preview && available && !stale) {
            // The version is the digest of the preview's bytes, so it changes whenever the picture
            // does and a client can tell its cached copy is out of date.
            row["thumbnail"] = {
                {"media_id", id}, {"version", hexOf(blobText(q.getColumn(3)))}, {"mime_type", "image/png"}};
        }
        rows.push_back(std::move(row));
    }
    auto [items, next] = pageOf(std::move(rows), before);
    json page{{"items", items},
              {"stats", {{"count_all", count}, {"limit", kMediaLimit}, {"remaining", kMediaLimit - count}}}};
    if (next) {
        // Sent as text in the form cursorOf accepts, so the client can return it unchanged as
        // `before`.
        page["next_before"] = std::to_string(*next);
    }
    // Leaves before the cache fields are added: a stale answer says nothing about which ids were
    // checked or deleted.
    if (stale) {
        page["stale"] = true;
        return page;
    }
    auto [checked, deleted] = checkedAndDeleted(items, known, existing);
    page["media_thumbnail_protocol"] = 1;
    page["vendor_id"] = kVendorId;
    page["cache_binding"] = optionalMeta("qvo.cache_binding").value_or("");
    page["checked_ids"] = checked;
    page["deleted_ids"] = deleted;
    return page;
}

// Joins three sources: the catalogue snapshot, the workspace state and the details saved in the
// editor, the last of which win. The rows are neither filtered nor sorted by date; pageOf does the
// ordering. Like workspaceSubscription, it expects the caller to hold _mutex.
json SimulatorStore::workspaceProductRows() {
    std::vector<json> rows;
    SQLite::Statement q(*_db, "SELECT snapshot FROM products ORDER BY sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(kMaxWorkspaceProducts));
    std::int64_t index = 0;
    json all = json::array();
    while (q.executeStep()) {
        const json product = json::parse(q.getColumn(0).getString());
        // Both ids are taken before the position moves on. The position also advances for products
        // skipped below, so one missing state does not shift the ids of those after it.
        const std::int64_t id = kFirstProductId + index;
        const std::int64_t imageId = kFirstImageId + index;
        ++index;
        SQLite::Statement s(*_db, "SELECT status,revision,type,delete_request,blocked_message FROM qvo_product_state "
                                  "WHERE id=?");
        s.bind(1, id);
        if (!s.executeStep()) {
            continue;
        }
        const std::string status = s.getColumn(0).getString();
        // The position has already moved on by one here, so every fourth product, starting with
        // 9004, has no managed stock. The quantity is turned from thousandths into whole units
        // with the remainder dropped: 2500 becomes 2.
        json row{{"id", id},
                 {"title", member(product, "name")},
                 {"type", s.getColumn(2).getString()},
                 {"status", status},
                 {"sku", member(product, "sku").is_string() ? member(product, "sku") : json("")},
                 {"manage_stock", index % 4 != 0},
                 {"stock_quantity", member(product, "physical_milli").is_number_integer()
                                        ? member(product, "physical_milli").get<std::int64_t>() / 1000
                                        : 0},
                 {"revision", "r" + std::to_string(s.getColumn(1).getInt64())}};
        if (!s.getColumn(3).isNull()) {
            row["delete_request"] = json::parse(s.getColumn(3).getString());
        }
        // The publish button is shown for paused products alone; can_publish then depends on
        // whether a blocking message is stored.
        json actions{{"show_publish_button", status == "pause"}, {"can_publish", false}};
        if (status == "pause") {
            const bool blocked = !s.getColumn(4).isNull();
            actions["can_publish"] = !blocked;
            if (blocked) {
                actions["publish_blocked_message"] = s.getColumn(4).getString();
            }
        }
        row["actions"] = actions;
        // Title and SKU saved in the editor replace those of the catalogue, each one only if it is
        // text, so incomplete details do not blank the row.
        if (const auto details = productDetails(id)) {
            row["title"] = member(*details, "title").is_string() ? details->at("title") : row["title"];
            row["sku"] = member(*details, "sku").is_string() ? details->at("sku") : row["sku"];
        }
        const json images = product.value("images", json::array());
        // Without a picture digest the row has no image fields at all, as the digest is the
        // version a client's cache compares.
        if (!images.empty() && images[0].value("hash", json()).is_string()) {
            row["image_id"] = imageId;
            row["thumbnail"] = {{"product_id", id},
                                {"image_id", imageId},
                                {"version", images[0].at("hash")},
                                {"mime_type", images[0].value("mime_type", "image/png")}};
        }
        all.push_back(std::move(row));
    }
    // The products created in the register's editor.
    SQLite::Statement created(*_db, "SELECT s.id,s.status,s.revision,s.type,d.product FROM qvo_product_state s "
                                    "JOIN qvo_product_details d ON d.id=s.id WHERE s.id>=10001 ORDER BY s.id");
    while (created.executeStep()) {
        const json details = json::parse(created.getColumn(4).getString());
        const std::string status = created.getColumn(1).getString();
        all.push_back({{"id", created.getColumn(0).getInt64()},
                       {"title", member(details, "title").is_string() ? details.at("title") : json("")},
                       {"type", created.getColumn(3).getString()},
                       {"status", status},
                       {"sku", member(details, "sku").is_string() ? details.at("sku") : json("")},
                       {"manage_stock", member(details, "manage_stock") == true},
                       {"stock_quantity", member(details, "stock_quantity").is_number_integer()
                                              ? details.at("stock_quantity")
                                              : json(0)},
                       {"revision", "r" + std::to_string(created.getColumn(2).getInt64())},
                       {"actions", {{"show_publish_button", false}, {"can_publish", false}}}});
    }
    return all;
}

// Works like the media page, but over the rows of workspaceProductRows, and adds the subscription,
// whose counts cover all products whatever the search.
json SimulatorStore::workspaceProductPage(const std::string& deviceToken, const std::string& sessionToken,
                                          const std::map<std::string, std::string>& query) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const auto param = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    if (!query.contains("q")) {
        throw ApiError(400, "invalid_request", "Paramètre manquant : q.");
    }
    const std::string search = folded(param("q"));
    const std::string status = param("status");
    const auto before = cursorOf(param("before"));
    const auto known = knownIdsOf(param("known_ids"));
    const bool stale = _options.workspaceStale;
    std::vector<json> rows;
    std::set<std::int64_t> existing;
    for (auto& row : workspaceProductRows()) {
        // Must come before the filters, for the same reason as on the media page: a product hidden
        // by a search still exists.
        existing.insert(row.at("id").get<std::int64_t>());
        // The status is not checked against a list, so an unknown one gives an empty page rather
        // than an error.
        if (!status.empty() && row.at("status") != status) {
            continue;
        }
        // Skipped only when neither the title nor the SKU contains the text.
        if (!search.empty() && folded(row.at("title").get<std::string>()).find(search) == std::string::npos &&
            folded(row.at("sku").get<std::string>()).find(search) == std::string::npos) {
            continue;
        }
        if (stale) {
            row.erase("thumbnail");
        }
        rows.push_back(std::move(row));
    }
    auto [items, next] = pageOf(std::move(rows), before);
    json page{{"items", items}, {"subscription", workspaceSubscription()}};
    if (next) {
        page["next_before"] = std::to_string(*next);
    }
    if (stale) {
        page["stale"] = true;
        return page;
    }
    auto [checked, deleted] = checkedAndDeleted(items, known, existing);
    page["thumbnail_protocol"] = 1;
    page["vendor_id"] = kVendorId;
    page["cache_binding"] = optionalMeta("qvo.cache_binding").value_or("");
    page["checked_ids"] = checked;
    page["deleted_ids"] = deleted;
    return page;
}

json SimulatorStore::workspaceProductForm(const std::string& deviceToken, const std::string& sessionToken,
                                          const std::string& productId) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    // Unlike the cursor, this accepts "0", which asks for the blank form of a new product.
    static const std::regex shape("^(0|[1-9][0-9]{0,12})$");
    if (!std::regex_match(productId, shape)) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : product_id.");
    }
    const std::int64_t id = std::stoll(productId);
    json form{{"stale", _options.workspaceStale},
              {"subscription", workspaceSubscription()},
              {"options", productFormOptions()},
              {"editor_version", _options.workspaceEditorVersion}};
    if (id == 0) {
        // A new product has no revision yet; the empty text keeps the field present in both kinds
        // of form.
        form["revision"] = "";
        return form;
    }
    // Searches the same rows as the list, so the form shows the revision the list shows, and a
    // product left out of the list is not found here either.
    for (const auto& row : workspaceProductRows()) {
        if (row.at("id") == id) {
            // Details saved in the editor are used whole. A product never edited gets a small form
            // made from its row.
            form["product"] = productDetails(id).value_or(json{{"product_id", id},
                                                                {"id", id},
                                                                {"type", row.at("type")},
                                                                {"status", row.at("status")},
                                                                {"title", row.at("title")},
                                                                {"sku", row.at("sku")}});
            form["revision"] = row.at("revision");
            return form;
        }
    }
    throw ApiError(404, "product_not_found", "Produit introuvable sur la plateforme.");
}

json SimulatorStore::workspaceOperations(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    if (_options.workspaceOperationsFail) {
        throw ApiError(503, "qvo_unavailable", "La plateforme ne répond pas. Réessayez plus tard.", true);
    }
    json items = json::array();
    // Lists the operations not yet settled, such as "pending" and "uncertain", in the order they
    // were first recorded.
    SQLite::Statement q(*_db, "SELECT operation_id,action,state,created_at,request FROM qvo_operations "
                              "WHERE state NOT IN ('applied','rejected','dismissed') ORDER BY rowid");
    while (q.executeStep()) {
        json item{{"operation_id", q.getColumn(0).getString()},
                  {"action", q.getColumn(1).getString()},
                  {"state", q.getColumn(2).getString()},
                  {"created_at", q.getColumn(3).getString()}};
        if (isFinanceAction(item.at("action").get<std::string>())) {
            // Money requests are listed without their request: what the seller typed stays with the platform.
            item["result"] = {{"message", "La plateforme n’a pas encore confirmé cette demande."}};
        } else {
            item["request"] = json::parse(q.getColumn(4).getString());
        }
        items.push_back(std::move(item));
    }
    return {{"items", items}};
}

// Runs one action on the demo site and returns its final receipt.
json SimulatorStore::applyWorkspaceAction(const std::string& action, const json& request) {
    // Routes by exact name or by prefix. A refusal is returned as a "rejected" receipt rather than
    // thrown, so the callers can store it and give the same answer again. The callers already hold
    // _mutex.
    if (action == "delivery.save" || action == "partner.save" || action == "shipping.save") {
        return applyDeliveryAction(action, request);
    }
    if (action.rfind("subscription.", 0) == 0) {
        return applySubscriptionAction(action, request);
    }
    if (action.starts_with("chat.")) {
        return applyChatAction(action, request);
    }
    if (action.starts_with("verification.") || action.starts_with("followers.") || action.starts_with("reviews.")) {
        return applyCommunityAction(action, request);
    }
    if (isFinanceAction(action)) {
        return applyFinanceAction(action, request);
    }
    if (action == "media.delete") {
        const json& id = member(request, "id");
        // The confirmation has to match the expected phrase exactly; a missing one or another type
        // is refused in the same way.
        if (!id.is_number_integer() || member(request, "confirmation") != "delete_my_media") {
            return {
                {"state", "rejected"}, {"code", "invalid_request"}, {"message", "Demande de suppression invalide."}};
        }
        // The file is only marked as deleted, and its data stays. Since the update looks for files
        // not yet marked, a second deletion under a new operation id changes no row and is
        // answered with media_not_found.
        SQLite::Statement q(*_db, "UPDATE qvo_media_info SET deleted=1 WHERE id=? AND deleted=0");
        q.bind(1, id.get<std::int64_t>());
        if (q.exec() == 0) {
            return {{"state", "rejected"},
                    {"code", "media_not_found"},
                    {"message", "Ce fichier n’existe plus sur le site."}};
        }
        return {{"state", "applied"}, {"data", {{"message", "Fichier supprimé du site."}}}};
    }
    if (action == "product.delete_request") {
        const json& id = member(request, "product_id");
        if (!id.is_number_integer() || member(request, "confirmation") != "request_my_product_deletion") {
            return {
                {"state", "rejected"}, {"code", "invalid_request"}, {"message", "Demande de suppression invalide."}};
        }
        // Only records the request: the product keeps its status and revision and goes on counting
        // in the subscription. Asking again writes the same value and succeeds.
        SQLite::Statement q(*_db, "UPDATE qvo_product_state SET delete_request=? WHERE id=?");
        q.bind(1, canonicalJson(json{{"status", "pending"}}));
        q.bind(2, id.get<std::int64_t>());
        if (q.exec() == 0) {
            return {{"state", "rejected"},
                    {"code", "product_not_found"},
                    {"message", "Produit introuvable sur la plateforme."}};
        }
        return {{"state", "applied"}, {"data", {{"message", "Demande de suppression envoyée à la plateforme."}}}};
    }
    // The checks run from the specific to the general: the product exists, it is still paused at
    // the revision the client saw, nothing blocks it, and the pack has room.
    if (action == "product.publish_paused") {
        const json& id = member(request, "product_id");
        if (!id.is_number_integer()) {
            return {{"state", "rejected"}, {"code", "invalid_request"}, {"message", "Produit invalide."}};
        }
        SQLite::Statement s(*_db, "SELECT status,revision,blocked_message FROM qvo_product_state WHERE id=?");
        s.bind(1, id.get<std::int64_t>());
        if (!s.executeStep()) {
            return {{"state", "rejected"},
                    {"code", "product_not_found"},
                    {"message", "Produit introuvable sur la plateforme."}};
        }
        const std::string revision = "r" + std::to_string(s.getColumn(1).getInt64());
        // A client holding "r1" is refused once the product has reached "r2", so a decision made
        // on an old view does not overwrite a newer change.
        if (s.getColumn(0).getString() != "pause" || member(request, "expected_revision") != revision) {
            return {
                {"state", "rejected"}, {"code", "product_conflict"}, {"message", "Le produit a changé sur le site."}};
        }
        if (!s.getColumn(2).isNull()) {
            return {{"state", "rejected"}, {"code", "product_pack"}, {"message", s.getColumn(2).getString()}};
        }
        // Paused products do not use a place, but published ones do, so going back online needs a
        // free place just as a new product does.
        const json subscription = workspaceSubscription();
        if (subscription.at("can_create_product") != true) {
            return {{"state", "rejected"}, {"code", "product_pack"}, {"message", subscription.at("error_message")}};
        }
        // Raising the revision makes the one the client sent unusable for a second command.
        SQLite::Statement u(*_db, "UPDATE qvo_product_state SET status='publish',revision=revision+1 WHERE id=?");
        u.bind(1, id.get<std::int64_t>());
        u.exec();
        return {{"state", "applied"}, {"data", {{"message", "Produit remis en ligne."}}}};
    }
    if (action == "product.save") {
        return applyProductSave(request);
    }
    if (action == "store.save") {
        return applyStoreSave(request);
    }
    if (action == "coupon.delete") {
        return applyCouponDelete(request);
    }
    if (action == "coupon.save") {
        return applyCouponSave(request);
    }
    // An unknown action is a receipt too, so workspaceCommand stores it and repeats the refusal
    // for the same operation id.
    return {{"state", "rejected"}, {"code", "qvo_unknown_action"}, {"message", "Action inconnue de la plateforme."}};
}

// Makes a command repeatable. A new operation id is carried out and recorded in one transaction; a
// known one is compared with its record and, once it has a receipt, answered from it without
// running again. An error thrown by the action rolls both back, so the id can be used again.
json SimulatorStore::workspaceCommand(const std::string& deviceToken, const std::string& sessionToken,
                                      const json& body) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const json& action = member(body, "action");
    const json& request = member(body, "request");
    // Both identity fields are required, as they are stored with the operation and shown in the
    // list of pending ones.
    if (!action.is_string() || !request.is_object() || !member(request, "operation_id").is_string() ||
        !member(request, "created_at").is_string()) {
        throw ApiError(400, "invalid_request", "Commande sans action ni identité d’opération.");
    }
    const std::string operationId = request.at("operation_id").get<std::string>();
    SQLite::Statement known(*_db, "SELECT action,state,request,receipt FROM qvo_operations WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        // The new request is reduced to its stored form before comparing; otherwise a withdrawal
        // code would be compared with its digest and an honest repeat refused. The order of the
        // JSON fields does not matter.
        if (known.getColumn(0).getString() != action.get<std::string>() ||
            json::parse(known.getColumn(2).getString()) != storedRequest(request)) {
            throw ApiError(409, "operation_conflict", "Cette opération a déjà servi à une autre demande.");
        }
        if (!known.getColumn(3).isNull()) {
            return json::parse(known.getColumn(3).getString());
        }
        if (known.getColumn(1).getString() == "pending") {
            // A command left pending is carried out when it comes again, once.
            SQLite::Transaction tx(*_db);
            const json receipt = applyWorkspaceAction(action.get<std::string>(), request);
            const std::string state = receipt.at("state").get<std::string>();
            SQLite::Statement u(*_db, "UPDATE qvo_operations SET state=?,receipt=? WHERE operation_id=?");
            u.bind(1, state);
            u.bind(2, canonicalJson(receipt));
            u.bind(3, operationId);
            u.exec();
            tx.commit();
            return receipt;
        }
        // An "uncertain" or "dismissed" operation is not run by a repeat; only its state is told.
        // Settling an uncertain one is left to workspaceResume.
        return {{"state", known.getColumn(1).getString()}};
    }
    SQLite::Transaction tx(*_db);
    std::string scripted;
    // One scripted entry is used up for each new operation id, even when an option below decides
    // the outcome instead. Repeats have returned before this point and use none.
    if (!_scriptedReceipts.empty()) {
        scripted = _scriptedReceipts.front();
        _scriptedReceipts.erase(_scriptedReceipts.begin());
    }
    json receipt;
    const bool chat = action.get<std::string>().starts_with("chat.");
    const std::string& name = action.get_ref<const std::string&>();
    // Narrower than the prefixes in applyWorkspaceAction: for verification and followers only
    // these two commands obey the test options, and other actions there run normally.
    const bool community = name == "verification.save" || name == "followers.suggest" ||
                           name.starts_with("reviews.");
    const bool finance = isFinanceAction(name);
    // The order of these branches sets who wins: undecided comes before pending, and both before a
    // refusal. In every branch but the last the action is not carried out, so the demo data stays
    // unchanged.
    if (scripted == "uncertain" || (chat && _options.chatUndecided) || (community && _options.communityUndecided) ||
        (finance && _options.financeUndecided)) {
        receipt = {{"state", "uncertain"}};
    } else if (scripted == "pending") {
        receipt = {{"state", "pending"}};
    } else if (chat && _options.chatReject) {
        receipt = {{"state", "rejected"},
                   {"code", "qvo_chat_rejected"},
                   {"message", "La plateforme a refusé cette demande de messagerie."}};
    } else if (community && _options.communityReject) {
        receipt = {{"state", "rejected"},
                   {"code", "qvo_community_rejected"},
                   {"message", "La plateforme a refusé cette demande."}};
    } else if (finance && _options.financeReject) {
        // Refused without a word: the register says the result is to be checked.
        receipt = {{"state", "rejected"}, {"code", "qvo_finance_rejected"}};
    } else if (scripted == "rejected") {
        // Sent without a code or a message, so the client has to cope with a bare refusal. Any
        // other scripted text falls through to the real action.
        receipt = {{"state", "rejected"}};
    } else {
        receipt = applyWorkspaceAction(action.get<std::string>(), request);
    }
    const std::string state = receipt.at("state").get<std::string>();
    SQLite::Statement insert(*_db, "INSERT INTO qvo_operations(operation_id,action,state,created_at,request,receipt) "
                                   "VALUES(?,?,?,?,?,?)");
    insert.bind(1, operationId);
    insert.bind(2, action.get<std::string>());
    insert.bind(3, state);
    insert.bind(4, request.at("created_at").get<std::string>());
    insert.bind(5, canonicalJson(storedRequest(request)));
    // A stored receipt means the operation is finished, since repeats and resumes return it as it
    // is. An undecided one must therefore leave the column NULL to stay open.
    if (state == "applied" || state == "rejected") {
        insert.bind(6, canonicalJson(receipt));
    } else {
        insert.bind(6);
    }
    insert.exec();
    tx.commit();
    return receipt;
}

// Settles an open operation from its id alone, using the stored request. It tries in turn the
// receipt already kept, a dismissal, the two kinds of upload that need their file, and finally the
// action itself.
json SimulatorStore::workspaceResume(const std::string& deviceToken, const std::string& sessionToken,
                                     const json& body) {
    std::lock_guard lock(_mutex);
    requireCatalogManager(deviceToken, sessionToken);
    const json& id = member(body, "operation_id");
    if (!id.is_string()) {
        throw ApiError(400, "invalid_request", "Paramètre invalide : operation_id.");
    }
    SQLite::Statement q(*_db, "SELECT action,state,request,receipt FROM qvo_operations WHERE operation_id=?");
    q.bind(1, id.get<std::string>());
    if (!q.executeStep()) {
        throw ApiError(404, "qvo_operation_not_found", "Demande introuvable sur le serveur local.");
    }
    const std::string action = q.getColumn(0).getString();
    const std::string state = q.getColumn(1).getString();
    const json request = json::parse(q.getColumn(2).getString());
    // Comes before the dismissal, so an operation that already has a result cannot be dismissed.
    if (!q.getColumn(3).isNull()) {
        return json::parse(q.getColumn(3).getString());
    }
    if (state == "dismissed") {
        return {{"state", "dismissed"}};
    }
    // Writes the outcome; a null receipt is stored as NULL, which keeps "no receipt" different
    // from an empty one.
    const auto settle = [this, &id](const std::string& newState, const json& receipt) {
        SQLite::Statement u(*_db, "UPDATE qvo_operations SET state=?,receipt=? WHERE operation_id=?");
        u.bind(1, newState);
        if (receipt.is_null()) {
            u.bind(2);
        } else {
            u.bind(2, canonicalJson(receipt));
        }
        u.bind(3, id.get<std::string>());
        u.exec();
    };
    // Closes the operation without running it. It then leaves the list of pending operations, and
    // later resumes answer "dismissed".
    if (member(body, "dismiss_after_verification") == true) {
        settle("dismissed", nullptr);
        return {{"state", "dismissed"}};
    }
    if (action == "chat.send" && member(request, "media_kind").is_string()) {
        // An attachment: the platform applies it only with its file, kept from the first upload unless it
        // asks for it again.
        SQLite::Statement stored(*_db, "SELECT metadata,file_name,media_key FROM qvo_chat_uploads "
                                       "WHERE operation_id=? AND media_key<>''");
        stored.bind(1, id.get<std::string>());
        // Asking for the file changes nothing in the record, so the operation stays open and can
        // be resumed after a new upload.
        if (_options.chatNeedFile || !stored.executeStep()) {
            return {{"need_file", true}};
        }
        SQLite::Statement type(*_db, "SELECT mime_type FROM qvo_chat_media WHERE media_key=?");
        type.bind(1, stored.getColumn(2).getString());
        type.executeStep();
        const json receipt = applyChatUpload(json::parse(stored.getColumn(0).getString()),
                                             stored.getColumn(1).getString(), stored.getColumn(2).getString(),
                                             type.getColumn(0).getString());
        settle("applied", receipt);
        return receipt;
    }
    if (action == "media.upload") {
        // An upload stores its file under the operation id, so finding that row shows the file
        // arrived, and the receipt can be rebuilt from it without sending the file again.
        SQLite::Statement stored(*_db, "SELECT id,file_name,length(data) FROM qvo_media WHERE operation_id=?");
        stored.bind(1, id.get<std::string>());
        if (_options.workspaceResumeNeedFile || !stored.executeStep()) {
            return {{"need_file", true}};
        }
        const json receipt{{"state", "applied"},
                           {"data",
                            {{"media",
                              {{"id", stored.getColumn(0).getInt64()},
                               {"file_name", stored.getColumn(1).getString()},
                               {"size", stored.getColumn(2).getInt64()}}}}}};
        settle("applied", receipt);
        return receipt;
    }
    // Runs from the stored request, in which a withdrawal code has been replaced by
    // withdraw_pin_sha256, so the action sees the digest here and not the code.
    const json receipt = applyWorkspaceAction(action, request);
    const std::string newState = receipt.at("state").get<std::string>();
    // Only a final result is kept as a receipt. Any other state is written without one, so the
    // operation can be resumed again.
    settle(newState, newState == "applied" || newState == "rejected" ? receipt : json());
    return receipt;
}

// Records an upload whose file is stored elsewhere. Normally it is "applied" with its receipt at
// once; with an upload delay set it is "uncertain" without one, to be settled by workspaceResume
// from the stored file. Takes no lock itself.
void SimulatorStore::recordUploadOperation(const std::string& operationId, const std::string& createdAt,
                                           const std::string& fileName, const json& receipt) {
    SQLite::Statement known(*_db, "SELECT state FROM qvo_operations WHERE operation_id=?");
    known.bind(1, operationId);
    const bool late = _options.workspaceUploadDelayMs > 0;
    const std::string state = late ? "uncertain" : "applied";
    if (known.executeStep()) {
        // When the file of a known operation comes again, the record is completed. With a delay
        // set it is left as it stands, whatever its state.
        if (!late) {
            SQLite::Statement u(*_db, "UPDATE qvo_operations SET state='applied',receipt=? WHERE operation_id=?");
            u.bind(1, canonicalJson(receipt));
            u.bind(2, operationId);
            u.exec();
        }
        return;
    }
    SQLite::Statement insert(*_db, "INSERT INTO qvo_operations(operation_id,action,state,created_at,request,receipt) "
                                   "VALUES(?,'media.upload',?,?,?,?)");
    insert.bind(1, operationId);
    insert.bind(2, state);
    insert.bind(3, createdAt);
    // Holds the identity and the name but not the file, so the list of pending operations can show
    // it without carrying the content.
    insert.bind(4, canonicalJson(json{{"operation_id", operationId}, {"created_at", createdAt}, {"name", fileName}}));
    if (late) {
        insert.bind(5);
    } else {
        insert.bind(5, canonicalJson(receipt));
    }
    insert.exec();
    // Looks up the media id by operation id, so the file's row must already exist; without it
    // nothing is inserted. Details already present are kept.
    SQLite::Statement info(*_db, "INSERT OR IGNORE INTO qvo_media_info(id,mime,available,date_gmt) "
                                 "SELECT id,?,1,? FROM qvo_media WHERE operation_id=?");
    info.bind(1, mimeOf(fileName));
    info.bind(2, toUtf8(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    info.bind(3, operationId);
    info.exec();
}

// Sleeps in the calling thread and takes no lock. Calling it while holding _mutex would make every
// other workspace request wait for the whole delay.
void SimulatorStore::lateUploadPause() const {
    if (_options.workspaceUploadDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(_options.workspaceUploadDelayMs));
    }
}

} // namespace tlr::sim
