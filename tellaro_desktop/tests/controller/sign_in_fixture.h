/*
 * Prepares the stored record, the journal and the scripted server answers from which a controller
 * pairs or signs in. For an already paired register, a test calls startServer(), then
 * pairedRecord(), then startPaired(), which binds the journal and stores the record before the
 * controller initialises. The route handlers read the fixture's fields at each request, so a test
 * can change an answer while the server runs. The device id, the epoch and the server keys are
 * shared by the record, the journal and the lease, which therefore agree unless a test alters one.
 */
#pragma once

// A StoreController over a temporary support folder and the fake secure store, started against either the
// fake store server (scripted identity, pairing and sign-in answers, leases signed by a test server key) or
// the store simulator process.

#include "tellaro_desktop/app_strings.h"
#include "tellaro_desktop/platform_doubles.h"
#include "tellaro_desktop/store_controller.h"

#include "test_support/await_task.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"
#include "test_support/temp_dir.h"

#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"

#include <QDateTime>
#include <QDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tlr::test {

inline const char* const kServerDevice = "7d3f4b1c-2a9e-4c5d-8f60-1b2c3d4e5f60";

class SignInTest : public TempDirTest {
protected:
    void SetUp() override {
        AppStrings::loadNow();
        AppStrings::select(AppLanguage::fr);
        storage = std::make_shared<FakeSecureStorage>();
        // preparePaired() opens a journal in this folder before any controller exists, so the
        // folder must be there first.
        QDir().mkpath(supportPath());
    }

    void TearDown() override {
        // The controller goes before the server, so it is never left running against a stopped one
        // here.
        closeController();
        if (server) {
            server->stop();
        }
    }

    void closeController() {
        if (!controller) {
            return;
        }
        // This share keeps the store alive past the controller's end, so that it can be closed
        // once the controller no longer uses it. A second call finds no controller and returns at
        // once.
        const auto store = controller->localStore();
        controller.reset();
        if (store) {
            awaitTask(store->close());
        }
    }

    QString supportPath() const { return path("support"); }
    QString journalPath() const { return QDir(supportPath()).filePath(QStringLiteral("cash_register.sqlite")); }

    StoreControllerServices services() {
        StoreControllerServices services;
        services.secureStorage = storage;
        services.supportDirectory = [dir = supportPath()] {
            return dir;
        };
        services.startTimers = false;
        // The factory counts clients in the fixture through this. The controller is the last data
        // member, so it is destroyed before the counter and the server.
        services.clientFactory = [this](const QString& address, const QString& pin) {
            ++clientsMade;
            return std::make_unique<StoreClient>(address, pin);
        };
        return services;
    }

    StoreController& make() {
        // An earlier controller is destroyed only after the new one is built, and its journal is
        // not closed here; closeController() does that.
        controller = std::make_unique<StoreController>(services());
        return *controller;
    }

    // A paired record and its bound journal, for a controller the test makes itself.
    void preparePaired(const nlohmann::json& record) {
        LocalStore store(journalPath());
        // The journal is bound to this device and epoch whatever the record says, so a record with
        // other values disagrees with it.
        awaitTask(store.bindDevice(kServerDevice, "epoch-1"));
        // Closed before the controller opens the same file.
        awaitTask(store.close());
        storage->values[StoreController::connectionKey] = canonicalJson(record);
    }

    // ---- The fake store server ----

    // Replies carry "server_time" only while this is set.
    bool serverTime = true;

    Reply okReply(const nlohmann::json& data) const {
        if (serverTime) {
            return Reply::ok(data);
        }
        return Reply::json(200, {{"status", "ok"}, {"data", data}});
    }

