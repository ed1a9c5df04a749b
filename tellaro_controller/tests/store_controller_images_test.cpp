// The controller's product images against the fake store server: the journal's copy first, downloads only
// when allowed, one per image at a time, about four at once, none within two minutes of a failure, results
// of a register that is no longer the open one dropped; the warming of the cache; the bootstrap's categories.

#include "controller_fixture.h"

#include "tlr_contracts/product_image_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace tlr {
namespace {

using test::awaitTask;
using test::RecordedRequest;
using test::Reply;

// One second in the unit advanceMonotonic() takes, which is the microsecond.
constexpr std::int64_t kSecond = 1'000'000;

// Bytes with a PNG signature, distinct for each seed: the controller stores and serves them without decoding.
ProductImageData pngImage(int seed) {
    // The seed is part of the bytes and so changes the hash. Images that must differ within a test
    // need different seeds.
    const QByteArray bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + "image " + QByteArray::number(seed);
    return ProductImageData::fromBytes(bytes, "image/png");
}

nlohmann::json productWithCover(const nlohmann::json& cover) {
    // The explicit array keeps a single cover as a list of one. The cover is not checked here, so
    // tests can pass a malformed one.
    return {{"id", newId()}, {"images", nlohmann::json::array({cover})}};
}

nlohmann::json productWith(const std::string& hash) {
    return productWithCover({{"hash", hash}});
}

// The image route answers from `served`, and with 404 for a hash that is not there. Its handler
// runs beside the test, so `served` and `peak` are guarded by `mutex`, while `handlerPause` is set
// before the load it should slow down.
class ControllerImagesTest : public test::ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startSignedIn();
        // Downloads need a reachable server. Without this check, the tests that expect no request
        // could pass for the wrong reason.
        ASSERT_TRUE(controller->serverOk());
        server->route("GET", "/catalog/images/([0-9a-f]+)", [this](const RecordedRequest& request) {
            // Counted on entry and taken off after the pause, so `peak` ends as the largest number
            // of requests that were inside the handler together.
            const int now = ++inFlight;
            {
                std::lock_guard lock(mutex);
                peak = std::max(peak, now);
            }
            // The pause is taken outside the lock; held during the sleep, the mutex would make the
            // handlers wait for one another.
            if (handlerPause.count() > 0) {
                std::this_thread::sleep_for(handlerPause);
            }
            Reply reply = Reply::error(404, "not_found");
            {
                std::lock_guard lock(mutex);
                const auto found = served.find(request.captures.at(0));
                if (found != served.end()) {
                    reply = Reply::ok(found->second);
                }
            }
            --inFlight;
            return reply;
        });
    }

    void serve(const ProductImageData& image) {
        std::lock_guard lock(mutex);
        served[image.hash()] = image.toJson();
    }

    // Hashes in the order the server recorded them, repeats included, so the size is the number of
    // downloads asked for.
    std::vector<std::string> imageRequests() const {
        std::vector<std::string> hashes;
        for (const auto& request : server->requests()) {
            const std::string prefix = "/catalog/images/";
            if (request.path.rfind(prefix, 0) == 0) {
                hashes.push_back(request.path.substr(prefix.size()));
            }
        }
        return hashes;
    }

    std::optional<QByteArray> load(const std::string& hash, bool fetch) {
        return awaitTask(controller->loadProductImage(QString::fromStdString(hash), fetch));
    }

    // Reads the journal directly and not through the controller, so looking for an image cannot
    // start a download.
    std::optional<QByteArray> inJournal(const std::shared_ptr<LocalStore>& journal, const std::string& hash) {
        return awaitTask(journal->image(hash));
    }

    std::mutex mutex;
    std::map<std::string, nlohmann::json> served;
    std::atomic<int> inFlight{0};
    int peak = 0;
    std::chrono::milliseconds handlerPause{0};
};

// Runs several loads at once and waits for all of them.
std::vector<std::optional<QByteArray>> loadTogether(StoreController& controller,
                                                    const std::vector<std::string>& hashes) {
    auto results = std::make_shared<std::vector<std::optional<QByteArray>>>(hashes.size());
    auto left = std::make_shared<std::size_t>(hashes.size());
    // The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
    // parameters into its own frame, but captures stay in the lambda object, which may be gone
    // when the coroutine resumes.
    auto one = [](QPointer<StoreController> c, QString hash,
                  std::shared_ptr<std::vector<std::optional<QByteArray>>> out, std::size_t index,
                  std::shared_ptr<std::size_t> remaining) -> QCoro::Task<> {
        (*out)[index] = co_await c->loadProductImage(hash, true);
        --*remaining;
    };
    std::vector<QCoro::Task<>> tasks;
    // A QCoro task runs as soon as it is called, up to its first suspension. All the loads are
    // therefore under way before the loop below waits for the first one.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        tasks.push_back(one(&controller, QString::fromStdString(hashes[i]), results, i, left));
    }
    for (auto& task : tasks) {
        awaitTask(std::move(task));
    }
    // Each load takes one off after its result is written, so three hashes go from 3 to 0. A load
    // that threw would leave the count above zero.
    EXPECT_EQ(*left, 0u);
    return *results;
}

