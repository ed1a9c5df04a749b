#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"
#include "test_support/update_site_double.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_pos_offline/software_update_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <future>
#include <tuple>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

// One hour in microseconds, the unit of the test clock's readings.
constexpr std::int64_t kHour = 3'600'000'000LL;

// ApiFailure has its own clause, ahead of DomainError, so that the HTTP status is shown too, as in
// "update_unavailable/304". Other exception types pass through and fail the test.
std::string failureOf(QCoro::Task<> task) {
    try {
        awaitTask(std::move(task));
    } catch (const ApiFailure& api) {
        return api.code() + "/" + std::to_string(api.statusCode());
    } catch (const DomainError& error) {
        return error.code();
    } catch (const FormatError&) {
        return "FormatError";
    }
    return "ok";
}

// For tasks that return a value, which is dropped. Only a DomainError becomes text, and without
// any HTTP status.
template <typename T> std::string failureOfValue(QCoro::Task<T> task) {
    try {
        awaitTask(std::move(task));
    } catch (const DomainError& error) {
        return error.code();
    }
    return "ok";
}

class UpdateClientTest : public TempDirTest {
protected:
    UpdateSiteDouble site;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<RecordingInstallerShell> shell = std::make_shared<RecordingInstallerShell>();
    // The random number handed to the client. It shows up as the 900 seconds, written 900'000'000
    // microseconds, in the expected times of the next check.
    int jitter = 900;

    // Each client made in a test uses the same directory, clock and shell, so a later one finds
    // the state file and downloads of an earlier one. The callbacks refer to the fixture, which
    // therefore has to outlive the client.
    std::unique_ptr<SoftwareUpdateClient> makeClient(std::string key = updates::kPublisherKey,
                                                     SoftwareUpdateTimeouts timeouts = {}) {
        SoftwareUpdateServices services;
        services.supportDirectory = [this] {
            return path();
        };
        services.clientFactory = site.clients();
        services.clock = clock;
        // Capped at n - 1, so the answer stays below the bound the client asked for, whatever
        // jitter is set to.
        services.randomInt = [this](int n) {
            return std::min(jitter, n - 1);
        };
        services.shell = shell;
        services.publisherKey = std::move(key);
        services.timeouts = timeouts;
        return std::make_unique<SoftwareUpdateClient>(QStringLiteral("windows-x64"), std::move(services));
    }
    std::unique_ptr<SoftwareUpdateClient> configured(std::string key = updates::kPublisherKey,
                                                     SoftwareUpdateTimeouts timeouts = {}) {
        auto client = makeClient(std::move(key), timeouts);
        // The true marks the site as announced and not chosen by a manager, so a later configure()
        // without it can still replace the site.
        awaitTask(client->configure(QString::fromStdString(site.site()), true));
        return client;
    }
    std::int64_t stateTime(const SoftwareUpdateClient& client, const char* key) {
        return parseIsoTime(client.state().at(key).get<std::string>(), QTimeZone::utc())->utcMicros;
    }
    // Needs a release on offer, since it reads available() without testing it.
    QString installerPath(const SoftwareUpdateClient& client) {
        return client.downloadFolder() + QStringLiteral("/") +
               SoftwareUpdateClient::installerFileName(*client.available());
    }
    bool partLeft(const SoftwareUpdateClient& client) {
        return !QDir(client.downloadFolder()).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty();
    }
};

