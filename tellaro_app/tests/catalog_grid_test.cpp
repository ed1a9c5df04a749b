// The sale screen over a large catalogue: the folded search index against the reference search, the product
// model's updates on a refresh, and taps, scrolling and scans with thousands of products.

#include "pos_screen_fixture.h"

#include "tellaro_app/base/theme.h"

#include "tellaro_controller/catalog_search_index.h"

#include <QAbstractScrollArea>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolTip>

#include <cstdio>

namespace tlr {
namespace {

using nlohmann::json;
using test::waitUntil;

// Builds one catalogue record. The id is derived from the name, so two entries with the same name
// would share an id. A null barcode leaves the key out altogether instead of storing an empty
// text, so the searches also meet products that have no barcode field.
json entry(const char* name, const char* sku, const char* barcode, bool active = true) {
    json p = {{"variant_id", std::string("v-") + name}, {"name", name}, {"sku", sku}, {"active", active}};
    if (barcode) {
        p["barcode"] = barcode;
    }
    return p;
}

// Turns the reference search's answer into row numbers, the form the index answers in. The
// subtraction is defined only while each pointer refers to an element of this very catalog: a copy
// of the vector, or a push_back that reallocates between the search and this call, would
// invalidate it. A pointer to the third record gives row 2, and the order of the answer is kept.
std::vector<int> rowsOf(const std::vector<json>& catalog, const std::vector<const json*>& offered) {
    std::vector<int> rows;
    for (const json* p : offered) {
        rows.push_back(static_cast<int>(p - catalog.data()));
    }
    return rows;
}

// The expected rows are not written out by hand: each query is put to both searches and the two
// vectors must be equal, so a missing row, an extra row or a different order fails alike. The two
// barcode checks at the end pin literal rows, which holds even if both searches were to err
// together.
TEST(CatalogSearchIndex, FindsWhatTheReferenceSearchFindsInCatalogueOrder) {
    std::vector<json> catalog = {
        entry("Riz parfumé", "RIZ-25", "6001234567890"),
        entry("Sucre en poudre", "ABC-77", nullptr),
        entry("Huile d’arachide", "HUI-1", "600123456789"), // a prefix of the first barcode
        entry("Savon Éclat", "SAV-2", "3017620422003"),
        entry("حليب مجفف", "LAIT-9", "6281000000001"),
        entry("Thé vert", "THE-3", "6001234567890", false), // inactive, same barcode as the first
        entry("ΣΟΦΊΑ", "GR-1", nullptr),
        entry("İstanbul kahve", "IST-1", nullptr),
    };
    // Rows 8 to 10 break the usual shape: a number as the name with no sku, an array in place of
    // an object, and a text where the active flag is expected. The index must get through them
    // without throwing and treat them as the reference does, while the rows before them keep their
    // numbers.
    catalog.push_back(json::object({{"variant_id", "v-odd"}, {"name", 12}, {"active", true}})); // no texts
    catalog.push_back(json::array());                                                           // not a product
    catalog.push_back({{"variant_id", "v-flag"}, {"name", "Farine"}, {"sku", "FAR"}, {"active", "true"}});
    // The queries vary one thing at a time: blanks only, padding, letter case, accents, Arabic and
    // Greek, the dotted capital I, a typographic against a straight apostrophe, words in another
    // order or taken from different fields, and texts joined without their space. Whether a query
    // should match is left to the reference, so a new one can be added without an expected answer.
    const char* queries[] = {
        "",      "   ",      "abc-7",    "  ABC-77 ",    "riz",           "RIZ",     "é",          "e",
        "éclat", "ÉCLAT",    "savon é",  "600123456789", "6001234567890", "حليب",    "مجفف lait",  "σοφία",
        "ΣΟΦΊΑ", "i̇stanbul", "istanbul", "kahve ist",    "d’arach",       "d'arach", "poudre abc", "rizparfumé",
        "zzz",   " ",        "\n",       "9 hui",        "2 sav",         "o",       "thé"};
    CatalogSearchIndex index;
    EXPECT_TRUE(index.rebuild(catalogProducts(catalog)));
    for (const char* query : queries) {
        const QString typed = QString::fromUtf8(query);
        EXPECT_EQ(index.search(typed), rowsOf(catalog, offeredProducts(catalog, typed))) << query;
    }
    // The first barcode also finds the inactive product's barcode's holder only when active.
    EXPECT_EQ(index.search(QStringLiteral("6001234567890")), std::vector<int>{0});
    // The twelve digits are the whole barcode of row 2 and the start of row 0's, and both are
    // returned: an exact match does not push out a longer one. Row 5 carries the same barcode as
    // row 0 but is inactive, so it stays out. The thirteen digits above cannot match row 2, whose
    // barcode is shorter.
    EXPECT_EQ(index.search(QStringLiteral("600123456789")), (std::vector<int>{0, 2}));
}

// Exercises the value rebuild returns as well as the answers: true when something the search
// depends on has changed, false when the new catalogue would give the same answers. The same index
// object is kept throughout, so entries left over from the first build would show up as a
// difference from the reference.
TEST(CatalogSearchIndex, FoldsAgainOnlyWhatChangedAndStaysEqualToTheReference) {
    std::vector<json> catalog;
    for (int i = 0; i < 300; ++i) {
        // Multiples of seven start inactive. That makes product 14 inactive and product 15 active,
        // so switching them the other way further down is a real change for both.
        catalog.push_back(entry(("Produit " + std::to_string(i)).c_str(), ("SKU-" + std::to_string(i)).c_str(),
                                std::to_string(6'000'000 + i).c_str(), i % 7 != 0));
    }
    CatalogSearchIndex index;
    ASSERT_TRUE(index.rebuild(catalogProducts(catalog)));
    // A change of stock or price is no change of the search.
    catalog[5]["physical_milli"] = 1000;
    catalog[6]["unit_price_xof"] = 99;
    EXPECT_FALSE(index.rebuild(catalogProducts(catalog)));
    // A rename, a product switched off and on, one removed and one added: the same answers as the reference.
    catalog[10]["name"] = "Ciment gris";
    catalog[14]["active"] = true;
    catalog[15]["active"] = false;
    // Removing row 20 moves each later product up by one, so the former row 21 now answers as row
    // 20. Texts kept from the earlier build must follow their product and not their old position.
    // The product added next takes row 299, the last one.
    catalog.erase(catalog.begin() + 20);
    catalog.push_back(entry("Ciment blanc", "CIM-2", nullptr));
    // Bytes moved from one text to the next must not look unchanged.
    catalog[30]["name"] = "Produit 30S";
    catalog[30]["sku"] = "KU-30";
    EXPECT_TRUE(index.rebuild(catalogProducts(catalog)));
    for (const char* query : {"", "ciment", "produit 1", "sku-2", "600002", "30s", "30 sku", "30s ku-30"}) {
        const QString typed = QString::fromUtf8(query);
        EXPECT_EQ(index.search(typed), rowsOf(catalog, offeredProducts(catalog, typed))) << query;
    }
}

// The sale screen with a catalogue of `count` products: "Produit 000042", barcodes 6000000000042, in stock.
class CatalogGridTest : public PosScreenTest {
protected:
    // The number fills the first eight digits and the fixed tail adds 28 characters, which makes
    // 36 plus the terminator, hence 37. The number comes first so that a test can read it back
    // from the id. It must stay below 100,000,000, or the text outgrows the buffer and is cut.
    static std::string variantOf(int i) {
        char variant[37];
        std::snprintf(variant, sizeof variant, "%08d-0000-4000-8000-000000000000", i);
        return variant;
    }
    // Everything that tells products apart follows from i, so calling this again with the same
    // number rebuilds the same record, and a test can then alter a single field. The name is
    // padded to six digits so that ordering by name is also ordering by number: without the zeros,
    // 10 would sort before 2.
    static json numbered(int i) {
        json p = product(variantOf(i), 5000, 100 + i % 900);
        char name[32];
        std::snprintf(name, sizeof name, "Produit %06d", i);
        p["name"] = name;
        // The LL suffix keeps the sum in 64 bits, since thirteen digits do not fit in 32. Product
        // 4321 gets 6000000004321.
        p["barcode"] = std::to_string(6'000'000'000'000LL + i);
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064d", i); // a cover the journal does not hold
        p["images"] = json::array({{{"hash", hash}}});
        return p;
    }
    // Opens the ordinary screen first, then adds the products to the local store and has the
    // controller read them back, so the grid is filled through the store as in real use. The write
    // has to finish before the reload, and listeners are told only once the reload is done. The
    // long limits leave room for thousands of records.
    PosScreen& openLarge(int count) {
        auto& s = open();
        std::vector<json> many;
        many.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            many.push_back(numbered(i));
        }
        awaitTask(controller->localStore()->cacheCatalog(many), std::chrono::seconds(120));
        awaitTask(controller->reloadLocal(), std::chrono::seconds(120));
        controller->notifyListeners();
        test::spinEventLoop(std::chrono::milliseconds(30));
        return s;
    }
    QScrollBar* gridBar() { return grid()->verticalScrollBar(); }
};

constexpr int kLarge = 10'000;

TEST_F(CatalogGridTest, ATapAddsTheTappedProductAndTheLastTileIsReachable) {
    auto& s = openLarge(kLarge);
    ASSERT_EQ(tileCount(), kLarge + 5); // the fixture's five products stay
    EXPECT_EQ(find<QLabel>(QStringLiteral("posProductCount"))->text(), QStringLiteral("10005 produit(s)"));
    // Only the tiles on screen read their pictures.
    grid()->viewport()->repaint();
    // repaint paints before it returns, so the reads are already counted here. More than zero
    // shows that painting does ask for pictures; fewer than 40 out of 10,005 products shows that
    // tiles out of view do not.
    EXPECT_GT(grid()->pictures()->reads(), 0);
    EXPECT_LT(grid()->pictures()->reads(), 40);
    // A tile in the middle of the first screen, found by its place on screen.
    const QModelIndex third = tileIndex(QString::fromStdString(variantOf(2)));
    tapAt(grid(), grid()->visualRect(third).center());
    EXPECT_EQ(s.cart().size(), 1u);
    // Quantities are in thousandths, so one tap gives 1000 and the Return key further down brings
    // it to 2000.
    EXPECT_EQ(s.cartQuantity(variantOf(2)), 1000);
    // Scrolled to the end with the scroll bar, as a user drags it, the last tile is on screen and answers.
    gridBar()->setValue(gridBar()->maximum());
    test::spinEventLoop(std::chrono::milliseconds(20));
    const QModelIndex last = grid()->model()->index(grid()->model()->rowCount() - 1, 0);
    const QRect rect = grid()->visualRect(last);
    // The tap is aimed at the centre of this rectangle, so the test stops here if scrolling to the
    // end did not bring the last tile into view.
    ASSERT_TRUE(grid()->viewport()->rect().contains(rect.center()));
    EXPECT_EQ(grid()->indexAt(rect.center()), last);
    const std::string lastVariant = last.data(CatalogProductModel::VariantRole).toString().toStdString();
    ASSERT_FALSE(lastVariant.empty());
    tapAt(grid(), rect.center());
    // The catalogue is ordered by name: the last tile is the fixture's product tracked by unit, whose tap opens
    // the identifier picker.
    EXPECT_EQ(lastVariant, kTracked);
    // A product tracked by unit needs an identifier, so the tap shows up as a request recorded by
    // the test's dialogs, not as a quantity in the basket.
    ASSERT_EQ(dialogs->picks.size(), 1u);
    EXPECT_EQ(dialogs->picks[0].variant, lastVariant);
    // Keyboard activation of the current tile.
    grid()->setFocus();
    // The index taken before scrolling can be used again because nothing has reset the model or
    // moved its rows since.
    grid()->setCurrentIndex(third);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(grid(), &enter);
    EXPECT_EQ(s.cartQuantity(variantOf(2)), 2000);
    // While the controller is busy the tiles ignore taps.
    StoreControllerTestAccess::setBusy(*controller, true);
    // Three barriers are checked while busy: the model no longer reports the tile as enabled, and
    // neither a tap nor the Return key that worked a moment ago changes the quantity.
    EXPECT_FALSE(grid()->model()->flags(third) & Qt::ItemIsEnabled);
    tapAt(grid(), grid()->visualRect(grid()->indexAt(QPoint(20, 20))).center());
    QApplication::sendEvent(grid(), &enter);
    EXPECT_EQ(s.cartQuantity(variantOf(2)), 2000);
    StoreControllerTestAccess::setBusy(*controller, false);
}

// The tile the keyboard is on shows it all around, in both themes.
TEST_F(CatalogGridTest, TheTileTheKeyboardIsOnWearsARing) {
    open();
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
        applyCorvelTheme(host.get(), corvelTheme(brightness));
        // A widget holds the keyboard focus only inside the active window, so without this the
        // hasFocus check below could fail.
        QApplication::setActiveWindow(host.get());
        const QModelIndex first = grid()->model()->index(0, 0);
        grid()->setCurrentIndex(first);
        // The tile is already current while the focus rests in the search field, so the two
        // pictures differ by the focus alone and not by the selection.
        find<QLineEdit>(QStringLiteral("posSearch"))->setFocus(Qt::OtherFocusReason);
        test::spinEventLoop(std::chrono::milliseconds(20));
        const QRect tile = CatalogProductDelegate::tileRect(grid()->visualRect(first));
        // Both pictures are converted to one format without transparency, so that comparing raw
        // pixel values compares colours only.
        const QImage before = grid()->viewport()->grab(tile).toImage().convertToFormat(QImage::Format_RGB32);
        grid()->setFocus(Qt::TabFocusReason);
        test::spinEventLoop(std::chrono::milliseconds(20));
        ASSERT_TRUE(grid()->hasFocus());
        const QImage after = grid()->viewport()->grab(tile).toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(before.size(), after.size());
        int edges = 0;
        int changed = 0;
        int strong = 0;
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                // Only a band three pixels wide along the border is counted. On a tile of 100 by
                // 50 that is 5000 - 94 × 44 = 864 pixels.
                if (x >= 3 && y >= 3 && x < after.width() - 3 && y < after.height() - 3) {
                    continue;
                }
                ++edges;
                if (before.pixel(x, y) != after.pixel(x, y)) {
                    ++changed;
                    // Brightness runs from 0 to 255 and green weighs the most. Pure red on black
                    // differs by about 54 and does not count as strong, while pure green on black
                    // differs by about 182 and does.
                    const auto level = [](QRgb p) { return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p); };
                    strong += std::abs(level(before.pixel(x, y)) - level(after.pixel(x, y))) > 60 ? 1 : 0;
                }
            }
        }
        // With the 864 pixels above, more than 432 must change. One long side holds only 300, so a
        // mark along a single side cannot pass.
        EXPECT_GT(changed, edges / 2) << "the focus shows all around the tile";
        EXPECT_GT(strong, edges / 4) << "and stands out";
    }
    applyCorvelTheme(host.get(), corvelTheme(Brightness::light));
}