TEST_F(ControllerImagesTest, TheJournalsCopyIsReturnedWithoutTheServer) {
    const auto image = pngImage(1);
    awaitTask(controller->localStore()->cacheImage(image));
    // The server is stopped and also marked unreachable, so the bytes can come from nowhere but
    // the journal, whichever value `fetch` has.
    server->stop();
    StoreControllerTestAccess::setServerOk(*controller, false);
    for (const bool fetch : {false, true}) {
        const auto bytes = load(image.hash(), fetch);
        ASSERT_TRUE(bytes.has_value()) << fetch;
        EXPECT_EQ(*bytes, image.bytes());
    }
}

TEST_F(ControllerImagesTest, NothingIsAskedOfTheServerWhenFetchingIsNotAllowedOrTheHashIsNoDigest) {
    const auto image = pngImage(2);
    serve(image);
    std::string upper = image.hash();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The image is served and the server reachable, so each row is held back by its flag or its
    // hash alone. The upper-case digest is refused and not lower-cased, although it names an image
    // the server has.
    const struct {
        const char* name;
        std::string hash;
        bool fetch;
    } rows[] = {
        {"fetch false", image.hash(), false},
        {"upper-case digest", upper, true},
        {"short digest", image.hash().substr(1), true},
        {"path in the hash", "../../health/" + std::string(51, 'a'), true},
        {"empty", "", true},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(load(row.hash, row.fetch).has_value()) << row.name;
    }
    EXPECT_TRUE(imageRequests().empty());
    EXPECT_FALSE(inJournal(controller->localStore(), image.hash()).has_value());
}

TEST_F(ControllerImagesTest, AMissingImageIsDownloadedVerifiedAndStored) {
    const auto image = pngImage(3);
    serve(image);
    StoreControllerTestAccess::setServerOk(*controller, false);
    EXPECT_FALSE(load(image.hash(), true).has_value()); // no reachable server: no download
    // The refused load above must not count as a failure of the image, or this next one would be
    // held back for two minutes.
    StoreControllerTestAccess::setServerOk(*controller, true);
    const auto bytes = load(image.hash(), true);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, image.bytes());
    EXPECT_EQ(inJournal(controller->localStore(), image.hash()), image.bytes());
    // From now on the journal answers.
    EXPECT_EQ(load(image.hash(), true), image.bytes());
    // Three loads with fetching allowed, one request: the first had no server and the last was
    // answered by the journal.
    EXPECT_EQ(imageRequests(), std::vector<std::string>{image.hash()});
}

TEST_F(ControllerImagesTest, ConcurrentCallersShareOneDownload) {
    const auto image = pngImage(4);
    serve(image);
    // The pause keeps the first download open while the other two callers arrive. Had it already
    // ended, the journal would answer them and no sharing would be tested.
    handlerPause = std::chrono::milliseconds(150);
    const auto results = loadTogether(*controller, {image.hash(), image.hash(), image.hash()});
    for (const auto& bytes : results) {
        EXPECT_EQ(bytes, image.bytes());
    }
    EXPECT_EQ(imageRequests().size(), 1u);
}

TEST_F(ControllerImagesTest, AtMostFourDownloadsRunAtOnce) {
    std::vector<std::string> hashes;
    for (int i = 0; i < 10; ++i) {
        const auto image = pngImage(10 + i);
        serve(image);
        hashes.push_back(image.hash());
    }
    // With ten images and a slow handler, a controller without a limit would have more than four
    // requests open together.
    handlerPause = std::chrono::milliseconds(120);
    const auto results = loadTogether(*controller, hashes);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        EXPECT_TRUE(results[i].has_value()) << i;
    }
    EXPECT_EQ(imageRequests().size(), hashes.size());
    std::lock_guard lock(mutex);
    // Four is the rule being tested. The lower bound just shows that the handler ran, since how
    // far requests really overlap depends on timing.
    EXPECT_LE(peak, 4);
    EXPECT_GE(peak, 1);
}

