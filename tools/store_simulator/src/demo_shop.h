#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tlr::sim {

struct DemoProduct {
    std::string name;
    std::string sku;
    std::string barcode;
    std::string category; // key into demoCategories
    std::int64_t unitPriceXof;
    int quantityScale;          // 0: whole units only, 3: sold by weight or volume
    std::int64_t physicalMilli; // stock in the main warehouse
    std::uint32_t colour;       // 0xRRGGBB of its picture
};

struct DemoCategory {
    std::string key;
    std::string name;
};

// A product tracked by unit: each unit in stock has its own identifier (here an IMEI), and a sale names the
// units it takes.
struct DemoTrackedProduct {
    DemoProduct product;
    std::string variantId;    // fixed, so that the demo and its notes can name it
    std::string categoryName; // found by name, so that a shop made before it existed gets it too
    std::vector<std::string> identifiers;
};

struct DemoEmployee {
    std::string username;
    std::string displayName;
    std::string role;
    std::vector<std::string> permissions;
};

const std::vector<DemoCategory>& demoCategories();
const std::vector<DemoProduct>& demoProducts();
const std::vector<DemoEmployee>& demoEmployees();
const DemoTrackedProduct& demoTrackedProduct();

// A small valid PNG of one solid colour (stored deflate blocks, so no compressor is needed).
std::string solidPng(std::uint32_t rgb, int size = 16);

} // namespace tlr::sim
