#pragma once

// A StoreController over a temporary support folder, the fake secure store, a test clock, a fixed jitter and
// (when a test starts it) the fake store server on 127.0.0.1.

#include "tellaro_desktop/app_strings.h"
#include "tellaro_desktop/platform_doubles.h"
#include "tellaro_desktop/store_controller.h"

#include "test_support/await_task.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"
#include "test_support/test_clock.h"

#include "tlr_contracts/canonical_json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include "controller_access.h"

#include <memory>
#include <string>

namespace tlr {


namespace test {

// The synchroniser of a test: its push and pull are real calls through the controller's client, so that the
// client's failure callback sees them; or a scripted failure thrown without any call.
class ScriptedSynchronizer final : public StoreSynchronizer {
public:
    explicit ScriptedSynchronizer(StoreClient* client) : _client(client) {}

    QCoro::Task<> pushPending() override {
        ++pushes;
        if (pushFailure) {
            std::rethrow_exception(pushFailure);
        }
        if (!_client) {
            throw StoreConnectionFailure("server_connection_closed", "closed", true);
        }
        const QString path = QStringLiteral("/test/push");
        nlohmann::json body = nlohmann::json::object();
        co_await _client->post(path, std::move(body));
    }

    QCoro::Task<nlohmann::json> refresh() override {
        ++pulls;
        if (!_client) {
            throw StoreConnectionFailure("server_connection_closed", "closed", true);
        }
        const QString path = QStringLiteral("/test/bootstrap");
        nlohmann::json answer = co_await _client->get(path);
        co_return answer;
    }

    std::exception_ptr pushFailure;
    int pushes = 0;
    int pulls = 0;

private:
    QPointer<StoreClient> _client;
};

inline const char* const kDeviceId = "5b0c8f0e-6a4e-4f43-9b1d-7c2f9a1e3d10";

class ControllerTest : public TempDirTest {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        storage = std::make_shared<FakeSecureStorage>();
        clock = std::make_shared<TestClock>();
        random = std::make_shared<FixedRandomSource>(std::vector<int>{0});
        QDir().mkpath(supportPath());
    }

    void TearDown() override {
        closeController();
        AppStrings::select(AppLanguage::fr);
        if (server) {
            server->stop();
        }
    }

    // Lets the journal finish closing before its folder goes.
    void closeController() {
        if (!controller) {
            return;
        }
        const auto store = controller->localStore();
        controller.reset();
        if (store) {
            awaitTask(store->close());
        }
        // The controller releases its clients with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString supportPath() const { return path("support"); }
    QString journalPath(const QString& name = QStringLiteral("cash_register.sqlite")) const {
        return QDir(supportPath()).filePath(name);
    }

    // The server answers "/health" with the identity the record expects, and the test routes of the
    // scripted synchroniser.
    void startServer() {
        certificate = makeCertificate();
        server = std::make_unique<FakeStoreServer>(certificate);
        server->route("GET", "/health", [this](const RecordedRequest&) { return healthReply(); });
        server->route("POST", "/test/push", Reply::ok());
        server->route("GET", "/test/bootstrap", Reply::ok({{"shop", {{"name", "Boutique Awa"}}}}));
        server->start();
    }

    // Scripted by the tests; by default the expected identity.
    // (While timers run, tests switch the answer through `answerOtherServer` only: the server answers from
    // its own threads.)
    std::function<Reply()> health = [this] {
        if (answerOtherServer.load()) {
            auto other = identity;
            other["server_id"] = "server-2";
            return Reply::ok(other);
        }
        return Reply::ok(identity);
    };
    Reply healthReply() {
        ++healthCalls;
        return health();
    }

    nlohmann::json record() const {
        return {{"url", server ? server->baseUrl() : std::string("https://127.0.0.1:9")},
                {"certificate_pin", server ? certificate.pin : std::string(64, 'a')},
                {"device_id", kDeviceId},
                {"device_token", "device-token-1"},
                {"epoch", "epoch-1"},
                {"server_id", "server-1"},
                {"server_public_key", "server-key-1"},
                {"name", "Caisse 01"},
                {"high_water", 0}};
    }
    void storeRecord(const nlohmann::json& value) { storage->values[StoreController::connectionKey] = value.dump(); }

    // A journal already bound to the record's identity.
    void makeJournal(const QString& name = QStringLiteral("cash_register.sqlite"), std::string sequence = "0") {
        LocalStore store(journalPath(name), clock);
        awaitTask(store.bindDevice(kDeviceId, "epoch-1"));
        awaitTask(store.setMeta("sequence", sequence));
        awaitTask(store.close());
    }

    StoreController& make() {
        StoreControllerServices services;
        services.secureStorage = storage;
        services.clock = clock;
        services.random = random;
        services.supportDirectory = [dir = supportPath()] {
            return dir;
        };
        services.startTimers = startTimers;
        services.connectionInterval = connectionInterval;
        services.refreshInterval = refreshInterval;
        services.clientFactory = [this](const QString& address, const QString& pin) {
            ++clientsMade;
            auto client = std::make_unique<StoreClient>(address, pin);
            client->setTimeouts(client->timeouts().scaled(0.3));
            return client;
        };
        services.synchronizerFactory = [this](std::shared_ptr<LocalStore>, StoreClient* client, std::string) {
            synchronizer = std::make_shared<ScriptedSynchronizer>(client);
            return synchronizer;
        };
        controller = std::make_unique<StoreController>(std::move(services));
        return *controller;
    }

    // A paired register with a bound journal, started against the fake server, with a signed-in employee.
    StoreController& startSignedIn() {
        startServer();
        makeJournal();
        storeRecord(record());
        auto& c = make();
        awaitTask(c.initialize());
        StoreControllerTestAccess::setSession(
            c, {{"session_token", "session-1"}, {"permissions", {"sales.record", "devices.pair"}}});
        c.client()->setEmployeeSession("session-1");
        return c;
    }

    std::shared_ptr<FakeSecureStorage> storage;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<FixedRandomSource> random;
    std::unique_ptr<FakeStoreServer> server;
    TestCertificate certificate;
    nlohmann::json identity{{"server_id", "server-1"}, {"epoch", "epoch-1"}, {"signing_public_key", "server-key-1"}};
    std::atomic<int> healthCalls{0};
    std::atomic<bool> answerOtherServer{false};
    int clientsMade = 0;
    bool startTimers = false;
    std::chrono::milliseconds connectionInterval{3'000};
    std::chrono::milliseconds refreshInterval{10'000};
    std::shared_ptr<ScriptedSynchronizer> synchronizer;
    std::unique_ptr<StoreController> controller;
};

} // namespace test
} // namespace tlr
