/*
 * Checks the local store's catalogue, quota and image caches and the dashboard figures by writing
 * through the store's tasks and reading the results back. Tests hand JSON to the store, wait for
 * each task, then compare what the store returns with literal values, row counts or a whole dump
 * of the journal database. Where the store offers no way to produce a state, a test writes SQL
 * straight to the journal. The rules pinned down are which of two versions wins, that a failing
 * batch leaves nothing behind, and how a local day is cut out of UTC times.
 */
#include "test_support/journal_fixture.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/journal_index.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace tlr {
namespace {

using test::awaitTask;

// Builds the smallest product the cache tests need. The sequence decides which of two snapshots of
// one variant is kept, and without an argument the image list is present but empty, which differs
// from having no images key.
nlohmann::json variant(const std::string& id, std::int64_t sequence, const std::string& name,
                       nlohmann::json images = nlohmann::json::array()) {
    return {{"variant_id", id}, {"sequence", sequence}, {"name", name}, {"images", std::move(images)}};
}

// The granted quantity is fixed at 10000, so the consumed argument alone decides whether a grant
// respects its limit: 10000 would just fit, 10001 would not.
nlohmann::json grant(const std::string& id, std::int64_t generation, std::int64_t consumed,
                     const std::string& status = "active") {
    return {{"id", id},
            {"variant_id", "v-1"},
            {"warehouse_id", "w-1"},
            {"generation", generation},
            {"quantity_granted_milli", 10000},
            {"quantity_consumed_milli", consumed},
            {"status", status},
            {"name", "Riz"}};
}

ProductImageData png(char marker) {
    // The length is passed explicitly, so exactly the eight signature bytes are taken. Sixteen
    // marker bytes follow, and two markers therefore give two images with different content.
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.append(16, marker);
    return ProductImageData::fromBytes(bytes, "image/png");
}

class CatalogCacheTest : public test::JournalTest {
protected:
    // Keeps the order in which the store returns the products, so comparing the result checks the
    // sort as well as the content.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& product : awaitTask(store().catalog())) {
            out.push_back(product["name"]);
        }
        return out;
    }
    std::int64_t imageCount() { return count("product_images"); }
};

TEST_F(CatalogCacheTest, OlderSnapshotNeverReplacesANewerOne) {
    awaitTask(store().cacheCatalog({variant("v-1", 7, "Sept")}));
    // Sequence 5 arrives after 7 and is dropped without an error. An equal sequence does replace
    // the row, as "Sept bis" shows below, so the rule is "not lower" rather than "strictly
    // higher".
    awaitTask(store().cacheCatalog({variant("v-1", 5, "Cinq")}));
    EXPECT_EQ(names(), std::vector<std::string>{"Sept"});
    awaitTask(store().cacheCatalog({variant("v-1", 7, "Sept bis")}));
    EXPECT_EQ(names(), std::vector<std::string>{"Sept bis"});
    awaitTask(store().cacheCatalog({variant("v-1", 8, "Huit")}));
    EXPECT_EQ(names(), std::vector<std::string>{"Huit"});
}

