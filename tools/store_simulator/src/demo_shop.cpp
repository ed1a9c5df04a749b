/*
 * Holds the demo shop's fixed categories, products and employees, and draws one-colour PNG
 * pictures without an image library. The lists are built on first use and then shared by constant
 * reference for the rest of the run. Products refer to categories by key, so a key changed in one
 * list must be changed in the other. For a picture, raw pixel rows are wrapped in a zlib stream,
 * which goes into PNG chunks that carry their own length and checksum.
 */
#include "demo_shop.h"

#include <algorithm>
#include <array>

namespace tlr::sim {

const std::vector<DemoCategory>& demoCategories() {
    // No entry of demoProducts uses "telephonie"; the tracked product does, and it also repeats
    // the category's name, so both texts must stay the same as here.
    static const std::vector<DemoCategory> categories = {
        {"cereales", "Céréales et féculents"},
        {"huiles", "Huiles et condiments"},
        {"laitiers", "Produits laitiers"},
        {"boissons", "Boissons"},
        {"conserves", "Conserves"},
        {"frais", "Fruits et légumes"},
        {"hygiene", "Hygiène et entretien"},
        {"telephonie", "Téléphonie"},
    };
    return categories;
}

// The quantity scale decides how the stock reads: "RIZ-BK" has scale 3 and 250000 thousandths, so
// 250 kg, while "RIZ-P25" has scale 0 and 40000, so 40 bags. A product with scale 0 needs a stock
// in whole thousands, or it would hold part of a unit.
const std::vector<DemoProduct>& demoProducts() {
    // Prices in whole FCFA; stock in thousandths of a unit (or of a kilogram for products sold by weight).
    static const std::vector<DemoProduct> products = {
        {"Riz parfumé 25 kg", "RIZ-P25", "6190000000017", "cereales", 17500, 0, 40000, 0xE8DCC0},
        {"Riz brisé au kilo", "RIZ-BK", "6190000000024", "cereales", 550, 3, 250000, 0xF2EAD3},
        {"Mil au kilo", "MIL-K", "6190000000031", "cereales", 450, 3, 120000, 0xC9A86A},
        {"Maïs grain au kilo", "MAI-K", "6190000000048", "cereales", 350, 3, 150000, 0xF2C14E},
        {"Farine de blé 1 kg", "FAR-1", "6190000000055", "cereales", 700, 0, 60000, 0xFAF7F0},
        {"Attiéké 500 g", "ATT-500", "6190000000062", "cereales", 500, 0, 45000, 0xF5F0DC},
        {"Gari 1 kg", "GAR-1", "6190000000079", "cereales", 800, 0, 30000, 0xEDE3C7},
        {"Spaghetti 500 g", "SPA-500", "6190000000086", "cereales", 400, 0, 80000, 0xE9C46A},
        {"Haricots niébé au kilo", "NIE-K", "6190000000093", "cereales", 900, 3, 70000, 0xB5835A},
        {"Huile d’arachide 1 L", "HUI-A1", "6190000000109", "huiles", 1500, 0, 48000, 0xE6B422},
        {"Huile de palme 1 L", "HUI-P1", "6190000000116", "huiles", 1200, 0, 36000, 0xD9480F},
        {"Sucre en poudre 1 kg", "SUC-1", "6190000000123", "huiles", 800, 0, 90000, 0xFFFFFF},
        {"Sel iodé 1 kg", "SEL-1", "6190000000130", "huiles", 200, 0, 100000, 0xF1F3F5},
        {"Cube d’assaisonnement (boîte de 100)", "CUB-100", "6190000000147", "huiles", 2000, 0, 25000, 0xC92A2A},
        {"Concentré de tomate 70 g", "TOM-70", "6190000000154", "conserves", 150, 0, 200000, 0xE03131},
        {"Sardines à l’huile 125 g", "SAR-125", "6190000000161", "conserves", 500, 0, 120000, 0x4C6EF5},
        {"Lait concentré sucré 397 g", "LCS-397", "6190000000178", "laitiers", 650, 0, 96000, 0x1971C2},
        {"Lait en poudre 400 g", "LPO-400", "6190000000185", "laitiers", 2500, 0, 40000, 0x74C0FC},
        {"Beurre de karité 250 g", "KAR-250", "6190000000192", "hygiene", 1200, 0, 30000, 0xFFE8A3},
        {"Savon de ménage 400 g", "SAV-400", "6190000000208", "hygiene", 400, 0, 150000, 0x82C91E},
        {"Eau minérale 1,5 L", "EAU-15", "6190000000215", "boissons", 400, 0, 240000, 0x99E9F2},
        {"Bissap séché 500 g", "BIS-500", "6190000000222", "boissons", 750, 0, 50000, 0x862E9C},
        {"Gingembre frais au kilo", "GIN-K", "6190000000239", "frais", 1000, 3, 20000, 0xD8A657},
        {"Café soluble 50 g", "CAF-50", "6190000000246", "boissons", 1500, 0, 36000, 0x5C3D2E},
        {"Thé vert 200 g", "THE-200", "6190000000253", "boissons", 1000, 0, 48000, 0x2B8A3E},
        {"Oignons au kilo", "OIG-K", "6190000000260", "frais", 600, 3, 300000, 0xB0466A},
        {"Igname au kilo", "IGN-K", "6190000000277", "frais", 500, 3, 200000, 0x8D6E63},
        {"Banane plantain (main)", "PLA-M", "6190000000284", "frais", 1000, 0, 60000, 0x94D82D},
        {"Arachides grillées 250 g", "ARA-250", "6190000000291", "conserves", 500, 0, 75000, 0xC08552},
        {"Piment séché 100 g", "PIM-100", "6190000000307", "huiles", 300, 0, 64000, 0xF03E3E},
    };
    return products;
}

const std::vector<DemoEmployee>& demoEmployees() {
    // Awa alone holds "devices.pair" and "catalog.manage", so a scenario that needs either has to
    // sign in as her. Moussa and Fatou have equal permissions, which gives two cashiers who differ
    // in name only.
    static const std::vector<DemoEmployee> employees = {
        {"awa",
         "Awa Ouédraogo",
         "Gérante",
         {"sales.record", "sales.read", "stock.manage", "catalog.manage", "catalog.read", "reports.read",
          "customers.read", "receivables.read", "devices.pair"}},
        {"moussa",
         "Moussa Traoré",
         "Caissier",
         {"sales.record", "sales.read", "catalog.read", "customers.read", "receivables.read"}},
        {"fatou",
         "Fatou Diallo",
         "Caissière",
         {"sales.record", "sales.read", "catalog.read", "customers.read", "receivables.read"}},
        // Without "sales.record": signs in and sees the catalogue, but may not sell.
        {"ibrahim", "Ibrahim Sawadogo", "Magasinier", {"stock.manage", "catalog.read"}},
        // Reads the statistics of his own register only: he does not manage the devices.
        {"salif",
         "Salif Kaboré",
         "Chef de caisse",
         {"sales.record", "sales.read", "catalog.read", "customers.read", "receivables.read", "reports.read"}},
    };
    return employees;
}

// The stock of 8000 thousandths must match the eight identifiers, so adding a phone means changing
// both. For a new identifier, work out the last digit: 35320911000001 has a Luhn sum of 25, and 5
// more reaches 30, hence the final 5.
const DemoTrackedProduct& demoTrackedProduct() {
    // Eight phones, one IMEI each (15 digits, Luhn check digit); the stock is one unit per identifier.
    static const DemoTrackedProduct tracked = {
        {"Téléphone portable 4G", "TEL-4G", "6190000000316", "telephonie", 45000, 0, 8000, 0x364FC7},
        "5e1f0c9a-7b3d-4e2a-9c8f-6d4b2a1e0f37",
        "Téléphonie",
        {"353209110000015", "353209110000023", "353209110000031", "353209110000049", "353209110000056",
         "353209110000064", "353209110000072", "353209110000080"},
    };
    return tracked;
}

namespace {

// Computes the CRC-32 that PNG chunks carry, one byte at a time through a table built on the first
// call. The register starts with all bits set and is inverted at the end; with both steps
// "123456789" gives the well-known check value 0xCBF43926.
std::uint32_t crc32(const std::string& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // The lowest bit leaves first, and the polynomial is folded in when that bit was
                // one. It is therefore written in its bit-reversed form, and the shifts go right.
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data) {
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

// The highest byte goes first, whatever the machine's own order, as PNG fields and the Adler-32
// trailer require: 16 is written as 00 00 00 10.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xFFU));
    }
}

// The length counts the data alone, while the checksum covers the type and the data. The type must
// point to at least four characters, since exactly four are read.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed(type, 4);
    typed += data;
    out += typed;
    put32(out, crc32(typed));
}

} // namespace

