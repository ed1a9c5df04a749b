/*
 * Runs the media downloader against a local TLS server, with host lookup and connecting replaced
 * by fakes. A download passes through checks of the link, the lookup, the resolved addresses, the
 * connection, the handshake and the response, and the tests make it fail at these stages. The
 * fakes record what they were asked in a shared Seams object, which is how a test proves that a
 * refused link got no further. Certificates are made once for the suite, while the server and the
 * downloader are new for each test. One test puts the downloader behind the reviews cache to check
 * the two together.
 */
#include "tlr_workspace/review_media_downloader.h"

#include "test_support/test_clock.h"
#include "tlr_workspace/reviews_cache.h"

#include "test_support/await_task.h"
#include "test_support/cert_maker.h"
#include "test_support/domain_failure.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"
#include "tlr_domain/domain_error.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSslSocket>
#include <gtest/gtest.h>

#include <mutex>

using namespace tlr;
using test::awaitTask;
using test::FakeStoreServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Every suite of this executable runs with injected seams: the system's resolver and direct connections are
// never used by a test.
class NoDefaultSeams : public testing::Environment {
public:
    // A global environment is torn down after the last test, so this count covers the whole run.
    void TearDown() override { EXPECT_EQ(ReviewMediaDownloader::defaultSeamUses(), 0); }
};
// The environment has to be registered before the tests start, which the initialiser of a static
// object ensures. GoogleTest takes ownership of it, so it must not be deleted here.
const auto* const kNoDefaultSeams = testing::AddGlobalTestEnvironment(new NoDefaultSeams);

// The header is compared whole, so the order of the types and their weights matter as well.
const std::string kAccept = "image/png,image/jpeg,image/webp,image/gif,image/bmp,audio/*,video/*,application/pdf,"
                            "application/octet-stream;q=0.9,*/*;q=0.5";

// Starts with the eight-byte PNG signature and pads with 'p' up to the size asked for. A size
// below 8 still gives the 8 bytes of the signature, and the explicit length 8 fixes how many bytes
// of the literal are taken.
std::string png(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(std::max<std::size_t>(size, 8), 'p');
    return bytes;
}

// Shared by the fixture and the fake lookup and connect: a test writes the answers here and reads
// back what the downloader asked for.
struct Seams {
    std::mutex mutex;
    std::vector<QString> lookups;
    std::vector<QHostAddress> connects;
    // A host without an entry resolves to an empty list.
    std::map<QString, QList<QHostAddress>> answers;
    // The local port that connections really go to; the downloader itself asks for 443.
    int port = 0;
    // Makes each attempt fail, so that a test can see the full list of addresses tried.
    bool refuseConnections = false;
};

// The arguments are taken by value because a coroutine keeps them in its frame; references could
// dangle if it were suspended.
QCoro::Task<QList<QHostAddress>> fakeLookup(std::shared_ptr<Seams> seams, QString host) {
    seams->lookups.push_back(host);
    const auto found = seams->answers.find(host);
    auto copy = found == seams->answers.end() ? QList<QHostAddress>() : found->second;
    co_return copy;
}

// Records the address the downloader chose and then connects to the local server instead, so
// public addresses can be used in the tests without being contacted.
QCoro::Task<QSslSocket*> fakeConnect(std::shared_ptr<Seams> seams, QHostAddress address, quint16 port) {
    seams->connects.push_back(address);
    EXPECT_EQ(port, 443);
    if (seams->refuseConnections) {
        // The address in the text tells which attempt's error reached the caller.
        throw ReviewMediaSocketError("refused " + address.toString().toStdString());
    }
    co_return co_await ReviewMediaDownloader::openTcp(QHostAddress::LocalHost, static_cast<quint16>(seams->port),
                                                      std::chrono::seconds(5));
}

// "code" of a DomainError, or the text of a transfer failure, or "" on success.
std::string failureOf(const std::function<void()>& action) {
    // Other exception types are not caught and fail the test, so they can't be taken for success.
    try {
        action();
    } catch (const DomainError& e) {
        return e.code();
    } catch (const ReviewMediaFailure& e) {
        return e.what();
    }
    return "";
}

class ReviewMediaTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::CertificateOptions caOptions;
        caOptions.commonName = "Review test CA";
        caOptions.certificateAuthority = true;
        caOptions.ipAddresses = {};
        caOptions.dnsNames = {};
        authority = new test::TestCertificate(test::makeCertificate(caOptions));
        // Made from the same options, so this authority has the same name as the first and differs
        // by its key. A check that compared issuer names alone would accept its certificates.
        otherAuthority = new test::TestCertificate(test::makeCertificate(caOptions));
        test::CertificateOptions leaf;
        leaf.commonName = "media.review.test";
        leaf.ipAddresses = {};
        leaf.dnsNames = {"media.review.test"};
        media = new test::TestCertificate(test::makeCertificate(leaf, authority));
        // The right host name from the wrong authority.
        foreign = new test::TestCertificate(test::makeCertificate(leaf, otherAuthority));
        leaf.commonName = "other.review.test";
        leaf.dnsNames = {"other.review.test"};
        // The reverse case: the right authority, but another host's name.
        otherName = new test::TestCertificate(test::makeCertificate(leaf, authority));
    }

    void SetUp() override {
        server = std::make_unique<FakeStoreServer>(*media);
        server->start();
        seams = std::make_shared<Seams>();
        seams->port = server->port();
        seams->answers[QStringLiteral("media.review.test")] = {QHostAddress(QStringLiteral("100.128.0.1"))};
        downloader = std::make_unique<ReviewMediaDownloader>();
        // The lambdas hold their own shared pointer, so the record stays alive for as long as the
        // downloader keeps them.
        auto s = seams;
        downloader->setLookup([s](QString host) { return fakeLookup(s, host); });
        downloader->setConnect([s](QHostAddress address, quint16 port) { return fakeConnect(s, address, port); });
        // Only the first authority is listed, so the certificate named foreign has to fail.
        downloader->setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(authority->certificatePem)));
    }
    // The downloader goes first, while the server its connections lead to is still running.
    void TearDown() override {
        downloader.reset();
        server->stop();
    }

    // The default limit of 1000 bytes is the one that the body size tests aim at exactly.
    QByteArray get(const std::string& path, std::int64_t max = 1000) {
        return awaitTask(downloader->call("https://media.review.test" + path, max));
    }
    // Takes a full link, unlike get, so that hosts and schemes can be wrong too.
    std::string failure(const std::string& link, std::int64_t max = 1000) {
        return failureOf([&] { awaitTask(downloader->call(link, max)); });
    }

    // Sockets go with deleteLater, which the test's own event processing does not run by itself.
    bool noSocketLeft() {
        return test::waitUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return downloader->liveSockets() == 0;
            },
            std::chrono::seconds(5));
    }

    static inline test::TestCertificate* authority = nullptr;
    static inline test::TestCertificate* otherAuthority = nullptr;
    static inline test::TestCertificate* media = nullptr;
    static inline test::TestCertificate* foreign = nullptr;
    static inline test::TestCertificate* otherName = nullptr;

    std::unique_ptr<FakeStoreServer> server;
    std::shared_ptr<Seams> seams;
    std::unique_ptr<ReviewMediaDownloader> downloader;
};

TEST(ReviewPublicAddress, Ranges) {
    for (const char* refused : {"192.0.2.1",       "192.0.200.1",
                                "198.19.255.255",  "100.127.0.1",
                                "10.1.2.3",        "127.0.0.1",
                                "0.1.2.3",         "169.254.1.1",
                                "172.16.0.1",      "172.31.255.255",
                                "192.168.1.1",     "198.51.100.1",
                                "203.0.113.9",     "224.0.0.1",
                                "255.255.255.255", "fe80::1",
                                "2001:db8::1",     "::1",
                                "::ffff:10.0.0.1", "::ffff:8.8.8.8",
                                "fc00::1",         "::"}) {
        EXPECT_FALSE(reviewPublicAddress(QHostAddress(QString::fromLatin1(refused)))) << refused;
    }
    for (const char* accepted : {"100.128.0.1", "192.1.0.1", "2c0f::1", "8.8.8.8", "172.32.0.1", "2001:db9::1"}) {
        EXPECT_TRUE(reviewPublicAddress(QHostAddress(QString::fromLatin1(accepted)))) << accepted;
    }
    // A null address, such as one that failed to parse, is not public.
    EXPECT_FALSE(reviewPublicAddress(QHostAddress()));
}