TEST_F(CatalogGridTest, ARefreshWithNothingChangedLeavesTheGridAndOneStockChangeRepaintsOneTile) {
    openLarge(kLarge);
    auto* model = grid()->model();
    tapTile(QString::fromStdString(variantOf(0)));
    // QPointer turns null when the widget is destroyed, so it tells later whether the basket line
    // survived or was replaced by a new one under the same name.
    const QPointer<QWidget> line = find<QWidget>(QStringLiteral("posLine-") + QString::fromStdString(variantOf(0)));
    ASSERT_TRUE(line);
    gridBar()->setValue(gridBar()->maximum() / 2);
    test::spinEventLoop(std::chrono::milliseconds(20));
    const int position = gridBar()->value();
    ASSERT_GT(position, 0);
    const QModelIndex shown = grid()->indexAt(QPoint(20, 20));
    ASSERT_TRUE(shown.isValid());
    int resets = 0;
    std::vector<std::pair<int, int>> changes;
    QObject::connect(model, &QAbstractItemModel::modelReset, host.get(), [&resets] { ++resets; });
    QObject::connect(
        model, &QAbstractItemModel::dataChanged, host.get(),
        [&changes](const QModelIndex& from, const QModelIndex& to) { changes.emplace_back(from.row(), to.row()); });

    awaitTask(controller->reloadLocal(), std::chrono::seconds(60));
    controller->notifyListeners();
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(static_cast<int>(changes.size()), 0);
    EXPECT_EQ(gridBar()->value(), position);
    // deleteLater only queues the deletion. Carrying it out now means that a line already given up
    // is really gone before the pointer is checked, instead of looking alive for a little longer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(line) << "the basket line was rebuilt";

    // The stock of the product on the first visible tile changes: that tile alone is updated.
    const std::string variant = shown.data(CatalogProductModel::VariantRole).toString().toStdString();
    // Reads the product number back from the id: 00005000 becomes 5000, as stoi works in base ten
    // whatever the leading zeros. The record is rebuilt from it and differs from the stored one in
    // its stock alone, so a second changed tile could not be blamed on the data.
    json changed = numbered(std::stoi(variant.substr(0, 8)));
    changed["physical_milli"] = 0;
    awaitTask(controller->localStore()->cacheCatalog({changed}), std::chrono::seconds(60));
    awaitTask(controller->reloadLocal(), std::chrono::seconds(60));
    controller->notifyListeners();
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(resets, 0);
    ASSERT_EQ(static_cast<int>(changes.size()), 1);
    // The list was still empty after the first refresh, so this one entry comes from the stock
    // change, and equal ends mean that the range covers a single row.
    EXPECT_EQ(changes[0], std::make_pair(shown.row(), shown.row()));
    EXPECT_EQ(shown.data(CatalogProductModel::AvailabilityTextRole).toString(), QStringLiteral("Stock épuisé"));
    EXPECT_EQ(gridBar()->value(), position);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(line) << "the basket line was rebuilt";
}

