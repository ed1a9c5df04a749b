#pragma once

#include "tlr_contracts/catalog_product.h"
#include "tlr_contracts/product_image_data.h"
#include "tlr_domain/clock.h"
#include "tlr_local_database/receivable_entry.h"

#include <QByteArray>
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The copies of the server's catalogue, stock quotas and product images the register sells from offline,
// and today's figures of the home screen. Synchronous functions over the connection.
namespace tlr::catalog_cache {

inline constexpr std::string_view kCatalogGeneration = "catalog_generation";
inline constexpr int kMissingImagesBatch = 16;

// One product as the catalogue table keeps it: its "variant_id" and "sequence" (JSON scalars, bound as they are:
// a missing one is refused by the table) and its canonical text. A large catalogue travels in this form, a few
// hundred bytes per product, rather than as a tree of JSON values several times that size.
struct CatalogRow {
    nlohmann::json variantId;
    nlohmann::json sequence;
    std::string snapshot;
};
// The row of a product object; fails "invalid_json" for anything but an object.
CatalogRow catalogRow(const nlohmann::json& product);

// Upserts each product object by "variant_id", keeping a stored snapshot whose sequence is newer.
void cacheCatalog(SQLite::Database& db, const std::vector<nlohmann::json>& products);
void cacheCatalogRows(SQLite::Database& db, const std::vector<CatalogRow>& rows);
// The catalogue becomes exactly `products`; a new generation also drops every cached image. A catalogue the table
// already holds exactly is not written again.
void replaceCatalog(SQLite::Database& db, const std::vector<nlohmann::json>& products, std::int64_t generation);
void replaceCatalogRows(SQLite::Database& db, const std::vector<CatalogRow>& rows, std::int64_t generation);

// What replacing the catalogue with some rows would write, found by comparing them with the table (a reading:
// it writes nothing), and what the comparison saw of the catalogue (its highest revision and its generation),
// so that the write can check that nothing changed the catalogue since.
struct CatalogPlan {
    std::int64_t revision = 0;
    std::optional<std::string> generation;
    // Some row's key or sequence is not a plain value (a text, an integer): the table is rewritten whole, as
    // such a row needs SQLite's own conversions and constraints.
    bool whole = false;
    // Places in the rows of those to write (the one kept of each product), in their order.
    std::vector<std::size_t> writes;
    // Stored rows to delete: by rowid (the product is no longer given, or its row cannot be read).
    std::vector<std::int64_t> removals;
    // The products whose row goes or is rewritten, to mark as changed.
    std::vector<std::string> touched;
};
CatalogPlan planReplacement(SQLite::Database& db, const std::vector<CatalogRow>& rows);
// Replaces the catalogue by `rows` following `plan` when nothing wrote the catalogue since it was made
// (compared again otherwise), in one transaction. Writes nothing when the table already holds the rows.
void applyReplacement(SQLite::Database& db, const std::vector<CatalogRow>& rows, std::int64_t generation,
                      const CatalogPlan& plan);

// The catalogue's highest revision: that of the last write that added, changed or removed a product (0 for none).
std::int64_t catalogRevision(SQLite::Database& db);
// Where the catalogue stands: its revision and the generation stored with it. Any write that changes a product or
// the generation moves one of them; neither ever comes back to an earlier value.
struct CatalogState {
    std::int64_t revision = 0;
    std::optional<std::string> generation;
    friend bool operator==(const CatalogState&, const CatalogState&) = default;
};
CatalogState catalogState(SQLite::Database& db);
// What changed in the catalogue since the revision a reader saw, or the whole catalogue.
struct CatalogChanges {
    // The highest revision now.
    std::int64_t revision = 0;
    // `products` is the whole catalogue (no revision given, one later than the catalogue's, or most of the
    // catalogue changed since: more than a thousand rows and more than half of them).
    bool whole = true;
    // The products changed since, in the catalogue's order (by name); every product when whole.
    std::vector<CatalogProduct> products;
    // The variant ids changed since and no longer in the catalogue, ascending.
    std::vector<std::string> removed;
};
CatalogChanges catalogChangesSince(SQLite::Database& db, std::optional<std::int64_t> revision);
// Refills the main image of every product from the catalogue (an upgrade, a test comparing with the kept rows).
void rebuildCovers(SQLite::Database& db);
// Refills the main images not cached yet from the main images and the images cached (an upgrade).
void rebuildMissingCovers(SQLite::Database& db);

// Every product snapshot, by name (ASCII letters without case).
std::vector<nlohmann::json> catalog(SQLite::Database& db);
// The same products as compact rows, each made from its stored text without a tree of the whole catalogue.
std::vector<CatalogProduct> catalogProducts(SQLite::Database& db);

// Upserts quota grants; an existing grant under another generation fails the whole batch with
// "quota_generation_changed". The consumed quantity of an existing grant never goes down.
void cacheQuotas(SQLite::Database& db, const std::vector<nlohmann::json>& quotas);
void activateQuota(SQLite::Database& db, const std::string& grantId, std::int64_t generation,
                   const std::string& status);
// Every quota row (its eight columns, the snapshot as text), oldest grant first.
std::vector<nlohmann::json> quotas(SQLite::Database& db);

// Hashes of main images (the first of each product) not cached yet, at most 16, ascending. Only well-formed
// digests (64 lower-case hex digits) are listed, and those in `skip` (downloads that already failed) are left out,
// so that a few bad images never hold the slots of the products after them.
std::vector<std::string> missingImages(SQLite::Database& db, const std::vector<std::string>& skip = {});
// Keeps the first copy of an image already cached under its hash.
void cacheImage(SQLite::Database& db, const ProductImageData& image);
std::optional<QByteArray> image(SQLite::Database& db, const std::string& hash);

// Today's figures, today being the local calendar day of the clock: "today_sales_xof", "today_sales_count",
// "today_collected_xof", "invoice_count", "invoice_unpaid_xof" (what is still due on the manual invoices
// among `documents`, the receivables the caller holds).
nlohmann::json dashboard(SQLite::Database& db, const std::vector<nlohmann::json>& documents, const Clock& clock);
// The same with what is due on the invoices already summed (invoiceUnpaid), so that a caller holding the
// receivables need not hand them over.
nlohmann::json dashboardFigures(SQLite::Database& db, std::int64_t invoiceUnpaidXof, const Clock& clock);
// What is still due on the manual invoices among `documents` (documentDue of each; fails as it does).
std::int64_t invoiceUnpaid(const std::vector<nlohmann::json>& documents);
std::int64_t invoiceUnpaid(const std::vector<SharedReceivable>& entries);

} // namespace tlr::catalog_cache
