#include "tlr_local_database/catalog_cache.h"

#include "tlr_local_database/journal_index.h"
#include "journal_terms.h"
#include "tlr_domain/json_member.h"

#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/sql.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tlr::catalog_cache {

namespace {

[[noreturn]] void failFormat() {
    throw DomainError("invalid_json", "Les données reçues sont dans un format incorrect.");
}

// A JSON scalar as the SQLite value it binds to; a missing key binds NULL, so NOT NULL columns refuse it.
sql::Value bound(const nlohmann::json& value) {
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    failFormat();
}

nlohmann::json storedObject(const std::string& text) {
    return objectMap(parseJson(text));
}

} // namespace

CatalogRow catalogRow(const nlohmann::json& product) {
    if (!product.is_object()) {
        failFormat();
    }
    return {member(product, "variant_id"), member(product, "sequence"), canonicalJson(product)};
}

namespace {

std::vector<CatalogRow> catalogRows(const std::vector<nlohmann::json>& products) {
    std::vector<CatalogRow> rows;
    rows.reserve(products.size());
    for (const nlohmann::json& product : products) {
        rows.push_back(catalogRow(product));
    }
    return rows;
}

} // namespace

namespace {

// The main image of a stored snapshot: the "hash" of the first element of its "images" list, when that is a text
// of 64 lower-case hex digits (the only digests an image is ever fetched by). A snapshot that is not JSON text has
// none: CASE evaluates the JSON functions over valid text only.
#define TLR_COVER_HASH(s) "json_extract(" s ",'$.images[0].hash')"
#define TLR_HAS_COVER(s)                                                                                               \
    "CASE WHEN typeof(" s ")='text' AND json_valid(" s ") THEN json_type(" s ",'$.images[0].hash')='text' AND "      \
    "length(" TLR_COVER_HASH(s) ")=64 AND " TLR_COVER_HASH(s) " NOT GLOB '*[^0-9a-f]*' ELSE 0 END"

// Runs `body` over one snapshot of the journal, so that the revision it sees and the rows it reads agree.
template <typename Body> void inOneSnapshot(SQLite::Database& db, Body body) {
    if (sql::inTransaction(db)) {
        body();
        return;
    }
    db.exec("BEGIN");
    try {
        body();
        db.exec("COMMIT");
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
}

// Marks the product `variantId` as changed by the write of `revision`, and keeps its main image with its row
// (or drops it with the row). The main image kept is written only when it changed: a sale moves a stock, and the
// images still missing (a walk of every main image, tens of milliseconds at 100 000 products) are not looked for
// again for it.
void rowChanged(SQLite::Database& db, const sql::Value& variantId, std::int64_t revision) {
    if (variantId.isNull()) {
        return; // no product to mark: the table's constraints refuse such a row
    }
    sql::exec(db,
              "INSERT INTO catalog_changes(variant_id,revision) VALUES(?,?) ON CONFLICT(variant_id) DO UPDATE SET "
              "revision=excluded.revision",
              {variantId, revision});
    sql::exec(db,
              "DELETE FROM catalog_covers WHERE variant_id=?1 AND NOT EXISTS (SELECT 1 FROM catalog c WHERE "
              "c.variant_id=?1 AND " TLR_HAS_COVER("c.snapshot") " AND " TLR_COVER_HASH(
                  "c.snapshot") "=catalog_covers.hash)",
              {variantId});
    sql::exec(db,
              "INSERT OR IGNORE INTO catalog_covers(variant_id,hash) SELECT variant_id," TLR_COVER_HASH(
                  "snapshot") " FROM catalog WHERE variant_id=? AND " TLR_HAS_COVER("snapshot"),
              {variantId});
}

} // namespace

// A row the table already holds with the same sequence and text is left as it is: every refresh hands the whole
// catalogue over again, most often unchanged. Each row written takes the write's revision.
void cacheCatalogRows(SQLite::Database& db, const std::vector<CatalogRow>& rows) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        std::optional<std::int64_t> revision;
        for (const CatalogRow& row : rows) {
            const sql::Value id = bound(row.variantId);
            if (sql::exec(d,
                          "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES(?,?,?) ON CONFLICT(variant_id) DO "
                          "UPDATE SET sequence=excluded.sequence,snapshot=excluded.snapshot WHERE "
                          "excluded.sequence>catalog.sequence OR (excluded.sequence=catalog.sequence AND "
                          "excluded.snapshot IS NOT catalog.snapshot)",
                          {id, bound(row.sequence), row.snapshot}) == 0) {
                continue;
            }
            if (!revision) {
                revision = catalogRevision(d) + 1;
            }
            rowChanged(d, id, *revision);
        }
    });
}