TEST_F(CatalogGridTest, ATileShowsItsNameAsPlainTextToAssistiveTechnologiesAndInItsToolTip) {
    open();
    json marked = product(kVariantB, 10000, 1250);
    marked["name"] = "<b>Riz</b> & co";
    awaitTask(controller->localStore()->cacheCatalog({marked}));
    awaitTask(controller->reloadLocal());
    controller->notifyListeners();
    const QModelIndex index = tileIndex(kVariantB);
    EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), QStringLiteral("<b>Riz</b> & co"));
    const QRect rect = grid()->visualRect(index);
    // The event carries the position twice, within the viewport to find the tile and on the screen
    // to place the tip.
    QHelpEvent help(QEvent::ToolTip, rect.center(), grid()->viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(grid()->viewport(), &help);
    // The tool tip is written so that the markup shows as typed.
    EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(QStringLiteral("<b>Riz</b> & co"), Qt::WhiteSpaceNormal));
    // The tool tip is shared by the whole process, so it is hidden before another test can read
    // it.
    QToolTip::hideText();
}

TEST_F(CatalogGridTest, ATypedBarcodeFiltersAtOnceAndEnterStillScansIt) {
    auto& s = openLarge(kLarge);
    auto* search = find<QLineEdit>(QStringLiteral("posSearch"));
    const QString barcode = QString::number(6'000'000'000'000LL + 4321);
    typeInto(search, barcode);
    // Among 10,005 products only number 4321 carries these thirteen digits. The filter has to
    // narrow the grid before Enter is pressed.
    EXPECT_EQ(tileCount(), 1);
    EXPECT_EQ(grid()->model()->index(0, 0).data(CatalogProductModel::VariantRole).toString(),
              QString::fromStdString(variantOf(4321)));
    search->setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(search, &enter);
    test::spinEventLoop(std::chrono::milliseconds(20));
    EXPECT_EQ(s.cartQuantity(variantOf(4321)), 1000);
    // A prefix shared by ten barcodes offers them in catalogue order.
    typeInto(search, barcode.left(12));
    EXPECT_EQ(tileCount(), 10);
    EXPECT_EQ(grid()->model()->index(0, 0).data(CatalogProductModel::VariantRole).toString(),
              QString::fromStdString(variantOf(4320)));
    EXPECT_EQ(grid()->model()->index(9, 0).data(CatalogProductModel::VariantRole).toString(),
              QString::fromStdString(variantOf(4329)));
}

