// Stock receipts and quota grants whose answer was lost: the body stays in the journal until a final answer,
// across a restart too, and a step repeated by the user is a new command under its own operation id, with the
// same values as well (a second delivery of the same quantity is a real one).

#include "controller_access.h"
#include "controller_fixture.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/fault_proxy.h"
#include "test_support/printers.h"

#include "tlr_contracts/canonical_json.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;
using test::Reply;

const char* const kVariant = "22222222-2222-4222-8222-222222222222";

json receipt(std::int64_t quantity) {
    return {{"operation_id", newId()},
            {"variant_id", kVariant},
            {"warehouse_id", "w-1"},
            {"quantity_milli", quantity},
            {"reason", "Livraison"}};
}

class StockCommandTest : public test::ControllerTest {
protected:
    std::vector<json> sent(const std::string& path) const {
        std::vector<json> bodies;
        for (const auto& request : server->requests()) {
            if (request.path == path) {
                bodies.push_back(request.json());
            }
        }
        return bodies;
    }
    void signIn(StoreController& c) {
        StoreControllerTestAccess::setSession(c, {{"session_token", "session-1"}, {"permissions", {"stock.manage"}}});
        c.client()->setEmployeeSession("session-1");
    }
    // The register restarted (its journal reopened from the file) and the employee signed in again.
    StoreController& restart(const std::optional<std::string>& url = std::nullopt) {
        closeController();
        auto value = record();
        if (url) {
            value["url"] = *url;
        }
        storeRecord(value);
        auto& c = make();
        awaitTask(c.initialize());
        signIn(c);
        return c;
    }
    std::optional<json> pending(StoreController& c) {
        return awaitTask(c.pendingStockCommand(QStringLiteral("/stock/receipts"), QString::fromLatin1(kVariant)));
    }
};

TEST_F(StockCommandTest, AReceiptWithoutAFinalAnswerIsKeptAcrossARestartAndARepeatIsANewReceipt) {
    auto& first = startSignedIn();
    signIn(first);
    std::atomic<int> calls{0};
    server->route("POST", "/stock/receipts", [&calls](const test::RecordedRequest&) {
        return ++calls == 1 ? Reply::error(503, "server_busy", "Serveur occupé.", true)
                            : Reply::ok({{"physical_milli", 5000}});
    });
    const json body = receipt(3000);
    EXPECT_EQ(
        test::domainFailureOf([&] { awaitTask(first.stockCommand(QStringLiteral("/stock/receipts"), body)); }).code,
        "server_busy");
    EXPECT_EQ(pending(first), body);

    auto& again = restart();
    EXPECT_EQ(pending(again), body) << "the journal keeps it across a restart";
    // The step repeated with the same values is the next delivery: it goes under its own operation id.
    const json repeat = receipt(3000);
    awaitTask(again.stockCommand(QStringLiteral("/stock/receipts"), repeat));
    const auto bodies = sent("/stock/receipts");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], body);
    EXPECT_EQ(bodies[1], repeat);
    EXPECT_NE(bodies[1].at("operation_id"), body.at("operation_id"));
    EXPECT_EQ(pending(again), std::nullopt) << "an answer forgets it";
}

TEST_F(StockCommandTest, OtherValuesTakeTheirOwnIdAndAFinalRefusalForgetsTheBody) {
    auto& c = startSignedIn();
    signIn(c);
    std::atomic<bool> busy{true};
    server->route("POST", "/stock/receipts", [&busy](const test::RecordedRequest&) {
        return busy ? Reply::error(503, "server_busy", "Serveur occupé.", true)
                    : Reply::error(422, "invalid_quantity_milli", "Quantité invalide.");
    });
    const json first = receipt(3000);
    (void)test::domainFailureOf([&] { awaitTask(c.stockCommand(QStringLiteral("/stock/receipts"), first)); });
    const json other = receipt(4000);
    (void)test::domainFailureOf([&] { awaitTask(c.stockCommand(QStringLiteral("/stock/receipts"), other)); });
    auto bodies = sent("/stock/receipts");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1].at("operation_id"), other.at("operation_id")) << "another quantity is another receipt";
    EXPECT_EQ(pending(c), other);
    busy = false;
    const json third = receipt(4000);
    (void)test::domainFailureOf([&] { awaitTask(c.stockCommand(QStringLiteral("/stock/receipts"), third)); });
    bodies = sent("/stock/receipts");
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[2], third) << "the same quantity again is a receipt of its own";
    EXPECT_EQ(pending(c), std::nullopt) << "a final refusal forgets the body";
}

TEST_F(StockCommandTest, AReplyLostAfterTheServerAppliedTheQuotaLeavesTheRepeatItsOwnOperationId) {
    auto& start = startSignedIn();
    signIn(start);
    test::FaultProxy proxy(server->port());
    std::atomic<bool> dropping{true};
    json body = {{"operation_id", newId()}, {"device_id", "33333333-3333-4333-8333-333333333333"},
                 {"variant_id", kVariant},  {"warehouse_id", "w-1"},
                 {"quantity_milli", 1000},  {"padding", std::string(1100, 'p')}};
    server->route("POST", "/stock/allocate-quota", [&proxy, &dropping](const test::RecordedRequest&) {
        if (dropping) {
            proxy.arm(test::FaultProxy::Fault::ResetMidBody);
        }
        return Reply::ok({{"quota_id", "q-1"}, {"padding", std::string(2000, 'q')}});
    });
    auto& c = restart(proxy.url());
    EXPECT_FALSE(test::domainFailureOf([&] {
                     awaitTask(c.stockCommand(QStringLiteral("/stock/allocate-quota"), body));
                 }).code.empty());
    EXPECT_GE(proxy.faultsFired(), 1);
    dropping = false;
    proxy.arm(test::FaultProxy::Fault::None);
    auto& after = restart(proxy.url());
    json repeat = body;
    repeat["operation_id"] = newId();
    awaitTask(after.stockCommand(QStringLiteral("/stock/allocate-quota"), repeat));
    const auto bodies = sent("/stock/allocate-quota");
    ASSERT_GE(bodies.size(), 2u);
    // Resent by the transfer itself under the first id; the user's repeat under its own.
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i].at("operation_id"), body.at("operation_id")) << i;
    }
    EXPECT_EQ(bodies.back(), repeat);
    EXPECT_EQ(
        awaitTask(after.pendingStockCommand(QStringLiteral("/stock/allocate-quota"), QString::fromLatin1(kVariant))),
        std::nullopt);
}

} // namespace
} // namespace tlr
