// The sale screen's scanning on the offscreen platform: keyboard scans in the search field, phone scans
// through the scan companion's register handler (the lookup answered by the fake store server), the choice
// of unit identifiers of tracked products, and the screen's layout.

#include "pos_screen_fixture.h"

#include "tellaro_app/base/widgets/catalog_code_rows.h"
#include "tellaro_app/screens/scan/unit_identifiers_field.h"
#include "tellaro_controller/scan_companion.h"

#include "tlr_domain/domain_error.h"

#include <QDialog>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <functional>
#include <mutex>

// What QTest does to let a key reach the window's shortcuts first (QtGui exports it; the tests do not link
// QtTest).
bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods, const QString& text,
                                  bool autorep, ushort count);

namespace tlr {
namespace {

using test::settleEvents;
using test::waitUntil;

using nlohmann::json;

// A key pressed and released on a widget as the platform delivers it: shortcuts first.
void pressKey(QWidget* widget, Qt::Key key) {
    // True means that a shortcut took the key. Sending the press as well would have the same key
    // handled twice.
    if (qt_sendShortcutOverrideEvent(widget, 0, key, Qt::NoModifier, QString(), false, 1)) {
        return;
    }
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

using test::RecordedRequest;
using test::Reply;

constexpr const char* kUpc = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";  // barcode stored with 13 digits
constexpr const char* kEan = "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e";  // barcode stored with 12 digits
constexpr const char* kSku = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";  // found by its SKU
constexpr const char* kTwin = "8d9e0f1a-2b3c-4d4e-9f5a-6b7c8d9e0f1a"; // its barcode is kSku's SKU
constexpr const char* kNotReady = "Scan interrompu. Vérifiez la vente en cours sur le PC.";

// What a phone scan handler answered: its map, or the code and message of its refusal.
struct ScanResult {
    // An accepted scan leaves `code` and `message` empty; a refused one leaves `answer` null. When
    // no handler is registered, the three stay at their defaults and the test is already marked as
    // failed.
    json answer;
    std::string code;
    std::string message;
};

// Adds phone scans to the sale screen's fixture. The fake server answers a lookup with whatever
// `lookup` holds at that moment and notes the query; the mutex guards both, as the route and the
// test use them. Tests set the answer with answerLookup(), run phoneScan() and compare the outcome
// with the basket.
class PosScanTest : public PosScreenTest {
protected:
    nlohmann::json scanCapabilities() const {
        auto capabilities = allCapabilities();
        capabilities["scan_companion"] = true;
        return capabilities;
    }

    // The register with the scan companion on, the lookup route of the fake server and a few coded products.
    PosScreen& openScanning(bool grocery = false, std::int64_t trackedStock = 3000) {
        auto& s = open(grocery, scanCapabilities());
        // No phones and no events: the companion's own exchange brings in no scan, so the codes in
        // these tests come from phoneScan() unless a test replaces this route.
        server->route("POST", "/scan/receiver",
                      Reply::ok({{"phones", json::array()}, {"register", "Caisse 01"}, {"events", json::array()}}));
        // The answer is read when the request arrives, so answerLookup() takes effect without
        // setting the route again.
        server->route("GET", "/scan/lookup", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex);
            queries.push_back(request.query);
            return Reply::ok(lookup);
        });
        // The two barcodes are stored in opposite forms. 0036000291452 is the 12-digit
        // 036000291452 with a zero in front, while 012345678905 is kept without the extra zero
        // that a 13-digit scan would carry.
        json upc = product(kUpc, 5000);
        upc["barcode"] = "0036000291452";
        json ean = product(kEan, 5000);
        ean["barcode"] = "012345678905";
        json sku = product(kSku, 5000);
        sku["sku"] = "ABC-77";
        // Its code is unique at this point. The test of ambiguous codes later changes it to
        // ABC-77, the SKU of `kSku`.
        json twin = product(kTwin, 5000);
        twin["barcode"] = "TWIN-1";
        json fraction = product("2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f", 5000, 2000);
        fraction["quantity_scale"] = 3;
        json tracked = product(kTracked, trackedStock, 150000);
        tracked["track_units"] = true;
        awaitTask(controller->localStore()->cacheCatalog({upc, ean, sku, twin, fraction, tracked}));
        awaitTask(controller->reloadLocal());
        // The screen already exists when these products arrive, so the listeners are told and the
        // loop gets a turn to let it take them in.
        controller->notifyListeners();
        test::spinEventLoop(std::chrono::milliseconds(20));
        return s;
    }

    void answerLookup(json data) {
        std::lock_guard lock(mutex);
        lookup = std::move(data);
    }
    // Returns a copy made under the lock, so the caller can read it while further requests are
    // noted.
    std::vector<std::string> lookupQueries() {
        std::lock_guard lock(mutex);
        return queries;
    }

    ScanCompanion& companion() { return controller->scanCompanion(); }

    // A fresh register for the next row of a table: new journal, server and scripted dialogs.
    void restart() {
        // The order matters: the screen and the controller are taken down before their folder is
        // removed, and SetUp() comes last, on an empty folder. No screen is open afterwards, so
        // each row calls openScanning() again.
        TearDown();
        QDir(supportPath()).removeRecursively();
        // New dialogs, so that answers and picks left from one row cannot leak into the next.
        dialogs = std::make_shared<ScriptedDialogs>();
        {
            std::lock_guard lock(mutex);
            lookup = json::object();
            queries.clear();
        }
        SetUp();
    }

