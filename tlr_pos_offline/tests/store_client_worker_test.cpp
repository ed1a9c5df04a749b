#include "store_client_fixture.h"

#include <QElapsedTimer>
#include <QThread>

#include <atomic>

using namespace std::chrono_literals;
using nlohmann::json;

namespace tlr::test {
namespace {

// What a job saw, written on the worker thread and read once the job has ended.
struct Seen {
    std::vector<json> data;
    std::vector<std::int64_t> bytes;
    QThread* thread = nullptr;
};

// The job's coroutine: its inputs by value, as a job must hand them.
QCoro::Task<> fetchAll(StoreClient* worker, std::shared_ptr<Seen> seen, std::vector<QString> paths) {
    seen->thread = QThread::currentThread();
    for (const QString& path : paths) {
        StoreClient::SizedData reply = co_await worker->getSized(path);
        seen->data.push_back(std::move(reply.data));
        seen->bytes.push_back(reply.bytes);
    }
}

StoreClient::WorkerJob fetchJob(std::shared_ptr<Seen> seen, std::vector<QString> paths) {
    return [seen = std::move(seen), paths = std::move(paths)](StoreClient& worker) {
        return fetchAll(&worker, seen, paths);
    };
}

TEST_F(StoreClientTest, AWorkerJobCallsFromItsOwnThreadWithTheSameTokensAndHandsBackOnlyItsEnd) {
    server->route("GET", "/catalog/changes", Reply::ok({{"items", json::array({1, 2, 3})}}));
    server->route("GET", "/health", Reply::ok());
    client->setDeviceToken("device-token");
    client->setEmployeeSession("session-a");
    auto seen = std::make_shared<Seen>();
    awaitTask(client->onWorker(fetchJob(seen, {QStringLiteral("/catalog/changes?cursor=7"), QStringLiteral("/health")})));

    ASSERT_EQ(seen->data.size(), 2u);
    EXPECT_EQ(seen->data[0], (json{{"items", json::array({1, 2, 3})}}));
    EXPECT_GT(seen->bytes[0], static_cast<std::int64_t>(seen->data[0].dump().size()))
        << "the size is the whole reply's, its envelope included";
    EXPECT_NE(seen->thread, QThread::currentThread());
    EXPECT_NE(seen->thread, nullptr);
    ASSERT_EQ(server->requestCount(), 2u);
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer device-token");
        EXPECT_EQ(request.header("x-employee-session"), "session-a");
    }
    EXPECT_EQ(server->requests().at(0).query, "cursor=7");