TEST_F(ReviewMediaTest, BadLinksAndLimitsFailBeforeAnyNetworkAccess) {
    // Local names are refused whatever their case and with a final dot, and so are names under
    // .invalid, literal private addresses, plain http, a port other than 443 and a user part.
    for (const char* link :
         {"https://localhost/a.png", "https://LocalHost.localdomain/a.png", "https://10.1.2.3/a.png",
          "https://[::1]/a.png", "http://media.review.test/a.png", "https://media.review.test:8443/a.png",
          "https://u:p@media.review.test/a.png", "https://media.example.invalid/r1/1", "https://Media.Invalid./a.png",
          "https://localhost./a.png", "", "not a link"}) {
        EXPECT_EQ(failure(link), "qvo_review_media") << link;
    }
    // The size limit is an argument and is checked like the link: zero is refused, and so is one
    // byte more than 16 MiB.
    EXPECT_EQ(failure("https://media.review.test/a.png", 0), "qvo_review_media");
    EXPECT_EQ(failure("https://media.review.test/a.png", 16 * 1024 * 1024 + 1), "qvo_review_media");
    // With no lookup recorded, the refusals above came from the link and the limit alone.
    EXPECT_TRUE(seams->lookups.empty());
    EXPECT_TRUE(seams->connects.empty());
}

TEST_F(ReviewMediaTest, EveryResolvedAddressMustBePublic) {
    // One private address spoils the whole host. Merely skipping it would still let a name that
    // also points inside the network be used.
    seams->answers[QStringLiteral("mixed.review.test")] = {QHostAddress(QStringLiteral("100.128.0.1")),
                                                           QHostAddress(QStringLiteral("10.0.0.2"))};
    EXPECT_EQ(failure("https://mixed.review.test/a.png"), "Private review media target");
    // This host resolves to nothing. An empty list has no private address in it, so it needs its
    // own refusal.
    EXPECT_EQ(failure("https://unknown.review.test/a.png"), "Private review media target");
    EXPECT_TRUE(seams->connects.empty());

    QList<QHostAddress> many;
    // Gives eight addresses with the IPv4 ones scattered among the IPv6 ones: ::1, ::2, .2, ::3,
    // ::4, ::5, .5, ::6.
    for (int i = 1; i <= 6; ++i) {
        many.append(QHostAddress(QStringLiteral("2c0f::%1").arg(i)));
        if (i == 2 || i == 5) {
            many.append(QHostAddress(QStringLiteral("100.128.0.%1").arg(i)));
        }
    }
    seams->answers[QStringLiteral("many.review.test")] = many;
    seams->refuseConnections = true;
    // When no attempt succeeds, the error of the last one is reported, here the fourth.
    EXPECT_EQ(failure("https://many.review.test/a.png"), "refused 2c0f::2");
    // Both IPv4 addresses come first although they stood third and seventh, then the IPv6 ones in
    // the order of the answer. The attempts stop at four, so four of the eight addresses are not
    // tried.
    const std::vector<QHostAddress> expected{
        QHostAddress(QStringLiteral("100.128.0.2")), QHostAddress(QStringLiteral("100.128.0.5")),
        QHostAddress(QStringLiteral("2c0f::1")), QHostAddress(QStringLiteral("2c0f::2"))};
    EXPECT_EQ(seams->connects, expected);
}