    // A phone scan handed to whichever handler the companion holds, with `meanwhile` run while the lookup is
    // on its way.
    ScanResult phoneScan(const QString& code, const std::function<void()>& meanwhile = {}) {
        ScanResult result;
        EXPECT_TRUE(companion().hasRegisterHandler());
        if (!companion().hasRegisterHandler()) {
            return result;
        }
        // A local copy keeps the callable alive until the scan ends, whatever `meanwhile` does to
        // the registered one.
        const ScanHandler handler = companion().registerHandler();
        // The call itself starts the scan, which runs as far as its lookup. `meanwhile` then
        // changes the state before awaitTask() lets the answer in, and that order is what the
        // tests of interrupted scans depend on.
        auto task = handler(code);
        if (meanwhile) {
            meanwhile();
        }
        try {
            result.answer = awaitTask(std::move(task));
        } catch (const DomainError& e) {
            // A refusal is a DomainError and becomes part of the result. Other exceptions pass
            // through and fail the test.
            result.code = e.code();
            result.message = e.message();
        }
        test::spinEventLoop(std::chrono::milliseconds(10));
        return result;
    }

    // Gives a copy that a test can edit and cache again; the catalogue itself is unchanged until
    // reloadLocal(). An unknown variant gives a null value.
    nlohmann::json catalogProduct(const char* variant) const {
        for (const auto& row : controller->catalog()) {
            const nlohmann::json p = row.json();
            if (p.value("variant_id", "") == variant) {
                return p;
            }
        }
        return nullptr;
    }

    // Does what a keyboard scanner does: the whole code appears in the search field, then its
    // closing key, Return or Tab, triggers the scan.
    void scanKeys(const QString& text, Qt::Key key) {
        auto* search = find<QLineEdit>(QStringLiteral("posSearch"));
        search->setText(text);
        pressKey(search, key);
        test::spinEventLoop(std::chrono::milliseconds(20));
    }

    std::mutex mutex;
    json lookup = json::object();
    std::vector<std::string> queries;
};

// ---- Keyboard scans ----

TEST_F(PosScanTest, KeyboardScansMatchBarcodesInBothGs1FormsAndSkusExactly) {
    struct Row {
        const char* name;
        const char* typed;
        const char* variant; // none: no match, the text stays as the filter
    };
    // 036000291452 matches the stored 0036000291452 once a zero is put in front, and 0012345678905
    // matches 012345678905 once its first zero is dropped; the blanks around it are ignored. The
    // last row ends in 3 where the check digit is 2: 3 × (0+6+0+2+1+5) + (3+0+0+9+4) = 58, and 2
    // completes 60. No second form is therefore tried.
    const Row rows[] = {
        {"12 digits find the 13-digit barcode", "036000291452", kUpc},
        {"13 digits find the 12-digit barcode", " 0012345678905 ", kEan},
        {"the exact barcode", "012345678905", kEan},
        {"the SKU", "ABC-77", kSku},
        {"SKU comparison is case-sensitive", "abc-77", nullptr},
        {"a wrong check digit has no other form", "036000291453", nullptr},
    };
    auto& s = openScanning();
    auto* search = find<QLineEdit>(QStringLiteral("posSearch"));
    for (const auto& row : rows) {
        // Needed between rows: the second and third find the same product, and scanning a product
        // already in the basket is refused on this register.
        s.clearCart();
        scanKeys(QString::fromUtf8(row.typed), Qt::Key_Return);
        if (row.variant) {
            EXPECT_EQ(s.cartQuantity(row.variant), 1000) << row.name;
            EXPECT_EQ(s.cart().size(), 1u) << row.name;
            EXPECT_TRUE(search->text().isEmpty()) << row.name;
        } else {
            EXPECT_TRUE(s.cart().empty()) << row.name;
            // A code without a match stays exactly as typed, outer blanks included.
            EXPECT_EQ(search->text(), QString::fromUtf8(row.typed)) << row.name;
        }
    }
}

TEST_F(PosScanTest, AnAmbiguousCodeShowsItsNoticeAndKeepsTheText) {
    auto& s = openScanning();
    json twin = catalogProduct(kTwin);
    twin["barcode"] = "ABC-77"; // kSku's SKU
    json sku = catalogProduct(kSku);
    // ABC-77 is now the barcode of one product and the SKU of another. Neither has priority, so
    // the scan must add nothing.
    awaitTask(controller->localStore()->cacheCatalog({twin, sku}));
    awaitTask(controller->reloadLocal());
    scanKeys(QStringLiteral("ABC-77"), Qt::Key_Return);
    EXPECT_EQ(notice(),
              QStringLiteral("Ce code correspond à plusieurs références. Corrigez les codes dans le catalogue."));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("posSearch"))->text(), QStringLiteral("ABC-77"));
    EXPECT_TRUE(s.cart().empty());
}

TEST_F(PosScanTest, AScanAfterTheCatalogueChangedFindsEachCodeWhereItNowIs) {
    auto& s = openScanning();
    // This first scan matters: it makes the register look codes up in the old catalogue, so
    // anything it remembered from that would be stale after the change below.
    scanKeys(QStringLiteral("TWIN-1"), Qt::Key_Return);
    EXPECT_EQ(s.cartQuantity(kTwin), 1000);
    // TWIN-1 moves from `kTwin` to `kEan` and `kTwin` gets TWIN-2. A stale index would still put
    // `kTwin` in the basket for TWIN-1 and find nothing for TWIN-2.
    json twin = catalogProduct(kTwin);
    twin["barcode"] = "TWIN-2";
    json ean = catalogProduct(kEan);
    ean["barcode"] = "TWIN-1";
    awaitTask(controller->localStore()->cacheCatalog({twin, ean}));
    awaitTask(controller->reloadLocal());
    for (const auto& [code, variant] : {std::pair{"TWIN-1", kEan}, std::pair{"TWIN-2", kTwin}}) {
        SCOPED_TRACE(code);
        s.clearCart();
        scanKeys(QString::fromUtf8(code), Qt::Key_Return);
        EXPECT_EQ(s.cartQuantity(variant), 1000);
        EXPECT_EQ(s.cart().size(), 1u);
    }
}

