// The sale screen's search over a large catalogue, next to the bare walk over the same products (reading
// each product's name), measured in the same run.
#include "floor_reporter.h"
#include "tellaro_app/screens/sale/pos_screen.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

const std::vector<nlohmann::json>& catalogue() {
    static const std::vector<nlohmann::json> products = [] {
        const char* names[] = {"Riz parfumé", "Sucre en poudre",   "Huile d’arachide", "Lait concentré",
                               "Savon",       "Thé vert",          "Farine de blé",    "Sel iodé",
                               "Café moulu",  "Pâtes alimentaires"};
        std::vector<nlohmann::json> out;
        out.reserve(100'000);
        for (int i = 0; i < 100'000; ++i) {
            out.push_back({{"variant_id", "v-" + std::to_string(i)},
                           {"name", std::string(names[i % 10]) + " " + std::to_string(i)},
                           {"sku", "SKU-" + std::to_string(100'000 + i)},
                           {"barcode", std::to_string(6'000'000'000'000LL + i)},
                           {"active", true},
                           {"unit_price_xof", 500 + i % 1000}});
        }
        return out;
    }();
    return products;
}

void offeredProductsSearch(benchmark::State& state) {
    const auto& products = catalogue();
    const QString query = QString::fromUtf8("sucre 12");
    for (auto _ : state) {
        auto offered = tlr::offeredProducts(products, query);
        benchmark::DoNotOptimize(offered.data());
    }
}
BENCHMARK(offeredProductsSearch)->Unit(benchmark::kMillisecond);

void catalogueWalkFloor(benchmark::State& state) {
    const auto& products = catalogue();
    for (auto _ : state) {
        std::size_t length = 0;
        for (const auto& product : products) {
            length += product.at("name").get_ref<const std::string&>().size();
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(catalogueWalkFloor)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tlr::bench::FloorReporter reporter({{"offeredProductsSearch", "catalogueWalkFloor"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printFloors();
    benchmark::Shutdown();
    return 0;
}