void cacheCatalog(SQLite::Database& db, const std::vector<nlohmann::json>& products) {
    cacheCatalogRows(db, catalogRows(products));
}

namespace {

// Whether the stored grant `id` already is what the upsert of `quota` would leave: the same status and
// snapshot, and at least the consumption it brings (the upsert keeps the larger). Columns the upsert does not
// touch are left out of the comparison.
bool quotaRowHolds(SQLite::Database& db, const std::string& id, const nlohmann::json& quota, std::int64_t consumed) {
    const nlohmann::json& status = member(quota, "status");
    if (!status.is_string()) {
        return false;
    }
    try {
        const auto row =
            sql::selectOptional(db, "SELECT consumed_milli,status,snapshot FROM local_quotas WHERE id=?", {id});
        return row && row->integer("consumed_milli") >= consumed && row->text("status") == status.get<std::string>() &&
               row->text("snapshot") == canonicalJson(quota);
    } catch (const std::exception&) {
        return false; // a damaged row: the upsert rewrites it
    }
}

} // namespace

// Every refresh hands the whole catalogue over again, most often unchanged or with a few products moved: only the
// rows that differ from what replacing the table would leave there are written (the later of two rows of one
// product kept as the upsert keeps it), and only the rows no longer given are deleted.
CatalogPlan planReplacement(SQLite::Database& db, const std::vector<CatalogRow>& rows) {
    CatalogPlan plan;
    inOneSnapshot(db, [&] {
        plan.revision = catalogRevision(db);
        plan.generation = device_state::meta(db, kCatalogGeneration);
        // The place of the row kept of each product: the last of its highest sequence. Views into `rows`: a
        // catalogue of 100 000 products is compared without a second copy of its texts.
        std::unordered_map<std::string_view, std::size_t> kept;
        kept.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const CatalogRow& row = rows[i];
            if (!row.variantId.is_string() || !row.sequence.is_number_integer()) {
                plan.whole = true;
                return;
            }
            const auto [it, created] = kept.try_emplace(row.variantId.get_ref<const std::string&>(), i);
            if (!created && row.sequence.get<std::int64_t>() >= rows[it->second].sequence.get<std::int64_t>()) {
                it->second = i;
            }
        }
        std::vector<bool> held(rows.size(), false);
        sql::forEachRow(db, "SELECT rowid AS r,variant_id,sequence,snapshot FROM catalog", [&](const sql::Row& row) {
            const std::int64_t rowid = row.integer("r");
            const sql::Value& id = row.at("variant_id");
            if (!id.isText()) {
                plan.removals.push_back(rowid); // a damaged row: no product has such a key
                return;
            }
            const auto it = kept.find(id.text());
            if (it == kept.end()) {
                plan.removals.push_back(rowid);
                plan.touched.push_back(id.text());
                return;
            }
            const CatalogRow& wanted = rows[it->second];
            const sql::Value& sequence = row.at("sequence");
            const sql::Value& snapshot = row.at("snapshot");
            // A damaged sequence or snapshot is not held: the row is written again.
            held[it->second] = sequence.isInteger() && snapshot.isText() &&
                               sequence.integer() == wanted.sequence.get<std::int64_t>() &&
                               snapshot.text() == wanted.snapshot;
        });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& id = rows[i].variantId.get_ref<const std::string&>();
            if (!held[i] && kept.at(id) == i) {
                plan.writes.push_back(i);
                plan.touched.push_back(id);
            }
        }
    });
    return plan;
}