// The keyboard scan's index of codes: barcodes (both forms asked), references, active rows only, each row once.
TEST(CatalogCodeRowsTest, FindsTheActiveRowsOfABarcodeOrAReferenceEachOnce) {
    // The expected results below are positions in this list. Rows 0 and 4 hold the two forms of
    // one barcode, row 0's reference is row 2's barcode, row 3 has one code in both fields, row 1
    // is inactive and row 5 has empty codes.
    const std::vector<CatalogProduct> catalog = catalogProducts(std::vector<json>{
        {{"variant_id", "v-0"}, {"name", "A"}, {"active", true}, {"barcode", "0012345678905"}, {"sku", "A-1"}},
        {{"variant_id", "v-1"}, {"name", "B"}, {"active", false}, {"barcode", "111"}, {"sku", "B-1"}},
        {{"variant_id", "v-2"}, {"name", "C"}, {"active", true}, {"barcode", "A-1"}},
        {{"variant_id", "v-3"}, {"name", "D"}, {"active", true}, {"sku", "SAME"}, {"barcode", "SAME"}},
        {{"variant_id", "v-4"}, {"name", "E"}, {"active", true}, {"barcode", "012345678905"}},
        {{"variant_id", "v-5"}, {"name", "F"}, {"active", true}, {"barcode", ""}, {"sku", ""}},
    });
    const CatalogCodeRows codes(catalog, 7);
    EXPECT_EQ(codes.revision(), 7);
    struct Case {
        const char* barcode;
        const char* alternative;
        const char* sku;
        std::vector<std::size_t> rows;
    } cases[] = {
        {"0012345678905", "012345678905", "0012345678905", {0, 4}}, // both forms of one barcode
        {"A-1", "", "A-1", {0, 2}},                                 // one by reference, one by barcode
        {"SAME", "SAME", "SAME", {3}},                              // barcode and reference alike: once
        {"111", "", "B-1", {}},                                     // inactive
        {"", "", "", {}},                                           // empty codes match no empty field
        {"a-1", "", "a-1", {}},                                     // exact, case-sensitive
        {"0012345678", "", "0012345678", {}},                       // a prefix is not a code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.barcode);
        // In the first case row 0 is found by the barcode and row 4 by the alternative form. In
        // the third, row 3 matches in both fields and must still be listed once.
        EXPECT_EQ(codes.rowsOf(catalog, c.barcode, c.alternative, c.sku), c.rows);
    }
    // An index built from no catalogue reports -1, which tells it apart from the one built for
    // revision 7.
    EXPECT_EQ(CatalogCodeRows().revision(), -1);
}

TEST_F(PosScanTest, TabOverACodeScansAndKeepsTheFocusButMovesOnFromABlankField) {
    auto& s = openScanning();
    // A widget has the focus only while its window is the active one, so the focus checks below
    // need this.
    QApplication::setActiveWindow(host.get());
    auto* search = find<QLineEdit>(QStringLiteral("posSearch"));
    search->setFocus();
    ASSERT_TRUE(waitUntil([search] { return search->hasFocus(); }));
    scanKeys(QStringLiteral("ABC-77"), Qt::Key_Tab);
    EXPECT_EQ(s.cartQuantity(kSku), 1000);
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(search->hasFocus());
    // With blanks alone there is nothing to scan, so Tab keeps its usual meaning and moves the
    // focus on.
    scanKeys(QStringLiteral("   "), Qt::Key_Tab);
    EXPECT_FALSE(search->hasFocus());
    // F2 brings the focus back from another field.
    auto* amount = find<QLineEdit>(QStringLiteral("posAmount"));
    amount->setFocus();
    ASSERT_TRUE(waitUntil([amount] { return amount->hasFocus(); }));
    // Sent to the amount field, not to the search: the key has to work as a shortcut of the
    // window, which is why pressKey() offers it to the shortcuts first.
    pressKey(amount, Qt::Key_F2);
    EXPECT_TRUE(search->hasFocus());
}

TEST_F(PosScanTest, ScanningALineAgainIsRefusedUnlessTheRollRegisterCountsScans) {
    struct Row {
        const char* name;
        bool grocery;
        bool increments;
        std::int64_t after;
    };
    // Three scans of one code: a register that counts them ends at 3 × 1000 = 3000, the others
    // stay at the first scan's 1000.
    const Row rows[] = {{"standard register", false, false, 1000},
                        {"roll register without increments", true, false, 1000},
                        {"roll register counting scans", true, true, 3000}};
    for (const auto& row : rows) {
        // The kind of register is fixed when the screen is built, so each row needs a new one.
        restart();
        auto& s = openScanning(row.grocery);
        awaitTask(controller->setGroceryPreferences(std::nullopt, std::nullopt, row.increments));
        for (int i = 0; i < 3; ++i) {
            scanKeys(QStringLiteral("036000291452"), Qt::Key_Return);
        }
        EXPECT_EQ(s.cartQuantity(kUpc), row.after) << row.name;
        if (!row.increments) {
            EXPECT_EQ(notice(), QStringLiteral("Produit déjà présent dans la vente. Ajustez la quantité manuellement "
                                               "sur le PC."))
                << row.name;
        }
        // A refused repeat empties the field as well, so the next scan does not run on from the
        // old code.
        EXPECT_TRUE(find<QLineEdit>(QStringLiteral("posSearch"))->text().isEmpty()) << row.name;
    }
}

// ---- Phone scans ----