TEST_F(UpdateClientTest, AnOversizedOrForeignStateFileLoadsAsEmpty) {
    const json valid = {{"site", "https://updates.example/shop/"}, {"manual_site", true}};
    std::string padded = valid.dump();
    // Inserted before the closing brace, the member adds 9 characters of its own: 8 up to the
    // opening quote of the value and 1 for the closing quote. Subtracting them brings the file to
    // exactly 65,537 bytes, one above 64 KiB. It remains valid JSON, so only its size can be the
    // reason for refusing it.
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(65'537 - padded.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), 65'537u);
    struct Row {
        const char* name;
        std::string text;
        bool kept;
    };
    for (const Row& row : {Row{"valid", valid.dump(), true}, Row{"oversized", padded, false},
                           Row{"privateSite", R"({"site":"https://192.168.1.2/"})", false},
                           Row{"notAnObject", "[1]", false}, Row{"notJson", "{", false}}) {
        writeBytes(path(QStringLiteral("desktop-updates.json")), QByteArray::fromStdString(row.text));
        auto client = makeClient();
        awaitTask(client->load());
        // A state that is refused is dropped as a whole, not just its site, and load() ends
        // without an error. The private address shows this for a file that is otherwise well
        // formed.
        EXPECT_EQ(client->site().has_value(), row.kept) << row.name;
        EXPECT_EQ(client->state().empty(), !row.kept) << row.name;
    }
}

TEST_F(UpdateClientTest, ACheckDiscoversStoresTheManifestAndIsConditionalAfterwards) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(false));
    const auto requests = site.server->requests();
    // One request for discovery and one for the manifest it names.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/shop/wp-json/qvo-pos-sync/v1/desktop-updates");
    EXPECT_EQ(requests[0].header("user-agent"), "Tellaro-Desktop/0.36.5");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("host"), "updates.test:" + std::to_string(site.server->port()));
    EXPECT_FALSE(requests[0].hasHeader("cache-control"));
    ASSERT_TRUE(client->available());
    EXPECT_EQ(client->available()->version, QStringLiteral("0.37.0"));
    EXPECT_EQ(client->state().at("etag"), "\"v1\"");
    EXPECT_EQ(client->state().at("modified"), nullptr);
    EXPECT_EQ(client->state().at("failures"), 0);
    // With the fixed random value the next automatic check is due 6 hours and 15 minutes from now.
    EXPECT_EQ(stateTime(*client, "next_check"), clock->nowUtcMicros() + 6 * kHour + 900'000'000LL);
    // The temporary file of the state has gone.
    EXPECT_EQ(QDir(path()).entryList({QStringLiteral("*.tmp")}, QDir::Files), QStringList());

    // Due again: the request is conditional, and its 304 keeps the manifest.
    clock->advance(7 * kHour);
    site.server->route("GET", "/shop/files/manifest.json", Reply::raw(304, "", "text/plain"));
    awaitTask(client->check(false));
    ASSERT_EQ(site.server->requestCount(), 3u) << "discovery is reused for 7 days";
    EXPECT_EQ(site.server->requests().back().header("if-none-match"), "\"v1\"");
    EXPECT_TRUE(client->available()) << "a 304 to a conditional request keeps the manifest";

    // A manual check runs discovery again and sends no validator; its 304 is then a failure.
    awaitTask(client->check(false)); // not due: nothing
    // The automatic check before this sent nothing, so the last two requests recorded belong to
    // the manual one. Without a validator, a 304 does not confirm anything the client asked about.
    EXPECT_EQ(failureOf(client->check(true)), "update_unavailable/304");
    const auto last = site.server->requests();
    EXPECT_EQ(last[last.size() - 2].path, "/shop/wp-json/qvo-pos-sync/v1/desktop-updates");
    EXPECT_EQ(last.back().header("cache-control"), "no-cache");
    EXPECT_FALSE(last.back().hasHeader("if-none-match"));
}

TEST_F(UpdateClientTest, AnAutomaticCheckWaitsForItsTimeUnlessTheClockMoved) {
    site.serve(site.signedManifest());
    struct Row {
        const char* name;
        // Counted back from now, so a negative value puts the last attempt in the future.
        std::int64_t attemptedAgo;
        std::int64_t nextIn;
        bool runs;
    };
    // A next check 30 hours ahead is believed, but one 50 hours ahead is taken as a sign that the
    // clock moved, and the check runs. An attempt dated in the future has the same effect, even
    // with the next check 5 hours away.
    for (const Row& row :
         {Row{"due30hAhead", kHour, 30 * kHour, false}, Row{"due50hAhead", kHour, 50 * kHour, true},
          Row{"dueInThePast", 7 * kHour, -kHour, true}, Row{"attemptedInTheFuture", -2 * kHour, 5 * kHour, true}}) {
        const std::int64_t now = clock->nowUtcMicros();
        const json state = {{"site", site.site()},
                            {"manual_site", false},
                            {"attempted_at", isoUtcText(now - row.attemptedAgo)},
                            {"next_check", isoUtcText(now + row.nextIn)}};
        writeBytes(path(QStringLiteral("desktop-updates.json")), QByteArray::fromStdString(state.dump()));
        // The server is shared by all rows and keeps its record, so without this the count would
        // include the requests of earlier rows.
        site.server->clearRequests();
        auto client = makeClient();
        // Neither load() nor configure() is called: the check takes the site and its times from
        // the file just written.
        awaitTask(client->check(false));
        EXPECT_EQ(site.server->requestCount() > 0, row.runs) << row.name;
    }
}