TEST_F(ControllerImagesTest, AFailedImageIsNotAskedForAgainWithinTwoMinutes) {
    const auto image = pngImage(5);
    const auto other = pngImage(6);
    // The server answers with another image than the one asked for: refused as if it had failed.
    {
        std::lock_guard lock(mutex);
        // The body is a valid image, but its hash is not the one in the path. It must be stored
        // under neither hash.
        served[image.hash()] = other.toJson();
    }
    EXPECT_FALSE(load(image.hash(), true).has_value());
    EXPECT_FALSE(inJournal(controller->localStore(), image.hash()).has_value());
    EXPECT_FALSE(inJournal(controller->localStore(), other.hash()).has_value());
    EXPECT_EQ(imageRequests().size(), 1u);

    serve(image); // mended on the server, but the register waits
    // The clock is moved by hand: 119 seconds is one short of the two minutes, so the image is
    // still held back.
    clock->advanceMonotonic(119 * kSecond);
    EXPECT_FALSE(load(image.hash(), true).has_value());
    EXPECT_EQ(imageRequests().size(), 1u);
    // Other images are not held back by it.
    serve(other);
    EXPECT_EQ(load(other.hash(), true), other.bytes());
    EXPECT_EQ(imageRequests().size(), 2u);

    // 119 + 1 = 120 seconds: the wait is over at exactly two minutes, not just after. The three
    // requests are the failure, the other image and this retry.
    clock->advanceMonotonic(1 * kSecond);
    EXPECT_EQ(load(image.hash(), true), image.bytes());
    EXPECT_EQ(imageRequests().size(), 3u);
}

TEST_F(ControllerImagesTest, TheFailureTimesAreForgottenAllAtOnceWhenFull) {
    // 256 failed images fill the memory of failures; the next failure empties it before it is noted.
    std::vector<std::string> failing;
    // One more than the 256 failures that are remembered. None of these images is served, so each
    // load ends in a 404.
    for (int i = 0; i < 257; ++i) {
        failing.push_back(pngImage(1000 + i).hash());
    }
    // Eight groups of 32 make the 256 failures. The clock does not move in this test, so a second
    // request for an image can only mean that its failure was forgotten.
    for (std::size_t start = 0; start < 256; start += 32) {
        loadTogether(*controller, std::vector<std::string>(failing.begin() + start, failing.begin() + start + 32));
    }
    EXPECT_EQ(imageRequests().size(), 256u);
    EXPECT_FALSE(load(failing[0], true).has_value());
    EXPECT_EQ(imageRequests().size(), 256u); // still held back
    // The 257th failure finds the memory full, so the 256 before it are cleared and this one is
    // noted alone. That is why failing[256] is held back next while failing[0] is asked for again.
    EXPECT_FALSE(load(failing[256], true).has_value());
    EXPECT_EQ(imageRequests().size(), 257u);
    EXPECT_FALSE(load(failing[256], true).has_value());
    EXPECT_EQ(imageRequests().size(), 257u); // the newest failure was kept
    EXPECT_FALSE(load(failing[0], true).has_value());
    EXPECT_EQ(imageRequests().size(), 258u); // the older ones were forgotten
}

TEST_F(ControllerImagesTest, AFailureOfOneRegisterDoesNotHoldBackAnother) {
    const auto image = pngImage(7);
    EXPECT_FALSE(load(image.hash(), true).has_value()); // 404
    serve(image);
    auto other = std::shared_ptr<LocalStore>(LocalStore::file(journalPath(QStringLiteral("other.sqlite")), clock));
    const auto first = controller->localStore();
    // The server and the clock stay the same and only the journal changes, so the download that
    // follows shows that failures are remembered per journal and not per hash alone.
    StoreControllerTestAccess::replaceJournal(*controller, other);
    EXPECT_EQ(load(image.hash(), true), image.bytes());
    EXPECT_EQ(imageRequests().size(), 2u);
    StoreControllerTestAccess::replaceJournal(*controller, first);
    EXPECT_FALSE(load(image.hash(), true).has_value()); // the first journal's failure still holds
    EXPECT_EQ(imageRequests().size(), 2u);
    // Closed only after the controller has gone back to the first journal, so it does not hold a
    // closed one.
    awaitTask(other->close());
}

// The two ways the register behind a running download can be replaced: another journal, or another
// client over the same journal.
enum class Switch { journal, client };