TEST_F(PosScanTest, OnlyTheActiveRegisterTakesPhoneScansAndItsRemovalDropsTheHandler) {
    auto& standard = openScanning();
    // Built with false where open() passes true: this register takes no scans until
    // setActive(true).
    auto* roll = new PosScreen(*controller, false, true, dialogs, host.get());
    host->layout()->addWidget(roll);
    answerLookup({{"variant_id", kUpc}, {"available_milli", 5000}});
    EXPECT_EQ(phoneScan(QStringLiteral("036000291452")).answer.value("accepted", false), true);
    EXPECT_EQ(standard.cartQuantity(kUpc), 1000);
    EXPECT_TRUE(roll->cart().empty());

    // The shell shows the roll register: it takes the handler over; the standard register's removal of
    // itself leaves it in place.
    const QString before = companion().contextId();
    standard.setActive(false);
    roll->setActive(true);
    // The context changes with the register that takes the scans, so a scan begun for the previous
    // one can be told apart and refused.
    EXPECT_NE(companion().contextId(), before);
    EXPECT_EQ(phoneScan(QStringLiteral("036000291452")).answer.value("accepted", false), true);
    EXPECT_EQ(roll->cartQuantity(kUpc), 1000);
    // Still 1000: the second scan went to the roll register alone.
    EXPECT_EQ(standard.cartQuantity(kUpc), 1000);
    const QString rollContext = companion().contextId();
    // Deleting a register that no longer holds the handler must leave the other's handler and
    // context alone. The QPointer becomes null, so TearDown() has nothing left to delete.
    delete screen.data(); // the inactive standard register
    EXPECT_TRUE(companion().hasRegisterHandler());
    EXPECT_EQ(companion().contextId(), rollContext);
    delete roll;
    // With the active register gone, the handler must go too; otherwise a later scan would call
    // into a deleted screen.
    EXPECT_FALSE(companion().hasRegisterHandler());
    EXPECT_NE(companion().contextId(), rollContext);
}

TEST_F(PosScanTest, APhoneScanLooksTheCodeUpWithAnEncodedQuery) {
    auto& s = openScanning();
    answerLookup({{"variant_id", kEan}, {"available_milli", 5000}});
    const auto result = phoneScan(QStringLiteral("A&B=1 +é"));
    // The basket follows the variant named in the server's answer, not the scanned text. The 1000
    // thousandths added are reported as "× 1".
    EXPECT_EQ(result.answer, json({{"accepted", true}, {"message", "Produit 6b7c × 1"}}));
    EXPECT_EQ(s.cartQuantity(kEan), 1000);
    ASSERT_EQ(lookupQueries().size(), 1u);
    // The code holds characters with a meaning in a query: a raw & would end the parameter and a
    // raw + could be read as a blank. Hence %26, %3D, %20 and %2B, and é as its two UTF-8 bytes,
    // C3 A9.
    EXPECT_EQ(lookupQueries()[0], std::string("code=A%26B%3D1%20%2B%C3%A9&warehouse_id=") + test::kWarehouse);
}

// A row pairs the server's answer with an optional preparation of the register and names the
// expected code and message. Whatever the reason for the refusal, the basket and its identifiers
// must stay as they were.
TEST_F(PosScanTest, PhoneScanRefusals) {
    struct Row {
        const char* name;
        json lookup;
        std::function<void(PosScreen&)> before;
        const char* code;
        const char* message;
    };
    // A null argument leaves the "identifier" key out altogether, which is a different case from a
    // blank identifier.
    const auto trackedAnswer = [](json identifier) {
        json answer{{"variant_id", kTracked}, {"available_milli", 3000}};
        if (!identifier.is_null()) {
            answer["identifier"] = std::move(identifier);
        }
        return answer;
    };
    const auto withTrackedLine = [this](PosScreen& s) {
        json copy = catalogProduct(kTracked);
        copy["track_units"] = false; // placed directly, as the picker would
        ASSERT_TRUE(s.addQuantity(copy, 1000));
        s.setUnitIds(kTracked, {"SN-1"});
    };
    // 999 thousandths is one short of a whole unit, and a missing availability is treated the same
    // way. For identifiers, " sn-1 " must be recognised as SN-1: the comparison ignores case and
    // outer blanks.
    const std::vector<Row> rows = {
        {"a variant the register does not offer",
         {{"variant_id", "9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b"}, {"available_milli", 5000}},
         nullptr,
         "scan_unknown_code",
         "Actualisez le catalogue sur le PC avant de scanner ce produit."},
        {"a product already in the basket",
         {{"variant_id", kUpc}, {"available_milli", 5000}},
         [this](PosScreen& s) { ASSERT_TRUE(s.addQuantity(catalogProduct(kUpc), 1000)); },
         "scan_product_in_cart",
         "Produit déjà présent dans la vente. Ajustez la quantité manuellement sur le PC."},
        {"the server has less than one more unit",
         {{"variant_id", kUpc}, {"available_milli", 999}},
         nullptr,
         "scan_stock_empty",
         "Stock épuisé. Ajout à la vente impossible."},
        {"the server gives no availability",
         {{"variant_id", kUpc}},
         nullptr,
         "scan_stock_empty",
         "Stock épuisé. Ajout à la vente impossible."},
        {"the basket refuses the unit (no local stock)",
         {{"variant_id", kEmpty}, {"available_milli", 5000}},
         [this](PosScreen&) {
             // The server reports 5000 but the register's own stock is 0. The server's figure lets
             // the scan pass, then the basket refuses the unit, which is why the message differs
             // from the two rows above.
             awaitTask(controller->localStore()->cacheCatalog({product(kEmpty, 0)}));
             awaitTask(controller->reloadLocal());
         },
         "scan_stock_empty",
         "Stock insuffisant pour ajouter ce produit au panier."},
        {"a tracked product in quota mode", trackedAnswer("SN-9"),
         [this](PosScreen&) { find<QCheckBox>(QStringLiteral("posUseQuota"))->setChecked(true); },
         "unit_identifiers_require_server_stock",
         "Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota."},
        {"a tracked product without its identifier", trackedAnswer(nullptr), nullptr, "scan_unit_required",
         "Ce produit est suivi par identifiant. Scannez son ID unitaire."},
        {"a tracked product with a blank identifier", trackedAnswer("  "), nullptr, "scan_unit_required",
         "Ce produit est suivi par identifiant. Scannez son ID unitaire."},
        {"an identifier already on the line, in another case and with spaces", trackedAnswer(" sn-1 "), withTrackedLine,
         "scan_unit_used", "Cet ID figure déjà dans une vente en attente ou dans le panier."},
        {"an identifier of a sale the server has not confirmed", trackedAnswer("imei-42 "),
         [this](PosScreen&) {
             // Records a sale that carries IMEI-42. The assertion below makes sure the identifier
             // is still listed as pending, since the refusal would otherwise have another cause.
             // The scan then brings "imei-42 ", which must count as the same unit.
             json line = test::line(kTracked, 1000);
             line["unit_identifiers"] = {"IMEI-42"};
             awaitTask(controller->recordSale(json::array({line}), QStringLiteral("cash"), 150000,
                                              QStringLiteral("Awa"), QString(), false));
             awaitTask(controller->documentsSettled());
             ASSERT_EQ(controller->pendingUnitIdentifiers().count("IMEI-42"), 1u);
             StoreControllerTestAccess::setBootstrap(*controller, bootstrap(scanCapabilities()));
         },
         "scan_unit_used", "Cet ID figure déjà dans une vente en attente ou dans le panier."},
    };
    for (const auto& row : rows) {
        restart();
        auto& s = openScanning();
        if (row.before) {
            row.before(s);
        }
        // Taken after the preparation, so the lines it placed are not mistaken for a change made
        // by the scan.
        const auto cartBefore = s.cart();
        const auto idsBefore = s.unitIds();
        answerLookup(row.lookup);
        const auto result = phoneScan(QStringLiteral("CODE-1"));
        EXPECT_EQ(result.code, row.code) << row.name;
        EXPECT_EQ(result.message, row.message) << row.name;
        EXPECT_EQ(s.cart(), cartBefore) << row.name;
        EXPECT_EQ(s.unitIds(), idsBefore) << row.name;
    }
}