TEST_F(ReviewMediaTest, DownloadsWithTheExactRequestAndOnlyToTheCheckedAddress) {
    // The parameter after the semicolon must not stop the type from being recognised as image/png.
    server->route("GET", "/photo.png", Reply::raw(200, png(1000), "image/png; x=y"));
    EXPECT_EQ(get("/photo.png?size=2#part").size(), 1000);
    ASSERT_EQ(server->requests().size(), 1u);
    const RecordedRequest request = server->requests()[0];
    // The query is sent and the fragment after # is not.
    EXPECT_EQ(request.target, "/photo.png?size=2");
    // The host header carries the name from the link, although the connection was asked for by
    // address.
    EXPECT_EQ(request.header("host"), "media.review.test");
    EXPECT_EQ(request.header("accept"), kAccept);
    EXPECT_EQ(request.header("connection"), "close");
    // The connection goes to the very address that was checked. Resolving the name again for it
    // could give a different one.
    EXPECT_EQ(seams->connects, std::vector<QHostAddress>({QHostAddress(QStringLiteral("100.128.0.1"))}));
    EXPECT_EQ(downloader->clientCount(), 0u);
}

TEST_F(ReviewMediaTest, BodySizeLimits) {
    server->route("GET", "/fixed-at", Reply::raw(200, png(1000), "image/png"));
    server->route("GET", "/fixed-over", Reply::raw(200, png(1001), "image/png"));
    // 400, 400 and 200 add up to exactly the limit of 1000 and pass; the route below ends with 201
    // and goes one byte over.
    server->route("GET", "/chunked-at",
                  Reply::raw(200, png(1000), "image/png").inPieces({400, 400, 200}, std::chrono::milliseconds(0)));
    server->route("GET", "/chunked-over",
                  Reply::raw(200, png(1001), "image/png").inPieces({400, 400, 201}, std::chrono::milliseconds(0)));
    EXPECT_EQ(get("/fixed-at").size(), 1000);
    EXPECT_EQ(get("/chunked-at").size(), 1000);
    EXPECT_EQ(get("/chunked-at"), QByteArray::fromStdString(png(1000)));
    // Here the excess shows up only while the pieces are being counted, which is why the error
    // differs from that of the fixed body below.
    EXPECT_EQ(failure("https://media.review.test/chunked-over"), "Review media limit exceeded");
    // A declared length above the limit is refused before the body is read.
    EXPECT_EQ(failure("https://media.review.test/fixed-over"), "Invalid review media response");
    server->route("GET", "/not-found", Reply::raw(404, "absent", "text/plain"));
    EXPECT_EQ(failure("https://media.review.test/not-found"), "Invalid review media response");
}

TEST_F(ReviewMediaTest, RedirectsAreFollowedByHandAndCheckedAgain) {
    // The chain runs r0, r1, r2, r3, done, with a different redirect status at each step. Started
    // at r1 it has three redirects, started at r0 it has four.
    server->route("GET", "/r0", Reply::raw(302, "", "text/plain").withHeader("Location", "/r1"));
    // This location has no leading slash and must be resolved against the current link, which
    // gives /r2.
    server->route("GET", "/r1", Reply::raw(301, "", "text/plain").withHeader("Location", "r2"));
    server->route("GET", "/r2", Reply::raw(307, "", "text/plain").withHeader("Location", "/r3"));
    server->route("GET", "/r3",
                  Reply::raw(308, "", "text/plain").withHeader("Location", "https://media.review.test/done"));
    server->route("GET", "/done", Reply::raw(200, png(20), "image/png"));
    server->route("GET", "/private", Reply::raw(303, "", "text/plain").withHeader("Location", "https://10.0.0.1/x"));
    server->route("GET", "/nowhere", Reply::raw(302, "", "text/plain"));
    EXPECT_EQ(get("/r1").size(), 20);
    // Three redirects and the final answer make four requests, each over its own connection.
    EXPECT_EQ(seams->connects.size(), 4u);
    // The fourth redirect is one too many, even though it would lead to a valid picture.
    EXPECT_EQ(failure("https://media.review.test/r0"), "Review media redirect limit exceeded");
    const auto connects = seams->connects.size();
    EXPECT_EQ(failure("https://media.review.test/private"), "qvo_review_media");
    // One more connection was made, to the server that sent the redirect; the private target was
    // refused like a bad first link and not contacted.
    EXPECT_EQ(seams->connects.size(), connects + 1);
    // A redirect without a location ends with the same error as too many of them.
    EXPECT_EQ(failure("https://media.review.test/nowhere"), "Review media redirect limit exceeded");
}

