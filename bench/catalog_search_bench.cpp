// The sale screen over a large catalogue, on the real PosScreen (offscreen, a 1366 × 768 window): one keystroke
// in the search field to the end of the next paint of the grid, the rebuild after a refresh with nothing
// changed, and the rebuild after a refresh that changes one product's stock; each next to the bare walk over
// the same products (reading each product's name), measured in the same run, for 1 000, 10 000 and 100 000
// products. Also the reference search over 100 000 products, and the process's resident memory with an empty
// catalogue and with 100 000 products shown.
#include "bench_main.h"
#include "controller_access.h"
#include "offline_controller.h"
#include "offscreen_messages.h"
#include "tellaro_app/base/widgets/catalog_product_model.h"
#include "tellaro_app/screens/sale/pos_screen.h"
#include "tellaro_controller/store_controller.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QString>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<nlohmann::json> catalogue(int count) {
    const char* names[] = {"Riz parfumé", "Sucre en poudre",   "Huile d’arachide", "Lait concentré",
                           "Savon",       "Thé vert",          "Farine de blé",    "Sel iodé",
                           "Café moulu",  "Pâtes alimentaires"};
    std::vector<nlohmann::json> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back({{"variant_id", "v-" + std::to_string(i)},
                       {"name", std::string(names[i % 10]) + " " + std::to_string(i)},
                       {"sku", "SKU-" + std::to_string(100'000 + i)},
                       {"barcode", std::to_string(6'000'000'000'000LL + i)},
                       {"active", true},
                       {"quantity_scale", 0},
                       {"track_units", false},
                       {"physical_milli", 5000 + i % 7 * 1000},
                       {"reserved_milli", 0},
                       {"unit_price_xof", 500 + i % 1000}});
    }
    return out;
}

// A controller without a server or timers, its catalogue set directly, and the sale screen in a window.
struct Register {
    QTemporaryDir support;
    std::unique_ptr<tlr::StoreController> controller;
    std::unique_ptr<QWidget> window;
    tlr::PosScreen* screen = nullptr;
    QLineEdit* search = nullptr;
    tlr::CatalogProductView* grid = nullptr;

    explicit Register(int count) {
        controller = tlr::bench::offlineController(support.path());
        tlr::StoreControllerTestAccess::setCatalog(*controller, catalogue(count));
        window = std::make_unique<QWidget>();
        window->resize(1366, 768);
        auto* layout = new QVBoxLayout(window.get());
        screen = new tlr::PosScreen(*controller, true, false, nullptr, window.get());
        layout->addWidget(screen);
        window->show();
        search = screen->findChild<QLineEdit*>(QStringLiteral("posSearch"));
        grid = screen->findChild<tlr::CatalogProductView*>();
        settle();
    }
    ~Register() {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Lays the grid out and paints it now, as the next frame would.
    void paint() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        grid->viewport()->repaint();
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            paint();
        }
    }
    void type(const QString& text) {
        search->setText(text);
        Q_EMIT search->textEdited(text);
        paint();
    }
};

void catalogueWalkFloor(benchmark::State& state) {
    const auto products = catalogue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& product : products) {
            length += product.at("name").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(catalogueWalkFloor)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One keystroke: the last character of "sucre 12" typed, then taken back, in turns.
void keystroke(benchmark::State& state) {
    Register r(static_cast<int>(state.range(0)));
    r.type(QStringLiteral("sucre 1"));
    bool longer = true;
    for (auto _ : state) {
        r.type(longer ? QStringLiteral("sucre 12") : QStringLiteral("sucre 1"));
        longer = !longer;
    }
}
BENCHMARK(keystroke)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The broadest keystroke: the field emptied (every product offered), then "s" typed again (nearly all).
void keystrokeBroad(benchmark::State& state) {
    Register r(static_cast<int>(state.range(0)));
    bool empty = true;
    for (auto _ : state) {
        r.type(empty ? QString() : QStringLiteral("s"));
        empty = !empty;
    }
}
BENCHMARK(keystrokeBroad)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The whole catalogue offered (an empty search), a refresh whose values are all unchanged.
void refreshUnchanged(benchmark::State& state) {
    Register r(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        r.controller->notifyListeners();
    }
}
BENCHMARK(refreshUnchanged)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A refresh in which one product on screen changed its stock, to the end of the next paint.
void refreshOneStock(benchmark::State& state) {
    Register r(static_cast<int>(state.range(0)));
    std::int64_t stock = 1000;
    for (auto _ : state) {
        tlr::StoreControllerTestAccess::changeCatalogProduct(*r.controller, 3,
                                                             [stock](nlohmann::json& p) { p["physical_milli"] = stock; });
        stock = stock == 1000 ? 2000 : 1000;
        r.controller->notifyListeners();
        r.paint();
    }
}
BENCHMARK(refreshOneStock)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The reference search (the search the index replaces) over 100 000 products.
void offeredProductsSearch(benchmark::State& state) {
    const auto products = catalogue(static_cast<int>(state.range(0)));
    const QString query = QString::fromUtf8("sucre 12");
    for (auto _ : state) {
        auto offered = tlr::offeredProducts(products, query);
        benchmark::DoNotOptimize(offered.data());
    }
}
BENCHMARK(offeredProductsSearch)->Arg(100'000)->Unit(benchmark::kMillisecond);

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void printMemory() {
    long empty = 0;
    long held = 0;
    long shown = 0;
    {
        Register r(0);
        empty = residentKiB();
        // The controller's list first (what every screen shares), then the screen's index and model over it.
        tlr::StoreControllerTestAccess::setCatalog(*r.controller, catalogue(100'000));
        held = residentKiB();
        r.controller->notifyListeners();
        r.settle();
        shown = residentKiB();
    }
    std::printf("\nresident memory with the sale screen shown: empty catalogue %ld KiB; 100 000 products held by the "
                "controller %ld KiB (+%ld KiB); indexed and shown by the screen %ld KiB (+%ld KiB more, %.0f bytes "
                "per product)\n",
                empty, held, held - empty, shown, shown - held, (shown - held) * 1024.0 / 100'000);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    printMemory();
    run.withFloors({{"keystroke/1000", "catalogueWalkFloor/1000"},
                    {"keystroke/10000", "catalogueWalkFloor/10000"},
                    {"keystroke/100000", "catalogueWalkFloor/100000"},
                    {"keystrokeBroad/1000", "catalogueWalkFloor/1000"},
                    {"keystrokeBroad/10000", "catalogueWalkFloor/10000"},
                    {"keystrokeBroad/100000", "catalogueWalkFloor/100000"},
                    {"refreshUnchanged/1000", "catalogueWalkFloor/1000"},
                    {"refreshUnchanged/10000", "catalogueWalkFloor/10000"},
                    {"refreshUnchanged/100000", "catalogueWalkFloor/100000"},
                    {"refreshOneStock/1000", "catalogueWalkFloor/1000"},
                    {"refreshOneStock/10000", "catalogueWalkFloor/10000"},
                    {"refreshOneStock/100000", "catalogueWalkFloor/100000"},
                    {"offeredProductsSearch/100000", "catalogueWalkFloor/100000"}});
    return 0;
}
