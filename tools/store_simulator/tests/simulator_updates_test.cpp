// The simulator's update site on its own listener: the bootstrap announces it, the manifest answers 304 to
// its etag, the release is signed with the key given at start, and the start options make its faults.

#include "simulator_fixture.h"

#include "test_support/await_task.h"
#include "test_support/test_clock.h"
#include "test_support/update_site_double.h"
#include "tlr_domain/domain_error.h"
#include "tlr_pos_offline/software_update_client.h"

#include <httplib.h>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

// The seed of RFC 8032 section 7.1 test 1.
constexpr const char* kTestOneSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// Each test starts a simulator process, reads what it announces under `updates`, and points a real
// SoftwareUpdateClient at that site. Clients made within one test share the fixture's clock and
// support directory.
class SimulatorUpdatesTest : public SimulatorTest {
protected:
    // Trust comes from the process itself: its CA certificate lets the client accept the site's
    // TLS, and its publisher key is the one releases are checked against. configure() is awaited
    // here, so a caller can call check() at once.
    std::unique_ptr<SoftwareUpdateClient> client(SimulatorProcess& sim, SoftwareUpdateTimeouts timeouts = {}) {
        const json& site = sim.info().at("updates");
        SoftwareUpdateServices services;
        // The lambda captures the fixture, so a client must not outlive it. The tests keep their
        // clients in locals, which go first.
        services.supportDirectory = [this] {
            return path(QStringLiteral("register"));
        };
        services.clientFactory = loopbackUpdateClients({site.at("ca_pem").get<std::string>()});
        services.clock = clock;
        services.shell = std::make_shared<RecordingInstallerShell>();
        services.publisherKey = site.at("publisher_key").get<std::string>();
        services.timeouts = timeouts;
        auto made = std::make_unique<SoftwareUpdateClient>(QStringLiteral("windows-x64"), std::move(services));
        awaitTask(made->configure(QString::fromStdString(site.at("site_url").get<std::string>()), true));
        return made;
    }
    // Turns an outcome into one comparable string: `ok` on return, code and status for an
    // ApiFailure, as in `update_unavailable/302`, and the bare code for a DomainError. Another
    // exception type passes through and fails the test.
    std::string codeOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const ApiFailure& api) {
            return api.code() + "/" + std::to_string(api.statusCode());
        } catch (const DomainError& error) {
            return error.code();
        }
        return "ok";
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(SimulatorUpdatesTest, TheBootstrapAnnouncesTheSiteWhoseManifestIsSignedAndConditional) {
    // A fixed seed gives a fixed key pair, which is why the announced key can be compared with a
    // constant.
    auto sim = start({"--updates-seed", kTestOneSeed});
    const json& site = sim->info().at("updates");
    EXPECT_EQ(site.at("publisher_key"), updates::kPublisherKey);
    auto reg = pairAndLogin(*sim, sim->pairingCode());
    const ApiReply bootstrap = reg.api->get("/bootstrap");
    ASSERT_EQ(bootstrap.status, 200);
    EXPECT_EQ(bootstrap.data().at("platform_shop").at("site_url"), site.at("site_url"));
    EXPECT_EQ(site.at("site_url"), "https://updates.test:" + std::to_string(site.at("port").get<int>()) + "/shop/");

    auto updatesClient = client(*sim);
    awaitTask(updatesClient->check(false));
    ASSERT_TRUE(updatesClient->available());
    EXPECT_EQ(updatesClient->available()->version, QStringLiteral("0.37.0"));
    EXPECT_TRUE(softwareReleaseSigned(*updatesClient->available(), updates::kPublisherKey));
    const QString file = awaitTask(updatesClient->download(*updatesClient->available(), {}));
    EXPECT_TRUE(awaitTask(updatesClient->validFile(file, *updatesClient->available())));

    // A plain HTTPS client shows the raw status and headers that the update client hides. It
    // connects by address and names the site in the Host header; certificate checks are off
    // because only the conditional answer matters here.
    httplib::SSLClient http("127.0.0.1", site.at("port").get<int>());
    http.enable_server_certificate_verification(false);
    const httplib::Headers host{{"Host", "updates.test"}};
    const auto first = http.Get("/shop/updates/manifest.json", host);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    // The etag the client kept from its own check must equal the one served now, so an unchanged
    // manifest keeps its etag between requests.
    EXPECT_EQ(updatesClient->state().at("etag"), etag);
    httplib::Headers conditional = host;
    conditional.emplace("If-None-Match", etag);
    const auto second = http.Get("/shop/updates/manifest.json", conditional);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 304);
}

TEST_F(SimulatorUpdatesTest, StartOptionsMakeTheSitesFaults) {
    // An empty downloadCode means that no release may be offered after the check, so no download
    // is tried. The 404 row shows that this can go with a check that ends `ok`.
    struct Row {
        std::vector<std::string> options;
        const char* checkCode;
        const char* downloadCode;
    };
    // The stall row holds the download for 3000 ms against this 400 ms limit, so the client gives
    // up well before the site resumes.
    SoftwareUpdateTimeouts scaled;
    scaled.installerChunk = 400ms;
    for (const Row& row :
         std::vector<Row>{{{"--updates-fault", "404"}, "ok", ""},
                          {{"--updates-fault", "302"}, "update_unavailable/302", ""},
                          {{"--updates-fault", "long"}, "ok", "update_size"},
                          {{"--updates-fault", "stall", "--updates-stall-ms", "3000"}, "ok", "update_interrupted"},
                          // Refused by the check itself: an unsigned release is never offered.
                          {{"--updates-fault", "unsigned"}, "update_signature", ""}}) {
        // The fault is fixed when the process starts, so each row needs its own process and a
        // client built from that process's port and keys.
        auto sim = start(row.options);
        auto updatesClient = client(*sim, scaled);
        EXPECT_EQ(codeOf([&] { awaitTask(updatesClient->check(true)); }), row.checkCode) << row.options[1];
        // Looks at the first character because comparing the pointer with a literal would compare
        // addresses, not text.
        if (*row.downloadCode != '\0') {
            ASSERT_TRUE(updatesClient->available()) << row.options[1];
            EXPECT_EQ(codeOf([&] { awaitTask(updatesClient->download(*updatesClient->available(), {})); }),
                      row.downloadCode)
                << row.options[1];
        } else {
            EXPECT_FALSE(updatesClient->available()) << row.options[1];
        }
        sim->stop();
    }
}

} // namespace
} // namespace tlr::test