TEST_F(PosScanTest, APhoneScanOfATrackedUnitAddsItWithItsIdentifier) {
    auto& s = openScanning();
    answerLookup({{"variant_id", kTracked}, {"available_milli", 3000}, {"identifier", "sn-7 "}});
    const auto result = phoneScan(QStringLiteral("SN-7"));
    // The line gets the identifier from the server's answer, trailing blank included, not the
    // scanned SN-7.
    EXPECT_EQ(result.answer.value("message", ""), "Produit 4e5f × 1");
    EXPECT_EQ(s.cartQuantity(kTracked), 1000);
    EXPECT_EQ(s.unitIds().at(kTracked), std::vector<std::string>{"sn-7 "}); // kept as received
}

TEST_F(PosScanTest, APhoneScanOfAFractionLineAddsOneUnitAndAnswersTheNewQuantity) {
    auto& s = openScanning(true);
    // Needed for the scan to be accepted: the product is already in the basket, and without
    // counting scans the repeat would be refused.
    awaitTask(controller->setGroceryPreferences(std::nullopt, std::nullopt, true));
    ASSERT_TRUE(s.addQuantity(catalogProduct("2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f"), 1500));
    answerLookup({{"variant_id", "2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f"}, {"available_milli", 5000}});
    const auto result = phoneScan(QStringLiteral("FRACTION"));
    // The line goes from 1500 to 2500 thousandths, and the answer gives the new total of the line,
    // 2.5, not the one unit added.
    EXPECT_EQ(result.answer, json({{"accepted", true}, {"message", "Produit 2c3d × 2.5"}}));
    EXPECT_EQ(s.cartQuantity("2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f"), 2500);
    EXPECT_TRUE(dialogs->titles.empty()); // no quantity prompt
}

TEST_F(PosScanTest, AScanWhoseStateChangedDuringTheLookupIsRefused) {
    struct Row {
        const char* name;
        std::function<void(PosScreen&)> meanwhile;
    };
    // The lookup's answer would be accepted in each of these rows; what refuses the scan is the
    // state changed while the request is on its way. The result is the same code and message
    // throughout, with an empty basket.
    const std::vector<Row> rows = {
        {"a new context (quota switch, checkout)",
         [this](PosScreen&) {
             companion().newContext();
         }},
        {"the quota switch",
         [this](PosScreen&) {
             find<QCheckBox>(QStringLiteral("posUseQuota"))->setChecked(true);
         }},
        {"another session",
         [this](PosScreen&) {
             StoreControllerTestAccess::setSession(*controller,
                                                   {{"session_token", "session-2"}, {"permissions", {"sales.record"}}});
         }},
        {"signed out and in again with the same token",
         [this](PosScreen&) {
             // The token is the same before and after, so comparing tokens would not notice the
             // sign-out. The scan must be refused all the same, because it belongs to the earlier
             // session.
             const auto session = *controller->session();
             controller->logout();
             StoreControllerTestAccess::setSession(*controller, session);
             controller->client()->setEmployeeSession("session-1");
         }},
        {"the quantity prompt is open",
         [this](PosScreen& s) {
             *dialogs->holdPrompt = true;
             // A product sold in fractions asks for its quantity. The held flag keeps that prompt
             // open for as long as the scan runs.
             s.add(catalogProduct("2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f"));
         }},
        {"a dialog covers the window",
         [this](PosScreen&) {
             // The host owns the dialog, so it goes away with the host when the next row restarts.
             auto* dialog = new QDialog(host.get());
             dialog->show();
         }},
        {"the page is no longer shown",
         [](PosScreen& s) {
             s.setActive(false);
         }},
        {"the controller is busy",
         [this](PosScreen&) {
             StoreControllerTestAccess::setBusy(*controller, true);
         }},
    };
    for (const auto& row : rows) {
        restart();
        auto& s = openScanning();
        answerLookup({{"variant_id", kUpc}, {"available_milli", 5000}});
        const auto result = phoneScan(QStringLiteral("036000291452"), [&] { row.meanwhile(s); });
        EXPECT_EQ(result.code, "scan_not_ready") << row.name;
        EXPECT_EQ(result.message, kNotReady) << row.name;
        EXPECT_TRUE(s.cart().empty()) << row.name;
        *dialogs->holdPrompt = false;
        // The held prompt polls its flag every 5 ms; the 20 ms spin lets it end, with no scripted
        // answer, before restart() replaces the dialogs.
        StoreControllerTestAccess::setBusy(*controller, false);
        test::spinEventLoop(std::chrono::milliseconds(20));
    }
}

