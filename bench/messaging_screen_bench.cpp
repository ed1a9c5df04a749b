// The messaging screen's poll of an open conversation that brought nothing new, through the screen itself, against
// the store simulator process: a conversation of 500 messages (--messages=<n>), its poll started by the screen's
// own timer, the answer checked and merged, the screen brought up to date and what that asked repainted. Per poll:
// the processor time of the interface thread ("ui_cpu_ms", what the owner feels), the wall time and the rebuilds
// the poll made; next to the same request sent through the same client without the screen (the round trip and
// the reading of the answer alone), measured in the same run. Waits block in the event loop, as the register's
// do, so that the figure holds the work done and not the time waited.
#include "bench_main.h"
#include "simulator_shop.h"

#include "tellaro_app/base/page_seams.h"
#include "tellaro_app/workspace/messaging/qvo_messaging_screen.h"
#include "tellaro_controller/app_strings.h"
#include "tellaro_controller/platform_doubles.h"
#include "tellaro_controller/store_controller.h"
#include "test_support/await_task.h"
#include "test_support/simulator_process.h"
#include "test_support/virtual_timers.h"
#include "tlr_pos_offline/store_client.h"
#include "tlr_workspace/qvo_chat_threads.h"
#include "tlr_workspace/qvo_message_hub.h"
#include "tlr_workspace/workspace_url.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tlr;
using namespace std::chrono_literals;

int gMessages = 500;
// The demo's long conversation.
const nlohmann::json kContact = {{"kind", "client"}, {"peer_id", 100}, {"name", "Client 1"},
                                 {"preview", ""},    {"last_at", ""},   {"unread", 0}};

struct Shop {
    QTemporaryDir temp{QDir::currentPath() + "/tlr-bench-messaging-XXXXXX"};
    std::unique_ptr<test::SimulatorProcess> sim;
    std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>();
    std::shared_ptr<test::VirtualTimers> timers = std::make_shared<test::VirtualTimers>();
    std::unique_ptr<StoreController> controller;
    std::unique_ptr<QvoMessageHub> hub;
    std::unique_ptr<QWidget> host;
    QvoMessagingScreen* screen = nullptr;
    int rebuilds = 0;
};

Shop* gShop = nullptr;