TEST_F(UpdateClientTest, AnswersOfTheManifestAndDiscovery) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    ASSERT_TRUE(client->available());

    // A missing manifest counts as the answer that there is no release, not as a failure. The
    // validators go together with the manifest; an etag kept alone could bring a 304 for a
    // manifest that is no longer stored.
    site.server->route("GET", "/shop/files/manifest.json", Reply::error(404, "gone"));
    awaitTask(client->check(true));
    EXPECT_FALSE(client->state().contains("manifest"));
    EXPECT_FALSE(client->state().contains("etag"));
    EXPECT_FALSE(client->state().contains("modified"));
    EXPECT_EQ(client->state().at("failures"), 0);
    EXPECT_FALSE(client->release());

    // These checks are manual because an automatic one would reuse the earlier discovery for 7
    // days and not see the new answers. The redirect is reported as the failure and not followed.
    site.server->route("GET", "/shop/wp-json/qvo-pos-sync/v1/desktop-updates",
                       Reply::raw(302, "", "text/plain").withHeader("Location", site.url("/elsewhere")));
    EXPECT_EQ(failureOf(client->check(true)), "update_unavailable/302");
    site.server->route("GET", "/shop/wp-json/qvo-pos-sync/v1/desktop-updates",
                       Reply::raw(200, "{nope", "application/json"));
    EXPECT_EQ(failureOf(client->check(true)), "FormatError");
    site.server->route("GET", "/shop/wp-json/qvo-pos-sync/v1/desktop-updates",
                       Reply::json(200, {{"application", "tellaro-desktop"},
                                         {"schema_version", 1},
                                         {"manifest_url", "https://other.example/m.json"}}));
    // The answer is well formed, but it names a manifest on a different host from the site, which
    // is refused with its own code.
    EXPECT_EQ(failureOf(client->check(true)), "update_url");
    site.server->route(
        "GET", "/shop/wp-json/qvo-pos-sync/v1/desktop-updates",
        Reply::json(200,
                    {{"application", "tellaro-desktop"}, {"schema_version", 1}, {"pad", std::string(40'000, 'p')}}));
    EXPECT_EQ(failureOf(client->check(true)), "update_manifest");
}

TEST_F(UpdateClientTest, AnOverlongEtagIsNotSentAndFailuresBackOffToADay) {
    site.serve(site.signedManifest());
    site.server->route("GET", "/shop/files/manifest.json",
                       Reply::json(200, site.signedManifest()).withHeader("ETag", std::string(600, 'e')));
    auto client = configured();
    awaitTask(client->check(false));
    // The long etag is stored as received; only sending it back is avoided, so the next request
    // goes out without a condition.
    ASSERT_EQ(client->state().at("etag").get<std::string>().size(), 600u);
    clock->advance(7 * kHour);
    awaitTask(client->check(false));
    EXPECT_FALSE(site.server->requests().back().hasHeader("if-none-match"));

    site.server->route("GET", "/shop/files/manifest.json", Reply::error(503, "down"));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(failureOf(client->check(true)), "update_unavailable/503");
        // The counter runs 1, 2, 3, 3: it stops at three, where the wait has reached a day.
        EXPECT_EQ(client->state().at("failures"), std::min(i, 3));
    }
    EXPECT_EQ(stateTime(*client, "next_check"), clock->nowUtcMicros() + 24 * kHour + 900'000'000LL);
    EXPECT_TRUE(client->available()) << "a failed check keeps the stored manifest";
}

TEST_F(UpdateClientTest, ASiteChangeDuringACheckStoresNothingAndCountsNoFailure) {
    site.serve(site.signedManifest());
    // The delay keeps the manifest request open long enough for the site to be changed in the
    // middle of it.
    site.server->route("GET", "/shop/files/manifest.json", Reply::json(200, site.signedManifest()).delayed(1500ms));
    auto client = configured();
    auto running = client->check(true);
    // The client only makes progress while events are processed. The loop ends when the server has
    // seen the manifest request, or after 200 rounds, so it cannot run forever.
    for (int i = 0; i < 200 && site.requestsTo("/shop/files/manifest.json") == 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    awaitTask(client->configure(QStringLiteral("https://other.example/")));
    EXPECT_NE(failureOf(std::move(running)), "ok") << "the aborted request's failure still reaches the caller";
    // The interrupted check belonged to the old site, so neither its manifest nor its failure may
    // be written into the state of the new one.
    EXPECT_FALSE(client->state().contains("manifest"));
    EXPECT_FALSE(client->state().contains("failures"));
    EXPECT_EQ(client->state().at("site"), "https://other.example/");
    EXPECT_EQ(client->state().at("manual_site"), true);
    // A manager's site wins over the announced one.
    awaitTask(client->configure(QString::fromStdString(site.site()), true));
    EXPECT_EQ(client->state().at("site"), "https://other.example/");
}

TEST_F(UpdateClientTest, DownloadStreamsVerifiesAndReusesAVerifiedFile) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    const SoftwareRelease release = *client->available();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const QString file =
        awaitTask(client->download(release, [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }));
    EXPECT_EQ(QFileInfo(file).fileName(), QStringLiteral("Tellaro-0.37.0-windows-x64-1f1ba220a1ee.exe"));
    EXPECT_EQ(readBytes(file), updates::fixtureInstaller());
    ASSERT_FALSE(progress.empty());
    // The two numbers are the bytes received and the total, so the last report equals the full
    // size of 4,096 bytes.
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(4096), std::int64_t(4096)));
    EXPECT_EQ(site.server->requests().back().header("accept"), "application/octet-stream");
    EXPECT_FALSE(partLeft(*client));

    const std::size_t before = site.server->requestCount();
    progress.clear();
    const QString again =
        awaitTask(client->download(release, [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }));
    EXPECT_EQ(again, file);
    EXPECT_EQ(site.server->requestCount(), before) << "a verified file is reused without a request";
    // Reusing the file still reports once, with the full size, so a progress display reaches its
    // end without a transfer.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4096, 4096}}));
    EXPECT_FALSE(client->downloading());
}

TEST_F(UpdateClientTest, BadBodiesFailAndLeaveNoPartialFile) {
    const QByteArray good = updates::fixtureInstaller();
    // Changes a byte and keeps the length, so only the digest can tell the two files apart.
    QByteArray otherSameSize = good;
    otherSameSize[2000] = char(otherSameSize[2000] ^ 0x55);
    struct Row {
        const char* name;
        Reply reply;
        const char* code;
    };
    // The same surplus byte gives two codes. Sent whole, the reply is refused before any progress;
    // sent in pieces, the excess appears only as byte 4,097 arrives and gives "update_size". A
    // body that ends one byte early is caught by the digest, hence "update_hash". The stall pauses
    // for 3,000 ms, beyond the 1,000 ms allowed between pieces, while the trickle keeps to 400 ms
    // and fails on total time.
    const std::vector<Row> rows{
        {"contentLengthOffByOne", Reply::raw(200, (good + "x").toStdString(), "application/octet-stream"),
         "update_download"},
        {"oneByteMore",
         Reply::raw(200, (good + "x").toStdString(), "application/octet-stream").inPieces({4096, 1}, 0ms),
         "update_size"},
        {"oneByteLess",
         Reply::raw(200, good.left(4095).toStdString(), "application/octet-stream").inPieces({4095}, 0ms),
         "update_hash"},
        {"sameSizeOtherFile", Reply::raw(200, otherSameSize.toStdString(), "application/octet-stream"), "update_hash"},
        {"notFound", Reply::error(404, "gone"), "update_download"},
        {"redirect", Reply::raw(302, "", "text/plain").withHeader("Location", "https://elsewhere.example/x.exe"),
         "update_download"},
        {"stall", Reply::raw(200, good.toStdString(), "application/octet-stream").inPieces({2048, 2048}, 3000ms),
         "update_interrupted"},
        {"brokenOff", Reply::raw(200, good.toStdString(), "application/octet-stream").droppedAfter(1000),
         "update_interrupted"},
        // Each piece beats the gap, but the whole body never meets the deadline its size gives.
        {"trickle",
         Reply::raw(200, good.toStdString(), "application/octet-stream")
             .inPieces(std::vector<std::size_t>(16, 256), 400ms),
         "update_slow"},
    };
    SoftwareUpdateTimeouts scaled;
    // Margins wide enough for a loaded machine: a second between pieces, and 4 096 bytes at 8 192 bytes a
    // second after a grace of 2.5 s, three seconds in all (the trickle takes over six).
    scaled.installerChunk = 1000ms;
    scaled.installerFloorBytesPerSecond = 8192;
    scaled.installerGrace = 2500ms;
    for (const Row& row : rows) {
        // Restores the site, because the previous row replaced the answer for the installer.
        site.serve(site.signedManifest());
        auto client = configured(updates::kPublisherKey, scaled);
        awaitTask(client->check(true));
        // The path given to route() is a pattern, hence the escaped dots; requestsTo() in the
        // other tests takes the plain path.
        site.server->route("GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe", row.reply);
        bool partSeenDuringProgress = false;
        EXPECT_EQ(failureOfValue(client->download(*client->available(),
                                                  [&](std::int64_t, std::int64_t) { partSeenDuringProgress = true; })),
                  row.code)
            << row.name;
        EXPECT_FALSE(partLeft(*client)) << row.name;
        EXPECT_FALSE(QFile::exists(installerPath(*client))) << row.name;
        EXPECT_FALSE(client->downloading()) << row.name;
        // This code means the reply was turned down on its status or announced length, before any
        // of the body was counted.
        if (std::string(row.code) == "update_download") {
            EXPECT_FALSE(partSeenDuringProgress) << row.name;
        }
        // Removes the whole folder so that a row cannot find anything left by the one before.
        QDir(client->downloadFolder()).removeRecursively();
    }
}

TEST_F(UpdateClientTest, TheWindowsFormatIsCheckedAfterLengthAndDigest) {
    auto client = makeClient();
    struct Row {
        const char* name;
        std::function<void(QByteArray&)> change;
        bool valid;
    };
    for (const Row& row : std::vector<Row>{{"fixture", [](QByteArray&) {}, true},
                                           {"peOffset60", [](QByteArray& b) { b[60] = 60; }, false},
                                           {"peOffsetPastEnd",
                                            [](QByteArray& b) {
                                                // Bytes 60 to 63 of a Windows executable hold the
                                                // offset of its PE header, lowest byte first. 0xfd
                                                // and 0x0f give 4,093, and the four signature bytes
                                                // from there would need 4,097 bytes where the file
                                                // has 4,096. The row before points to 60, which lies
                                                // inside the first header itself.
                                                b[60] = char(0xfd);
                                                b[61] = 0x0f;
                                            },
                                            false},
                                           {"peFollowedByNonZero", [](QByteArray& b) { b[67] = 1; }, false},
                                           {"noMz", [](QByteArray& b) { b[0] = 'X'; }, false}}) {
        QByteArray bytes = updates::fixtureInstaller();
        row.change(bytes);
        const QString file = path(QStringLiteral("candidate.exe"));
        writeBytes(file, bytes);
        SoftwareRelease release;
        release.platform = QStringLiteral("windows-x64");
        // Size and digest are taken from the altered bytes, so both match and only the check of
        // the format can refuse the file.
        release.size = bytes.size();
        release.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        release.url = QUrl(QStringLiteral("https://updates.example/a.exe"));
        EXPECT_EQ(awaitTask(client->validFile(file, release)), row.valid) << row.name;
    }
}

struct SignatureRow {
    const char* name;
    // Applied after the entry has been signed, so a field changed here no longer agrees with the
    // signature.
    std::function<void(json&)> change;
    // The publisher key given to the client. With an empty one an unsigned entry is accepted, as
    // the last row shows.
    const char* key;
    const char* code;
};

class UpdateSignatureTest : public UpdateClientTest, public testing::WithParamInterface<SignatureRow> {};

TEST_P(UpdateSignatureTest, OnlyASignedEntryIsDownloadedAndStarted) {
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.exe"));
    GetParam().change(entry);
    site.serve(updates::manifestWith(entry));
    auto client = configured(GetParam().key);
    const std::string code = failureOf(client->check(true));
    EXPECT_EQ(code, GetParam().code);
    if (code != "ok") {
        // What would be refused is never offered: no release, no manifest kept, nothing to download.
        EXPECT_FALSE(client->available());
        EXPECT_FALSE(client->release());
        EXPECT_FALSE(client->state().contains("manifest"));
        // Builds the release straight from the refused manifest, going around available(). The
        // download must still turn it down, since it is not the release on offer.
        SoftwareRelease unsigned_ = *SoftwareRelease::fromManifest(updates::manifestWith(entry),
                                                                   QStringLiteral("windows-x64"), *client->site());
        EXPECT_EQ(failureOfValue(client->download(unsigned_, {})), "update_changed");
        EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 0u) << "nothing is asked of the site";
        return;
    }
    ASSERT_TRUE(client->available());
    const auto release = *client->available();
    EXPECT_EQ(failureOfValue(client->download(release, {})), "ok");
    EXPECT_EQ(failureOf(client->launch(release, installerPath(*client))), "ok");
    ASSERT_EQ(shell->calls.size(), 1u);
    // The shell gets the absolute path of the verified file, and exactly one call is expected for
    // one launch.
    EXPECT_EQ(shell->calls[0].path, QFileInfo(installerPath(*client)).absoluteFilePath());
    EXPECT_TRUE(shell->calls[0].held) << "the shell starts the file while it is held";
}