TEST_F(CatalogCacheTest, BadProductRollsTheWholeBatchBack) {
    EXPECT_EQ(failureOf([&] {
                  // The valid product comes first, so it has to be undone when the second one, an
                  // array instead of an object, is refused.
                  awaitTask(store().cacheCatalog({variant("v-1", 1, "A"), nlohmann::json::array()}));
              }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
    nlohmann::json noSequence = variant("v-2", 1, "B");
    noSequence.erase("sequence");
    // A product without a sequence fails with a database exception, not with the invalid_json
    // message above. The final count covers both batches: neither may leave v-1 behind.
    EXPECT_THROW(awaitTask(store().cacheCatalog({variant("v-1", 1, "A"), noSequence})), SQLite::Exception);
    EXPECT_EQ(count("catalog"), 0);
}

TEST_F(CatalogCacheTest, CatalogIsOrderedByNameWithoutCase) {
    awaitTask(store().cacheCatalog({variant("v-1", 1, "savon"), variant("v-2", 1, "Riz"), variant("v-3", 1, "Sucre"),
                                    variant("v-4", 1, "arachide")}));
    // A plain byte order would put capitals first and give Riz, Sucre, arachide, savon.
    EXPECT_EQ(names(), (std::vector<std::string>{"arachide", "Riz", "savon", "Sucre"}));
}

// The controller's compact rows hold the same products in the same order as the JSON reading, each with its
// stored text; a damaged row is refused by both readings alike.
TEST_F(CatalogCacheTest, CompactRowsHoldWhatTheJsonReadingHolds) {
    // Three fields carry the wrong JSON type. The product is still stored and read back unchanged;
    // only the typed accessors of the compact row report that the values are not usable.
    nlohmann::json odd = variant("v-2", 1, "Riz");
    odd["active"] = "true";
    odd["physical_milli"] = "12";
    odd["categories"] = 3;
    awaitTask(store().cacheCatalog({variant("v-1", 1, "savon"), odd, variant("v-3", 1, "arachide")}));
    const std::vector<nlohmann::json> products = awaitTask(store().catalog());
    const std::vector<CatalogProduct> rows = awaitTask(store().catalogProducts());
    ASSERT_EQ(rows.size(), products.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].json(), products[i]) << i;
        EXPECT_EQ(rows[i].text(), canonicalJson(products[i])) << i;
    }
    // Index 1 is the odd product, because the names sort as arachide, Riz, savon.
    EXPECT_EQ(rows[1].name(), "Riz");
    EXPECT_FALSE(rows[1].active());
    // The text "12" is not converted to a number; the accessor reports the state as other.
    EXPECT_EQ(rows[1].physicalMilli().state, CatalogProduct::Integer::other);
    EXPECT_FALSE(rows[1].categoriesReadable());

    onJournal<int>([](SQLite::Database& db) {
        // The new snapshot is valid JSON but not an object, so it is the shape that gets refused
        // and not the syntax. It is written by SQL because the store's own writing refuses such a
        // product.
        return sql::exec(db, "UPDATE catalog SET snapshot='[1,2]' WHERE variant_id='v-3'");
    });
    const std::string json = failureOf([&] { (void)awaitTask(store().catalog()); });
    EXPECT_EQ(json, "invalid_json: Les données reçues sont dans un format incorrect.");
    // Compared with the message of the JSON reading, so the two readings cannot drift apart in how
    // they report a damaged row.
    EXPECT_EQ(failureOf([&] { (void)awaitTask(store().catalogProducts()); }), json);
}

