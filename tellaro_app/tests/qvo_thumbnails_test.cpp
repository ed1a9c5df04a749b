// The marketplace thumbnail views against a scripted cache and a short retry delay: memory first, one load per
// key, retries of empty answers, late answers dropped, an undecodable picture reported once, the decode width,
// and the media preview known by its id that downloads nothing without the right to.

#include "controller_fixture.h"

#include "tellaro_app/workspace/catalog/qvo_thumbnails.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImage>
#include <QPainter>
#include <QPromise>

#include <atomic>
#include <deque>

namespace tlr {
namespace {

using test::awaitTask;

// The PNG is encoded in memory, one flat colour over the whole picture. PNG is lossless, so a test
// can look for exactly (30, 120, 200) in what a view paints, as the preview store test does. The
// size matters only where decoding to a smaller width is checked.
QByteArray pngBytes(int width = 100, int height = 80) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A cache whose answers the test gives one by one.
template <typename Ref> class Scripted final : public ThumbnailSource<Ref> {
public:
    const void* identity() const override { return this; }
    bool valid(const Ref&) const override { return isValid; }
    std::optional<QByteArray> peek(const Ref&) override { return memory; }
    // Each load notes its key, queues a promise and stays suspended on the future until answer()
    // finishes that promise. The reference is taken by value because a coroutine keeps its
    // parameters in its own frame, while a caller's object could be gone by the time the load
    // resumes.
    QCoro::Task<std::optional<QByteArray>> load(Ref reference) override {
        loadedKeys.push_back(reference.key());
        auto promise = std::make_shared<QPromise<std::optional<QByteArray>>>();
        promise->start();
        pending.push_back(promise);
        QFuture<std::optional<QByteArray>> future = promise->future();
        co_return co_await future;
    }
    void reject(Ref reference) override { rejected.push_back(reference.key()); }
    ThumbnailInvalidations* invalidations() const override { return announcements.get(); }

    // Answers go out oldest load first, so a test with two loads waiting decides the order in
    // which they end. Calling it with nothing waiting fails the test. The short spin lets the
    // suspended load and the view behind it run before the caller checks the result.
    void answer(std::optional<QByteArray> bytes) {
        ASSERT_FALSE(pending.empty());
        // The promise leaves the queue before it is finished, since the code it wakes may start
        // another load and push to the same queue.
        auto promise = pending.front();
        pending.pop_front();
        promise->addResult(std::move(bytes));
        promise->finish();
        test::spinEventLoop(std::chrono::milliseconds(5));
    }

    bool isValid = true;
    // No value means a miss in memory. The same bytes are given for every key, so a test that
    // wants a real load has to leave this empty or reset it first.
    std::optional<QByteArray> memory;
    std::vector<std::string> loadedKeys;
    std::vector<std::string> rejected;
    std::deque<std::shared_ptr<QPromise<std::optional<QByteArray>>>> pending;
    std::unique_ptr<ThumbnailInvalidations> announcements = std::make_unique<ThumbnailInvalidations>();
};
using ScriptedSource = Scripted<ProductThumbnailRef>;

// Two calls without an argument give equal keys; another version string alone is enough to make a
// different key and so a new load.
ProductThumbnailRef reference(const std::string& version = std::string(64, 'a')) {
    return ProductThumbnailRef(9001, 7001, version, "image/png");
}

void paintOnce(ThumbnailPicture& view, qreal ratio = 1.0) {
    QImage canvas(60, 60, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    view.paint(&painter, QRect(4, 4, kThumbnailBox, kThumbnailBox), ratio);
}

class QvoThumbnailsTest : public ::testing::Test {
protected:
    // The delay is static, shared by every picture in the process. 40 ms keeps the retries quick,
    // and the waits of 100 ms and more in the tests are long enough for a wrong retry to show.
    void SetUp() override { ThumbnailPicture::retryDelay = std::chrono::milliseconds(40); }
    void TearDown() override {
        // Loads still waiting end now, so that no suspended load keeps the source alive.
        while (!source->pending.empty()) {
            // The views are locals of the test body and are already destroyed here, so an empty
            // answer starts no retry and the queue runs dry.
            source->answer(std::nullopt);
        }
        ThumbnailPicture::retryDelay = std::chrono::milliseconds(10'000);
    }
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
};

TEST_F(QvoThumbnailsTest, ALapsedReferenceShowsThePlaceholderWithoutLoading) {
    source->isValid = false;
    ProductThumbnailImage view(source, reference());
    paintOnce(view);
    // The wait is more than twice the retry delay: a load put off to a timer would be caught as
    // well as an immediate one.
    test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_TRUE(source->loadedKeys.empty());
    EXPECT_FALSE(view.retryPending());
    EXPECT_FALSE(view.hasBytes());
}

TEST_F(QvoThumbnailsTest, MemoryIsReadFirstAndTheSameKeyLoadsOnce) {
    source->memory = pngBytes();
    ProductThumbnailImage view(source, reference());
    // The bytes are there as soon as the constructor returns, without the event loop having run.
    EXPECT_TRUE(view.hasBytes());
    EXPECT_TRUE(source->loadedKeys.empty());
    // With memory emptied, the second view can only get its picture through a load.
    source->memory.reset();
    ProductThumbnailImage loading(source, reference());
    ASSERT_EQ(source->loadedKeys.size(), 1u);
    source->answer(pngBytes());
    EXPECT_TRUE(loading.hasBytes());
    loading.update(source, reference());
    loading.update(source, reference());
    EXPECT_EQ(source->loadedKeys.size(), 1u);
    // A new key drops the old picture at once.
    loading.update(source, reference(std::string(64, 'b')));
    EXPECT_FALSE(loading.hasBytes());
    EXPECT_EQ(source->loadedKeys.size(), 2u);
}

TEST_F(QvoThumbnailsTest, AnEmptyAnswerRetriesUntilTheViewGoes) {
    // The view is held by pointer so that it can be destroyed while its retry is still waiting.
    auto view = std::make_unique<ProductThumbnailImage>(source, reference());
    source->answer(std::nullopt);
    EXPECT_TRUE(view->retryPending());
    ASSERT_TRUE(test::waitUntil([&] { return source->pending.size() == 1; }));
    EXPECT_EQ(source->loadedKeys.size(), 2u);
    source->answer(std::nullopt);
    ASSERT_TRUE(view->retryPending());
    view.reset();
    test::spinEventLoop(std::chrono::milliseconds(120));
    // Three retry delays have passed since the view went, and the count is still the first load
    // plus one retry.
    EXPECT_EQ(source->loadedKeys.size(), 2u);
}

TEST_F(QvoThumbnailsTest, ALateAnswerForAnOlderThumbnailIsIgnored) {
    ProductThumbnailImage view(source, reference());
    view.update(source, reference(std::string(64, 'b')));
    ASSERT_EQ(source->pending.size(), 2u);
    // The first answer belongs to version 'a', which the view has already left for 'b'. It must be
    // dropped even though it is a good picture; the next answer, for 'b', is the one kept.
    source->answer(pngBytes());
    EXPECT_FALSE(view.hasBytes());
    source->answer(pngBytes(60, 60));
    EXPECT_TRUE(view.hasBytes());
}

TEST_F(QvoThumbnailsTest, AnUndecodablePictureIsReportedOnceAndRetriedOnce) {
    ProductThumbnailImage view(source, reference());
    source->answer(QByteArray("not a picture"));
    // The decode width depends on the ratio handed to paint, so the bytes are tried only once the
    // view is painted. Without this call the bad picture would go unnoticed.
    paintOnce(view);
    test::spinEventLoop(std::chrono::milliseconds(5));
    ASSERT_EQ(source->rejected.size(), 1u);
    EXPECT_FALSE(view.hasBytes());
    EXPECT_TRUE(view.retryPending());
    ASSERT_TRUE(test::waitUntil([&] { return source->pending.size() == 1; }));
    source->answer(QByteArray("still not a picture"));
    paintOnce(view);
    paintOnce(view);
    test::spinEventLoop(std::chrono::milliseconds(100));
    // The second bad answer for the same key is neither reported nor retried: after two paints and
    // 100 ms there is still one rejection and two loads, the original and its single retry.
    EXPECT_EQ(source->rejected.size(), 1u);
    EXPECT_EQ(source->loadedKeys.size(), 2u);
}

TEST_F(QvoThumbnailsTest, PicturesAreDecodedAtTheSizeTheBoxNeeds) {
    source->memory = pngBytes(400, 300);
    ProductThumbnailImage view(source, reference());
    paintOnce(view, 1.5);
    // At ratio 1.5 the width is 52 × 1.5 = 78, well under the 400 pixels of the source. The helper
    // also keeps its result within limits: 20 would give 1040 and is cut to 512, and 0.001 would
    // give about 0.05 and is raised to 1.
    EXPECT_EQ(view.lastDecodeWidth(), 78);
    EXPECT_EQ(thumbnailDecodeWidth(1.0), 52);
    EXPECT_EQ(thumbnailDecodeWidth(20.0), 512);
    EXPECT_EQ(thumbnailDecodeWidth(0.001), 1);
}

TEST_F(QvoThumbnailsTest, OnlyAnInvalidationOfTheShownMediaReloadsIt) {
    auto media = std::make_shared<Scripted<MediaThumbnailRef>>();
    MediaThumbnailImage view(media, MediaThumbnailRef(12, std::string(64, 'c'), "image/png"));
    media->answer(pngBytes());
    ASSERT_TRUE(view.hasBytes());
    // Media 13 is not the one shown, so the picture stays and nothing is loaded.
    Q_EMIT media->announcements->invalidated(13);
    EXPECT_TRUE(view.hasBytes());
    EXPECT_EQ(media->loadedKeys.size(), 1u);
    Q_EMIT media->announcements->invalidated(12);
    // The old picture is dropped and the new load started while the signal is being emitted; no
    // event loop runs between the two lines.
    EXPECT_FALSE(view.hasBytes());
    EXPECT_EQ(media->loadedKeys.size(), 2u);
    // This source is local to the test, so the fixture's TearDown does not end its waiting load;
    // it has to be answered here.
    media->answer(std::nullopt);
}

class QvoMediaThumbnailTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // The pattern takes any numeric media id, so a download that should have been refused
        // would succeed and be counted.
        server->route("GET", "/integrations/solbury/workspace/media/([0-9]+)/download",
                      test::Reply::raw(200, pngBytes().toStdString(), "application/octet-stream"));
    }
    void setPermissions(nlohmann::json permissions) {
        StoreControllerTestAccess::setSession(
            *controller, {{"session_token", "session-1"}, {"permissions", std::move(permissions)}});
    }
    // This counts what reached the server, whereas a view's own downloads() counts what that view
    // started. The tests check both.
    std::size_t downloads() const {
        std::size_t count = 0;
        for (const auto& request : server->requests()) {
            count += request.path.find("/download") != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

TEST_F(QvoMediaThumbnailTest, DownloadsAPreviewOnlyForAMediaTheEmployeeMayManage) {
    setPermissions({"devices.pair", "catalog.manage"});
    QvoMediaThumbnail none(*controller, 0, true);
    EXPECT_EQ(none.downloads(), 0);
    QvoMediaThumbnail notPreviewable(*controller, 5, false);
    EXPECT_EQ(notPreviewable.downloads(), 0);
    QvoMediaThumbnail shown(*controller, 5, true);
    // The count rises when the download starts, so it is already 1 before any reply has come.
    EXPECT_EQ(shown.downloads(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.downloading(); }));
    const auto requests = server->requests();
    EXPECT_EQ(requests.back().query, "preview=1");
    // The same settings again download nothing more.
    shown.update(5, true);
    EXPECT_EQ(shown.downloads(), 1);

    setPermissions({"devices.pair"});
    QvoMediaThumbnail refused(*controller, 6, true);
    EXPECT_EQ(refused.downloads(), 0);
    test::spinEventLoop(std::chrono::milliseconds(50));
    // The one request is the earlier one for media 5; the refused view sent none.
    EXPECT_EQ(downloads(), 1u);
}

// A screen's preview store: a preview whose download failed shows the file icon, and is asked for again by a
// thumbnail that starts showing it afresh or is updated to it, not by a mere redraw.
TEST_F(QvoMediaThumbnailTest, AFailedPreviewIsAskedAgainByANewStartOrAnUpdateOnly) {
    setPermissions({"devices.pair", "catalog.manage"});
    auto failuresLeft = std::make_shared<std::atomic<int>>(2);
    server->route("GET", "/integrations/solbury/workspace/media/([0-9]+)/download",
                  [failuresLeft, png = pngBytes().toStdString()](const test::RecordedRequest&) {
                      // fetch_sub returns the value before the subtraction: the first two requests
                      // see 2 and 1 and fail, the third sees 0 and gets the picture, as do later
                      // ones.
                      if (failuresLeft->fetch_sub(1) > 0) {
                          return test::Reply::error(500, "server_error");
                      }
                      return test::Reply::raw(200, png, "application/octet-stream");
                  });
    const QColor previewColour(30, 120, 200);
    // The white canvas gives pixels the view leaves alone a known colour. The pixel read at (30,
    // 30) lies inside the painted box, and the painter is ended before the image is read.
    const auto shownColour = [](QvoMediaThumbnail& view) {
        QImage canvas(60, 60, QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        view.paint(&painter, QRect(4, 4, kThumbnailBox, kThumbnailBox), 1.0);
        painter.end();
        return canvas.pixelColor(30, 30);
    };
    // The thumbnails hold a plain pointer to this store, so it is declared before them and
    // destroyed after them.
    QvoPreviewStore previews(*controller);

    auto first = std::make_unique<QvoMediaThumbnail>(*controller, 5, true, nullptr, &previews);
    (void)shownColour(*first);
    ASSERT_TRUE(test::waitUntil([&] { return previews.failed(5); }));
    EXPECT_NE(shownColour(*first), previewColour) << "the file icon";
    test::spinEventLoop(std::chrono::milliseconds(50));
    EXPECT_EQ(downloads(), 1u) << "a redraw asks nothing again";

    // A thumbnail of the same media shown afresh (its section rebuilt): asked again, failing again.
    first.reset();
    QvoMediaThumbnail again(*controller, 5, true, nullptr, &previews);
    (void)shownColour(again);
    // failed(5) alone could still be true from the first attempt; the count of 2 proves that the
    // new thumbnail sent its own request.
    ASSERT_TRUE(test::waitUntil([&] { return downloads() == 2u && previews.failed(5); }));

    // Updated to another media and back: asked again, and this time shown.
    again.update(6, true);
    (void)shownColour(again);
    ASSERT_TRUE(test::waitUntil([&] { return previews.picture(6) != nullptr; }));
    again.update(5, true);
    (void)shownColour(again);
    ASSERT_TRUE(test::waitUntil([&] { return previews.picture(5) != nullptr; }));
    EXPECT_EQ(shownColour(again), previewColour);
    // Two failed requests for media 5, one for media 6, then the one for media 5 that succeeded.
    EXPECT_EQ(downloads(), 4u);
}

} // namespace
} // namespace tlr