TEST_F(PosScanTest, AFailedLookupIsAnsweredWithItsFriendlyText) {
    auto& s = openScanning();
    // Takes the place of the lookup route set by openScanning(). The code and text of the server's
    // error must reach the phone unchanged.
    server->route("GET", "/scan/lookup",
                  Reply::error(404, "scan_code_unknown", "Code inconnu dans le catalogue du serveur."));
    const auto result = phoneScan(QStringLiteral("NOPE"));
    EXPECT_EQ(result.code, "scan_code_unknown");
    EXPECT_EQ(result.message, "Code inconnu dans le catalogue du serveur.");
    EXPECT_TRUE(s.cart().empty());
}

// One scan through the companion's real exchange with the server: the event carries the context the
// companion reported, and its answer travels with the next exchange.
TEST_F(PosScanTest, APhoneScanThroughTheCompanionsExchange) {
    auto& s = openScanning();
    answerLookup({{"variant_id", kUpc}, {"available_milli", 5000}});
    // The route keeps its own shares of these three, so they stay valid if the companion sends
    // another request after the test body has ended.
    auto answered = std::make_shared<std::vector<json>>();
    auto sent = std::make_shared<bool>(false);
    auto receiverMutex = std::make_shared<std::mutex>();
    server->route("POST", "/scan/receiver", [answered, sent, receiverMutex](const RecordedRequest& request) {
        std::lock_guard lock(*receiverMutex);
        const json body = request.json();
        if (body.contains("results")) {
            for (const auto& r : body["results"]) {
                answered->push_back(r);
            }
        }
        json events = json::array();
        // The event goes out once, and not before the register reports that it is ready: it
        // repeats the `context_id` of the same request, and a scan from another context would be
        // refused. Sent again with later exchanges, it would be scanned again.
        if (!*sent && body.value("ready", false)) {
            *sent = true;
            events.push_back({{"id", "3f1e2d3c-4b5a-4968-8776-655443322110"},
                              {"code", "036000291452"},
                              {"context_id", body.at("context_id")}});
        }
        return Reply::ok({{"phones", json::array()}, {"events", events}});
    });
    ASSERT_TRUE(companion().ready());
    // A pulse that began when the screen showed may still be running: the next one sees the event.
    awaitTask(companion().pulse());
    awaitTask(companion().pulse());
    EXPECT_EQ(s.cartQuantity(kUpc), 1000);
    std::lock_guard lock(*receiverMutex);
    // One event gives one answer. The lock is held because the route writes to the same list.
    ASSERT_EQ(answered->size(), 1u);
    EXPECT_EQ((*answered)[0].value("accepted", false), true);
    EXPECT_EQ((*answered)[0].value("message", ""), "Produit 5a6b × 1");
}

// ---- Unit identifiers ----

TEST_F(PosScanTest, TrackedIdsAreRefusedBeforeThePickerOpens) {
    struct Row {
        const char* name;
        std::int64_t stock;
        std::int64_t target;
        std::function<void()> before;
        QString notice;
    };
    // 1'001'000 thousandths are 1001 units, one above the limit of 1000 identifiers. The second
    // row asks for the same with three units in stock and fixes the order of the checks: stock
    // comes before the limit.
    const std::vector<Row> rows = {
        {"1 001 units with the stock for them", 2'000'000, 1'001'000, nullptr,
         QStringLiteral("Saisissez au maximum 1 000 identifiants, un par ligne.")},
        {"1 001 units with less stock: the stock notice first", 3000, 1'001'000, nullptr,
         QStringLiteral("Produit 4e5f : stock épuisé. Ajout à la vente impossible.")},
        {"quota mode", 3000, 1000, [this]() { find<QCheckBox>(QStringLiteral("posUseQuota"))->setChecked(true); },
         QStringLiteral("Pour ce produit suivi par ID, utilisez le stock du serveur plutôt que le mode quota.")},
        {"a server without unit identifiers", 3000, 1000,
         [this]() {
             auto capabilities = scanCapabilities();
             capabilities["unit_identifiers"] = false;
             StoreControllerTestAccess::setBootstrap(*controller, bootstrap(capabilities));
         },
         QStringLiteral("Reconnectez le serveur local pour rechercher les ID disponibles.")},
        {"the server away", 3000, 1000, [this]() { StoreControllerTestAccess::setServerOk(*controller, false); },
         QStringLiteral("Reconnectez le serveur local pour rechercher les ID disponibles.")},
    };
    for (const auto& row : rows) {
        restart();
        auto& s = openScanning(false, row.stock);
        if (row.before) {
            row.before();
        }
        // The target is the line's total quantity, not an addition. The picker's record must stay
        // empty: a refusal after it opened would have let the cashier choose identifiers for
        // nothing.
        awaitTask(s.selectTrackedIds(catalogProduct(kTracked), row.target));
        EXPECT_EQ(notice(), row.notice) << row.name;
        EXPECT_TRUE(dialogs->picks.empty()) << row.name;
        EXPECT_TRUE(s.cart().empty()) << row.name;
    }
}