// Each row takes one filter byte and three bytes per pixel, so the default size of 16 gives 49
// bytes a row and 784 in all. The size must be at least 1, because PNG has no picture of zero
// width.
std::string solidPng(std::uint32_t rgb, int size) {
    std::string raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back('\0'); // filter: none
        for (int x = 0; x < size; ++x) {
            raw.push_back(static_cast<char>((rgb >> 16) & 0xFFU));
            raw.push_back(static_cast<char>((rgb >> 8) & 0xFFU));
            raw.push_back(static_cast<char>(rgb & 0xFFU));
        }
    }
    // zlib stream made of stored blocks (at most 65 535 bytes each), then the Adler-32 of the raw bytes.
    std::string z = "\x78\x01";
    std::size_t pos = 0;
    do {
        // A stored block's length field has 16 bits, hence the limit. A picture of size 200 has
        // 120200 raw bytes and takes two blocks, of 65535 and 54665 bytes; the second alone is
        // marked as last.
        const std::size_t len = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + len == raw.size();
        z.push_back(last ? '\x01' : '\x00');
        z.push_back(static_cast<char>(len & 0xFFU));
        z.push_back(static_cast<char>((len >> 8) & 0xFFU));
        // Deflate wants the length followed by its complement, low byte first. For 784 bytes, or
        // 0x0310, the block begins 01 10 03 EF FC.
        z.push_back(static_cast<char>(~len & 0xFFU));
        z.push_back(static_cast<char>((~len >> 8) & 0xFFU));
        z.append(raw, pos, len);
        pos += len;
    } while (pos < raw.size());
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char ch : raw) {
        // The cast matters where char is signed: a byte of 0xFF would otherwise be added as minus
        // one and spoil the sum.
        a = (a + static_cast<unsigned char>(ch)) % 65521U;
        b = (b + a) % 65521U;
    }
    put32(z, (b << 16) | a);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(size));
    put32(ihdr, static_cast<std::uint32_t>(size));
    // The explicit length keeps the zero bytes, at which a string built from the bare literal
    // would stop.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

} // namespace tlr::sim
