/*
 * Builds a ReviewsCache whose downloads are answered from a map in the test instead of the
 * network. The JSON helpers nest: media go into a review, reviews into a sync reply, and
 * listReviews hands that reply to the cache as a server answer would arrive. The binding and
 * vendor constants appear both in the cache's options and in the reply, so the two sides agree.
 */
#pragma once

// A memory-only review cache holding scripted reviews, with a fetch whose bytes the test chooses by link, for
// the tests of the review media views and the review dialog.

#include "test_support/await_task.h"
#include "test_support/test_clock.h"
#include "tlr_workspace/reviews_cache.h"

#include <QBuffer>
#include <QImage>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tlr::test {

inline const std::string kReviewBinding(64, 'b');
constexpr std::int64_t kReviewVendor = 501;

// Pads the number to 64 characters: 7 gives 63 times c and then 7, 12 gives 62 times c and then
// 12. Distinct numbers give distinct keys; keep them non-negative, as a minus sign is not a hex
// digit.
inline std::string reviewHex(int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), 'c') + tail;
}

inline nlohmann::json reviewMedium(int n, const std::string& type, const std::string& mime,
                                   const std::string& filename = {}) {
    const std::string base = "https://media.review.test/" + std::to_string(n);
    // Only an image has a thumbnail link of its own: medium 3 uses 3.bin and 3-t.bin, and a test
    // must script both. Other types repeat the main link.
    return {{"type", type},
            {"url", base + ".bin"},
            {"thumbnail", type == "image" ? base + "-t.bin" : base + ".bin"},
            {"filename", filename},
            {"mime_type", mime},
            {"cache_key", reviewHex(n)},
            {"size", 100}};
}

inline nlohmann::json cachedReview(std::int64_t id, nlohmann::json media) {
    return {{"id", id},
            {"content", {{"full", "<p>Très&nbsp;bon</p>"}}},
            {"customer", {{"name", "Awa"}}},
            {"date", {{"display", "12/12/2026"}}},
            {"rating", {{"value", 4}, {"stars", "★★★★☆"}}},
            {"is_new", false},
            {"reported", false},
            {"media", std::move(media)},
            {"product", {{"title", "Riz parfumé"}, {"thumbnail_key", nullptr}, {"thumbnail", ""}}}};
}

inline nlohmann::json syncReply(nlohmann::json items, nlohmann::json deleted = nlohmann::json::array()) {
    return {{"vendor_id", kReviewVendor},
            {"sync_protocol", 1},
            {"unchanged", false},
            {"etag", std::string(64, 'e')},
            {"cache_binding", kReviewBinding},
            {"checked_ids", nlohmann::json::array()},
            {"deleted_ids", std::move(deleted)},
            {"items", std::move(items)},
            {"pagination", {{"has_more", false}}}};
}

// A real encoded picture, for tests where the view has to decode what it fetched.
inline QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Bytes by link; every call recorded.
struct ScriptedFetch {
    std::map<std::string, QByteArray> bytes;
    std::vector<std::string> calls;
};

// Parameters are taken by value so that the coroutine owns them, and the shared pointer keeps the
// script alive as long as a fetch needs it. The size limit is ignored.
inline QCoro::Task<QByteArray> scriptedFetch(std::shared_ptr<ScriptedFetch> fetch, std::string link, std::int64_t) {
    fetch->calls.push_back(link);
    const auto found = fetch->bytes.find(link);
    // An unscripted link does not fail: it yields the five characters of a plain word, which do
    // not decode as a picture.
    auto copy = found == fetch->bytes.end() ? QByteArray("bytes") : found->second;
    co_return copy;
}

inline std::unique_ptr<ReviewsCache> memoryReviewsCache(std::shared_ptr<ScriptedFetch> fetch,
                                                        std::shared_ptr<const Clock> clock) {
    ReviewsCache::Options options;
    options.binding = kReviewBinding;
    // The script is shared, not copied, so a test can change the bytes or read the calls after the
    // cache is built.
    options.fetch = [fetch](std::string link, std::int64_t maxBytes) {
        return scriptedFetch(fetch, std::move(link), maxBytes);
    };
    options.owner = "owner";
    options.scope = "scope";
    options.vendorId = kReviewVendor;
    options.clock = std::move(clock);
    return std::make_unique<ReviewsCache>(std::move(options));
}

// Lists the reviews in the cache as the first page.
inline void listReviews(ReviewsCache& cache, nlohmann::json items, nlohmann::json deleted = nlohmann::json::array()) {
    const nlohmann::json filters{{"page", "1"}};
    // The page is read first because accept() takes that result along with the reply, under the
    // same filters.
    const nlohmann::json cached = awaitTask(cache.page(filters));
    awaitTask(cache.accept(filters, syncReply(std::move(items), std::move(deleted)), cached, {}));
}

} // namespace tlr::test