void applyReplacement(SQLite::Database& db, const std::vector<CatalogRow>& rows, std::int64_t generation,
                      const CatalogPlan& given) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        // A plan made over another snapshot holds as long as no write of the catalogue came between.
        std::optional<CatalogPlan> again;
        if (catalogRevision(d) != given.revision || device_state::meta(d, kCatalogGeneration) != given.generation) {
            again = planReplacement(d, rows);
        }
        const CatalogPlan& plan = again ? *again : given;
        const std::string text = std::to_string(generation);
        const bool newGeneration = plan.generation != text;
        if (newGeneration) {
            sql::exec(d, "DELETE FROM product_images");
        }
        if (plan.whole) {
            // Every stored product is marked, and the table written again with SQLite's own conversions (each row
            // deleted is counted by the store's change counters like any other).
            std::vector<std::string> before;
            sql::forEachRow(d, "SELECT variant_id FROM catalog WHERE typeof(variant_id)='text'",
                            [&before](const sql::Row& row) { before.push_back(row.text("variant_id")); });
            sql::exec(d, "DELETE FROM catalog");
            cacheCatalogRows(d, rows);
            const std::int64_t revision = catalogRevision(d) + 1;
            for (const std::string& id : before) {
                rowChanged(d, id, revision);
            }
        } else if (!plan.writes.empty() || !plan.removals.empty()) {
            const std::int64_t revision = plan.revision + 1;
            for (const std::int64_t rowid : plan.removals) {
                sql::exec(d, "DELETE FROM catalog WHERE rowid=?", {rowid});
            }
            for (const std::size_t i : plan.writes) {
                const CatalogRow& row = rows[i];
                sql::exec(d,
                          "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES(?,?,?) ON CONFLICT(variant_id) "
                          "DO UPDATE SET sequence=excluded.sequence,snapshot=excluded.snapshot",
                          {bound(row.variantId), bound(row.sequence), row.snapshot});
            }
            for (const std::string& id : plan.touched) {
                rowChanged(d, id, revision);
            }
        }
        if (newGeneration) {
            device_state::setMeta(d, kCatalogGeneration, text);
        }
    });
}

void replaceCatalogRows(SQLite::Database& db, const std::vector<CatalogRow>& rows, std::int64_t generation) {
    sql::withTransaction(db,
                         [&](SQLite::Database& d) { applyReplacement(d, rows, generation, planReplacement(d, rows)); });
}

std::int64_t catalogRevision(SQLite::Database& db) {
    return sql::selectOne(db, "SELECT COALESCE(MAX(revision),0) AS r FROM catalog_changes").integer("r");
}

CatalogState catalogState(SQLite::Database& db) {
    CatalogState state;
    inOneSnapshot(db, [&] {
        state.revision = catalogRevision(db);
        state.generation = device_state::meta(db, kCatalogGeneration);
    });
    return state;
}

namespace {

// Past this many rows changed, when they are also most of the catalogue (the first synchronisation, a new
// generation), the catalogue is read whole: one pass in its order, rather than every changed row sorted by name
// and then, as a reader cannot place so many, the whole catalogue all the same.
constexpr std::int64_t kChangesReadWhole = 1000;

bool mostlyChangedSince(SQLite::Database& db, std::int64_t revision) {
    const std::int64_t changed =
        sql::selectOne(db, "SELECT count(*) AS n FROM catalog_changes WHERE revision>?", {revision}).integer("n");
    return changed > kChangesReadWhole &&
           changed * 2 > sql::selectOne(db, "SELECT count(*) AS n FROM catalog").integer("n");
}

} // namespace

CatalogChanges catalogChangesSince(SQLite::Database& db, std::optional<std::int64_t> revision) {
    CatalogChanges changes;
    inOneSnapshot(db, [&] {
        changes.revision = catalogRevision(db);
        if (!revision || *revision > changes.revision || mostlyChangedSince(db, *revision)) {
            changes.whole = true;
            changes.products = catalogProducts(db);
            return;
        }
        changes.whole = false;
        sql::forEachRow(
            db,
            "SELECT c.snapshot FROM catalog_changes ch CROSS JOIN catalog c ON c.variant_id=ch.variant_id WHERE "
            "ch.revision>? ORDER BY json_extract(c.snapshot,'$.name') COLLATE NOCASE",
            [&changes](const sql::Row& row) {
                changes.products.push_back(CatalogProduct::fromStored(row.text("snapshot")));
            },
            {*revision});
        // Sorted here: an ORDER BY would walk the whole of the changes in key order.
        sql::forEachRow(db,
                        "SELECT ch.variant_id FROM catalog_changes ch WHERE ch.revision>? AND NOT EXISTS (SELECT 1 "
                        "FROM catalog c WHERE c.variant_id=ch.variant_id)",
                        [&changes](const sql::Row& row) { changes.removed.push_back(row.text("variant_id")); },
                        {*revision});
        std::sort(changes.removed.begin(), changes.removed.end());
    });
    return changes;
}

void rebuildCovers(SQLite::Database& db) {
    sql::withTransaction(db, [](SQLite::Database& d) {
        sql::exec(d, "DELETE FROM catalog_covers WHERE 1");
        sql::exec(d, "INSERT INTO catalog_covers(variant_id,hash) SELECT variant_id," TLR_COVER_HASH(
                         "snapshot") " FROM catalog WHERE typeof(variant_id)='text' AND " TLR_HAS_COVER("snapshot"));
    });
}