// Waits for the condition in the event loop without spinning: each turn blocks until an event comes (a short
// timer wakes it to keep the limit), so that the time waited for the server costs the interface thread nothing,
// as in the register's own event loop. (`test::waitUntil` turns the loop with a time limit, which never blocks
// and would count its own spinning in the figure.)
bool waitQuietly(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer wake;
    wake.start(5);
    while (!condition() && elapsed.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return condition();
}

const _AreaState& conversation() {
    return gShop->screen->areaState("client");
}

bool settled() {
    const _AreaState& s = conversation();
    return !s.contactsLoading && !s.threadLoading && !s.olderLoading && !s.restoring && !gShop->screen->selecting() &&
           !gShop->screen->reading() && !gShop->hub->loading() && gShop->hub->writes().isFinished();
}

void BM_UnchangedPoll(benchmark::State& state) {
    Shop& shop = *gShop;
    double cpuMs = 0;
    double worst = 0;
    const int rebuildsBefore = shop.rebuilds;
    const std::size_t kept = conversation().messages.size();
    for (auto _ : state) {
        const double cpu = bench::threadCpuMs();
        shop.timers->advance(shop.screen->pollDelay());
        if (!waitQuietly([] { return !conversation().threadLoading && gShop->screen->pollPlanned(); }, 60s)) {
            state.SkipWithError("the poll did not end");
            break;
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const double spent = bench::threadCpuMs() - cpu;
        cpuMs += spent;
        worst = std::max(worst, spent);
    }
    state.counters["ui_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["ui_cpu_worst_ms"] = worst;
    state.counters["rebuilds_per_poll"] =
        static_cast<double>(shop.rebuilds - rebuildsBefore) / static_cast<double>(state.iterations());
    state.counters["messages"] = static_cast<double>(kept);
    if (conversation().messages.size() != kept || conversation().threadError) {
        state.SkipWithError("the poll changed the conversation");
    }
}

// The poll's own request (the same query: the newest id and the kept ids to check) through the same client.
void BM_PollRequestFloor(benchmark::State& state) {
    const _AreaState& s = conversation();
    std::vector<std::int64_t> ids;
    for (const auto& m : s.messages) {
        ids.push_back(m.at("id").get<std::int64_t>());
    }
    std::int64_t offset = 0;
    const QvoQuery query{{"area", "client"},
                         {"kind", "client"},
                         {"peer_id", "100"},
                         {"after_id", std::to_string(ids.back())},
                         {"known_ids", qvoKnownIds(ids, offset)}};
    double cpuMs = 0;
    for (auto _ : state) {
        const double cpu = bench::threadCpuMs();
        StoreClient* client = gShop->controller->client();
        auto task = client->get(_url("chat-thread", query));
        if (!waitQuietly([&task] { return task.isReady(); }, 60s)) {
            state.SkipWithError("the request did not end");
            break;
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        cpuMs += bench::threadCpuMs() - cpu;
    }
    state.counters["ui_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_UnchangedPoll)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRequestFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

bool setUp(Shop& shop) {
    if (!shop.temp.isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        return false;
    }
    try {
        bench::pairWithSimulator(shop, {"--reset", "--messaging-long-thread", std::to_string(gMessages)});
        StoreController& c = *shop.controller;
        bench::signIn(c, *shop.sim, bench::firstEmployee(*shop.sim), std::chrono::minutes(2));
        shop.hub = std::make_unique<QvoMessageHub>(c, shop.timers);
        if (!test::waitUntil([&shop] { return shop.hub->counts().has_value() && !shop.hub->starting(); }, 60s)) {
            std::fprintf(stderr, "the message counts did not arrive\n");
            return false;
        }
        shop.host = std::make_unique<QWidget>();
        shop.host->resize(1366, 768);
        auto* pages = new PageStack(shop.host.get(), shop.host.get());
        QvoMessagingScreen::Services screenServices;
        screenServices.timers = shop.timers;
        screenServices.lifecycle = new AppLifecycle(false, shop.host.get());
        screenServices.pages = pages;
        shop.screen = new QvoMessagingScreen(c, *shop.hub, screenServices);
        QObject::connect(shop.screen, &QvoMessagingScreen::rebuilt, shop.screen, [&shop] { ++shop.rebuilds; });
        pages->push(shop.screen);
        shop.host->show();
        if (!test::waitUntil(settled, 60s)) {
            std::fprintf(stderr, "the screen did not settle\n");
            return false;
        }
        shop.screen->select("client", kContact);
        if (!test::waitUntil([] { return conversation().thread.has_value() || conversation().threadError; }, 60s) ||
            !test::waitUntil(settled, 60s)) {
            std::fprintf(stderr, "the conversation did not open\n");
            return false;
        }
        // Older pages until the whole conversation is kept (the screen keeps 500 at the most).
        while (conversation().messages.size() < static_cast<std::size_t>(std::min(gMessages, 500)) &&
               !conversation().threadError) {
            const std::size_t before = conversation().messages.size();
            shop.screen->loadOlder();
            if (!test::waitUntil([before] { return conversation().messages.size() > before; }, 60s) ||
                !test::waitUntil(settled, 60s)) {
                break;
            }
        }
        if (conversation().threadError) {
            std::fprintf(stderr, "the conversation failed: %s\n", conversation().threadError->toUtf8().constData());
            return false;
        }
        // Lets the first polls go by (the read of what is shown, the layout), so that the figure is a steady poll.
        for (int i = 0; i < 3; ++i) {
            shop.timers->advance(shop.screen->pollDelay());
            test::waitUntil([] { return !conversation().threadLoading && gShop->screen->pollPlanned(); }, 60s);
            test::waitUntil(settled, 60s);
        }
        std::printf("conversation: %zu messages kept\n", conversation().messages.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up the shop: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    gMessages = bench::takeCount(argc, argv, "messages", gMessages);
    if (gMessages < 2 || gMessages > 5000) {
        std::fprintf(stderr, "--messages needs a count from 2 to 5000\n");
        return 1;
    }
    bench::BenchmarkRun run(argc, argv);
    AppStrings::loadNow();
    AppStrings::select(AppLanguage::fr);
    auto shop = std::make_unique<Shop>();
    gShop = shop.get();
    if (!setUp(*shop)) {
        return 1;
    }
    run.withFloors({{"BM_UnchangedPoll", "BM_PollRequestFloor"}});
    shop->host.reset();
    shop->hub->dispose();
    shop->hub.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    gShop = nullptr;
    return 0;
}
