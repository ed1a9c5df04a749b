// The stored product picture, the readers of a product's cover and kind, and the cover dialog, on the
// offscreen platform over a signed-in controller, its journal and the fake store server.

#include "controller_fixture.h"

#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/base/widgets/product_images.h"

#include "test_support/screen_test.h"
#include "tlr_contracts/product_image_data.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QToolButton>

#include <functional>

namespace tlr {
namespace {

using test::awaitTask;
using test::FakeStoreServer;
using test::RecordedRequest;
using test::Reply;
using test::waitUntil;

// Every screenshot() of this fixture writes to this one folder, so each picture needs a name of
// its own, or a later test overwrites it.
const tlr::test::ScreenShots artifacts("images");

// A PNG of that size, in two colours so that a screenshot shows it is the picture.
QByteArray pngOf(int width, int height, QColor color = QColor(0x2a, 0x7f, 0xd4)) {
    // RGB32 has no alpha channel, so the two fills below are opaque.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    // The left half is painted over and the right half keeps `color`. The division is on integers:
    // for a width of 30, columns 0 to 14 are repainted. Tests that need several distinct pictures
    // vary the size and the colour, so that the files, and with them the hashes, differ.
    for (int x = 0; x < width / 2; ++x) {
        for (int y = 0; y < height; ++y) {
            image.setPixelColor(x, y, QColor(0xf0, 0xb0, 0x20));
        }
    }
    // The buffer writes straight into `bytes` through the pointer, so the array is declared first
    // and outlives it, and there is nothing to flush before the return.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The widgets and the picture cache take a hash as a QString, while `served` and the journal's
// image() are asked with the std::string that hash() gives.
QString hashOf(const ProductImageData& image) {
    return QString::fromStdString(image.hash());
}

// A picture can be in two places here: stored() puts it in the journal without the server knowing
// it, and an entry in `served` puts it on the server without the journal having it.
// imageRequests() then tells which way a view got its picture.
class StoredProductImageTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // The handler looks at `served` and `replyDelay` when a request comes in, not when the
        // route is set, so a test can fill or change them after SetUp. The only capture of the
        // pattern is the hash, and a hash that is not in `served` gets a 404.
        server->route("GET", "/catalog/images/([0-9a-f]+)", [this](const RecordedRequest& request) {
            const std::string& hash = request.captures.at(0);
            const auto found = served.find(hash);
            if (found == served.end()) {
                return Reply::error(404, "not_found");
            }
            Reply reply = Reply::ok(found->second);
            reply.delayBeforeHead = replyDelay;
            return reply;
        });
    }

    // Waits until the journal has the picture, so a view made right after this call finds it. The
    // type is declared as PNG whatever the bytes are, which lets a test store a file that no
    // decoder accepts. The returned image gives the hash to ask for.
    ProductImageData stored(const QByteArray& bytes) {
        auto image = ProductImageData::fromBytes(bytes, "image/png");
        awaitTask(controller->localStore()->cacheImage(image));
        return image;
    }