    // The tokens are taken again at each job: another employee's session travels with the next one.
    client->setEmployeeSession("session-b");
    awaitTask(client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/health")})));
    EXPECT_EQ(server->requests().back().header("x-employee-session"), "session-b");
    EXPECT_TRUE(reported.empty());
}

TEST_F(StoreClientTest, AWorkerJobMeetingAnotherCertificateFailsBeforeAnyRequestAndReportsOnTheCallersThread) {
    server->route("GET", "/catalog/changes", Reply::ok());
    // The client's own calls have passed the pin: the worker's connections are checked on their own.
    EXPECT_NO_THROW(awaitTask(client->get("/catalog/changes")));
    server->clearRequests();
    server->setCertificate(certificates->other);
    QThread* reportedOn = nullptr;
    client->setOnFailure([this, &reportedOn](const DomainError& e) {
        reported.push_back(e.code());
        reportedOn = QThread::currentThread();
    });

    const auto failure = failureOf(client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/catalog/changes")})));
    EXPECT_EQ(failure.type, "StoreConnectionFailure");
    EXPECT_EQ(failure.code, "server_certificate_changed");
    EXPECT_FALSE(failure.retryable);
    EXPECT_EQ(server->requestCount(), 0u) << "nothing reached a server with another certificate";
    EXPECT_EQ(reported, std::vector<std::string>{"server_certificate_changed"});
    EXPECT_EQ(reportedOn, QThread::currentThread());

    // The pinned certificate again, but the register's clock past its end: the worker's client reads the same
    // clock and refuses it too.
    server->setCertificate(certificates->valid);
    reported.clear();
    clock->advanceWall(24LL * 60 * 3'600'000'000LL);
    EXPECT_EQ(failureOf(client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/catalog/changes")})))
                  .code,
              "server_certificate_date");
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(reported, std::vector<std::string>{"server_certificate_date"});
}

struct WorkerFailureRow {
    const char* name;
    Reply reply;
    Failure expected;
    std::vector<std::string> reported;
};

void PrintTo(const WorkerFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class StoreClientWorkerFailures : public StoreClientTest, public ::testing::WithParamInterface<WorkerFailureRow> {};

// The worker's client keeps this client's time-outs and turns failures into the same errors; those the owner must
// hear of reach onFailure as they would from a call of its own.
TEST_P(StoreClientWorkerFailures, AreTheClientsOwn) {
    const auto& row = GetParam();
    client->setTimeouts(shortTimeouts());
    server->route("GET", "/catalog/changes", row.reply);
    const auto failure = failureOf(client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/catalog/changes")})));
    EXPECT_EQ(failure.type, row.expected.type);
    EXPECT_EQ(failure.code, row.expected.code);
    EXPECT_EQ(failure.message, row.expected.message);
    EXPECT_EQ(failure.retryable, row.expected.retryable);
    EXPECT_EQ(reported, row.reported);
    // The same reply to a call of the client's own fails the same way.
    reported.clear();
    const auto own = failureOf(client->get("/catalog/changes"));
    EXPECT_EQ(own.code, failure.code);
    EXPECT_EQ(own.message, failure.message);
    EXPECT_EQ(reported, row.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoreClientWorkerFailures,
    ::testing::Values(
        WorkerFailureRow{"timeout",
                         Reply::ok().delayed(4'000ms),
                         {"StoreConnectionFailure", "server_timeout",
                          "Le serveur local ne répond pas dans le délai prévu. Vérifiez les services et le réseau du PC "
                          "principal.",
                          true, 0},
                         {"server_timeout"}},
        WorkerFailureRow{"sessionExpired",
                         Reply::error(401, "session_expired", "Session expirée."),
                         {"ApiFailure", "session_expired", "Session expirée.", false, 0},
                         {"session_expired"}},
        WorkerFailureRow{"refused",
                         Reply::error(409, "catalog_locked", "Catalogue verrouillé."),
                         {"ApiFailure", "catalog_locked", "Catalogue verrouillé.", false, 0},
                         {}},
        WorkerFailureRow{"tooLarge",
                         Reply::raw(200, std::string(StoreClient::maxResponseBytes + 10, ' '), "application/json"),
                         {"DomainError", "response_too_large", "Réponse serveur trop volumineuse.", false, 0},
                         {}}),
    [](const ::testing::TestParamInfo<WorkerFailureRow>& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(StoreClientTest, ClosingOrDestroyingTheClientEndsAWorkerJobsCallsInFlight) {
    server->route("GET", "/catalog/changes", Reply::ok().delayed(3'000ms));
    const std::string closed =
        "La connexion au serveur local a été interrompue. Réessayez ou vérifiez ses services sur le PC principal.";

    // Closed: the job's call ends at once, and a client its owner closed reports nothing.
    {
        auto job = client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/catalog/changes")}));
        ASSERT_TRUE(waitUntil([this] { return server->requestCount() == 1; }, 5s));
        QElapsedTimer elapsed;
        elapsed.start();
        client->close();
        const auto failure = failureOf(std::move(job));
        EXPECT_EQ(failure.code, "server_connection_closed");
        EXPECT_EQ(failure.message, closed);
        EXPECT_LT(elapsed.elapsed(), 2'500) << "the call was ended, not waited for";
        EXPECT_TRUE(reported.empty());
        // Later jobs fail the same way without reaching the network.
        EXPECT_EQ(failureOf(client->onWorker(fetchJob(std::make_shared<Seen>(), {QStringLiteral("/health")}))).code,
                  "server_connection_closed");
        EXPECT_EQ(server->requestCount(), 1u);
    }
    // Destroyed: the job ends too (it does not wait for ever), and its thread with it.
    {
        auto other = makeClient(certificates->valid.pin);
        auto seen = std::make_shared<Seen>();
        auto job = other->onWorker(fetchJob(seen, {QStringLiteral("/catalog/changes")}));
        ASSERT_TRUE(waitUntil([this] { return server->requestCount() == 2; }, 5s));
        other.reset();
        EXPECT_EQ(failureOf(std::move(job)).code, "server_connection_closed");
        EXPECT_TRUE(seen->data.empty());
        EXPECT_EQ(seen.use_count(), 1) << "the job let go of what it held";
    }
}

} // namespace
} // namespace tlr::test