TEST_F(CatalogGridTest, ScreenshotsWithTenThousandProducts) {
    openLarge(kLarge);
    saveShot(QStringLiteral("pos_large_catalogue_fr.png"));
    // Two columns of tiles with the scroll bar shown.
    EXPECT_EQ(grid()->visualRect(grid()->model()->index(1, 0)).top(),
              grid()->visualRect(grid()->model()->index(0, 0)).top());
    awaitTask(controller->setLanguage(AppLanguage::ar));
    host->setLayoutDirection(Qt::RightToLeft);
    // The old screen is destroyed first so that a single one is left under the host, and the new
    // one is built after the language change so that its texts are created in Arabic.
    delete screen.data();
    screen = new PosScreen(*controller, true, false, dialogs, host.get());
    host->layout()->addWidget(screen);
    test::spinEventLoop(std::chrono::milliseconds(30));
    // The stock of 5000 thousandths is shown as 5. The expected text is looked up at this point,
    // while Arabic is selected.
    EXPECT_EQ(tileIndex(QString::fromStdString(variantOf(0))).data(CatalogProductModel::AvailabilityTextRole),
              AppStrings::format("Disponible : {0}", {QStringLiteral("5")}));
    saveShot(QStringLiteral("pos_large_catalogue_ar.png"));
    // The selected language is shared by the whole process, so French is put back for the tests
    // that follow.
    AppStrings::select(AppLanguage::fr);
}

} // namespace
} // namespace tlr
