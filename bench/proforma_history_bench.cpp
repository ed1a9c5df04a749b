// The pro forma history of the real ProformaScreen (offscreen, a 1280 × 800 window) with 10 000 stored pro forma
// in its list: showing them, narrowing them to the tenth that a search keeps, and scrolling to the last tile, each
// to the end of the next paint; next to the bare walk over the same items (reading each one's number and
// customer name), measured in the same run.
#include "bench_main.h"
#include "offline_controller.h"
#include "offscreen_messages.h"
#include "tellaro_app/screens/documents/proforma_screen.h"
#include "tellaro_controller/store_controller.h"

#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 10'000;

std::vector<nlohmann::json> history(int count, int every = 1) {
    const char* names[] = {"Awa Traoré", "Moussa Kaboré", "Fatou Ouédraogo", "Ibrahim Sawadogo", "Mariam Konaté"};
    std::vector<nlohmann::json> out;
    out.reserve(static_cast<std::size_t>(count / every + 1));
    for (int i = 0; i < count; i += every) {
        std::string digits = std::to_string(count - i);
        digits.insert(0, digits.size() < 6 ? 6 - digits.size() : 0, '0');
        out.push_back({{"id", "5f0c8f0e-6a4e-4f43-9b1d-" + std::to_string(100'000'000'000 + i)},
                       {"number", "PF-" + digits},
                       {"customer_name", std::string(names[i % 5]) + " " + std::to_string(i)},
                       {"issue_date", "2026-03-02"},
                       {"valid_until", "2026-04-01"},
                       {"total_xof", 1000 + i}});
    }
    return out;
}

// A controller without a server or timers, and the pro forma screen in a window, its history shown.
struct Screen {
    QTemporaryDir support;
    std::unique_ptr<tlr::StoreController> controller;
    std::unique_ptr<QWidget> window;
    tlr::ProformaScreen* screen = nullptr;
    QListView* list = nullptr;

    Screen() {
        controller = tlr::bench::offlineController(support.path());
        window = std::make_unique<QWidget>();
        window->resize(1280, 800);
        auto* layout = new QVBoxLayout(window.get());
        screen = new tlr::ProformaScreen(*controller, window.get());
        layout->addWidget(screen);
        window->show();
        screen->setHistoryMode(true);
        list = screen->historyList();
        paint();
    }
    ~Screen() {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Lays the list out and paints it now, as the next frame would.
    void paint() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        list->viewport()->repaint();
    }
    // A page answer shown: the items replace the list's, as after a fetch.
    void show(std::vector<nlohmann::json> items) {
        screen->historyModel()->setItems(std::move(items));
        list->setVisible(true);
        paint();
    }
};

void historyWalkFloor(benchmark::State& state) {
    const auto items = history(kRows);
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& item : items) {
            length += item.at("number").get_ref<const std::string&>().size() +
                      item.at("customer_name").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(historyWalkFloor)->Unit(benchmark::kMillisecond);

// The 10 000 items shown in an emptied list, to the end of the next paint.
void historyOpen(benchmark::State& state) {
    Screen s;
    const auto all = history(kRows);
    for (auto _ : state) {
        s.show({});
        s.show(all);
    }
}
BENCHMARK(historyOpen)->Unit(benchmark::kMillisecond);

// From all 10 000 items to the tenth a search keeps, and back, in turns.
void historyFilter(benchmark::State& state) {
    Screen s;
    const auto all = history(kRows);
    const auto kept = history(kRows, 10);
    s.show(all);
    bool narrow = true;
    for (auto _ : state) {
        s.show(narrow ? kept : all);
        narrow = !narrow;
    }
}
BENCHMARK(historyFilter)->Unit(benchmark::kMillisecond);

// From the first tile to the last one and back, in turns, each to the end of the next paint.
void historyScrollToEnd(benchmark::State& state) {
    Screen s;
    s.show(history(kRows));
    bool down = true;
    for (auto _ : state) {
        if (down) {
            s.list->scrollToBottom();
        } else {
            s.list->scrollToTop();
        }
        down = !down;
        s.paint();
    }
    state.counters["last_row_shown"] =
        s.list->indexAt(s.list->viewport()->rect().bottomLeft() - QPoint(-4, 4)).row() >= 0 ? 1 : 0;
}
BENCHMARK(historyScrollToEnd)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    run.withFloors({{"historyOpen", "historyWalkFloor"},
                    {"historyFilter", "historyWalkFloor"},
                    {"historyScrollToEnd", "historyWalkFloor"}});
    return 0;
}