    std::size_t imageRequests() const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) {
            // rfind with a start position of 0 can match only at the start of the path, so this is
            // a prefix test. The count runs over the whole test and includes requests answered
            // with 404.
            count += request.path.rfind("/catalog/images/", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Returns a view whose first load has ended, so its `loaded` signal can no longer be caught by
    // the caller. A test that needs to look at the view while it loads builds the widget itself.
    // With `fetch` left at false only the journal is read. A load that does not end in time fails
    // the test but still returns the widget.
    std::unique_ptr<StoredProductImage> view(std::optional<QString> hash, qreal width = 62, qreal height = 58,
                                             bool fetch = false) {
        auto widget =
            std::make_unique<StoredProductImage>(controller.get(), std::move(hash), width, height, std::nullopt, fetch);
        widget->show();
        EXPECT_TRUE(waitUntil([&] { return !widget->loading(); }));
        return widget;
    }

    void screenshot(QWidget& widget, const QString& name) {
        const QPixmap shot = widget.grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artifacts.folder() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // What the server hands out, by hash: the image object of its reply.
    std::map<std::string, nlohmann::json> served;
    // Read for each reply. Zero answers at once; a test raises it to keep downloads under way
    // while it changes the view.
    std::chrono::milliseconds replyDelay{0};
};

TEST_F(StoredProductImageTest, WithoutAHashTheBoxShowsThePlaceholderAndReadsNothing) {
    // Fetching is allowed here on purpose: the zero requests below then come from the missing hash
    // and not from `fetch` being false.
    auto image = view(std::nullopt, 48, 48, true);
    EXPECT_FALSE(image->bytes().has_value());
    EXPECT_FALSE(image->broken());
    EXPECT_TRUE(image->picture().isNull());
    EXPECT_EQ(image->size(), QSize(48, 48));
    EXPECT_EQ(image->accessibleName(), QStringLiteral("Image du produit"));
    EXPECT_EQ(imageRequests(), 0u);
    screenshot(*image, QStringLiteral("stored-image-placeholder"));
}

TEST_F(StoredProductImageTest, AStoredPictureIsDrawnAtTheWidthItIsShownAt) {
    const auto png = stored(pngOf(400, 200));
    auto image = view(hashOf(png), 62, 58);
    ASSERT_TRUE(image->bytes().has_value());
    EXPECT_EQ(*image->bytes(), png.bytes());
    EXPECT_FALSE(image->broken());
    const QPixmap picture = image->picture();
    ASSERT_FALSE(picture.isNull());
    // Decoded at the shown width, its proportions kept, not at its own 400 pixels.
    EXPECT_EQ(picture.width(), StoredProductImage::decodeWidth(62, image->devicePixelRatioF()));
    // The file is twice as wide as it is high, so at a pixel ratio of 1 the 62 pixels of width
    // give a height of 31. The box height of 58 plays no part in the decoded size.
    EXPECT_EQ(picture.height(), qRound(picture.width() / 2.0));
    // The picture came from the journal, and with `fetch` false the view had no other source.
    EXPECT_EQ(imageRequests(), 0u);
    screenshot(*image, QStringLiteral("stored-image-picture"));
}

TEST_F(StoredProductImageTest, BytesThatCannotBeDecodedShowTheBrokenIcon) {
    // A PNG signature and nothing of a picture behind it: accepted by the cache, refused by the decoder.
    const QByteArray junk = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, 'x');
    const auto bad = stored(junk);
    auto image = view(hashOf(bad), 48, 48);
    // The file was found, so bytes() has a value although nothing can be drawn. A view without a
    // hash also has a null picture, but there broken() is false: the two states must stay apart
    // for the right icon to show.
    ASSERT_TRUE(image->bytes().has_value());
    EXPECT_TRUE(image->broken());
    EXPECT_TRUE(image->picture().isNull());
    screenshot(*image, QStringLiteral("stored-image-broken"));
}

TEST_F(StoredProductImageTest, FetchFalseNeverAsksTheServerAndFetchTrueDownloadsOnce) {
    const auto png = ProductImageData::fromBytes(pngOf(30, 30), "image/png");
    // On the server only. Storing it in the journal as well would let the quiet view find it and
    // the test would prove nothing.
    served[png.hash()] = png.toJson();

    // The quiet view has to come before the fetching one, whose download puts the picture in the
    // journal.
    auto quiet = view(hashOf(png), 48, 48, false);
    EXPECT_FALSE(quiet->bytes().has_value());
    EXPECT_EQ(imageRequests(), 0u);

    auto fetching = view(hashOf(png), 48, 48, true);
    ASSERT_TRUE(fetching->bytes().has_value());
    EXPECT_EQ(*fetching->bytes(), png.bytes());
    EXPECT_EQ(imageRequests(), 1u);
    // Now in the journal: the rebuild of the quiet one shows it, still without asking the server.
    quiet->setHash(hashOf(png));
    // The hash set above is the one this view already had. As it holds no picture for it, setting
    // it again reads the journal once more instead of being skipped.
    ASSERT_TRUE(waitUntil([&] { return !quiet->loading(); }));
    ASSERT_TRUE(quiet->bytes().has_value());
    EXPECT_EQ(imageRequests(), 1u);
}

TEST_F(StoredProductImageTest, AViewDestroyedWhileItsPictureDownloadsIsLeftAlone) {
    const auto png = ProductImageData::fromBytes(pngOf(30, 30), "image/png");
    served[png.hash()] = png.toJson();
    // Built directly, because view() would wait for the load to end and the widget must be
    // destroyed in the middle of it.
    auto image = std::make_unique<StoredProductImage>(controller.get(), hashOf(png), 48, 48, std::nullopt, true);
    EXPECT_TRUE(image->loading());
    // The read started by the widget is still under way, so whatever resumes when it ends must
    // first find out that the widget is gone.
    image.reset();
    // The download still ends and stores the picture for the next view.
    ASSERT_TRUE(waitUntil([&] { return awaitTask(controller->localStore()->image(png.hash())).has_value(); }));
    auto next = view(hashOf(png), 48, 48, false);
    EXPECT_EQ(next->bytes(), png.bytes());
    // One request for both views: the second one, which may not fetch, found what the first one's
    // download had stored.
    EXPECT_EQ(imageRequests(), 1u);
}

TEST_F(StoredProductImageTest, ANewHashClearsThePictureAndOnlyTheLastOfQuickChangesShows) {
    // The first picture is stored; the next two come from the server, slowly, so that both reads overlap.
    const auto first = stored(pngOf(20, 20));
    const auto second = ProductImageData::fromBytes(pngOf(20, 40, Qt::red), "image/png");
    const auto third = ProductImageData::fromBytes(pngOf(40, 20, Qt::green), "image/png");
    served[second.hash()] = second.toJson();
    served[third.hash()] = third.toJson();
    // Fetching is on for the sake of the later hashes, which only the server has; this first
    // picture is read from the journal.
    auto image = view(hashOf(first), 62, 58, true);
    ASSERT_TRUE(image->bytes().has_value());
    // Long enough for the third hash to be set while the second picture is still on its way.
    replyDelay = std::chrono::milliseconds(150);

    image->setHash(hashOf(second));
    // The placeholder at once, while the second picture loads.
    EXPECT_FALSE(image->bytes().has_value());
    EXPECT_TRUE(image->picture().isNull());
    image->setHash(hashOf(third));
    int answers = 0;
    // Connected before the event loop runs again, so an answer that arrives through it is counted.
    // A stale answer for the second hash would bring the count to 2.
    QObject::connect(image.get(), &StoredProductImage::loaded, image.get(), [&] { ++answers; });
    ASSERT_TRUE(waitUntil([&] { return !image->loading(); }));
    // The second picture's download ends too (it is stored), but its answer never shows.
    ASSERT_TRUE(waitUntil([&] { return awaitTask(controller->localStore()->image(second.hash())).has_value(); }));
    // The second picture being in the journal does not mean that the code waiting for it has
    // resumed. These 20 milliseconds let a late answer reach the widget, so that the checks below
    // would notice it.
    test::spinEventLoop(std::chrono::milliseconds(20));
    ASSERT_TRUE(image->bytes().has_value());
    EXPECT_EQ(*image->bytes(), third.bytes());
    EXPECT_EQ(answers, 1);

    // The same hash again keeps the picture and reads nothing.
    image->setHash(hashOf(third));
    EXPECT_FALSE(image->loading());
    EXPECT_TRUE(image->bytes().has_value());
    // No hash: the placeholder.
    image->setHash(std::nullopt);
    EXPECT_FALSE(image->bytes().has_value());
    EXPECT_FALSE(image->loading());
}

TEST_F(StoredProductImageTest, AnotherRegistersJournalClearsThePictureAndReadsItsOwn) {
    const auto png = stored(pngOf(20, 20));
    auto image = view(hashOf(png));
    ASSERT_TRUE(image->bytes().has_value());
    // Another register's journal, which lacks the picture.
    auto other = std::shared_ptr<LocalStore>(LocalStore::file(journalPath(QStringLiteral("other.sqlite")), clock));
    // Kept so that the controller can be given its own journal back at the end.
    const auto previous = controller->localStore();
    StoreControllerTestAccess::replaceJournal(*controller, other);
    image->setHash(hashOf(png));
    // The hash is the same as before and only the journal has changed. A view that compared hashes
    // alone would keep the picture of the former register here.
    EXPECT_FALSE(image->bytes().has_value());
    ASSERT_TRUE(waitUntil([&] { return !image->loading(); }));
    // The read of the new journal has ended and found nothing, and with `fetch` false the server
    // is not asked.
    EXPECT_FALSE(image->bytes().has_value());
    // The order matters: the controller gets its former journal back before the other one is
    // closed, so it is not left holding a closed journal.
    StoreControllerTestAccess::replaceJournal(*controller, previous);
    awaitTask(other->close());
}

// The tiles' picture cache holds the pictures it shows, decoded at the size they are drawn, never the files
// (here a photo of over a hundred kilobytes behind a tile of 62 pixels); the same picture asked at another pixel
// ratio (the window moved to another screen) is read again and shown at the new size, the old one meanwhile; one
// the journal lacks is read again only once forgotten.
TEST_F(StoredProductImageTest, ThePictureCacheHoldsThePicturesItShowsNotTheirFiles) {
    QImage photo(800, 600, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        for (int x = 0; x < photo.width(); ++x) {
            // The three channels vary differently from pixel to pixel, which PNG compresses badly.
            // At (1, 1) they are 20, 1 and 0. The flat colours of pngOf would give a file too
            // small for this test.
            photo.setPixel(x, y, qRgb((x * 7 + y * 13) % 256, (x * y) % 256, (x ^ y) % 256));
        }
    }
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "PNG");
    // Without a file much larger than a tile's pixels, the bounds on heldBytes() below could not
    // tell the decoded picture from its file.
    ASSERT_GT(file.size(), 100'000);
    const auto png = stored(file);
    ProductPictureCache cache(*controller);
    int changes = 0;
    QObject::connect(&cache, &ProductPictureCache::changed, &cache, [&changes] { ++changes; });
    // Asks for the picture as a tile does: the first call starts the read, `changed` tells that it
    // is done, and a second call gets the result. A pixmap that is not null is not enough, since
    // the cache may lend the one of another ratio, so the width is compared too. `before` is taken
    // ahead of the call so that its own change is not missed.
    const auto shownAt = [&](qreal ratio) {
        const int before = changes;
        ProductPictureCache::Picture picture = cache.picture(hashOf(png), 62, ratio);
        if (picture.pixmap.isNull() || picture.pixmap.width() != StoredProductImage::decodeWidth(62, ratio)) {
            EXPECT_TRUE(waitUntil([&] { return changes > before; }));
            picture = cache.picture(hashOf(png), 62, ratio);
        }
        return picture;
    };

    const ProductPictureCache::Picture first = shownAt(1.0);
    ASSERT_FALSE(first.pixmap.isNull());
    EXPECT_FALSE(first.broken);
    EXPECT_EQ(first.pixmap.width(), 62);
    EXPECT_EQ(cache.reads(), 1);
    // At 62 pixels wide, 800 by 600 becomes 46.5 rows, so at most 47. With 4 bytes a pixel that is
    // 11,656 bytes, against more than 100,000 for the file.
    EXPECT_LE(cache.heldBytes(), std::size_t(62 * 47 * 4));
    // Asked again at the same size: nothing is read or decoded again.
    EXPECT_EQ(cache.picture(hashOf(png), 62, 1.0).pixmap.cacheKey(), first.pixmap.cacheKey());
    EXPECT_EQ(cache.reads(), 1);

    // Another screen's ratio: the picture held stands in while the file is read again.
    EXPECT_EQ(cache.picture(hashOf(png), 62, 2.0).pixmap.cacheKey(), first.pixmap.cacheKey());
    // The call just above already started the read at this ratio. Asking again while it is under
    // way starts no other, which is why the count below is 2.
    const ProductPictureCache::Picture sharp = shownAt(2.0);
    EXPECT_EQ(sharp.pixmap.width(), 124);
    EXPECT_EQ(cache.reads(), 2);
    // 124 by 93 pixels at 4 bytes make 46,128 bytes, which the new picture fills by itself. The
    // picture of 62 pixels must therefore have been dropped for the total to stay within the
    // bound.
    EXPECT_LE(cache.heldBytes(), std::size_t(124 * 93 * 4));

    // A picture the journal does not hold stays missing until forgotten, then is read again.
    const QString absent = QString(64, QLatin1Char('e'));
    EXPECT_TRUE(cache.picture(absent, 62, 1.0).pixmap.isNull());
    // A read that finds nothing also emits `changed`: this is the third one, after the two sizes
    // of the stored picture. Waiting for it makes sure the absence is known before the next call.
    ASSERT_TRUE(waitUntil([&] { return cache.reads() == 3 && changes >= 3; }));
    EXPECT_TRUE(cache.picture(absent, 62, 1.0).pixmap.isNull());
    // The absence is remembered, so a tile that repaints does not read the journal again each
    // time.
    EXPECT_EQ(cache.reads(), 3);
    cache.forgetMissing();
    EXPECT_TRUE(cache.picture(absent, 62, 1.0).pixmap.isNull());
    // No event loop has run since the call above, so reads() counts a read when it starts and not
    // when it ends.
    EXPECT_EQ(cache.reads(), 4);
    // Forgetting the missing pictures leaves the held ones alone: this is still the same pixmap,
    // with no new read.
    EXPECT_EQ(cache.picture(hashOf(png), 62, 2.0).pixmap.cacheKey(), sharp.pixmap.cacheKey());
}

// The width is multiplied by the ratio, rounded up, then kept between 1 and 1024: 10.2 gives 11,
// 513 at a ratio of 2 gives 1026 and so 1024, and zero or a negative width gives 1, so the decoder
// is not asked for an empty picture.
TEST(StoredProductImageDecode, WidthFollowsTheScreenRatioWithinOneTo1024) {
    const struct {
        qreal width;
        qreal ratio;
        int pixels;
    } rows[] = {{48, 1.5, 72},  {2000, 2, 1024}, {62, 1, 62}, {10.2, 1, 11}, {1024, 1, 1024},
                {513, 2, 1024}, {0, 1, 1},       {0.2, 1, 1}, {-5, 1, 1}};
    for (const auto& row : rows) {
        EXPECT_EQ(StoredProductImage::decodeWidth(row.width, row.ratio), row.pixels) << row.width << " × " << row.ratio;
    }
}

// The reader returns a list of no more than one image and does not look past the first: when only
// the second image has a hash, the product has no cover. A hash that is absent or is a number also
// gives none, without an error.
TEST(ProductImageReaders, CoverIsTheFirstImageWhenItsHashIsAText) {
    const std::string h(64, 'a');
    const struct {
        const char* name;
        nlohmann::json product;
        std::size_t covers;
    } rows[] = {
        {"no images", nlohmann::json::object(), 0},
        {"null images", {{"images", nullptr}}, 0},
        {"empty list", {{"images", nlohmann::json::array()}}, 0},
        {"first with a hash", {{"images", {{{"hash", h}, {"alt", "Pagne"}}}}}, 1},
        {"first without a hash, second with one", {{"images", {{{"alt", "x"}}, {{"hash", h}}}}}, 0},
        {"hash not a text", {{"images", {{{"hash", 12}}}}}, 0},
    };
    for (const auto& row : rows) {
        const auto covers = productImages(row.product);
        EXPECT_EQ(covers.size(), row.covers) << row.name;
        if (row.covers == 1) {
            // The cover is the whole image object, so its `alt` text comes along with the hash.
            EXPECT_EQ(covers.front(), row.product["images"][0]) << row.name;
        }
    }
    for (const nlohmann::json& bad : {nlohmann::json{{"images", {"texte"}}}, nlohmann::json{{"images", "texte"}}}) {
        // A hash that cannot be used just means no cover, but an `images` of the wrong shape is an
        // error. It is caught by hand because EXPECT_THROW would not let the code and the message
        // be checked.
        try {
            productImages(bad);
            ADD_FAILURE() << bad.dump() << " was read";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_json");
            EXPECT_EQ(error.message(), "Les données reçues sont dans un format incorrect.");
        }
    }
}

// `type` counts only when the key `product_type` is absent: a null `product_type` still hides a
// `type` of "variable" and gives the simple label. The comparison is case-sensitive, so "VARIABLE"
// falls back to the simple label, as does a product with neither key.
TEST(ProductImageReaders, TypeLabelReadsProductTypeThenType) {
    const struct {
        nlohmann::json product;
        const char* label;
    } rows[] = {
        {{{"product_type", "variation"}}, "Variante"},
        {{{"product_type", "variable"}}, "Produit variable"},
        {{{"type", "variable"}}, "Produit variable"},
        {{{"product_type", "simple"}, {"type", "variable"}}, "Produit simple"},
        {{{"product_type", nullptr}, {"type", "variable"}}, "Produit simple"},
        {{{"type", "variation"}}, "Variante"},
        {{{"type", "VARIABLE"}}, "Produit simple"},
        {nlohmann::json::object(), "Produit simple"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(productTypeLabel(row.product), QString::fromUtf8(row.label)) << row.product.dump();
    }
}

TEST_F(StoredProductImageTest, TheCoverDialogShowsTheStoredCoverAndCompletesWhenClosed) {
    const auto png = stored(pngOf(300, 200));
    QWidget window;
    window.resize(900, 700);
    window.show();

    // Without a cover nothing opens.
    awaitTask(showProductCover(&window, controller.get(), {{"name", "Pagne"}}));
    // The task above ended by itself, since there was no dialog whose closing it could wait for.
    EXPECT_EQ(window.findChild<QDialog*>(QStringLiteral("product-cover-dialog")), nullptr);

    // The second image's hash is neither in the journal nor on the server; the dialog must show
    // the first one.
    nlohmann::json product{
        {"name", "Pagne wax bleu"},
        {"images", {{{"hash", png.hash()}, {"alt", "Pagne plié"}}, {{"hash", std::string(64, 'b')}}}}};
    bool closed = false;
    // The lambda captures nothing because the closure is a temporary that is gone once this
    // statement ends, while its coroutine stays suspended until the dialog closes. Parameters are
    // copied into the coroutine frame, so they remain valid, and the QPointers become null if
    // their objects are destroyed.
    auto shown = [](QPointer<QWidget> context, QPointer<StoreController> c, nlohmann::json p,
                    bool* done) -> QCoro::Task<> {
        co_await showProductCover(context, c, std::move(p));
        *done = true;
    }(&window, controller.get(), product, &closed);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window.findChild<QDialog*>(QStringLiteral("product-cover-dialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    EXPECT_LE(dialog->width(), 800);
    EXPECT_LE(dialog->height(), 640);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("product-cover-title"))->text(),
              QStringLiteral("Pagne wax bleu"));
    auto* image = dialog->findChild<StoredProductImage*>(QStringLiteral("product-cover-image"));
    ASSERT_NE(image, nullptr);
    // The dialog shows what the journal has and leaves the server alone, as the zero requests at
    // the end confirm.
    EXPECT_FALSE(image->fetch());
    // Taken from the `alt` of the cover, for screen readers.
    EXPECT_EQ(image->accessibleName(), QStringLiteral("Pagne plié"));
    ASSERT_TRUE(waitUntil([&] { return image->bytes().has_value(); }));
    EXPECT_FALSE(image->picture().isNull());
    screenshot(*dialog, QStringLiteral("product-cover-dialog"));
    // The picture is loaded and drawn, yet the task is still waiting: only closing the dialog ends
    // it.
    EXPECT_FALSE(closed);

    auto* close = dialog->findChild<QToolButton*>(QStringLiteral("product-cover-close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Fermer"));
    close->click();
    // The coroutine resumes through the event loop, so the flag is waited for and not read right
    // after the click.
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(imageRequests(), 0u);
}

TEST_F(StoredProductImageTest, TheCoverDialogWithoutANameSaysSoAndItsWindowMayGoFirst) {
    const auto png = stored(pngOf(30, 30));
    auto window = std::make_unique<QWidget>();
    window->show();
    bool closed = false;
    // As in the test above, the lambda has no captures and the coroutine lives on its own copies.
    // Here this also matters for `context`, whose window is destroyed before the coroutine
    // resumes.
    auto shown = [](QPointer<QWidget> context, QPointer<StoreController> c, nlohmann::json p,
                    bool* done) -> QCoro::Task<> {
        co_await showProductCover(context, c, std::move(p));
        *done = true;
    }(window.get(), controller.get(), nlohmann::json{{"images", {{{"hash", png.hash()}}}}}, &closed);
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        dialog = window->findChild<QDialog*>(QStringLiteral("product-cover-dialog"));
        return dialog != nullptr;
    }));
    // The product has no `name`, so the dialog falls back to a general title.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("product-cover-title"))->text(),
              QStringLiteral("Couverture du produit"));
    // The window closes under the dialog: the wait ends.
    window.reset();
    // The dialog is a child of the window and was destroyed with it, so `dialog` must not be used
    // from here on. Nobody clicked the close button; the end of the dialog alone has to resume the
    // coroutine, which would otherwise wait for ever.
    EXPECT_TRUE(waitUntil([&] { return closed; }));
}

} // namespace
} // namespace tlr