TEST_F(CatalogCacheTest, ReplacementKeepsImagesForTheSameGenerationOnly) {
    awaitTask(store().replaceCatalog({variant("v-1", 1, "A"), variant("v-2", 1, "B")}, 4));
    awaitTask(store().cacheImage(png('a')));
    EXPECT_EQ(meta("catalog_generation"), "4");

    // Generation 4 again: both old products go, yet the image stays, although no product in the
    // new catalogue refers to it.
    awaitTask(store().replaceCatalog({variant("v-3", 1, "C")}, 4));
    EXPECT_EQ(names(), std::vector<std::string>{"C"});
    EXPECT_EQ(imageCount(), 1);

    // Moving from generation 4 to 5 empties the image table along with replacing the products.
    awaitTask(store().replaceCatalog({variant("v-4", 1, "D"), variant("v-5", 1, "E")}, 5));
    EXPECT_EQ(names(), (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(imageCount(), 0);
    EXPECT_EQ(meta("catalog_generation"), "5");

    // A failing replacement leaves the old catalogue, images and generation.
    awaitTask(store().cacheImage(png('b')));
    const std::string before = journalDump();
    // The nullptr becomes a JSON null, which is no product. Generation 6 would also have cleared
    // the image just cached, so an equal dump shows that products, images and generation are
    // undone together.
    EXPECT_NE(failureOf([&] { awaitTask(store().replaceCatalog({variant("v-6", 1, "F"), nullptr}, 6)); }), "");
    EXPECT_EQ(journalDump(), before);
}

// Each refresh hands the whole catalogue over again: when the table already holds exactly that, nothing is
// written (the rows keep their places); any difference still replaces the table as before.
TEST_F(CatalogCacheTest, ReplacementWithWhatTheTableHoldsWritesNothingAndAnyDifferenceStillReplaces) {
    // Rows written by this connection so far.
    const auto changes = [this] {
        // SQLite counts every row an UPDATE touches, even when the values stay the same. The
        // counter therefore reveals a needless rewrite that two equal dumps would hide.
        return onJournal<std::int64_t>([](SQLite::Database& db) { return std::int64_t{db.getTotalChanges()}; });
    };
    const std::vector<nlohmann::json> shop = {variant("v-1", 3, "Riz"), variant("v-2", 1, "Sucre")};
    awaitTask(store().replaceCatalog(shop, 4));
    awaitTask(store().cacheImage(png('a')));
    const std::string first = journalDump();
    // Taken after the image is cached, since that insert counts as a change too.
    const std::int64_t written = changes();

    awaitTask(store().replaceCatalog(shop, 4));
    EXPECT_EQ(changes(), written) << "an unchanged catalogue was written again";
    // The same content with a later duplicate of lower sequence: the upsert would keep the first, so nothing moves.
    awaitTask(
        store().replaceCatalog({variant("v-1", 3, "Riz"), variant("v-2", 1, "Sucre"), variant("v-1", 2, "Old")}, 4));
    EXPECT_EQ(changes(), written);
    EXPECT_EQ(journalDump(), first);
    EXPECT_EQ(imageCount(), 1);

    struct Case {
        const char* name;
        std::vector<nlohmann::json> products;
        std::int64_t generation;
        std::vector<std::string> names;
        int images;
    };
    // The cases run in order and each starts from the table the previous one left, so reordering
    // them changes what they test. The second, for instance, sends v-1 exactly as the first stored
    // it and differs only by the missing v-2. The last sends what the upsert made of the
    // duplicates, v-3 at sequence 2, so only the generation differs and the image count falls from
    // 1 to 0.
    const std::vector<Case> cases = {
        {"a changed snapshot at the same sequence",
         {variant("v-1", 3, "Riz long"), variant("v-2", 1, "Sucre")},
         4,
         {"Riz long", "Sucre"},
         1},
        {"a product gone", {variant("v-1", 3, "Riz long")}, 4, {"Riz long"}, 1},
        {"a product added", {variant("v-1", 3, "Riz long"), variant("v-3", 1, "Lait")}, 4, {"Lait", "Riz long"}, 1},
        {"a later duplicate of higher sequence",
         {variant("v-1", 3, "Riz long"), variant("v-3", 1, "Lait"), variant("v-3", 2, "Lait entier")},
         4,
         {"Lait entier", "Riz long"},
         1},
        {"the same products in a new generation",
         {variant("v-1", 3, "Riz long"), variant("v-3", 2, "Lait entier")},
         5,
         {"Lait entier", "Riz long"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        awaitTask(store().replaceCatalog(c.products, c.generation));
        EXPECT_EQ(names(), c.names);
        EXPECT_EQ(imageCount(), c.images);
        // The generation is kept as text in the metadata, hence the conversion.
        EXPECT_EQ(meta("catalog_generation"), std::to_string(c.generation));
    }
}

// The grants come again with every refresh too: one the upsert would leave as it is is not written again.
TEST_F(CatalogCacheTest, AGrantCachedAgainUnchangedIsNotWrittenAndAnyChangeStillIs) {
    const auto changes = [this] {
        return onJournal<std::int64_t>([](SQLite::Database& db) { return std::int64_t{db.getTotalChanges()}; });
    };
    awaitTask(store().cacheQuotas({grant("g-1", 1, 2000)}));
    std::int64_t written = changes();
    awaitTask(store().cacheQuotas({grant("g-1", 1, 2000)}));
    EXPECT_EQ(changes(), written) << "an unchanged grant was written again";
    // A lower consumption leaves the row as it is (the larger is kept), but its snapshot differs: written.
    awaitTask(store().cacheQuotas({grant("g-1", 1, 1000)}));
    // Exactly one more row: the snapshot is stored again while the consumption column stays at
    // 2000.
    EXPECT_EQ(changes(), written + 1);
    written = changes();
    // Only the status differs from the previous call. The consumption sent is still 1000, and the
    // row read at the end must still say 2000.
    awaitTask(store().cacheQuotas({grant("g-1", 1, 1000, "revoked")}));
    EXPECT_EQ(changes(), written + 1);
    const auto rows = awaitTask(store().quotas());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["consumed_milli"], 2000);
    EXPECT_EQ(rows[0]["status"], "revoked");
}

TEST_F(CatalogCacheTest, QuotaConsumptionNeverGoesDownAndTheGrantStaysAsFirstCached) {
    awaitTask(store().cacheQuotas({grant("q-1", 2, 0, "proposed")}));
    onJournal<int>([](SQLite::Database& db) {
        // Puts the row's consumption ahead of the snapshot's, 3000 against 0, so that the 2000
        // sent next is a lower figure and must lose.
        return sql::exec(db, "UPDATE local_quotas SET consumed_milli=3000 WHERE id='q-1'");
    });
    nlohmann::json update = grant("q-1", 2, 2000);
    // The granted quantity and the variant are changed on purpose. The columns must keep their
    // first values, 10000 and v-1, while the snapshot column takes the new JSON whole and the
    // status follows it.
    update["quantity_granted_milli"] = 99999;
    update["variant_id"] = "v-9";
    awaitTask(store().cacheQuotas({update}));
    auto rows = awaitTask(store().quotas());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["consumed_milli"], 3000);
    EXPECT_EQ(rows[0]["granted_milli"], 10000);
    EXPECT_EQ(rows[0]["variant_id"], "v-1");
    EXPECT_EQ(rows[0]["status"], "active");
    EXPECT_EQ(rows[0]["snapshot"], canonicalJson(update));
    // Fixes the number of fields per row, so a column added to the reading shows up here.
    EXPECT_EQ(rows[0].size(), 8u);

    // 4000 is above the stored 3000, so this time the incoming figure is taken.
    awaitTask(store().cacheQuotas({grant("q-1", 2, 4000)}));
    EXPECT_EQ(awaitTask(store().quotas())[0]["consumed_milli"], 4000);

    // The grant's CHECK is the last guard: more consumed than granted fails the whole batch.
    const std::string before = journalDump();
    // Written as try and catch because the message must be checked too: the failure has to come
    // from the table's CHECK and not from another database error.
    try {
        // One milli above the 10000 granted is enough to fail. The valid q-2 stands first, so the
        // equal dump below proves that it was rolled back.
        awaitTask(store().cacheQuotas({grant("q-2", 1, 0), grant("q-1", 2, 10001)}));
        FAIL() << "a consumption above the grant was stored";
    } catch (const SQLite::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("CHECK constraint failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(journalDump(), before);
}

TEST_F(CatalogCacheTest, GrantUnderAnotherGenerationFailsTheWholeBatch) {
    awaitTask(store().cacheQuotas({grant("q-1", 2, 0)}));
    const std::string before = journalDump();
    EXPECT_EQ(failureOf([&] {
                  // q-1 is stored under generation 2 and arrives under 3. The new q-2 before it is
                  // valid by itself and must vanish with the batch.
                  awaitTask(store().cacheQuotas({grant("q-2", 1, 0), grant("q-1", 3, 0)}));
              }),
              "quota_generation_changed: Génération de quota modifiée ; examen requis.");
    EXPECT_EQ(journalDump(), before);
    EXPECT_EQ(failureOf([&] {
                  awaitTask(store().cacheQuotas({nlohmann::json{{"id", 5}}}));
              }),
              "invalid_json: Les données reçues sont dans un format incorrect.");
    nlohmann::json textConsumed = grant("q-3", 1, 0);
    // The text "0" is refused, not read as the number zero.
    textConsumed["quantity_consumed_milli"] = "0";
    EXPECT_THROW(awaitTask(store().cacheQuotas({textConsumed})), FormatError);
    EXPECT_EQ(journalDump(), before);
}

TEST_F(CatalogCacheTest, QuotasComeOldestFirstAndActivationNeedsTheSameGeneration) {
    // q-b is cached before q-a, so the expected order below follows the order of caching and not
    // the ids.
    awaitTask(store().cacheQuotas({grant("q-b", 1, 0, "proposed"), grant("q-a", 1, 0, "proposed")}));
    // Both grants are at generation 1. Asking for generation 2 changes nothing and raises no
    // error, so a caller cannot learn from this call that the activation was passed over.
    awaitTask(store().activateQuota("q-a", 2, "active"));
    awaitTask(store().activateQuota("q-b", 1, "active"));
    const auto rows = awaitTask(store().quotas());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "q-b");
    EXPECT_EQ(rows[0]["status"], "active");
    EXPECT_EQ(rows[1]["id"], "q-a");
    EXPECT_EQ(rows[1]["status"], "proposed");
}

TEST_F(CatalogCacheTest, MissingImagesAreTheUncachedMainImagesSixteenAtMost) {
    const ProductImageData cached = png('c');
    const std::string shared = tokenHash("shared");
    std::vector<nlohmann::json> products;
    for (int i = 0; i < 20; ++i) {
        const std::string hash = tokenHash("main-" + std::to_string(i));
        // Each product has two images; the first in the list is the main one, and the second must
        // never be asked for.
        products.push_back(variant("v-" + std::to_string(i), 1, "P",
                                   nlohmann::json::array({{{"hash", hash}}, {{"hash", tokenHash("second-" + hash)}}})));
    }
    products.push_back(variant("v-cached", 1, "P", nlohmann::json::array({{{"hash", cached.hash()}}})));
    products.push_back(variant("v-shared-1", 1, "P", nlohmann::json::array({{{"hash", shared}}})));
    products.push_back(variant("v-shared-2", 1, "P", nlohmann::json::array({{{"hash", shared}}})));
    products.push_back(variant("v-nohash", 1, "P", nlohmann::json::array({{{"url", "x"}}})));
    // This product has no images key at all, unlike the empty list variant() gives by default.
    products.push_back({{"variant_id", "v-noimages"}, {"sequence", 1}, {"name", "P"}});
    awaitTask(store().cacheCatalog(products));
    awaitTask(store().cacheImage(cached));

    const auto missing = awaitTask(store().missingImages());
    // There are 21 candidates, the twenty main images and the shared one, so the limit of sixteen
    // applies. Which sixteen are returned is left open here.
    EXPECT_EQ(missing.size(), 16u);
    for (const std::string& hash : missing) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(hash, products[i]["images"][1]["hash"]) << "a second image was listed";
        }
        EXPECT_NE(hash, cached.hash());
    }

    // With fewer products the list is exact: one hash for two products, nothing cached, no second image.
    awaitTask(store().replaceCatalog({products[0], products[20], products[21], products[22], products[23]}, 1));
    // Cached again because a replacement under another generation clears the images; without the
    // row this hash would count as missing.
    awaitTask(store().cacheImage(cached));
    auto few = awaitTask(store().missingImages());
    // Both lists are sorted since the test makes no promise about the order.
    std::sort(few.begin(), few.end());
    std::vector<std::string> expected{products[0]["images"][0]["hash"], shared};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(few, expected);
}

TEST_F(CatalogCacheTest, MissingImagesLeaveOutMalformedAndSkippedHashes) {
    // Sixteen images that keep failing must not hold back the products after them.
    std::vector<nlohmann::json> products;
    std::vector<std::string> failing;
    for (int i = 0; i < 16; ++i) {
        failing.push_back(tokenHash("failing-" + std::to_string(i)));
        products.push_back(
            variant("f-" + std::to_string(i), 1, "P", nlohmann::json::array({{{"hash", failing.back()}}})));
    }
    const std::string good = tokenHash("good");
    products.push_back(variant("bad-1", 1, "P", nlohmann::json::array({{{"hash", "../../devices/pair/confirm"}}})));
    // Sixty-four characters, but capitals: the right length alone does not make a hash acceptable.
    products.push_back(variant("bad-2", 1, "P", nlohmann::json::array({{{"hash", std::string(64, 'A')}}})));
    products.push_back(variant("good", 1, "P", nlohmann::json::array({{{"hash", good}}})));
    awaitTask(store().cacheCatalog(products));
    EXPECT_EQ(awaitTask(store().missingImages()).size(), 16u);
    // The skipped hashes have to be left out before the limit is applied. Otherwise the sixteen
    // failing ones could fill the whole list and the good one would never be reached.
    EXPECT_EQ(awaitTask(store().missingImages(failing)), std::vector<std::string>{good});
}

TEST_F(CatalogCacheTest, ImageIsKeptAsFirstCached) {
    const ProductImageData image = png('d');
    EXPECT_EQ(awaitTask(store().image(image.hash())), std::nullopt);
    onJournal<int>([&](SQLite::Database& db) {
        // Three bytes that differ from the image's own are stored under its hash, so the reading
        // below tells which write was kept.
        return sql::exec(db, "INSERT INTO product_images(hash,mime_type,data) VALUES(?,?,?)",
                         {image.hash(), "image/png", sql::Blob{1, 2, 3}});
    });
    awaitTask(store().cacheImage(image));
    EXPECT_EQ(awaitTask(store().image(image.hash())), QByteArray("\x01\x02\x03", 3));

    const ProductImageData other = png('e');
    awaitTask(store().cacheImage(other));
    awaitTask(store().cacheImage(other));
    EXPECT_EQ(awaitTask(store().image(other.hash())), other.bytes());
    // One row for each hash: caching the second image twice added a single row.
    EXPECT_EQ(imageCount(), 2);
}

// The home screen's figures under a zone five hours behind UTC, where the local day and the UTC day differ.
class DashboardTest : public test::JournalTest {
protected:
    // The base set-up runs first, so nothing it does can override the zone and time set here.
    void SetUp() override {
        JournalTest::SetUp();
        // 2026-05-28 22:00 local, which is already 2026-05-29 03:00 UTC.
        clock().setZone(QTimeZone(-5 * 3600));
        clock().setUtcMicros(toUtcMicros(QDateTime(QDate(2026, 5, 29), QTime(3, 0), QTimeZone::utc())));
    }

    // Takes a day of May 2026 in local time and returns UTC text. The 28th at 23:59 becomes the
    // 29th at 04:59, so the local 28th runs from 05:00 UTC to 05:00 UTC the next day.
    static std::string localIso(int day, int hour, int minute) {
        return isoUtcText(toUtcMicros(QDateTime(QDate(2026, 5, day), QTime(hour, minute), QTimeZone(-5 * 3600))));
    }

    // The receipt is taken by value, so writing the id into it leaves the caller's object free for
    // another document, as the two invoices below need.
    void addDocument(const std::string& id, const std::string& status, nlohmann::json receipt) {
        receipt["sale_id"] = id;
        // With the derived rows, as every write of a document keeps them.
        onJournal<int>([&](SQLite::Database& db) {
            sql::exec(db, "INSERT INTO local_sales(id,event_id,status,receipt) VALUES(?,?,?,?)",
                      {id, "e-" + id, status, canonicalJson(receipt)});
            // Must follow the insert: it receives only the id, so the document has to be in the
            // table already.
            journal_index::documentChanged(db, id);
            return 0;
        });
    }

    static nlohmann::json sale(std::int64_t total, std::int64_t collected, const std::string& payment,
                               const std::string& at) {
        return {{"document_type", "stock_sale"},
                {"total_xof", total},
                {"collected_xof", collected},
                {"payment_status", payment},
                {"occurred_at", at}};
    }

    void addPayment(const std::string& id, const std::string& document, std::int64_t amount, const std::string& device,
                    const std::string& at, const std::string& documentType) {
        onJournal<int>([&](SQLite::Database& db) {
            // A document can receive several payments, but its account row is made once; later
            // calls for the same document leave the first one in place.
            sql::exec(db, "INSERT OR IGNORE INTO document_accounts(id,sequence,snapshot) VALUES(?,1,?)",
                      {document, canonicalJson(nlohmann::json{{"document_type", documentType}})});
            return sql::exec(
                db,
                "INSERT INTO document_payment_cache(id,document_id,amount_xof,method,created_at,device_id) "
                "VALUES(?,?,?,'cash',?,?)",
                {id, document, amount, at, device});
        });
    }
};

TEST_F(DashboardTest, CountsTheLocalDayWithItsFiveFigures) {
    // A UTC day would get these wrong: at 03:00 UTC on the 29th it would leave out this sale, made
    // at 05:00 UTC on the 28th, and take in the one meant for tomorrow.
    addDocument("s-midnight", "recorded_local", sale(1000, 1000, "confirmed", localIso(28, 0, 0)));
    // The clock stands at 22:00, so this sale lies ahead of it and still counts: the window is the
    // whole local day, not the time elapsed so far.
    addDocument("s-late", "consolidated", sale(2000, 500, "partial", localIso(28, 23, 59)));
    addDocument("s-tomorrow", "recorded_local", sale(4000, 4000, "confirmed", localIso(29, 0, 0)));
    addDocument("s-yesterday", "recorded_local", sale(8000, 8000, "confirmed", localIso(27, 23, 59)));
    addDocument("s-card", "recorded_local", sale(300, 0, "pending_verification", localIso(28, 12, 0)));
    // Dated today like the next one, but left out because of the document status, not the date.
    addDocument("s-online", "awaiting_server", sale(16000, 0, "awaiting_server", localIso(28, 12, 0)));
    addDocument("s-rejected", "rejected", sale(32000, 0, "confirmed", localIso(28, 12, 0)));
    nlohmann::json untyped = sale(50, 50, "confirmed", localIso(28, 13, 0));
    // A receipt without a document type counts as a sale.
    untyped.erase("document_type");
    addDocument("s-untyped", "recorded_local", untyped);
    nlohmann::json invoice = sale(5000, 0, "unpaid", localIso(20, 9, 0));
    invoice["document_type"] = "manual_invoice";
    addDocument("i-1", "recorded_local", invoice);
    addDocument("i-2", "conflict_review", invoice);

    addPayment("p-today", "s-late", 700, test::kDeviceId, localIso(28, 18, 0), "stock_sale");
    // Same sale and same moment as the payment before; only the device differs, and that keeps its
    // 900 out of the collected sum.
    addPayment("p-other-register", "s-late", 900, "other-device", localIso(28, 18, 0), "stock_sale");
    addPayment("p-tomorrow", "s-late", 1100, test::kDeviceId, localIso(29, 0, 0), "stock_sale");
    addPayment("p-invoice", "i-1", 1300, test::kDeviceId, localIso(28, 18, 0), "manual_invoice");

    // The receivables the caller holds: one invoice partly paid later, one sale (not counted).
    const std::vector<nlohmann::json> receivables = {
        {{"document_type", "manual_invoice"}, {"total_xof", 5000}, {"paid_xof", 1300}},
        {{"document_type", "manual_invoice"}, {"total_xof", 700}, {"collected_xof", 0}},
        {{"document_type", "stock_sale"}, {"total_xof", 9999}, {"paid_xof", 0}},
    };
    const nlohmann::json figures = awaitTask(store().dashboard(receivables));
    // Sales are the midnight, late, card and untyped ones, 3350 in four. Collected adds what those
    // sales took at once, 1550, and the 700 paid later on this device; the 1300 on an invoice
    // stays out. One invoice counts although it dates from the 20th, while the one in
    // conflict_review does not. Unpaid is 5000 - 1300 plus 700 - 0, the second using collected_xof
    // because paid_xof is absent.
    EXPECT_EQ(figures, (nlohmann::json{{"today_sales_xof", 1000 + 2000 + 300 + 50},
                                       {"today_sales_count", 4},
                                       {"today_collected_xof", 1000 + 500 + 50 + 700},
                                       {"invoice_count", 1},
                                       {"invoice_unpaid_xof", 3700 + 700}}));

    // At local midnight the late sale belongs to yesterday and the midnight one to today.
    clock().setUtcMicros(toUtcMicros(QDateTime(QDate(2026, 5, 29), QTime(0, 0), QTimeZone(-5 * 3600))));
    const nlohmann::json next = awaitTask(store().dashboard({}));
    EXPECT_EQ(next["today_sales_xof"], 4000);
    EXPECT_EQ(next["today_sales_count"], 1);
    // Both amounts fall exactly on midnight, so the start of the day is included. The 1100 settles
    // a sale of the day before: a later payment counts on its own date.
    EXPECT_EQ(next["today_collected_xof"], 4000 + 1100);
    // Invoice i-1 is still stored, yet nothing is unpaid, because this figure comes from the
    // receivables passed in and the list is empty.
    EXPECT_EQ(next["invoice_unpaid_xof"], 0);
}

TEST_F(DashboardTest, AnInvoicePaidBeyondItsTotalFailsTheDashboard) {
    EXPECT_EQ(failureOf([&] {
                  awaitTask(store().dashboard(
                      {{{"document_type", "manual_invoice"}, {"total_xof", 100}, {"paid_xof", 200}}}));
              }).substr(0, 15),
              "invalid_balance");
}

} // namespace
} // namespace tlr