class ControllerImagesSwitch : public ControllerImagesTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(ControllerImagesSwitch, ADownloadThatEndsAfterTheSwitchIsDroppedAndNotStored) {
    const auto image = pngImage(8);
    serve(image);
    handlerPause = std::chrono::milliseconds(200);
    const auto first = controller->localStore();
    auto pending = controller->loadProductImage(QString::fromStdString(image.hash()), true);
    // Let the request reach the server before the switch.
    for (int i = 0; i < 200 && imageRequests().empty(); ++i) {
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    // If no download were under way, the switch would interrupt nothing and the checks below would
    // prove nothing.
    ASSERT_EQ(imageRequests().size(), 1u);
    std::shared_ptr<LocalStore> other;
    if (GetParam() == Switch::journal) {
        other = std::shared_ptr<LocalStore>(LocalStore::file(journalPath(QStringLiteral("other.sqlite")), clock));
        StoreControllerTestAccess::replaceJournal(*controller, other);
    } else {
        controller->_openClient(); // a new client of the same register; the old one's call may still end
        // The new client is given a session of its own for the load that ends the test.
        controller->client()->setEmployeeSession("session-1");
    }
    // The server does answer with the right image, so an empty result comes from the switch and
    // not from a failed download.
    EXPECT_FALSE(awaitTask(std::move(pending)).has_value());
    EXPECT_FALSE(inJournal(first, image.hash()).has_value());
    if (other) {
        EXPECT_FALSE(inJournal(other, image.hash()).has_value());
        // Back to the first journal, so that the load below asks for the image where the dropped
        // download had begun.
        StoreControllerTestAccess::replaceJournal(*controller, first);
        awaitTask(other->close());
    }
    // A dropped download is no failure of the image: asked again, it is fetched at once.
    handlerPause = std::chrono::milliseconds(0);
    EXPECT_EQ(load(image.hash(), true), image.bytes());
    EXPECT_EQ(imageRequests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Switches, ControllerImagesSwitch, ::testing::Values(Switch::journal, Switch::client),
                         [](const ::testing::TestParamInfo<Switch>& row) {
                             // Gives the two runs readable names in the test report instead of
                             // index numbers.
                             return std::string(row.param == Switch::journal ? "Journal" : "Client");
                         });

TEST_F(ControllerImagesTest, TheControllerMayGoWhileDownloadsRun) {
    const auto image = pngImage(12);
    serve(image);
    handlerPause = std::chrono::milliseconds(200);
    auto first = controller->loadProductImage(QString::fromStdString(image.hash()), true);
    // The same image again, so this caller waits on the download the first one started. Both must
    // be released when the controller goes.
    auto second = controller->loadProductImage(QString::fromStdString(image.hash()), true);
    for (int i = 0; i < 200 && imageRequests().empty(); ++i) {
        test::spinEventLoop(std::chrono::milliseconds(5));
    }
    // Closed while the handler is still in its pause. Both tasks must then finish with no image;
    // neither may hang or touch the controller that is gone.
    closeController();
    EXPECT_FALSE(awaitTask(std::move(first)).has_value());
    EXPECT_FALSE(awaitTask(std::move(second)).has_value());
}

TEST_F(ControllerImagesTest, WarmingDownloadsSixteenMissingCoversInListOrder) {
    std::vector<nlohmann::json> products;
    std::vector<std::string> hashes;
    for (int i = 0; i < 40; ++i) {
        const auto image = pngImage(100 + i);
        serve(image);
        hashes.push_back(image.hash());
        products.push_back(productWith(image.hash()));
    }
    // Covers already stored do not count; a repeated cover, a product without images and a hash that is
    // not a text are passed over.
    const auto stored = pngImage(99);
    awaitTask(controller->localStore()->cacheImage(stored));
    // After these inserts the list reads: stored cover, hashes[0], hashes[0] again, no images, a
    // number as hash, an empty list, then hashes[1] onwards. None of the five extra entries may
    // use up one of the sixteen downloads.
    products.insert(products.begin(), productWith(stored.hash()));
    products.insert(products.begin() + 2, productWith(hashes[0]));
    products.insert(products.begin() + 3, nlohmann::json{{"id", "p-none"}});
    products.insert(products.begin() + 4, productWithCover({{"hash", 12}}));
    products.insert(products.begin() + 5, nlohmann::json{{"images", nlohmann::json::array()}});

    awaitTask(controller->cacheProductImages(products));
    const std::vector<std::string> expected(hashes.begin(), hashes.begin() + 16);
    // The order is compared as well as the set: covers are asked for as the list gives them, so
    // products near the top get theirs first.
    EXPECT_EQ(imageRequests(), expected);
    for (const auto& hash : expected) {
        EXPECT_TRUE(inJournal(controller->localStore(), hash).has_value());
    }
    // The next call goes on where the journal still lacks covers.
    awaitTask(controller->cacheProductImages(products));
    // The first sixteen are now in the journal and are passed over, so this call fetches
    // hashes[16] to hashes[31]: 2 × 16 = 32 requests.
    EXPECT_EQ(imageRequests().size(), 32u);
    EXPECT_EQ(imageRequests()[16], hashes[16]);
}

TEST_F(ControllerImagesTest, WarmingCountsFailedDownloadsToo) {
    std::vector<nlohmann::json> products;
    for (int i = 0; i < 20; ++i) {
        products.push_back(productWith(pngImage(200 + i).hash())); // none of them served: each fails
    }
    // The limit counts attempts, not images gained: twenty covers that all fail still cost 16
    // requests. The failures do not make the warming itself throw.
    awaitTask(controller->cacheProductImages(products));
    EXPECT_EQ(imageRequests().size(), 16u);
}

TEST_F(ControllerImagesTest, AMalformedFirstImageFailsTheWarmingBeforeAnyDownload) {
    const auto image = pngImage(9);
    serve(image);
    // The good product comes first in both lists. If the list were read while downloading, its
    // cover would be asked for before the bad entry was met, so zero requests shows that all is
    // read beforehand. A hash that is not a text is passed over, but an image that is not an
    // object is an error.
    const std::vector<nlohmann::json> bads[] = {
        {productWith(image.hash()), nlohmann::json{{"images", {"texte"}}}},
        {productWith(image.hash()), nlohmann::json{{"images", "texte"}}},
    };
    for (const auto& products : bads) {
        try {
            awaitTask(controller->cacheProductImages(products));
            ADD_FAILURE() << "accepted";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_json");
            EXPECT_EQ(error.message(), "Les données reçues sont dans un format incorrect.");
        }
    }
    EXPECT_TRUE(imageRequests().empty());
}

TEST_F(ControllerImagesTest, WarmingDoesNothingWithoutAReachableServer) {
    const auto image = pngImage(11);
    serve(image);
    StoreControllerTestAccess::setServerOk(*controller, false);
    // Not even the malformed list is read.
    awaitTask(controller->cacheProductImages({productWith(image.hash()), nlohmann::json{{"images", {"texte"}}}}));
    EXPECT_TRUE(imageRequests().empty());
}

TEST_F(ControllerImagesTest, CategoriesComeFromTheBootstrap) {
    // Before any bootstrap has arrived, the categories are an empty list and the capability is
    // off; neither call throws.
    EXPECT_FALSE(controller->bootstrap().has_value());
    EXPECT_TRUE(controller->categories().empty());
    EXPECT_FALSE(controller->supportsCategories());

    const struct {
        const char* name;
        nlohmann::json capability;
        bool supported;
    } rows[] = {{"true", true, true}, {"text true", "true", false}, {"1", 1, false}, {"false", false, false}};
    for (const auto& row : rows) {
        StoreControllerTestAccess::setBootstrap(*controller,
                                                {{"capabilities", {{"product_categories", row.capability}}}});
        EXPECT_EQ(controller->supportsCategories(), row.supported) << row.name;
        EXPECT_TRUE(controller->categories().empty()) << row.name;
    }

    const nlohmann::json list = {{{"id", "c1"}, {"name", "Tissus"}}, {{"id", "c2"}, {"name", "Épicerie"}}};
    // This bootstrap has no capabilities at all, yet the list is returned: categories() does not
    // look at supportsCategories(), so a caller that cares has to ask both.
    StoreControllerTestAccess::setBootstrap(*controller, {{"categories", list}});
    const auto categories = controller->categories();
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories[0], list[0]);
    EXPECT_EQ(categories[1], list[1]);

    // A text among the objects, or in place of the list, fails the whole read; the valid category
    // "c1" is not returned alone.
    for (const nlohmann::json& bad :
         {nlohmann::json{{"categories", {{{"id", "c1"}}, "c2"}}}, nlohmann::json{{"categories", "c1"}}}) {
        StoreControllerTestAccess::setBootstrap(*controller, bad);
        try {
            controller->categories();
            ADD_FAILURE() << bad.dump() << " was read";
        } catch (const DomainError& error) {
            EXPECT_EQ(error.code(), "invalid_json");
        }
    }
}

} // namespace
} // namespace tlr
