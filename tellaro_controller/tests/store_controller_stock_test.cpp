// Stock writes whose answer was lost: the transfer's own resend carries the first body under its operation id, and
// a step repeated by the user is a new command under its own.

#include "controller_access.h"
#include "controller_fixture.h"

#include "test_support/await_task.h"
#include "test_support/domain_failure.h"
#include "test_support/fault_proxy.h"
#include "test_support/printers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tlr {
namespace {

using nlohmann::json;
using test::awaitTask;
using test::Reply;

const char* const kVariant = "22222222-2222-4222-8222-222222222222";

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
};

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
                     awaitTask(c.command(QStringLiteral("/stock/allocate-quota"), body));
                 }).code.empty());
    EXPECT_GE(proxy.faultsFired(), 1);
    dropping = false;
    proxy.arm(test::FaultProxy::Fault::None);
    auto& after = restart(proxy.url());
    json repeat = body;
    repeat["operation_id"] = newId();
    awaitTask(after.command(QStringLiteral("/stock/allocate-quota"), repeat));
    const auto bodies = sent("/stock/allocate-quota");
    ASSERT_GE(bodies.size(), 2u);
    // Resent by the transfer itself under the first id; the user's repeat under its own.
    for (std::size_t i = 0; i + 1 < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i].at("operation_id"), body.at("operation_id")) << i;
    }
    EXPECT_EQ(bodies.back(), repeat);
}

} // namespace
} // namespace tlr