// Between them the rows remove the signature, damage it, replace it with one from another key, and
// change the version, size and digest in turn. Each of those three fields is therefore covered by
// the signature.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateSignatureTest,
    testing::Values(
        SignatureRow{"valid", [](json&) {}, updates::kPublisherKey, "ok"},
        SignatureRow{"none", [](json& e) { e.erase("signature"); }, updates::kPublisherKey, "update_signature"},
        SignatureRow{"flippedBit",
                     [](json& e) { e["signature"] = std::string(updates::kSignature).replace(0, 1, "8"); },
                     updates::kPublisherKey, "update_signature"},
        SignatureRow{"anotherKey", [](json& e) { e["signature"] = updates::kOtherSignature; }, updates::kPublisherKey,
                     "update_signature"},
        SignatureRow{"changedVersion", [](json& e) { e["version"] = "0.37.1"; }, updates::kPublisherKey,
                     "update_signature"},
        SignatureRow{"changedSize", [](json& e) { e["size"] = 4097; }, updates::kPublisherKey, "update_signature"},
        SignatureRow{"changedSha256", [](json& e) { e["sha256"] = std::string(64, 'a'); }, updates::kPublisherKey,
                     "update_signature"},
        SignatureRow{"noKeyUnsigned", [](json& e) { e.erase("signature"); }, "", "ok"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateClientTest, ASignatureForAnotherPlatformIsRefused) {
    // The statement names the platform: the Windows signature does not cover a macOS entry.
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.pkg"));
    SoftwareUpdateServices services;
    services.supportDirectory = [this] {
        return path();
    };
    services.clientFactory = site.clients();
    services.clock = clock;
    services.shell = shell;
    services.publisherKey = updates::kPublisherKey;
    // Assembled by hand because makeClient() fixes the platform to windows-x64. The signature and
    // publisher key are the ones that pass for Windows, so the platform is what makes the check
    // fail.
    SoftwareUpdateClient mac(QStringLiteral("macos-arm64"), std::move(services));
    site.serve(updates::manifestWith(entry, "macos-arm64"));
    awaitTask(mac.configure(QString::fromStdString(site.site()), true));
    EXPECT_EQ(failureOf(mac.check(true)), "update_signature");
    EXPECT_FALSE(mac.available());
}

TEST_F(UpdateClientTest, LaunchChecksTheHeldFileAndTheShellsAnswer) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    const auto release = *client->available();
    const QString file = awaitTask(client->download(release, {}));

    // Windows reports success from a shell launch with a value above 32, so 32 is still a failure
    // and 33 the first success. The successful value comes last and stays set, which the later
    // launches in this test rely on.
    for (const auto& [result, code] : std::vector<std::pair<std::intptr_t, std::string>>{
             {2, "update_launch"}, {5, "update_launch"}, {32, "update_launch"}, {33, "ok"}}) {
        shell->result = result;
        EXPECT_EQ(failureOf(client->launch(release, file)), code) << result;
    }
    // All four launches reached the shell; the three failures come from its answer and not from an
    // earlier refusal.
    EXPECT_EQ(shell->calls.size(), 4u);
    EXPECT_EQ(shell->interfaceThreadReads, 0) << "the installer is hashed off the interface thread";

    // The file changed on disk after the download: nothing starts, and the file is gone.
    shell->calls.clear();
    QByteArray changed = readBytes(file);
    // Changes one bit and keeps the size. The launch hashes the file again and does not rely on
    // the check made when it was downloaded.
    changed[3000] = char(changed[3000] ^ 1);
    writeBytes(file, changed);
    EXPECT_EQ(failureOf(client->launch(release, file)), "update_hash");
    EXPECT_TRUE(shell->calls.empty());
    EXPECT_FALSE(QFile::exists(file));
    // The failed launch deleted the file, so the right content is put back for the steps below.
    writeBytes(file, updates::fixtureInstaller());

    // The site then serves the entry with a broken signature: the check refuses it and the signed release
    // stays the one offered and started.
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.exe"));
    entry["signature"] = updates::kOtherSignature;
    site.serve(updates::manifestWith(entry));
    EXPECT_EQ(failureOf(client->check(true)), "update_signature");
    // A refused manifest leaves the stored one in place, unlike a 404, which removes it.
    ASSERT_TRUE(client->available());
    EXPECT_EQ(failureOf(client->launch(release, file)), "ok");
    EXPECT_EQ(shell->calls.size(), 1u);

    // A stored manifest whose signature was changed on disk offers nothing and starts nothing.
    shell->calls.clear();
    json state = client->state();
    state["manifest"]["releases"]["windows-x64"]["signature"] = updates::kOtherSignature;
    // The first client is gone before the file is altered, so from here on only the new one works
    // with that state.
    client.reset();
    writeBytes(path(QStringLiteral("desktop-updates.json")), QByteArray::fromStdString(state.dump()));
    auto reloaded = makeClient();
    awaitTask(reloaded->load());
    EXPECT_FALSE(reloaded->available());
    // The installer on disk is intact, but without an accepted manifest there is no release to
    // launch it for.
    EXPECT_EQ(failureOf(reloaded->launch(release, file)), "update_hash");
    EXPECT_TRUE(shell->calls.empty());
}