    void startServer() {
        // Each call makes a new certificate, so a record built for an earlier server holds a pin
        // that no longer matches.
        certificate = makeCertificate();
        server = std::make_unique<FakeStoreServer>(certificate);
        server->route("GET", "/health", [this](const RecordedRequest&) {
            ++healthCalls;
            // With healthFailsFrom at 3, the first two calls succeed and the third and later ones
            // get 503; 0 turns this off. The count is not reset by a new startServer().
            if (healthFailsFrom > 0 && healthCalls >= healthFailsFrom) {
                return Reply::error(503, "database_unavailable");
            }
            return okReply(identity);
        });
        server->route("POST", "/devices/pair/confirm",
                      [this](const RecordedRequest&) { return okReply(pairingAnswer); });
        server->route("POST", "/auth/login", [this](const RecordedRequest&) {
            // The hook runs before the answer is built, so a change it makes to registerObject or
            // leaseOverride shows in this same login.
            if (onLogin) {
                onLogin();
            }
            return okReply(loginAnswer());
        });
        server->start();
    }

    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> found;
        for (const auto& r : server->requests()) {
            // Matches the exact path whatever the method, and keeps the server's order.
            if (r.path == path) {
                found.push_back(r);
            }
        }
        return found;
    }

    // The record of a register paired with the fake server, its journal bound.
    nlohmann::json pairedRecord() const {
        // Every call makes new device keys, so a test that needs them again must keep the returned
        // record. The server must have been started, as its address and pin are read below.
        const DeviceKeys keys = DeviceKeys::generate();
        return {{"url", server->baseUrl()},
                {"certificate_pin", certificate.pin},
                {"device_id", kServerDevice},
                {"device_token", "device-token-1"},
                {"epoch", "epoch-1"},
                {"shop_id", "shop-1"},
                {"server_id", "server-1"},
                {"server_public_key", serverKeys.publicKey()},
                {"name", "Caisse 01"},
                {"private_key", keys.privateKey()},
                {"public_key", keys.publicKey()},
                {"high_water", 0}};
    }

    StoreController& startPaired(nlohmann::json record) {
        preparePaired(record);
        auto& c = make();
        awaitTask(c.initialize());
        return c;
    }

    // A lease of this device signed by the server key, valid from an hour ago for a day.
    nlohmann::json lease() const {
        // Milliseconds times 1000 give microseconds, so the offsets below are one hour and 24
        // hours. services() sets no clock, and the lease is dated from system time.
        const std::int64_t now = QDateTime::currentMSecsSinceEpoch() * 1000;
        nlohmann::json claims = {{"device_id", kServerDevice},
                                 {"shop_id", "shop-1"},
                                 {"epoch", "epoch-1"},
                                 {"issued_at", isoUtcText(now - 3'600'000'000LL)},
                                 {"expires_at", isoUtcText(now + 86'400'000'000LL)},
                                 {"permissions", {"sales.record"}},
                                 {"employee_name", "Awa"}};
        return {{"claims", claims}, {"signature", serverKeys.sign(claims)}};
    }

    nlohmann::json loginAnswer() const {
        nlohmann::json answer = {{"session_token", "session-1"},
                                 {"offline_lease", lease()},
                                 {"permissions", {"sales.record"}},
                                 {"employee_id", "employee-1"},
                                 {"display_name", "Awa Ouédraogo"}};
        if (registerObject) {
            answer["register"] = *registerObject;
        }
        // The replacement goes in as it is, unsigned by this fixture. An optional holding JSON
        // null still counts as set and sends null.
        if (leaseOverride) {
            answer["offline_lease"] = *leaseOverride;
        }
        return answer;
    }

    std::shared_ptr<FakeSecureStorage> storage;
    std::unique_ptr<FakeStoreServer> server;
    TestCertificate certificate;
    DeviceKeys serverKeys = DeviceKeys::generate();
    nlohmann::json identity{{"server_id", "server-1"}, {"epoch", "epoch-1"}, {"signing_public_key", ""}};
    nlohmann::json pairingAnswer;
    std::optional<nlohmann::json> registerObject;
    std::optional<nlohmann::json> leaseOverride;
    std::function<void()> onLogin;
    std::atomic<int> healthCalls{0};
    int healthFailsFrom = 0;
    int clientsMade = 0;
    std::unique_ptr<StoreController> controller;

    void SetUpIdentity() {
        // Until this runs, pairingAnswer is null and identity lacks the public key that matches
        // the leases, so call it before the requests that need them.
        identity["signing_public_key"] = serverKeys.publicKey();
        pairingAnswer = {
            {"device_id", kServerDevice},
            {"device_token", "device-token-1"},
            {"epoch", "epoch-1"},
            {"shop_id", "shop-1"},
            {"server_id", "server-1"},
            {"server_public_key", serverKeys.publicKey()},
            {"register",
             {{"id", "3c1a2b4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d"}, {"name", "Caisse 01"}, {"is_primary", true}}}};
    }
};

// The error a task failed with: its code, or "" when it did not fail with a DomainError.
template <typename T> std::string failureCode(QCoro::Task<T> task, std::string* message = nullptr) {
    try {
        // The task's value is dropped; only its failure matters.
        awaitTask(std::move(task));
    } catch (const DomainError& error) {
        // The message is written for a DomainError alone; otherwise the caller's string stays as
        // it was.
        if (message != nullptr) {
            *message = error.message();
        }
        return error.code();
    } catch (const std::exception& error) {
        // A hang ends up here too, as "other: the task did not finish before its deadline", so it
        // cannot pass for a success.
        return std::string("other: ") + error.what();
    }
    return "";
}

} // namespace tlr::test