TEST_F(PosScanTest, ThePickersAnswerSetsTheQuantityAndIdsAndTheCheckoutCountsThem) {
    auto& s = openScanning();
    // The answers in order: two identifiers for the tap, a cancel for "+", and three identifiers
    // for the keyboard scan.
    dialogs->chosen = {std::vector<std::string>{"SN-1", "SN-2"}, std::nullopt,
                       std::vector<std::string>{"SN-1", "SN-2", "SN-3"}};
    tapTile(kTracked);
    ASSERT_EQ(dialogs->picks.size(), 1u);
    EXPECT_TRUE(dialogs->picks[0].current.empty());
    // The answer's length is the picker's business: the quantity is the target.
    EXPECT_EQ(s.cartQuantity(kTracked), 1000);
    EXPECT_EQ(s.unitIds().at(kTracked), (std::vector<std::string>{"SN-1", "SN-2"}));
    type(QStringLiteral("pos-customer-name"), QStringLiteral("Awa"));
    // Two identifiers against a quantity of one: the checkout refuses, and the sequence still at
    // "0" shows that no sale was recorded.
    runCheckout();
    EXPECT_EQ(notice(), QStringLiteral("Indiquez exactement un ID distinct par exemplaire : le nombre d’ID doit "
                                       "correspondre à la quantité."));
    EXPECT_EQ(sequence(), "0");

    // "+" asks for one more unit with the current identifiers; a cancel changes nothing.
    click(plus(kTracked));
    ASSERT_EQ(dialogs->picks.size(), 2u);
    EXPECT_EQ(dialogs->picks[1].current, (std::vector<std::string>{"SN-1", "SN-2"}));
    // 2000 is the current 1000 plus one unit. It is a request to the picker; the line itself
    // changes once an answer comes back.
    EXPECT_EQ(dialogs->picks[1].quantity, 2000);
    EXPECT_EQ(s.cartQuantity(kTracked), 1000);
    // A keyboard scan of a tracked product goes to the picker as well.
    json coded = catalogProduct(kTracked);
    coded["barcode"] = "TRACK-1";
    awaitTask(controller->localStore()->cacheCatalog({coded}));
    awaitTask(controller->reloadLocal());
    scanKeys(QStringLiteral("TRACK-1"), Qt::Key_Return);
    ASSERT_EQ(dialogs->picks.size(), 3u);
    EXPECT_EQ(dialogs->picks[2].quantity, 2000);
    // Here too the quantity is the target of 2000, although the answer held three identifiers.
    EXPECT_EQ(s.cartQuantity(kTracked), 2000);
    click(plus(kTracked)); // third unit: the answer runs out
    EXPECT_EQ(s.cartQuantity(kTracked), 2000);
    // "−" keeps the first identifiers of the remaining units.
    dialogs->chosen = {std::vector<std::string>{"SN-1", "SN-2", "SN-3"}};
    awaitTask(s.selectTrackedIds(catalogProduct(kTracked), 3000));
    EXPECT_EQ(s.cartQuantity(kTracked), 3000);
    // Going down from three units to two needs no new choice: SN-3, the last one, is dropped.
    click(minus(kTracked));
    EXPECT_EQ(s.cartQuantity(kTracked), 2000);
    EXPECT_EQ(s.unitIds().at(kTracked), (std::vector<std::string>{"SN-1", "SN-2"}));
}

TEST_F(PosScanTest, EachCatalogueLineCarriesAnIdentifierFieldUsableOnlyWithTheServer) {
    auto& s = openScanning();
    dialogs->chosen = {std::vector<std::string>{"SN-1"}};
    tapTile(kTracked);
    ASSERT_TRUE(s.addQuantity(catalogProduct(kUpc), 1000));
    test::spinEventLoop(std::chrono::milliseconds(20));
    // Looks the field up afresh at each use, since a rebuilt basket has new line widgets. The
    // replaced ones stay children of the host under the same name until their deferred deletion
    // runs, and findChild() could return one of those.
    const auto field = [this](const char* variant) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the lines a rebuild replaced
        return host->findChild<UnitIdentifiersField*>(QStringLiteral("posUnitIds-") + QString::fromLatin1(variant));
    };
    ASSERT_NE(field(kTracked), nullptr);
    ASSERT_NE(field(kUpc), nullptr);
    EXPECT_EQ(field(kTracked)->identifiers(), std::vector<std::string>{"SN-1"});
    EXPECT_FALSE(field(kTracked)->readOnly());
    EXPECT_FALSE(field(kUpc)->readOnly());
    saveShot(QStringLiteral("pos_tracked_line_fr.png"));

    struct Row {
        const char* name;
        std::function<void()> apply, undo;
    };
    // The rows share one screen, so `undo` has to restore the state before the next row starts,
    // and the field must become editable again each time.
    const std::vector<Row> rows = {
        {"busy", [this]() { StoreControllerTestAccess::setBusy(*controller, true); },
         [this]() {
             StoreControllerTestAccess::setBusy(*controller, false);
         }},
        {"server away", [this]() { StoreControllerTestAccess::setServerOk(*controller, false); },
         [this]() {
             StoreControllerTestAccess::setServerOk(*controller, true);
         }},
        {"no capability",
         [this]() {
             auto capabilities = scanCapabilities();
             capabilities["unit_identifiers"] = false;
             StoreControllerTestAccess::shellBootstrap(*controller, bootstrap(capabilities));
         },
         [this]() {
             StoreControllerTestAccess::shellBootstrap(*controller, bootstrap(scanCapabilities()));
         }},
    };
    for (const auto& row : rows) {
        row.apply();
        test::spinEventLoop(std::chrono::milliseconds(20));
        ASSERT_NE(field(kTracked), nullptr) << row.name;
        EXPECT_TRUE(field(kTracked)->readOnly()) << row.name;
        // The untracked product's field follows the same rule, since it needs the server's list of
        // identifiers as well.
        EXPECT_TRUE(field(kUpc)->readOnly()) << row.name;
        row.undo();
        test::spinEventLoop(std::chrono::milliseconds(20));
        EXPECT_FALSE(field(kTracked)->readOnly()) << row.name;
    }
}

