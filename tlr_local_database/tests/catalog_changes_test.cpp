// The catalogue written by what changed: a replacement leaves exactly what rewriting the whole table leaves, and
// marks with the write's revision only the products it added, changed or removed, so that a reader takes again
// only those.

#include "test_support/job_gate.h"
#include "test_support/journal_fixture.h"
#include "test_support/temp_dir.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/product_image_data.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/device_state.h"
#include "tlr_local_database/schema.h"
#include "tlr_local_database/sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <set>

namespace tlr {
namespace {

using catalog_cache::CatalogRow;
using test::awaitTask;

nlohmann::json product(const std::string& id, std::int64_t sequence, const std::string& name,
                       const std::string& image = {}) {
    nlohmann::json p = {{"variant_id", id}, {"sequence", sequence}, {"name", name}};
    if (!image.empty()) {
        p["images"] = nlohmann::json::array({{{"hash", image}}});
    }
    return p;
}

std::vector<CatalogRow> rowsOf(const std::vector<nlohmann::json>& products) {
    std::vector<CatalogRow> rows;
    for (const nlohmann::json& p : products) {
        rows.push_back(catalog_cache::catalogRow(p));
    }
    return rows;
}

// How the catalogue was replaced before it was written by what changed: the images of another generation
// dropped, every row deleted, the rows upserted in order, the generation stored.
void replaceWhole(SQLite::Database& db, const std::vector<CatalogRow>& rows, std::int64_t generation) {
    sql::withTransaction(db, [&](SQLite::Database& d) {
        const std::string text = std::to_string(generation);
        if (device_state::meta(d, catalog_cache::kCatalogGeneration) != text) {
            sql::exec(d, "DELETE FROM product_images");
        }
        sql::exec(d, "DELETE FROM catalog");
        for (const CatalogRow& row : rows) {
            const auto value = [](const nlohmann::json& v) -> sql::Value {
                if (v.is_string()) {
                    return v.get<std::string>();
                }
                return v.get<std::int64_t>();
            };
            sql::exec(d,
                      "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES(?,?,?) ON CONFLICT(variant_id) DO "
                      "UPDATE SET sequence=excluded.sequence,snapshot=excluded.snapshot WHERE "
                      "excluded.sequence>=catalog.sequence",
                      {value(row.variantId), value(row.sequence), row.snapshot});
        }
        device_state::setMeta(d, catalog_cache::kCatalogGeneration, text);
    });
}

// The catalogue's rows by key (typed, so that a converted value shows), the images and the generation.
std::string catalogueState(SQLite::Database& db) {
    std::string text;
    for (const auto& row : sql::selectAll(db, "SELECT quote(variant_id) AS k,quote(sequence) AS n,quote(snapshot) AS s "
                                              "FROM catalog ORDER BY variant_id")) {
        text += row.text("k") + " " + row.text("n") + " " + row.text("s") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT hash FROM product_images ORDER BY hash")) {
        text += "image " + row.text("hash") + "\n";
    }
    text += "generation " + device_state::meta(db, catalog_cache::kCatalogGeneration).value_or("-") + "\n";
    return text;
}

std::set<std::string> changedSince(SQLite::Database& db, std::int64_t revision) {
    std::set<std::string> ids;
    for (const auto& row : sql::selectAll(db, "SELECT variant_id FROM catalog_changes WHERE revision>?", {revision})) {
        ids.insert(row.text("variant_id"));
    }
    return ids;
}

std::string covers(SQLite::Database& db) {
    std::string text;
    for (const auto& row : sql::selectAll(db, "SELECT variant_id,hash FROM catalog_covers ORDER BY variant_id")) {
        text += row.text("variant_id") + " " + row.text("hash") + "\n";
    }
    return text;
}

// The main images not cached yet, as kept, and as a walk of every main image finds them.
std::pair<std::string, std::string> missingCovers(SQLite::Database& db) {
    std::pair<std::string, std::string> texts;
    for (const auto& row : sql::selectAll(db, "SELECT hash FROM missing_covers ORDER BY hash")) {
        texts.first += row.text("hash") + "\n";
    }
    for (const auto& row : sql::selectAll(db, "SELECT DISTINCT cv.hash FROM catalog_covers cv WHERE NOT EXISTS "
                                              "(SELECT 1 FROM product_images p WHERE p.hash=cv.hash) ORDER BY 1")) {
        texts.second += row.text("hash") + "\n";
    }
    return texts;
}

const std::string kImageA(64, 'a');
const std::string kImageB(64, 'b');

class CatalogChangesTest : public test::TempDirTest {};

struct ReplaceCase {
    const char* name;
    std::vector<nlohmann::json> stored;
    // Written over the stored rows by hand: what no write of the register leaves.
    const char* damage;
    std::vector<nlohmann::json> given;
    std::int64_t generation;
    std::set<std::string> changed;
};

TEST_F(CatalogChangesTest, AReplacementLeavesWhatTheWholeRewriteLeftAndMarksOnlyWhatChanged) {
    const std::vector<ReplaceCase> cases = {
        {"nothing changed", {product("v-1", 1, "Riz", kImageA), product("v-2", 1, "Sel")}, nullptr,
         {product("v-1", 1, "Riz", kImageA), product("v-2", 1, "Sel")}, 4, {}},
        {"a product added", {product("v-1", 1, "Riz")}, nullptr,
         {product("v-1", 1, "Riz"), product("v-2", 1, "Sel", kImageB)}, 4, {"v-2"}},
        {"a product removed", {product("v-1", 1, "Riz", kImageA), product("v-2", 1, "Sel", kImageB)}, nullptr,
         {product("v-1", 1, "Riz", kImageA)}, 4, {"v-2"}},
        {"a later sequence", {product("v-1", 1, "Riz"), product("v-2", 1, "Sel")}, nullptr,
         {product("v-1", 2, "Riz"), product("v-2", 1, "Sel")}, 4, {"v-1"}},
        {"the same sequence with another text", {product("v-1", 1, "Riz", kImageA)}, nullptr,
         {product("v-1", 1, "Riz", kImageB)}, 4, {"v-1"}},
        {"a lower sequence is taken", {product("v-1", 5, "Riz")}, nullptr, {product("v-1", 3, "Riz ancien")}, 4,
         {"v-1"}},
        {"several rows of one product: the last of the highest sequence", {product("v-1", 3, "Y")}, nullptr,
         {product("v-1", 2, "X"), product("v-1", 3, "Y"), product("v-1", 3, "Z"), product("v-1", 1, "W")}, 4,
         {"v-1"}},
        {"several rows of one product ending as stored", {product("v-1", 3, "Z")}, nullptr,
         {product("v-1", 3, "Y"), product("v-1", 3, "Z"), product("v-1", 1, "W")}, 4, {}},
        {"a new generation drops the images, not the rows", {product("v-1", 1, "Riz", kImageA)}, nullptr,
         {product("v-1", 1, "Riz", kImageA)}, 5, {}},
        {"a damaged sequence and a damaged snapshot are written again",
         {product("v-1", 1, "Riz"), product("v-2", 1, "Sel")},
         "UPDATE catalog SET sequence='x' WHERE variant_id='v-1';UPDATE catalog SET snapshot='{not json' WHERE "
         "variant_id='v-2'",
         {product("v-1", 1, "Riz"), product("v-2", 1, "Sel")}, 4, {"v-1", "v-2"}},
        {"a row without a key goes", {product("v-1", 1, "Riz")},
         "INSERT INTO catalog(variant_id,sequence,snapshot) VALUES(NULL,1,'{}')", {product("v-1", 1, "Riz")}, 4, {}},
        {"a key that is not a text takes the whole rewrite", {product("v-1", 1, "Riz"), product("v-2", 1, "Sel")},
         nullptr, {product("v-1", 1, "Riz"), {{"variant_id", 7}, {"sequence", 1}, {"name", "Sept"}}}, 4,
         {"v-1", "v-2", "7"}},
    };
    int n = 0;
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = schema::openJournal(stdPath("kept" + QString::number(n) + ".sqlite"));
        auto whole = schema::openJournal(stdPath("whole" + QString::number(n) + ".sqlite"));
        ++n;
        for (SQLite::Database* db : {kept.get(), whole.get()}) {
            catalog_cache::replaceCatalog(*db, c.stored, 4);
            sql::exec(*db, "INSERT INTO product_images(hash,mime_type,data) VALUES(?,'image/png',x'00')", {kImageA});
            if (c.damage) {
                db->exec(c.damage);
            }
        }
        const std::int64_t before = catalog_cache::catalogRevision(*kept);
        const std::string coversBefore = covers(*kept);
        const int totalBefore = kept->getTotalChanges();

        catalog_cache::replaceCatalogRows(*kept, rowsOf(c.given), c.generation);
        replaceWhole(*whole, rowsOf(c.given), c.generation);

        EXPECT_EQ(catalogueState(*kept), catalogueState(*whole));
        EXPECT_EQ(changedSince(*kept, before), c.changed);
        if (c.changed.empty() && c.damage == nullptr && c.generation == 4) {
            EXPECT_EQ(kept->getTotalChanges(), totalBefore) << "an unchanged catalogue was written";
            EXPECT_EQ(catalog_cache::catalogRevision(*kept), before);
        }
        // The main images kept with the rows are those a rebuild from the catalogue finds.
        const auto [keptMissing, walkedMissing] = missingCovers(*kept);
        EXPECT_EQ(keptMissing, walkedMissing);
        const std::string kept_covers = covers(*kept);
        catalog_cache::rebuildCovers(*kept);
        EXPECT_EQ(kept_covers, covers(*kept));
        if (c.changed.empty() && c.damage == nullptr) {
            EXPECT_EQ(kept_covers, coversBefore);
        }
    }
}

// The upsert of a cached catalogue keeps a newer stored row; only what it writes is marked.
TEST_F(CatalogChangesTest, ACachedCatalogueMarksTheRowsItWrites) {
    auto db = schema::openJournal(stdPath("j.sqlite"));
    catalog_cache::cacheCatalog(*db, {product("v-1", 5, "Riz"), product("v-2", 1, "Sel")});
    struct Case {
        const char* name;
        std::vector<nlohmann::json> given;
        std::set<std::string> changed;
        const char* name1;
    };
    const std::vector<Case> cases = {
        {"an older row", {product("v-1", 3, "Riz ancien")}, {}, "Riz"},
        {"the same row", {product("v-1", 5, "Riz"), product("v-2", 1, "Sel")}, {}, "Riz"},
        {"the same sequence with another text", {product("v-1", 5, "Riz long")}, {"v-1"}, "Riz long"},
        {"a later row and a new product", {product("v-1", 6, "Riz"), product("v-3", 1, "Lait")}, {"v-1", "v-3"},
         "Riz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = catalog_cache::catalogRevision(*db);
        catalog_cache::cacheCatalog(*db, c.given);
        EXPECT_EQ(changedSince(*db, before), c.changed);
        EXPECT_EQ(catalog_cache::catalogRevision(*db), c.changed.empty() ? before : before + 1);
        EXPECT_EQ(sql::selectOne(*db, "SELECT json_extract(snapshot,'$.name') AS n FROM catalog WHERE variant_id='v-1'")
                      .text("n"),
                  c.name1);
    }
}

// The comparison runs on the reader connection and the write follows on the worker: a write of the catalogue
// between them makes the write compare again, so the outcome is always that of replacing the catalogue after it.
TEST_F(CatalogChangesTest, AComparisonOvertakenByAnotherWriteIsMadeAgain) {
    struct Case {
        const char* name;
        std::function<void(SQLite::Database&)> between;
    };
    const std::vector<Case> cases = {
        {"nothing between", [](SQLite::Database&) {}},
        {"a product cached", [](SQLite::Database& db) { catalog_cache::cacheCatalog(db, {product("v-9", 1, "Lait")}); }},
        {"the product given, newer",
         [](SQLite::Database& db) { catalog_cache::cacheCatalog(db, {product("v-1", 9, "Riz neuf")}); }},
        {"the product given, exactly as given",
         [](SQLite::Database& db) { catalog_cache::cacheCatalog(db, {product("v-1", 2, "Riz long", kImageB)}); }},
        {"another generation",
         [](SQLite::Database& db) { catalog_cache::replaceCatalog(db, {product("v-2", 1, "Sel")}, 6); }},
    };
    const std::vector<nlohmann::json> given = {product("v-1", 2, "Riz long", kImageB), product("v-3", 1, "Mil")};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = schema::openJournal(stdPath("kept" + QString::number(n) + ".sqlite"));
        auto whole = schema::openJournal(stdPath("whole" + QString::number(n) + ".sqlite"));
        ++n;
        for (SQLite::Database* db : {kept.get(), whole.get()}) {
            catalog_cache::replaceCatalog(*db, {product("v-1", 1, "Riz", kImageA), product("v-2", 1, "Sel")}, 4);
            sql::exec(*db, "INSERT INTO product_images(hash,mime_type,data) VALUES(?,'image/png',x'00')", {kImageB});
        }
        const std::vector<CatalogRow> rows = rowsOf(given);
        const catalog_cache::CatalogPlan plan = catalog_cache::planReplacement(*kept, rows);
        const std::int64_t before = catalog_cache::catalogRevision(*kept);
        c.between(*kept);
        c.between(*whole);
        const std::int64_t between = catalog_cache::catalogRevision(*kept);
        catalog_cache::applyReplacement(*kept, rows, 5, plan);
        replaceWhole(*whole, rows, 5);
        EXPECT_EQ(catalogueState(*kept), catalogueState(*whole));
        const auto [keptMissing, walkedMissing] = missingCovers(*kept);
        EXPECT_EQ(keptMissing, walkedMissing);
        const std::string keptCovers = covers(*kept);
        catalog_cache::rebuildCovers(*kept);
        EXPECT_EQ(keptCovers, covers(*kept));
        // What the write changed after the one between is marked after it.
        EXPECT_TRUE(changedSince(*kept, between).count("v-3"));
        EXPECT_GE(catalog_cache::catalogRevision(*kept), before + 1);
    }
}

std::vector<std::string> namesOf(const std::vector<CatalogProduct>& products) {
    std::vector<std::string> names;
    for (const CatalogProduct& p : products) {
        names.emplace_back(p.name());
    }
    return names;
}

// A product a sale can take (its variant id is a UUID, as the sale's input needs).
nlohmann::json soapSoldAt500() {
    return {{"variant_id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
            {"sequence", 1},
            {"name", "Savon"},
            {"active", true},
            {"quantity_scale", 0},
            {"track_units", false},
            {"unit_price_xof", 500},
            {"price_revision_id", "rev-1"}};
}

class CatalogReadingTest : public test::JournalTest {
protected:
    // The catalogue holds `sold` and another product, the reader connection is open, and a reading holds it until
    // `gate` opens.
    QCoro::Task<int> catalogueWithTheReaderHeld(const nlohmann::json& sold, test::JobGate& gate) {
        awaitTask(store().replaceCatalog({sold, product("v-2", 1, "Sel")}, 1));
        (void)awaitTask(store().catalogChangesSince(std::nullopt));
        return store().read([hold = gate.holder()](SQLite::Database&) {
            hold();
            return 0;
        });
    }
};

TEST_F(CatalogReadingTest, ChangesSinceARevisionAreThoseOfTheLaterWritesAndAnyOtherReadingIsWhole) {
    awaitTask(store().replaceCatalog({product("v-1", 1, "savon"), product("v-2", 1, "Riz"), product("v-3", 1, "arachide")}, 1));
    const catalog_cache::CatalogChanges first = awaitTask(store().catalogChangesSince(std::nullopt));
    EXPECT_TRUE(first.whole);
    EXPECT_EQ(namesOf(first.products), (std::vector<std::string>{"arachide", "Riz", "savon"}));
    EXPECT_TRUE(first.removed.empty());
    EXPECT_GT(first.revision, 0);

    // Nothing written: nothing changed since.
    awaitTask(store().replaceCatalog({product("v-1", 1, "savon"), product("v-2", 1, "Riz"), product("v-3", 1, "arachide")}, 1));
    const auto same = awaitTask(store().catalogChangesSince(first.revision));
    EXPECT_FALSE(same.whole);
    EXPECT_EQ(same.revision, first.revision);
    EXPECT_TRUE(same.products.empty());
    EXPECT_TRUE(same.removed.empty());

    // One product changed, one gone, one new (named to sort between the others).
    awaitTask(store().replaceCatalog({product("v-1", 2, "Savon noir"), product("v-3", 1, "arachide"), product("v-4", 1, "Lait")}, 1));
    const auto second = awaitTask(store().catalogChangesSince(first.revision));
    EXPECT_FALSE(second.whole);
    EXPECT_GT(second.revision, first.revision);
    EXPECT_EQ(namesOf(second.products), (std::vector<std::string>{"Lait", "Savon noir"}));
    EXPECT_EQ(second.removed, std::vector<std::string>{"v-2"});

    // A product gone then back is a change, not a removal; a reading from the first revision sees both writes.
    awaitTask(store().cacheCatalog({product("v-2", 1, "Riz")}));
    const auto third = awaitTask(store().catalogChangesSince(second.revision));
    EXPECT_EQ(namesOf(third.products), std::vector<std::string>{"Riz"});
    EXPECT_TRUE(third.removed.empty());
    const auto both = awaitTask(store().catalogChangesSince(first.revision));
    EXPECT_EQ(namesOf(both.products), (std::vector<std::string>{"Lait", "Riz", "Savon noir"}));
    EXPECT_TRUE(both.removed.empty());
    EXPECT_EQ(both.revision, third.revision);

    // A revision this catalogue never reached (another journal's, one before an upgrade) reads it whole.
    const auto later = awaitTask(store().catalogChangesSince(third.revision + 5));
    EXPECT_TRUE(later.whole);
    EXPECT_EQ(namesOf(later.products), namesOf(awaitTask(store().catalogProducts())));

    // A damaged row fails the reading that takes it, as the whole reading does.
    onJournal<int>([](SQLite::Database& db) {
        return sql::exec(db, "UPDATE catalog SET snapshot='[1]' WHERE variant_id='v-4'");
    });
    EXPECT_EQ(failureOf([&] { (void)awaitTask(store().catalogProducts()); }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
    onJournal<int>([](SQLite::Database& db) {
        catalog_cache::cacheCatalog(db, {product("v-4", 2, "Lait")});
        return 0;
    });
    EXPECT_EQ(namesOf(awaitTask(store().catalogChangesSince(third.revision)).products),
              std::vector<std::string>{"Lait"});
}

TEST_F(CatalogReadingTest, ALargeCatalogueMostlyChangedSinceARevisionIsReadWhole) {
    const auto catalogue = [this](int size, int changed, std::int64_t sequence) {
        std::vector<nlohmann::json> products;
        for (int i = 0; i < size; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "P%05d", i % 100000);
            products.push_back(product("v-" + std::to_string(i), i < changed ? sequence : 1, name));
        }
        awaitTask(store().replaceCatalog(std::move(products), 1));
    };
    catalogue(2400, 0, 1);
    const std::int64_t start = awaitTask(store().catalogChangesSince(std::nullopt)).revision;
    struct Row {
        int changed;
        bool whole;
    };
    // Whole past a thousand rows changed that are also more than half of the catalogue.
    std::int64_t sequence = 1;
    for (const Row& row : {Row{1000, false}, Row{1199, false}, Row{1201, true}, Row{2400, true}}) {
        catalogue(2400, row.changed, ++sequence);
        const catalog_cache::CatalogChanges changes = awaitTask(store().catalogChangesSince(start));
        EXPECT_EQ(changes.whole, row.whole) << row.changed;
        EXPECT_EQ(changes.products.size(), row.whole ? 2400u : static_cast<std::size_t>(row.changed)) << row.changed;
        EXPECT_EQ(changes.revision, awaitTask(store().catalogChangesSince(std::nullopt)).revision);
    }
}

// The listing of missing images is answered again while nothing it reads changed; every write that changes the
// cached images or the main images is seen by the next listing.
TEST_F(CatalogReadingTest, MissingImagesFollowEveryWriteOfTheImagesOrOfTheMainImages) {
    const auto png = [](char marker) {
        QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
        bytes.append(16, marker);
        return ProductImageData::fromBytes(bytes, "image/png");
    };
    const ProductImageData a = png('a');
    const ProductImageData b = png('b');
    const ProductImageData c = png('c');
    const auto sorted = [](std::vector<std::string> hashes) {
        std::sort(hashes.begin(), hashes.end());
        return hashes;
    };
    awaitTask(store().replaceCatalog({product("v-1", 1, "A", a.hash()), product("v-2", 1, "B", b.hash())}, 1));
    struct Step {
        const char* name;
        std::function<void()> write;
        std::vector<std::string> skip;
        std::vector<std::string> missing;
    };
    const std::vector<Step> steps = {
        {"first listing", [] {}, {}, sorted({a.hash(), b.hash()})},
        {"nothing written", [] {}, {}, sorted({a.hash(), b.hash()})},
        {"an image cached", [&] { awaitTask(store().cacheImage(a)); }, {}, {b.hash()}},
        {"another skip list", [] {}, {b.hash()}, {}},
        {"a product added", [&] { awaitTask(store().cacheCatalog({product("v-3", 1, "C", c.hash())})); },
         {b.hash()}, {c.hash()}},
        {"a main image changed", [&] { awaitTask(store().cacheCatalog({product("v-3", 2, "C", a.hash())})); }, {},
         {b.hash()}},
        {"a new generation drops the images",
         [&] { awaitTask(store().replaceCatalog({product("v-1", 1, "A", a.hash()), product("v-3", 2, "C", a.hash())}, 2)); },
         {}, {a.hash()}},
        {"cached again", [&] { awaitTask(store().cacheImage(a)); }, {}, {}},
        {"the images emptied at once",
         [&] { awaitTask(store().run([](SQLite::Database& db) { sql::exec(db, "DELETE FROM product_images"); })); },
         {}, {a.hash()}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.write();
        EXPECT_EQ(sorted(awaitTask(store().missingImages(step.skip))), step.missing);
        const auto [keptMissing, walkedMissing] = awaitTask(
            store().run([](SQLite::Database& db) { return missingCovers(db); }));
        EXPECT_EQ(keptMissing, walkedMissing);
    }
}

// Each sale moves a stock, and the round after it writes that product again: its main image, kept beside it, is
// written only when it changed, so that which images are missing is not looked for again over the whole catalogue.
TEST_F(CatalogReadingTest, AProductWrittenAgainTouchesItsMainImageOnlyWhenItChanged) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    awaitTask(store().replaceCatalog({product("v-1", 1, "A", a), product("v-2", 1, "B")}, 1));
    // Every write of the main images, counted beside them on the journal's own connection.
    awaitTask(store().run([](SQLite::Database& db) {
        sql::exec(db, "CREATE TEMP TABLE cover_writes(kind TEXT)");
        for (const char* kind : {"INSERT", "UPDATE", "DELETE"}) {
            sql::exec(db, std::string("CREATE TEMP TRIGGER cover_") + kind + " AFTER " + kind +
                              " ON main.catalog_covers BEGIN INSERT INTO cover_writes VALUES('" + kind + "'); END");
        }
    }));
    const auto writesAndCovers = [&] {
        return awaitTask(store().run([](SQLite::Database& db) {
            std::vector<std::string> seen;
            for (const auto& row : sql::selectAll(db, "SELECT kind FROM cover_writes ORDER BY rowid")) {
                seen.push_back(row.text("kind"));
            }
            sql::exec(db, "DELETE FROM cover_writes");
            for (const auto& row : sql::selectAll(db, "SELECT variant_id,hash FROM catalog_covers ORDER BY variant_id")) {
                seen.push_back(row.text("variant_id") + "=" + row.text("hash").substr(0, 1));
            }
            return seen;
        }));
    };
    nlohmann::json sold = product("v-1", 2, "A", a);
    sold["physical_milli"] = 4000;
    struct Step {
        const char* name;
        std::vector<nlohmann::json> written;
        std::vector<std::string> expected;
    };
    const std::vector<Step> steps = {
        {"a stock moved", {sold}, {"v-1=a"}},
        {"renamed, same image", {product("v-1", 3, "A2", a)}, {"v-1=a"}},
        {"no image, still none", {product("v-2", 2, "B2")}, {"v-1=a"}},
        {"the image replaced", {product("v-1", 4, "A2", b)}, {"DELETE", "INSERT", "v-1=b"}},
        {"an image given", {product("v-2", 3, "B2", a)}, {"INSERT", "v-1=b", "v-2=a"}},
        {"the image taken away", {product("v-1", 5, "A2")}, {"DELETE", "v-2=a"}},
        {"a malformed image", {product("v-2", 4, "B2", "pas-un-hachage")}, {"DELETE"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        awaitTask(store().cacheCatalog(step.written));
        EXPECT_EQ(writesAndCovers(), step.expected);
    }
}

// A round hands the catalogue over and a sale is validated meanwhile: the sale's commit never waits for the
// comparison of the catalogue with the table, which runs on the reader connection.
TEST_F(CatalogReadingTest, ASaleQueuedWhileARoundComparesTheCatalogueDoesNotWaitForIt) {
    const nlohmann::json sold = soapSoldAt500();
    const std::string variant = sold.at("variant_id").get<std::string>();
    // The reader is held; the round's comparison waits behind it.
    test::JobGate gate;
    auto held = catalogueWithTheReaderHeld(sold, gate);
    ASSERT_TRUE(gate.reached());
    nlohmann::json moved = sold;
    moved["sequence"] = 2;
    moved["physical_milli"] = 4000;
    auto round = store().replaceCatalogRows(rowsOf({moved, product("v-3", 1, "Mil")}), 1);

    const nlohmann::json receipt = awaitTask(store().enqueueSale(saleInput(variant, 1000)), std::chrono::seconds(10));
    EXPECT_EQ(receipt["total_xof"], 500);
    EXPECT_EQ(count("catalog_changes"), 2) << "the round wrote before its comparison ran";

    gate.open();
    EXPECT_EQ(awaitTask(std::move(held)), 0);
    awaitTask(std::move(round));
    EXPECT_EQ(namesOf(awaitTask(store().catalogProducts())), (std::vector<std::string>{"Mil", "Savon"}));
    EXPECT_EQ(count("catalog_changes"), 3);
}

// The whole catalogue, as rows or as products, and the quotas are read on the reader connection: while such a
// reading waits or runs there, a sale still commits at once, and the reading gives what the journal holds when it
// starts.
TEST_F(CatalogReadingTest, AWholeCatalogueOrQuotaReadingNeverHoldsASaleBack) {
    const nlohmann::json sold = soapSoldAt500();
    const std::string variant = sold.at("variant_id").get<std::string>();
    test::JobGate gate;
    auto held = catalogueWithTheReaderHeld(sold, gate);
    ASSERT_TRUE(gate.reached());
    auto products = store().catalogProducts();
    auto snapshots = store().catalog();
    auto grants = store().quotas();

    const nlohmann::json receipt = awaitTask(store().enqueueSale(saleInput(variant, 1000)), std::chrono::seconds(10));
    EXPECT_EQ(receipt["total_xof"], 500);
    awaitTask(store().cacheCatalog({product("v-3", 1, "Mil")}));
    awaitTask(store().cacheQuotas({{{"id", "g-1"},
                                    {"variant_id", variant},
                                    {"warehouse_id", "w-1"},
                                    {"generation", 1},
                                    {"quantity_granted_milli", 10000},
                                    {"quantity_consumed_milli", 0},
                                    {"status", "active"},
                                    {"name", "Savon"}}}));
    EXPECT_FALSE(products.isReady());
    EXPECT_FALSE(snapshots.isReady());
    EXPECT_FALSE(grants.isReady());

    gate.open();
    EXPECT_EQ(awaitTask(std::move(held)), 0);
    EXPECT_EQ(namesOf(awaitTask(std::move(products))), (std::vector<std::string>{"Mil", "Savon", "Sel"}));
    const std::vector<nlohmann::json> whole = awaitTask(std::move(snapshots));
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0]["name"], "Mil");
    const std::vector<nlohmann::json> quotas = awaitTask(std::move(grants));
    ASSERT_EQ(quotas.size(), 1u);
    EXPECT_EQ(quotas[0]["id"], "g-1");
}

} // namespace
} // namespace tlr