TEST_F(ReviewMediaTest, ContentTypes) {
    server->route("GET", "/page", Reply::html(200, "<html></html>"));
    // The bytes do begin like a PNG, but the declared type decides, and an empty one is refused.
    server->route("GET", "/none", Reply::raw(200, png(10), ""));
    // The type is matched without regard to case.
    server->route("GET", "/audio", Reply::raw(200, "ID3....", "AUDIO/MPEG"));
    EXPECT_EQ(failure("https://media.review.test/page"), "Unsupported review media content");
    EXPECT_EQ(failure("https://media.review.test/none"), "Unsupported review media content");
    EXPECT_EQ(get("/audio"), QByteArray("ID3...."));
}

TEST_F(ReviewMediaTest, TheCertificateMustNameTheHostAndComeFromAListedAuthority) {
    server->route("GET", "/a.png", Reply::raw(200, png(10), "image/png"));
    // The server changes its certificate between downloads: first a listed authority with the
    // wrong name, then the right name from an unlisted authority. The last download succeeds on
    // the same route, so the certificate was the reason for both failures.
    server->setCertificate(*otherName);
    EXPECT_EQ(failure("https://media.review.test/a.png"), "Review media handshake failed");
    server->setCertificate(*foreign);
    EXPECT_EQ(failure("https://media.review.test/a.png"), "Review media handshake failed");
    server->setCertificate(*media);
    EXPECT_EQ(get("/a.png").size(), 10);
}

TEST_F(ReviewMediaTest, AnOversizedHeadIsRefused) {
    // The padding value alone is 65537 bytes, one more than 64 KiB, while the body is just 10. The
    // refusal is therefore due to the head.
    server->route("GET", "/big-head",
                  Reply::raw(200, png(10), "image/png").withHeader("x-padding", std::string(64 * 1024 + 1, 'h')));
    EXPECT_EQ(failure("https://media.review.test/big-head"), "Invalid review media response");
}

TEST_F(ReviewMediaTest, AStalledChunkFailsOnTheChunkLimit) {
    ReviewMediaDownloader::Limits limits;
    // The second piece comes 3000 ms after the first, far beyond these 200 ms. The other limits
    // keep their defaults, so this is the one that ends the download.
    limits.chunk = std::chrono::milliseconds(200);
    downloader->setLimits(limits);
    server->route("GET", "/slow",
                  Reply::raw(200, png(20), "image/png").inPieces({10, 10}, std::chrono::milliseconds(3000)));
    EXPECT_EQ(failure("https://media.review.test/slow"), "Review media transfer timed out");
    EXPECT_TRUE(noSocketLeft());
}

TEST_F(ReviewMediaTest, AStalledHandshakeFailsWithinTheOpeningLimit) {
    test::SilentTcpListener silent;
    // The fake connect reads the port when it is called, so changing it after SetUp is enough to
    // send the downloader to the listener. The connection opens there, but the TLS handshake gets
    // no answer.
    seams->port = silent.port();
    ReviewMediaDownloader::Limits limits;
    limits.open = std::chrono::milliseconds(300);
    downloader->setLimits(limits);
    EXPECT_EQ(failure("https://media.review.test/a.png"), "Review media handshake timed out");
    EXPECT_TRUE(noSocketLeft());
}

TEST_F(ReviewMediaTest, CloseMidBodyFailsTheDownloadAndLeavesNoSocket) {
    server->route("GET", "/slow",
                  Reply::raw(200, png(20), "image/png").inPieces({10, 10}, std::chrono::milliseconds(3000)));
    // The download is driven by hand because awaitTask would return only once it had ended, and
    // close has to come while it is still running.
    auto state = std::make_shared<test::detail::TaskState<QByteArray>>();
    auto driver = test::detail::drive<QByteArray>(downloader->call("https://media.review.test/slow", 1000), state);
    ASSERT_TRUE(test::waitUntil([&] { return server->requestCount() == 1; }, std::chrono::seconds(5)));
    // The request has arrived; this short wait lets the first 10 bytes follow. The other 10 are
    // due after 3000 ms, so the close falls in the middle of the body.
    test::spinEventLoop(std::chrono::milliseconds(100));
    downloader->close();
    ASSERT_TRUE(test::waitUntil([&] { return state->done; }, std::chrono::seconds(5)));
    ASSERT_TRUE(state->error);
    // A body cut off by close is reported with the text of the size limit, not as a timeout.
    EXPECT_EQ(failureOf([&] { std::rethrow_exception(state->error); }), "Review media limit exceeded");
    EXPECT_EQ(downloader->clientCount(), 0u);
    EXPECT_TRUE(noSocketLeft());
    // A closed downloader refuses further links with the code used for bad ones.
    EXPECT_EQ(failure("https://media.review.test/slow"), "qvo_review_media");
}