// The line's field opens the picker for the line's quantity; its answer replaces the identifiers only.
TEST_F(PosScanTest, TheLineFieldsAnswerReplacesTheIdentifiers) {
    auto& s = openScanning();
    // The first answer is for the tile and the second for the line's own field.
    dialogs->chosen = {std::vector<std::string>{"SN-1"}, std::vector<std::string>{"SN-8"}};
    tapTile(kTracked);
    // Removes the line widgets replaced after the tap, so that findChild() returns the field now
    // on screen.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* field = host->findChild<UnitIdentifiersField*>(QStringLiteral("posUnitIds-") + QString::fromLatin1(kTracked));
    ASSERT_NE(field, nullptr);
    awaitTask(field->open());
    test::spinEventLoop(std::chrono::milliseconds(20));
    ASSERT_EQ(dialogs->picks.size(), 2u);
    EXPECT_EQ(dialogs->picks[1].current, std::vector<std::string>{"SN-1"});
    EXPECT_EQ(dialogs->picks[1].quantity, 1000);
    // SN-8 takes the place of SN-1 instead of joining it, and the quantity stays at one unit.
    EXPECT_EQ(s.unitIds().at(kTracked), std::vector<std::string>{"SN-8"});
    EXPECT_EQ(s.cartQuantity(kTracked), 1000);
}

TEST_F(PosScanTest, ArabicScreenshotOfATrackedLine) {
    openScanning();
    awaitTask(controller->setLanguage(AppLanguage::ar));
    host->setLayoutDirection(Qt::RightToLeft);
    // The screen is built again after the change of language and direction, so the picture shows
    // one that was created in Arabic.
    delete screen.data();
    screen = new PosScreen(*controller, true, false, dialogs, host.get());
    host->layout()->addWidget(screen);
    dialogs->chosen = {std::vector<std::string>{"SN-1"}};
    tapTile(kTracked);
    EXPECT_NE(host->findChild<UnitIdentifiersField*>(QStringLiteral("posUnitIds-") + QString::fromLatin1(kTracked)),
              nullptr);
    saveShot(QStringLiteral("pos_tracked_line_ar.png"));
    // Puts French back, the language in which the other tests compare their notices.
    AppStrings::select(AppLanguage::fr);
}

// ---- Layout ----

TEST_F(PosScanTest, PanesStandSideBySideFromTheirWidthAndScrollWhenTooLow) {
    struct Row {
        const char* name;
        int width, height;
        bool sideBySide, scrolls;
    };
    // The width decides between side by side and stacked, the height decides whether the page
    // scrolls. At 600 wide the stacked panes fit into 900 but not into 560.
    const Row rows[] = {{"wide and high", 1100, 720, true, false},
                        {"wide and low", 1100, 300, true, true},
                        {"narrow and high", 600, 900, false, false},
                        {"narrow, below the stacked height", 600, 560, false, true}};
    auto& s = openScanning();
    auto* page = find<QScrollArea>(QStringLiteral("posPage"));
    for (const auto& row : rows) {
        // Without margins the screen gets the full size of the host, so the table's sizes are
        // those of the screen itself.
        host->layout()->setContentsMargins(0, 0, 0, 0);
        host->resize(row.width, row.height);
        test::spinEventLoop(std::chrono::milliseconds(30));
        EXPECT_EQ(s.sideBySide(), row.sideBySide) << row.name;
        // A scroll bar's maximum above 0 means that the content is taller than the visible area.
        EXPECT_EQ(page->verticalScrollBar()->maximum() > 0, row.scrolls) << row.name;
    }
    host->resize(600, 900);
    test::spinEventLoop(std::chrono::milliseconds(30));
    saveShot(QStringLiteral("pos_stacked_fr.png"));
}

TEST_F(PosScanTest, TheProductGridKeepsItsScrollPositionAcrossRebuilds) {
    openScanning();
    std::vector<json> many;
    for (int i = 0; i < 40; ++i) {
        // A variant id has 36 characters, 8 digits from `%08d` and 28 fixed ones, plus the
        // terminating zero.
        char variant[37];
        std::snprintf(variant, sizeof variant, "%08d-0000-4000-8000-000000000000", i);
        many.push_back(product(variant, 1000));
    }
    awaitTask(controller->localStore()->cacheCatalog(many));
    awaitTask(controller->reloadLocal());
    controller->notifyListeners();
    test::spinEventLoop(std::chrono::milliseconds(30));
    auto* grid = find<QAbstractScrollArea>(QStringLiteral("pos-products"));
    // The scroll bar limits a value to its range: with a maximum below 100 the position set next
    // would be cut, and the final comparison would fail for the wrong reason.
    ASSERT_GT(grid->verticalScrollBar()->maximum(), 100);
    grid->verticalScrollBar()->setValue(100);
    controller->notifyListeners(); // every refresh rebuilds the screen
    // The new tiles show on the next turns of the loop; until then the grid is empty for a moment.
    EXPECT_TRUE(waitUntil([grid] { return grid->verticalScrollBar()->maximum() > 100; }));
    // The position is compared once the range is back, since an empty grid has nowhere to scroll.
    EXPECT_EQ(grid->verticalScrollBar()->value(), 100);
}

} // namespace
} // namespace tlr