void rebuildMissingCovers(SQLite::Database& db) {
    sql::withTransaction(db, [](SQLite::Database& d) {
        sql::exec(d, "DELETE FROM missing_covers");
        sql::exec(d, "INSERT INTO missing_covers(hash) SELECT DISTINCT cv.hash FROM catalog_covers cv WHERE NOT "
                     "EXISTS (SELECT 1 FROM product_images p WHERE p.hash=cv.hash)");
    });
}

void replaceCatalog(SQLite::Database& db, const std::vector<nlohmann::json>& products, std::int64_t generation) {
    replaceCatalogRows(db, catalogRows(products), generation);
}

std::vector<nlohmann::json> catalog(SQLite::Database& db) {
    std::vector<nlohmann::json> products;
    for (const auto& row :
         sql::selectAll(db, "SELECT snapshot FROM catalog ORDER BY json_extract(snapshot,'$.name') COLLATE NOCASE")) {
        products.push_back(storedObject(row.text("snapshot")));
    }
    return products;
}

std::vector<CatalogProduct> catalogProducts(SQLite::Database& db) {
    std::vector<CatalogProduct> products;
    sql::forEachRow(db, "SELECT snapshot FROM catalog ORDER BY json_extract(snapshot,'$.name') COLLATE NOCASE",
                    [&products](const sql::Row& row) { products.push_back(CatalogProduct::fromStored(row.text("snapshot"))); });
    return products;
}

void cacheQuotas(SQLite::Database& db, const std::vector<nlohmann::json>& quotas) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        for (const nlohmann::json& quota : quotas) {
            const nlohmann::json& id = member(quota, "id");
            if (!quota.is_object() || !id.is_string()) {
                failFormat();
            }
            const nlohmann::json& generation = member(quota, "generation");
            const auto existing =
                sql::selectOptional(d, "SELECT generation FROM local_quotas WHERE id=?", {id.get<std::string>()});
            if (existing && (!generation.is_number_integer() ||
                             generation.get<std::int64_t>() != existing->integer("generation"))) {
                throw DomainError("quota_generation_changed", "Génération de quota modifiée ; examen requis.");
            }
            const nlohmann::json& consumed = member(quota, "quantity_consumed_milli");
            if (!consumed.is_number_integer()) {
                throw FormatError("quantity_consumed_milli of a quota is not an integer");
            }
            // Each refresh hands every grant over again: a row the upsert would leave as it is is not written.
            if (existing && quotaRowHolds(d, id.get<std::string>(), quota, consumed.get<std::int64_t>())) {
                continue;
            }
            sql::exec(d,
                      "INSERT INTO local_quotas(id,variant_id,warehouse_id,generation,granted_milli,consumed_milli,"
                      "status,snapshot)\n"
                      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET\n"
                      "consumed_milli=MAX(local_quotas.consumed_milli,excluded.consumed_milli),status=excluded.status,"
                      "snapshot=excluded.snapshot",
                      {id.get<std::string>(), bound(member(quota, "variant_id")), bound(member(quota, "warehouse_id")),
                       bound(generation), bound(member(quota, "quantity_granted_milli")), consumed.get<std::int64_t>(),
                       bound(member(quota, "status")), canonicalJson(quota)});
        }
    });
}

void activateQuota(SQLite::Database& db, const std::string& grantId, std::int64_t generation,
                   const std::string& status) {
    sql::exec(db, "UPDATE local_quotas SET status=? WHERE id=? AND generation=?", {status, grantId, generation});
}

std::vector<nlohmann::json> quotas(SQLite::Database& db) {
    std::vector<nlohmann::json> rows;
    for (const auto& row : sql::selectAll(db, "SELECT * FROM local_quotas ORDER BY rowid")) {
        rows.push_back(row.toJson());
    }
    return rows;
}

// From the main images not cached yet, kept with every write of the main images and of the cached images (each
// already a well-formed digest): neither the catalogue nor its main images are walked.
std::vector<std::string> missingImages(SQLite::Database& db, const std::vector<std::string>& skip) {
    std::vector<std::string> hashes;
    sql::forEachRow(db,
                    "SELECT hash FROM missing_covers WHERE hash NOT IN (SELECT value FROM json_each(?)) LIMIT ?",
                    [&hashes](const sql::Row& row) { hashes.push_back(row.text("hash")); },
                    {nlohmann::json(skip).dump(), kMissingImagesBatch});
    return hashes;
}