TEST_F(ReviewMediaTest, AnApplicationProxyIsNotUsed) {
    // Nothing is expected to listen on port 1, so a download that went through this proxy would
    // fail.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(1)));
    server->route("GET", "/a.png", Reply::raw(200, png(10), "image/png"));
    // The outcome is kept and checked after the proxy has been reset, because the setting belongs
    // to the whole process and would reach later tests.
    const auto got = failureOf([&] { get("/a.png"); });
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    EXPECT_EQ(got, "");
}

TEST_F(ReviewMediaTest, TheReviewsCacheFetchesThroughTheDownloader) {
    server->route("GET", "/m.png", Reply::raw(200, png(500), "image/png"));
    // The thumbnail's link answers with a web page, although the review presents it as a picture.
    server->route("GET", "/m-t.png", Reply::html(200, "<html></html>"));
    const std::string key(64, 'd');
    const nlohmann::json medium = {{"type", "image"},
                                   {"url", "https://media.review.test/m.png"},
                                   {"thumbnail", "https://media.review.test/m-t.png"},
                                   {"filename", "m.png"},
                                   {"mime_type", "image/png"},
                                   {"cache_key", key},
                                   {"size", 500}};
    const nlohmann::json review = {{"id", 5},
                                   {"content", {{"full", "Bien"}}},
                                   {"customer", {{"name", "Awa"}}},
                                   {"rating", {{"value", 5}}},
                                   {"is_new", true},
                                   {"reported", false},
                                   {"media", {medium}},
                                   {"product", {{"thumbnail_key", nullptr}, {"thumbnail", ""}}}};
    // The binding and the vendor here equal those in the cache's options below; an answer for
    // another shop or binding would not belong in this cache.
    const nlohmann::json answer = {{"vendor_id", 7},
                                   {"sync_protocol", 1},
                                   {"unchanged", false},
                                   {"etag", std::string(64, 'e')},
                                   {"cache_binding", std::string(64, 'b')},
                                   {"checked_ids", nlohmann::json::array()},
                                   {"deleted_ids", nlohmann::json::array()},
                                   {"items", {review}},
                                   {"pagination", {{"has_more", false}}}};
    // A plain pointer is enough: the fixture owns the downloader, and the cache is a local that is
    // gone before TearDown.
    ReviewMediaDownloader* fetcher = downloader.get();
    ReviewsCache cache(ReviewsCache::Options{
        .binding = std::string(64, 'b'),
        .cache = nullptr,
        .fetch = [fetcher](std::string link, std::int64_t max) { return fetcher->call(link, max); },
        .owner = "owner",
        .scope = "scope",
        .vendorId = 7,
        .clock = std::make_shared<test::TestClock>(),
    });
    // The answer goes in first, so that review 5 and its medium are in the cache before the media
    // are asked for.
    awaitTask(cache.accept(nlohmann::json::object(), answer, nullptr, {}));
    EXPECT_EQ(awaitTask(cache.media(5, medium)), QByteArray::fromStdString(png(500)));
    // A page in place of a picture: nothing, and no new request for a while.
    EXPECT_FALSE(awaitTask(cache.media(5, medium, true)));
    EXPECT_FALSE(awaitTask(cache.media(5, medium, true)));
    // One request for the picture and one for the thumbnail. The repeated thumbnail call was
    // answered without reaching the server.
    EXPECT_EQ(server->requestCount(), 2u);
    awaitTask(cache.close());
}

} // namespace