TEST_F(UpdateClientTest, ACancelledDownloadEndsAtOnceAndLeavesNoFile) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    // Eight pieces of 512 bytes, 400 ms apart, leave much of the body still to come when the first
    // progress report cancels the download.
    site.server->route("GET", "/shop/files/Tellaro-0\\.37\\.0\\.exe",
                       Reply::raw(200, updates::fixtureInstaller().toStdString(), "application/octet-stream")
                           .inPieces(std::vector<std::size_t>(8, 512), 400ms));
    bool cancelled = false;
    // The cancel comes from inside the download's own progress callback, so the client has to cope
    // with being called back at that point. The flag limits it to one call and later proves that
    // the callback ran.
    auto task = client->download(*client->available(), [&](std::int64_t, std::int64_t) {
        if (!cancelled) {
            cancelled = true;
            client->cancelDownload();
        }
    });
    EXPECT_EQ(failureOfValue(std::move(task)), "update_cancelled");
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(client->downloading());
    EXPECT_FALSE(partLeft(*client));
    EXPECT_FALSE(QFile::exists(installerPath(*client)));

    // The next download runs normally.
    site.serve(site.signedManifest());
    EXPECT_EQ(failureOfValue(client->download(*client->available(), {})), "ok");
}

// A cancel pressed while a file already under the installer's name is still being hashed: the download ends
// "update_cancelled" and nothing is asked of the site. A file of the right size that is not the release goes out
// of the way; the verified installer stays for the next download. The hashing is held back by keeping the
// worker threads busy until the cancel has been pressed.
TEST_F(UpdateClientTest, ACancelDuringTheCheckOfAnInstallerAlreadyThereIsKept) {
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    // No download has run yet, so the folder may not exist when the file is written into it.
    QDir().mkpath(client->downloadFolder());
    const QString file = installerPath(*client);
    QByteArray stranger = updates::fixtureInstaller();
    stranger[2000] = char(stranger[2000] ^ 1);
    for (const auto& [name, content, kept] : std::vector<std::tuple<const char*, QByteArray, bool>>{
             {"another file of its size", stranger, false}, {"the installer", updates::fixtureInstaller(), true}}) {
        writeBytes(file, content);
        std::promise<void> release;
        // A shared future lets every blocked worker wait for the same signal, so one set_value()
        // frees them all.
        const std::shared_future<void> released = release.get_future().share();
        QThreadPool* pool = QThreadPool::globalInstance();
        // Takes as many tasks as the pool has threads, so the hashing queued next cannot begin
        // before they are freed.
        for (int i = 0; i < pool->maxThreadCount(); ++i) {
            pool->start([released] { released.wait(); });
        }
        auto task = client->download(*client->available(), {});
        // Checking a file that is already there does not count as downloading, yet a cancel at
        // this stage must still take effect.
        EXPECT_FALSE(client->downloading()) << name;
        client->cancelDownload();
        // Must come before the wait for the task: with the workers still blocked the hashing could
        // not run, and the task could not finish.
        release.set_value();
        EXPECT_EQ(failureOfValue(std::move(task)), "update_cancelled") << name;
        // Lets the blocked tasks leave the pool before the next round fills it again.
        pool->waitForDone();
        EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 0u) << name;
        EXPECT_FALSE(client->downloading()) << name;
        EXPECT_FALSE(partLeft(*client)) << name;
        EXPECT_EQ(QFile::exists(file), kept) << name;
    }
    // The cancel was for that download only: the next one reuses the installer kept.
    EXPECT_EQ(failureOfValue(client->download(*client->available(), {})), "ok");
    EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 0u);
}

