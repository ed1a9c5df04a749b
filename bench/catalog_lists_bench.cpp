// The catalogue's long lists over 10 000 rows, offscreen: the catalogue page and the product picker over
// 10 000 products (in 40 categories), the categories page over 10 000 categories, each opened, filtered by one
// keystroke and scrolled to its end (to the end of the next paint), next to the bare walk over the same rows (reading
// each product's name) measured in the same run. The product picker over a large shop's 100 000 products: its
// opening (to the end of the first paint, the catalogue unchanged since the previous opening) and one keystroke in
// it (to the end of the next paint), beside the bare walk over those 100 000 rows.
#include "bench_main.h"
#include "controller_access.h"
#include "offline_controller.h"
#include "offscreen_messages.h"
#include "tellaro_app/screens/catalog/catalog_screen.h"
#include "tellaro_app/screens/catalog/categories_screen.h"
#include "tellaro_app/screens/catalog/product_picker.h"
#include "tellaro_controller/store_controller.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 10'000;
constexpr int kLargeShop = 100'000;

std::vector<nlohmann::json> catalogue(int count) {
    const char* names[] = {"Riz parfumé", "Sucre en poudre", "Huile d’arachide", "Lait concentré", "Savon"};
    std::vector<nlohmann::json> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        out.push_back(
            {{"variant_id", "v-" + std::to_string(i)},
             {"name", std::string(names[i % 5]) + " " + std::to_string(i)},
             {"sku", "SKU-" + std::to_string(100'000 + i)},
             {"barcode", std::to_string(6'000'000'000'000LL + i)},
             {"origin", i % 3 == 0 ? "platform" : "local"},
             {"active", true},
             {"categories", {{{"id", "c-" + std::to_string(i % 40)}, {"name", "Rayon " + std::to_string(i % 40)}}}},
             {"physical_milli", 5000},
             {"reserved_milli", 0},
             {"unit_price_xof", 500 + i % 1000}});
    }
    return out;
}

nlohmann::json categories(int count) {
    nlohmann::json out = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        out.push_back({{"id", "c-" + std::to_string(i)},
                       {"name", "Rayon " + std::to_string(i)},
                       {"origin", i % 2 ? "local" : "platform"},
                       {"platform_category_id", i},
                       {"product_count", 10}});
    }
    return out;
}

struct Shop {
    QTemporaryDir support;
    std::unique_ptr<tlr::StoreController> controller;
    explicit Shop(int categoryCount = 40, int products = kRows) {
        controller = tlr::bench::offlineController(support.path());
        tlr::StoreControllerTestAccess::setCatalog(*controller, catalogue(products));
        tlr::StoreControllerTestAccess::setBootstrap(
            *controller, {{"capabilities", {{"product_categories", true}}}, {"categories", categories(categoryCount)}});
    }
};

void paint(QListView* list) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    list->viewport()->repaint();
}

// Open, one keystroke, then scroll to the end, each painted.
void openFilterScroll(QWidget* page, QLineEdit* search, QListView* list, const QString& typed) {
    page->show();
    paint(list);
    search->setText(typed);
    paint(list);
    search->clear();
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    paint(list);
}

void walkNames(benchmark::State& state, int count) {
    const auto products = catalogue(count);
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& product : products) {
            length += product.at("name").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}

void bareWalkFloor(benchmark::State& state) {
    walkNames(state, kRows);
}
BENCHMARK(bareWalkFloor)->Unit(benchmark::kMillisecond);

void bareWalkFloorLargeShop(benchmark::State& state) {
    walkNames(state, kLargeShop);
}
BENCHMARK(bareWalkFloorLargeShop)->Unit(benchmark::kMillisecond);

void cataloguePage(benchmark::State& state) {
    Shop shop;
    for (auto _ : state) {
        auto page = std::make_unique<tlr::CatalogScreen>(*shop.controller, false);
        page->resize(1200, 800);
        openFilterScroll(page.get(), page->searchField(), page->list(), QStringLiteral("sucre 12"));
    }
}
BENCHMARK(cataloguePage)->Unit(benchmark::kMillisecond);

void categoriesPage(benchmark::State& state) {
    Shop shop(kRows);
    for (auto _ : state) {
        auto page = std::make_unique<tlr::CategoriesScreen>(*shop.controller);
        page->resize(1200, 800);
        openFilterScroll(page.get(), page->searchField(), page->list(), QStringLiteral("rayon 12"));
    }
}
BENCHMARK(categoriesPage)->Unit(benchmark::kMillisecond);

void productPicker(benchmark::State& state) {
    Shop shop;
    QWidget window;
    window.resize(1200, 800);
    for (auto _ : state) {
        auto picker = std::make_unique<tlr::ProductPickerDialog>(*shop.controller, std::nullopt, true, false, &window);
        openFilterScroll(picker.get(), picker->searchField(), picker->list(), QStringLiteral("sucre 12"));
    }
}
BENCHMARK(productPicker)->Unit(benchmark::kMillisecond);

// Opened and painted, then closed, from a form that shows a product field (as every picker is opened); the
// catalogue stays as it is between openings.
void productPickerOpenLargeShop(benchmark::State& state) {
    Shop shop(40, kLargeShop);
    QWidget window;
    window.resize(1200, 800);
    tlr::ProductPickerField field(*shop.controller, std::nullopt, [](const QString&) {}, QString(), true, false, {},
                                  &window);
    while (tlr::ProductPickerSearch::of(*shop.controller).folding()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (auto _ : state) {
        auto picker = std::make_unique<tlr::ProductPickerDialog>(*shop.controller, std::nullopt, true, false, &window);
        picker->show();
        paint(picker->list());
    }
}
BENCHMARK(productPickerOpenLargeShop)->Unit(benchmark::kMillisecond);

// One keystroke in an open picker, to the end of the next paint (two searches taken in turn).
void productPickerKeystrokeLargeShop(benchmark::State& state) {
    Shop shop(40, kLargeShop);
    QWidget window;
    window.resize(1200, 800);
    auto picker = std::make_unique<tlr::ProductPickerDialog>(*shop.controller, std::nullopt, true, false, &window);
    picker->show();
    paint(picker->list());
    bool longer = false;
    for (auto _ : state) {
        longer = !longer;
        picker->searchField()->setText(longer ? QStringLiteral("sucre 12") : QStringLiteral("sucre 1"));
        paint(picker->list());
    }
}
BENCHMARK(productPickerKeystrokeLargeShop)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(tlr::bench::quietOffscreen);
    QApplication app(argc, argv);
    tlr::bench::BenchmarkRun run(argc, argv);
    run.withFloors({{"cataloguePage", "bareWalkFloor"},
                    {"categoriesPage", "bareWalkFloor"},
                    {"productPicker", "bareWalkFloor"},
                    {"productPickerOpenLargeShop", "bareWalkFloorLargeShop"},
                    {"productPickerKeystrokeLargeShop", "bareWalkFloorLargeShop"}});
    return 0;
}