void cacheImage(SQLite::Database& db, const ProductImageData& image) {
    const QByteArray& bytes = image.bytes();
    sql::exec(db, "INSERT OR IGNORE INTO product_images(hash,mime_type,data) VALUES(?,?,?)",
              {image.hash(), image.mimeType(), sql::Blob(bytes.begin(), bytes.end())});
}

std::optional<QByteArray> image(SQLite::Database& db, const std::string& hash) {
    const auto row = sql::selectOptional(db, "SELECT data FROM product_images WHERE hash=?", {hash});
    if (!row) {
        return std::nullopt;
    }
    const sql::Blob& data = row->blob("data");
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

namespace {

std::int64_t invoiceDue(const nlohmann::json& document) {
    const nlohmann::json& type = member(document, "document_type");
    return type.is_string() && type.get<std::string>() == "manual_invoice" ? documentDue(document) : 0;
}

} // namespace

std::int64_t invoiceUnpaid(const std::vector<nlohmann::json>& documents) {
    std::int64_t unpaid = 0;
    for (const nlohmann::json& document : documents) {
        unpaid += invoiceDue(document);
    }
    return unpaid;
}

std::int64_t invoiceUnpaid(const std::vector<SharedReceivable>& entries) {
    std::int64_t unpaid = 0;
    for (const SharedReceivable& entry : entries) {
        unpaid += entry->manualInvoice() ? entry->due() : 0;
    }
    return unpaid;
}

nlohmann::json dashboard(SQLite::Database& db, const std::vector<nlohmann::json>& documents, const Clock& clock) {
    nlohmann::json result = dashboardFigures(db, 0, clock);
    result["invoice_unpaid_xof"] = invoiceUnpaid(documents);
    return result;
}

nlohmann::json dashboardFigures(SQLite::Database& db, std::int64_t invoiceUnpaidXof, const Clock& clock) {
    // The shop's day is the local one: a sale at 23:59 belongs to today whatever the UTC date.
    const QDate today = clock.nowLocal().date();
    const std::string start = isoUtcText(toUtcMicros(clock.fromLocal(today, QTime(0, 0))));
    const std::string end = isoUtcText(toUtcMicros(clock.fromLocal(today.addDays(1), QTime(0, 0))));

    // Today's documents through the index of their time (named: without statistics the planner would rather take
    // the index of the status, which holds nearly every document): never the whole journal.
    const sql::Row figures = sql::selectOne(
        db,
        "SELECT "
        "COALESCE(SUM(CASE WHEN t='stock_sale' THEN total END),0) AS today_sales_xof,"
        "COALESCE(SUM(CASE WHEN t='stock_sale' THEN 1 ELSE 0 END),0) AS today_sales_count,"
        "COALESCE(SUM(CASE WHEN t='stock_sale' AND ps IN ('confirmed','partial') THEN collected END),0) "
        "AS today_collected_xof "
        "FROM (SELECT " TLR_DOCUMENT_TYPE(
            receipt) " AS t,"
                     "json_extract(receipt,'$.total_xof') AS total,json_extract(receipt,'$.collected_xof') AS "
                     "collected,"
                     "json_extract(receipt,'$.payment_status') AS ps FROM local_sales INDEXED BY sales_by_time WHERE "
                     "status IN "
                     "('recorded_local','consolidated') AND json_extract(receipt,'$.occurred_at')>=?1 AND "
                     "json_extract(receipt,'$.occurred_at')<?2)",
        {start, end});
    // The invoices as each write counted them.
    nlohmann::json result = figures.toJson();
    result["invoice_count"] = journal_index::invoiceCount(db);

    result["invoice_unpaid_xof"] = invoiceUnpaidXof;

    const std::string deviceId = device_state::meta(db, device_state::kDeviceId).value_or("");
    const std::int64_t laterPayments =
        sql::selectOne(db,
                       "SELECT COALESCE(sum(p.amount_xof),0) AS amount FROM document_payment_cache p JOIN "
                       "document_accounts a ON a.id=p.document_id WHERE p.device_id=? AND p.created_at>=? AND "
                       "p.created_at<? AND json_extract(a.snapshot,'$.document_type')='stock_sale'",
                       {deviceId, start, end})
            .integer("amount");
    result["today_collected_xof"] = result["today_collected_xof"].get<std::int64_t>() + laterPayments;
    return result;
}

} // namespace tlr::catalog_cache