TEST_F(UpdateClientTest, APartialFileLeftByAKilledDownloadIsRemovedAtTheNextStart) {
    auto client = makeClient();
    QDir().mkpath(client->downloadFolder());
    const QString stale =
        client->downloadFolder() + QStringLiteral("/Tellaro-0.37.0-windows-x64-1f1ba220a1ee.exe.part");
    writeBytes(stale, QByteArray());
    const QString kept = client->downloadFolder() + QStringLiteral("/Tellaro-0.36.9-windows-x64-aaaaaaaaaaaa.exe");
    writeBytes(kept, "older");
    // The clean-up happens in load(), not when the client is created. It goes by the .part ending,
    // so even an empty partial file is removed while the finished installer of an older version
    // stays.
    awaitTask(client->load());
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(kept)) << "only partial files are removed";
}

TEST_F(UpdateClientTest, DownloadRefusesAReleaseThatIsNotTheAvailableOne) {
    json entry = updates::signedEntry(site.url("/shop/files/Tellaro-0.37.0.exe"));
    site.serve(site.signedManifest());
    auto client = configured();
    awaitTask(client->check(true));
    SoftwareRelease other = *client->available();
    // Same version and address with another digest: this alone makes it a different release from
    // the one on offer.
    other.sha256 = QString(64, QLatin1Char('b'));
    EXPECT_EQ(failureOfValue(client->download(other, {})), "update_changed");
    // A downgrade is never offered.
    entry["version"] = "0.36.4";
    // Signed again after the change, so the signature is valid and only the version, below the
    // 0.36.5 the client reports, keeps it from being offered.
    site.serve(updates::manifestWith(updates::resignedEntry(entry)));
    // Copied before the check, because afterwards nothing is on offer. It shows that a release
    // which was valid a moment ago is refused once it has been withdrawn.
    const SoftwareRelease old = *client->available();
    awaitTask(client->check(true));
    EXPECT_FALSE(client->available());
    EXPECT_EQ(failureOfValue(client->download(old, {})), "update_changed");
    EXPECT_EQ(site.requestsTo("/shop/files/Tellaro-0.37.0.exe"), 0u);
}

} // namespace
} // namespace tlr::test
