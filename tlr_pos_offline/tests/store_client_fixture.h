#pragma once

#include "test_support/await_task.h"
#include "test_support/cert_maker.h"
#include "test_support/fake_store_server.h"
#include "test_support/printers.h"
#include "test_support/test_clock.h"
#include "tlr_pos_offline/store_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tlr::test {

// What a failed call threw, flattened so that table rows can compare it.
struct Failure {
    std::string type; // "ApiFailure", "StoreConnectionFailure", "DomainError", "FormatError", "other" or "none"
    std::string code;
    std::string message;
    bool retryable = false;
    int status = 0;
};

template <typename T> Failure failureOf(QCoro::Task<T> task) {
    try {
        (void)awaitTask(std::move(task));
    } catch (const ApiFailure& e) {
        return {"ApiFailure", e.code(), e.message(), e.retryable(), e.statusCode()};
    } catch (const StoreConnectionFailure& e) {
        return {"StoreConnectionFailure", e.code(), e.message(), e.retryable(), 0};
    } catch (const DomainError& e) {
        return {"DomainError", e.code(), e.message(), e.retryable(), 0};
    } catch (const FormatError& e) {
        return {"FormatError", {}, e.what(), false, 0};
    } catch (const std::exception& e) {
        return {"other", {}, e.what(), false, 0};
    }
    return {"none", {}, {}, false, 0};
}

// A fake store server with a valid certificate and a client pinned to it, with the time-outs scaled down so that
// no test waits long.
class StoreClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!certificates) {
            certificates = new CertificateSet(CertificateSet::make());
        }
    }

    void SetUp() override {
        clock->setUtcMicros(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        server = std::make_unique<FakeStoreServer>(certificates->valid);
        server->start();
        client = makeClient(certificates->valid.pin);
    }

    void TearDown() override {
        client.reset();
        if (server) {
            EXPECT_EQ(server->nonCanonicalBodies(), std::vector<std::string>{});
            server->stop();
        }
    }

    // Generous limits for the tests that are not about time-outs (so that a slow run under valgrind stays
    // green); the time-out tests set short ones on their client.
    static StoreClient::Timeouts testTimeouts() {
        StoreClient::Timeouts t;
        t.connect = std::chrono::milliseconds(5000);
        t.health = std::chrono::milliseconds(10000);
        t.standard = std::chrono::milliseconds(10000);
        t.solbury = std::chrono::milliseconds(10000);
        return t;
    }

    // The short limits of the time-out tests: a 700 ms delay exceeds `health` and stays within `standard`.
    static StoreClient::Timeouts shortTimeouts() {
        StoreClient::Timeouts t = testTimeouts();
        t.health = std::chrono::milliseconds(300);
        t.standard = std::chrono::milliseconds(3000);
        t.solbury = std::chrono::milliseconds(300);
        return t;
    }

    std::unique_ptr<StoreClient> makeClient(const std::string& pin, std::optional<std::string> url = std::nullopt) {
        auto made = std::make_unique<StoreClient>(QString::fromStdString(url.value_or(server->baseUrl())),
                                                  QString::fromStdString(pin), clock);
        made->setTimeouts(testTimeouts());
        made->setOnFailure([this](const DomainError& e) { reported.push_back(e.code()); });
        return made;
    }

    static inline CertificateSet* certificates = nullptr;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::unique_ptr<FakeStoreServer> server;
    std::unique_ptr<StoreClient> client;
    std::vector<std::string> reported; // codes given to onFailure
};

} // namespace tlr::test
