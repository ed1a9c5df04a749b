// Pushing a backlog of pending events (sales and manual invoices; 10 000 unless --backlog=<n> says otherwise) to
// the store simulator through the register's own client and synchronizer, next to its floor: as many bare round
// trips (GET /health) over the same client and connection. The simulator runs as a separate process on a free
// loopback port, in a scratch folder. While the backlog drains, a 1 ms timer on the pushing thread records its
// worst lateness, and the resident memory is read before and after.
#include "bench_main.h"
#include "process_probes.h"

#include "test_support/await_task.h"
#include "test_support/register_driver.h"
#include "test_support/simulator_process.h"
#include "tlr_domain/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tlr;

int gBacklog = 10000;

struct Shop {
    std::unique_ptr<test::SimulatorProcess> sim;
    test::Register reg;
    std::vector<std::string> variants;
};

Shop* gShop = nullptr;

void recordBacklog(Shop& shop) {
    for (int i = 0; i < gBacklog; ++i) {
        if (i % 4 == 0) {
            test::recordSale(shop.reg, shop.variants.at(static_cast<std::size_t>(i / 4) % shop.variants.size()), 1000,
                             false);
        } else {
            test::recordInvoice(shop.reg, 1000 + i);
        }
    }
}

void BM_PushBacklog(benchmark::State& state) {
    double worstLateMs = 0;
    double startMiB = 0;
    double endMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        recordBacklog(*gShop);
        startMiB = bench::residentMiB();
        state.ResumeTiming();
        bench::LatenessProbe probe;
        test::pushPending(gShop->reg, std::chrono::minutes(10));
        worstLateMs = std::max(worstLateMs, probe.worstMillis());
        endMiB = bench::residentMiB();
    }
    state.counters["events"] = gBacklog;
    state.counters["worst_timer_late_ms"] = worstLateMs;
    state.counters["rss_start_MiB"] = startMiB;
    state.counters["rss_end_MiB"] = endMiB;
}

void BM_RoundTripsFloor(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < gBacklog; ++i) {
            benchmark::DoNotOptimize(test::awaitTask(gShop->reg.client->get("/health")));
        }
    }
    state.counters["round_trips"] = gBacklog;
}

BENCHMARK(BM_PushBacklog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RoundTripsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gBacklog = tlr::bench::takeCount(argc, argv, "backlog", gBacklog);
    if (gBacklog < 1) {
        std::fprintf(stderr, "--backlog needs a count of at least 1\n");
        return 1;
    }
    std::printf("backlog: %d events\n", gBacklog);
    tlr::bench::BenchmarkRun run(argc, argv);
    QTemporaryDir temp(QDir::currentPath() + "/tlr-bench-push-XXXXXX");
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return 1;
    }
    Shop shop;
    try {
        shop.sim = std::make_unique<test::SimulatorProcess>(temp.filePath("simulator").toStdString());
        shop.reg = test::pairRegister(shop.sim->url(), shop.sim->pin(), shop.sim->pairingCode(),
                                      temp.filePath("cash_register.sqlite"));
        test::signIn(shop.reg, "moussa", shop.sim->password("moussa"));
        test::pullShop(shop.reg);
        const std::string quota = test::quotaVariant(shop.reg);
        for (const auto& p : test::awaitTask(shop.reg.journal->catalog())) {
            // A product tracked by unit needs its units' identifiers on every sale: the backlog sells the others.
            if (p.at("variant_id") != quota && !p.value("track_units", false)) {
                shop.variants.push_back(p.at("variant_id").get<std::string>());
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the shop: %s\n", e.what());
        return 1;
    }
    gShop = &shop;
    run.withFloors({{"BM_PushBacklog", "BM_RoundTripsFloor"}});
    gShop = nullptr;
    return 0;
}
