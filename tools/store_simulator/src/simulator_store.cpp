#include "simulator_store.h"

#include "demo_shop.h"
#include "sim_crypto.h"

#include "test_support/cert_maker.h"
#include "tlr_contracts/business_profile.h"
#include "tlr_contracts/canonical_json.h"
#include "tlr_contracts/crypto.h"
#include "tlr_contracts/customer_contract.h"
#include "tlr_contracts/device_keys.h"
#include "tlr_contracts/iso_time.h"
#include "tlr_contracts/proforma.h"
#include "tlr_contracts/sale_event.h"
#include "tlr_contracts/scan_contract.h"
#include "tlr_contracts/signed_lease.h"
#include "tlr_contracts/unit_identifiers.h"
#include "tlr_domain/checks.h"
#include "tlr_domain/clock.h"
#include "tlr_domain/domain_error.h"
#include "tlr_domain/text.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace tlr::sim {

namespace {

constexpr std::int64_t kLeaseMillis = 12LL * 3600 * 1000;
constexpr std::int64_t kSessionMillis = 12LL * 3600 * 1000;
constexpr std::int64_t kPairingCodeMillis = 24LL * 3600 * 1000;
// A register's catalogue page: as large as a shop server's pages for a register are (a few hundred products, some
// 250 KB of JSON), so that a shop of 100 000 products comes in 200 requests rather than thousands.
constexpr int kCatalogPageSize = 500;
constexpr int kDocumentPageSize = 50;
constexpr int kMaxEventsPerPush = 20;
constexpr int kMaxFailedPairings = 20;
constexpr int kUnitPageSize = 50;
constexpr int kProformaPageSize = 20;
constexpr std::int64_t kMaxCursor = 9'000'000'000'000'000;

const char* const kDatabaseFile = "store.sqlite";
const char* const kSigningKeyFile = "signing-key.json";
const char* const kCredentialsFile = "demo-credentials.json";
const char* const kCertificateFile = "tls/certificate.pem";
const char* const kCertificateKeyFile = "tls/private-key.pem";

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoUtc(std::int64_t millis) {
    return toUtf8(QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs));
}

void writeOwnerOnly(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const json& field(const json& object, const char* key) {
    static const json null;
    if (!object.is_object()) {
        return null;
    }
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool isText(const json& v) {
    return v.is_string();
}
bool isInt(const json& v) {
    return v.is_number_integer();
}

std::int64_t parseCursor(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw ApiError(400, "invalid_cursor", "Valeur invalide : cursor.");
    }
    const long long v = std::stoll(text);
    if (v < 0 || v > kMaxCursor) {
        throw ApiError(400, "invalid_cursor", "Valeur invalide : cursor.");
    }
    return v;
}

struct Settlement {
    std::string status;
    std::int64_t collected = 0;
    std::int64_t change = 0;
};

// The register's own payment rules, so that the server's receipt agrees with what the register settled.
// A sale may be left unpaid or partly paid only where credit is allowed; an invoice always may.
// Throws a text describing the refusal.
Settlement settle(const std::string& method, std::int64_t total, std::int64_t tendered, bool creditAllowed,
                  bool invoice) {
    if (tendered < 0 || total < 1) {
        throw std::runtime_error("Montant invalide.");
    }
    const bool partialAllowed = invoice || creditAllowed;
    if (method == "unpaid") {
        if (!invoice && !creditAllowed) {
            throw std::runtime_error("Paiement non pris en charge.");
        }
        if (!invoice && tendered != 0) {
            throw std::runtime_error("Un achat à crédit ne comporte pas de montant reçu.");
        }
        return {"unpaid", 0, 0};
    }
    if (method == "mobile_money" || method == "card") {
        return {"pending_verification", 0, 0};
    }
    if (method != "cash") {
        throw std::runtime_error("Moyen de paiement non pris en charge.");
    }
    if (tendered >= total) {
        return {"confirmed", total, tendered - total};
    }
    if (!partialAllowed) {
        throw std::runtime_error("Le montant reçu est inférieur au total.");
    }
    return tendered > 0 ? Settlement{"partial", tendered, 0} : Settlement{"unpaid", 0, 0};
}

std::string paymentStatus(std::int64_t total, std::int64_t paid) {
    if (paid >= total) {
        return "confirmed";
    }
    return paid > 0 ? "partial" : "unpaid";
}

} // namespace

SimulatorStore::SimulatorStore(StoreOptions options)
    : _options(std::move(options)), _scriptedReceipts(_options.workspaceReceipts),
      _messagingFailuresLeft(_options.messagingFailures), _messagingDemoToken(randomToken()) {
    prepareFolder();
    const fs::path dir(_options.dataDir);
    _db = std::make_unique<SQLite::Database>((dir / kDatabaseFile).string(),
                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ::chmod((dir / kDatabaseFile).c_str(), 0600);
    _db->exec("PRAGMA journal_mode=WAL");
    _db->exec("PRAGMA synchronous=FULL");
    _db->exec("PRAGMA foreign_keys=ON");
    _db->setBusyTimeout(5000);
    if (!_db->tableExists("meta")) {
        createShop();
    }
    ensureTrackedProduct();
    ensureMarketplaceRelay();
    ensureWorkspace();
    ensureProductDetails();
    ensureManagement();
    ensureFinance();
    ensureMessaging();
    ensureNotifications();
    ensureDocumentTables();
    ensureReportTables();
    // The demo catalogue gets its origins first, so that the extra products are made with theirs at once.
    ensureCatalogueCommands();
    ensureRegisterAccounts();
    if (_options.restore) {
        restoreShop();
    }
    ensureExtraProducts();
    loadSecrets();
    issuePairingCodes();
    writeMarketplaceLink();
}

SimulatorStore::~SimulatorStore() = default;

std::string SimulatorStore::certificatePath() const {
    return (fs::path(_options.dataDir) / kCertificateFile).string();
}

std::string SimulatorStore::certificateKeyPath() const {
    return (fs::path(_options.dataDir) / kCertificateKeyFile).string();
}

void SimulatorStore::prepareFolder() {
    const fs::path dir(_options.dataDir);
    if (_options.reset) {
        // Only the simulator's own files: a mistyped --data never wipes someone else's folder.
        for (const char* name : {kDatabaseFile, "store.sqlite-wal", "store.sqlite-shm", kSigningKeyFile,
                                 kCredentialsFile, kCertificateFile, kCertificateKeyFile}) {
            std::error_code ec;
            fs::remove(dir / name, ec);
        }
    }
    fs::create_directories(dir / "tls");
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir / "tls", fs::perms::owner_all, fs::perm_options::replace);
}

void SimulatorStore::createShop() {
    _created = true;
    const fs::path dir(_options.dataDir);
    const auto now = std::chrono::system_clock::now();
    const test::TestCertificate certificate = test::makeCertificate({.commonName = "Tellaro store simulator",
                                                                     .notBefore = now - std::chrono::hours(24),
                                                                     .notAfter = now + std::chrono::hours(24 * 825)});
    writeOwnerOnly(dir / kCertificateKeyFile, certificate.privateKeyPem);
    writeOwnerOnly(dir / kCertificateFile, certificate.certificatePem);
    const DeviceKeys signing = DeviceKeys::generate();
    writeOwnerOnly(dir / kSigningKeyFile,
                   json{{"private_key", signing.privateKey()}, {"public_key", signing.publicKey()}}.dump() + "\n");

    SQLite::Transaction tx(*_db);
    _db->exec(R"SQL(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE employees(id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,
    role TEXT NOT NULL, password_hash TEXT NOT NULL, permissions TEXT NOT NULL);
CREATE TABLE products(variant_id TEXT PRIMARY KEY, sequence INTEGER NOT NULL UNIQUE, snapshot TEXT NOT NULL);
CREATE TABLE images(hash TEXT PRIMARY KEY, mime_type TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE pairing_codes(code_hash TEXT PRIMARY KEY, expires_at INTEGER NOT NULL, used_by TEXT);
CREATE TABLE devices(id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE, register TEXT NOT NULL, paired_at TEXT NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),
    employee_id TEXT NOT NULL REFERENCES employees(id), expires_at INTEGER NOT NULL);
CREATE TABLE quotas(id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),
    variant_id TEXT NOT NULL REFERENCES products(variant_id), warehouse_id TEXT NOT NULL,
    generation INTEGER NOT NULL, granted_milli INTEGER NOT NULL,
    consumed_milli INTEGER NOT NULL DEFAULT 0 CHECK(consumed_milli BETWEEN 0 AND granted_milli),
    status TEXT NOT NULL);
CREATE TABLE events(device_id TEXT NOT NULL REFERENCES devices(id), sequence INTEGER NOT NULL,
    event_id TEXT NOT NULL UNIQUE, type TEXT, payload_hash TEXT NOT NULL, status TEXT NOT NULL,
    envelope TEXT NOT NULL, acknowledgement TEXT NOT NULL, received_at TEXT NOT NULL,
    PRIMARY KEY(device_id, sequence));
CREATE TABLE documents(sale_id TEXT PRIMARY KEY, change_sequence INTEGER NOT NULL UNIQUE, snapshot TEXT NOT NULL);
CREATE TABLE payment_requests(operation_id TEXT PRIMARY KEY, document_id TEXT NOT NULL, request TEXT NOT NULL,
    reference_key TEXT);
CREATE UNIQUE INDEX payment_reference ON payment_requests(reference_key) WHERE reference_key IS NOT NULL;
)SQL");
    setMeta("server_id", newId());
    setMeta("shop_id", newId());
    setMeta("epoch", newId());
    setMeta("signing_public_key", signing.publicKey());
    setMeta("warehouse_id", newId());
    setMeta("business_profile_id", newId());
    setMeta("catalog_generation", "1");
    setMeta("catalog_sequence", "0");
    setMeta("document_sequence", "0");
    setMeta("created_at", isoUtc(nowMillis()));

    json categories = json::array();
    std::map<std::string, std::string> categoryIds;
    for (const DemoCategory& c : demoCategories()) {
        const std::string id = newId();
        categoryIds[c.key] = id;
        categories.push_back({{"id", id}, {"name", c.name}});
    }
    setMeta("categories", canonicalJson(categories));

    for (const DemoProduct& p : demoProducts()) {
        const std::string png = solidPng(p.colour);
        const std::string hash = crypto::toHex(crypto::sha256(png));
        SQLite::Statement img(*_db, "INSERT OR IGNORE INTO images(hash,mime_type,data) VALUES(?,?,?)");
        img.bind(1, hash);
        img.bind(2, "image/png");
        img.bind(3, png.data(), static_cast<int>(png.size()));
        img.exec();
        json snapshot = {
            {"variant_id", newId()},
            {"product_id", newId()},
            {"name", p.name},
            {"sku", p.sku},
            {"barcode", p.barcode},
            {"active", true},
            {"desktop_hidden", false},
            {"quantity_scale", p.quantityScale},
            {"track_units", false},
            {"unit", p.quantityScale == 3 ? "kg" : "pièce"},
            {"unit_price_xof", p.unitPriceXof},
            {"price_revision_id", newId()},
            {"physical_milli", p.physicalMilli},
            {"reserved_milli", 0},
            {"warehouse_id", meta("warehouse_id")},
            {"category_ids", json::array({categoryIds.at(p.category)})},
            {"images", json::array({{{"hash", hash}, {"mime_type", "image/png"}}})},
        };
        saveProduct(std::move(snapshot));
    }

    for (const DemoEmployee& e : demoEmployees()) {
        const std::string password = readableSecret(4) + "-" + readableSecret(4) + "-" + readableSecret(4);
        _credentials.push_back({e.username, password, e.displayName, e.role});
        SQLite::Statement q(*_db, "INSERT INTO employees(id,username,display_name,role,password_hash,permissions) "
                                  "VALUES(?,?,?,?,?,?)");
        q.bind(1, newId());
        q.bind(2, e.username);
        q.bind(3, e.displayName);
        q.bind(4, e.role);
        q.bind(5, hashPassword(password));
        q.bind(6, canonicalJson(json(e.permissions)));
        q.exec();
    }
    json credentials = json::array();
    for (const DemoCredential& c : _credentials) {
        credentials.push_back(
            {{"username", c.username}, {"password", c.password}, {"display_name", c.displayName}, {"role", c.role}});
    }
    // The demo passwords are shown at every start, so they are kept; owner-only, beside the database.
    writeOwnerOnly(dir / kCredentialsFile, credentials.dump(2) + "\n");
    tx.commit();
}

void SimulatorStore::loadSecrets() {
    const fs::path dir(_options.dataDir);
    _signingKey = std::make_unique<DeviceKeys>(DeviceKeys::fromJson(json::parse(readFile(dir / kSigningKeyFile))));
    _signingPublicKey = _signingKey->publicKey();
    if (_signingPublicKey != meta("signing_public_key")) {
        throw std::runtime_error("the signing key file does not match the shop database (use --reset)");
    }
    if (!fs::exists(certificatePath()) || !fs::exists(certificateKeyPath())) {
        throw std::runtime_error("the certificate files are missing from the data folder (use --reset)");
    }
    if (_credentials.empty()) {
        const json stored = json::parse(readFile(dir / kCredentialsFile));
        for (const json& c : stored) {
            _credentials.push_back({c.at("username").get<std::string>(), c.at("password").get<std::string>(),
                                    c.at("display_name").get<std::string>(), c.at("role").get<std::string>()});
        }
    }
}

void SimulatorStore::issuePairingCodes() {
    SQLite::Transaction tx(*_db);
    const std::int64_t now = nowMillis();
    SQLite::Statement purge(*_db, "DELETE FROM pairing_codes WHERE used_by IS NULL AND expires_at<=?");
    purge.bind(1, static_cast<std::int64_t>(now));
    purge.exec();
    for (int i = 0; i < std::max(1, _options.pairingCodes); ++i) {
        const std::string code = readableSecret(4) + "-" + readableSecret(4);
        SQLite::Statement q(*_db, "INSERT INTO pairing_codes(code_hash,expires_at) VALUES(?,?)");
        q.bind(1, tokenHash(code));
        q.bind(2, static_cast<std::int64_t>(now + kPairingCodeMillis));
        q.exec();
        _pairingCodes.push_back(code);
    }
    tx.commit();
}

// The numbered products asked for at start-up, each added once (a restart with the same number adds none). Up to
// 200 000 of them: one prepared statement and one sequence counter for the whole batch, not a lookup, a counter
// update and a statement prepared again for each product.
void SimulatorStore::ensureExtraProducts() {
    if (_options.extraProducts <= 0) {
        return;
    }
    SQLite::Transaction tx(*_db);
    const std::string warehouse = meta("warehouse_id");
    const json categories = json::parse(meta("categories"));
    json categoryIds = json::array();
    bool platform = false;
    if (!categories.empty()) {
        categoryIds.push_back(categories.front().at("id"));
        platform = categories.front().value("origin", "local") == "platform";
    }
    std::set<std::string> existing;
    {
        SQLite::Statement known(*_db, "SELECT variant_id FROM products WHERE variant_id LIKE 'e%'");
        while (known.executeStep()) {
            existing.insert(known.getColumn(0).getString());
        }
    }
    std::int64_t sequence = std::stoll(meta("catalog_sequence"));
    SQLite::Statement insert(*_db, "INSERT INTO products(variant_id,sequence,snapshot) VALUES(?,?,?)");
    for (int i = 1; i <= _options.extraProducts; ++i) {
        char variant[40];
        std::snprintf(variant, sizeof variant, "e%07d-0000-4000-8000-000000000000", i);
        if (existing.count(variant) > 0) {
            continue;
        }
        char productId[40];
        std::snprintf(productId, sizeof productId, "f%07d-0000-4000-8000-000000000000", i);
        char name[32];
        std::snprintf(name, sizeof name, "Article %05d", i);
        char sku[32];
        std::snprintf(sku, sizeof sku, "ART-%05d", i);
        json snapshot = {
            {"variant_id", variant},
            {"product_id", productId},
            {"name", name},
            {"sku", sku},
            {"barcode", std::to_string(2'100'000'000'000LL + i)},
            {"active", true},
            {"desktop_hidden", false},
            {"quantity_scale", 0},
            {"track_units", false},
            {"unit", "pièce"},
            {"unit_price_xof", 100 + (i * 37) % 9900},
            {"price_revision_id", newId()},
            {"physical_milli", 1000 * (1 + i % 50)},
            {"reserved_milli", 0},
            {"warehouse_id", warehouse},
            {"category_ids", categoryIds},
            {"origin", platform ? "platform" : "local"},
            {"cost_known", true},
        };
        if (platform) {
            snapshot["source_active"] = true;
            snapshot["platform_stock"] = {{"quantity_milli", snapshot.at("physical_milli")}};
        }
        // As saveProduct writes it: a new catalogue sequence for each product.
        snapshot["sequence"] = ++sequence;
        insert.bind(1, std::string(variant));
        insert.bind(2, static_cast<std::int64_t>(sequence));
        insert.bind(3, canonicalJson(snapshot));
        insert.exec();
        insert.reset();
    }
    setMeta("catalog_sequence", std::to_string(sequence));
    _categoryCounts.reset();
    tx.commit();
}

// The demo's product tracked by unit, with its units in stock; added to a shop made before it existed.
void SimulatorStore::ensureTrackedProduct() {
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS units(variant_id TEXT NOT NULL REFERENCES products(variant_id), "
              "identifier TEXT NOT NULL, unit_key TEXT NOT NULL, status TEXT NOT NULL, sale_id TEXT, "
              "PRIMARY KEY(variant_id, unit_key))");
    _db->exec("CREATE INDEX IF NOT EXISTS units_by_key ON units(unit_key)");
    if (optionalMeta("tracked_variant_id")) {
        tx.commit();
        return;
    }
    const DemoTrackedProduct& demo = demoTrackedProduct();
    json categories = json::parse(meta("categories"));
    std::string categoryId;
    for (const json& c : categories) {
        if (c.at("name") == demo.categoryName) {
            categoryId = c.at("id").get<std::string>();
        }
    }
    if (categoryId.empty()) {
        categoryId = newId();
        categories.push_back({{"id", categoryId}, {"name", demo.categoryName}});
        setMeta("categories", canonicalJson(categories));
    }
    const DemoProduct& p = demo.product;
    const std::string png = solidPng(p.colour);
    const std::string hash = crypto::toHex(crypto::sha256(png));
    SQLite::Statement img(*_db, "INSERT OR IGNORE INTO images(hash,mime_type,data) VALUES(?,?,?)");
    img.bind(1, hash);
    img.bind(2, "image/png");
    img.bind(3, png.data(), static_cast<int>(png.size()));
    img.exec();
    const std::string variantId = demo.variantId;
    saveProduct({
        {"variant_id", variantId},
        {"product_id", newId()},
        {"name", p.name},
        {"sku", p.sku},
        {"barcode", p.barcode},
        {"active", true},
        {"desktop_hidden", false},
        {"quantity_scale", 0},
        {"track_units", true},
        {"unit", "pièce"},
        {"unit_price_xof", p.unitPriceXof},
        {"price_revision_id", newId()},
        {"physical_milli", static_cast<std::int64_t>(demo.identifiers.size()) * 1000},
        {"reserved_milli", 0},
        {"warehouse_id", meta("warehouse_id")},
        {"category_ids", json::array({categoryId})},
        {"images", json::array({{{"hash", hash}, {"mime_type", "image/png"}}})},
    });
    for (const std::string& identifier : demo.identifiers) {
        SQLite::Statement q(*_db, "INSERT INTO units(variant_id,identifier,unit_key,status) VALUES(?,?,?,'in_stock')");
        q.bind(1, variantId);
        q.bind(2, identifier);
        q.bind(3, unitIdentifierKey(identifier));
        q.exec();
    }
    setMeta("tracked_variant_id", variantId);
    tx.commit();
}

std::optional<std::string> SimulatorStore::optionalMeta(const std::string& key) {
    SQLite::Statement q(*_db, "SELECT value FROM meta WHERE key=?");
    q.bind(1, key);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return q.getColumn(0).getString();
}

void SimulatorStore::requireWarehouse(const std::string& warehouseId) {
    if (warehouseId != meta("warehouse_id")) {
        throw ApiError(404, "unknown_warehouse", "Entrepôt inconnu du serveur local.");
    }
}

std::string SimulatorStore::meta(const std::string& key) {
    SQLite::Statement q(*_db, "SELECT value FROM meta WHERE key=?");
    q.bind(1, key);
    if (!q.executeStep()) {
        throw std::runtime_error("missing shop setting " + key);
    }
    return q.getColumn(0).getString();
}

void SimulatorStore::setMeta(const std::string& key, const std::string& value) {
    SQLite::Statement q(*_db,
                        "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
}

std::int64_t SimulatorStore::nextCounter(const std::string& key) {
    const std::int64_t next = std::stoll(meta(key)) + 1;
    setMeta(key, std::to_string(next));
    return next;
}

json SimulatorStore::product(const std::string& variantId) {
    SQLite::Statement q(*_db, "SELECT snapshot FROM products WHERE variant_id=?");
    q.bind(1, variantId);
    if (!q.executeStep()) {
        return nullptr;
    }
    return json::parse(q.getColumn(0).getString());
}

void SimulatorStore::saveProduct(json snapshot) {
    // Every change gets a new catalogue sequence, so the register's "newer or equal wins" keeps it.
    _categoryCounts.reset();
    const std::int64_t sequence = nextCounter("catalog_sequence");
    snapshot["sequence"] = sequence;
    SQLite::Statement q(*_db,
                        "INSERT INTO products(variant_id,sequence,snapshot) VALUES(?,?,?) "
                        "ON CONFLICT(variant_id) DO UPDATE SET sequence=excluded.sequence,snapshot=excluded.snapshot");
    q.bind(1, snapshot.at("variant_id").get<std::string>());
    q.bind(2, static_cast<std::int64_t>(sequence));
    q.bind(3, canonicalJson(snapshot));
    q.exec();
}

json SimulatorStore::catalogPage(std::int64_t after) {
    SQLite::Statement q(*_db, "SELECT sequence,snapshot FROM products WHERE sequence>? ORDER BY sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(after));
    q.bind(2, kCatalogPageSize + 1);
    json items = json::array();
    std::int64_t cursor = after;
    bool more = false;
    const json categories = json::parse(optionalMeta("categories").value_or("[]"));
    while (q.executeStep()) {
        if (static_cast<int>(items.size()) == kCatalogPageSize) {
            more = true;
            break;
        }
        cursor = q.getColumn(0).getInt64();
        json item = json::parse(q.getColumn(1).getString());
        decorateProduct(item, categories);
        items.push_back(std::move(item));
    }
    return {{"generation", std::stoll(meta("catalog_generation"))},
            {"items", std::move(items)},
            {"has_more", more},
            {"cursor", cursor}};
}

json SimulatorStore::quotaObject(const std::string& quotaId) {
    SQLite::Statement q(*_db, "SELECT id,device_id,variant_id,warehouse_id,generation,granted_milli,consumed_milli,"
                              "status FROM quotas WHERE id=?");
    q.bind(1, quotaId);
    if (!q.executeStep()) {
        return nullptr;
    }
    const json p = product(q.getColumn(2).getString());
    // The quota carries the product data a quota sale prices and checks with, as the catalogue has it now.
    return {{"id", q.getColumn(0).getString()},
            {"device_id", q.getColumn(1).getString()},
            {"variant_id", q.getColumn(2).getString()},
            {"warehouse_id", q.getColumn(3).getString()},
            {"generation", q.getColumn(4).getInt64()},
            {"quantity_granted_milli", q.getColumn(5).getInt64()},
            {"quantity_consumed_milli", q.getColumn(6).getInt64()},
            {"status", q.getColumn(7).getString()},
            {"name", p.at("name")},
            {"sku", p.at("sku")},
            {"active", p.at("active")},
            {"quantity_scale", p.at("quantity_scale")},
            {"track_units", p.at("track_units")},
            {"unit_price_xof", p.at("unit_price_xof")},
            {"price_revision_id", p.at("price_revision_id")}};
}

json SimulatorStore::deviceQuotas(const std::string& deviceId) {
    SQLite::Statement q(*_db, "SELECT id FROM quotas WHERE device_id=? ORDER BY rowid");
    q.bind(1, deviceId);
    std::vector<std::string> ids;
    while (q.executeStep()) {
        ids.push_back(q.getColumn(0).getString());
    }
    json out = json::array();
    for (const std::string& id : ids) {
        out.push_back(quotaObject(id));
    }
    return out;
}

void SimulatorStore::grantQuota(const std::string& deviceId, std::size_t productIndex, std::int64_t grantedMilli,
                                const std::string& status) {
    SQLite::Statement find(*_db, "SELECT variant_id FROM products ORDER BY rowid LIMIT 1 OFFSET ?");
    find.bind(1, static_cast<std::int64_t>(productIndex));
    if (!find.executeStep()) {
        return;
    }
    const std::string variantId = find.getColumn(0).getString();
    json p = product(variantId);
    const std::int64_t free = p.at("physical_milli").get<std::int64_t>() - p.at("reserved_milli").get<std::int64_t>();
    const std::int64_t granted = std::min(grantedMilli, free);
    if (granted <= 0) {
        return;
    }
    // The granted quantity is set aside on the server, so online sales cannot sell it twice.
    p["reserved_milli"] = p.at("reserved_milli").get<std::int64_t>() + granted;
    saveProduct(p);
    SQLite::Statement q(*_db,
                        "INSERT INTO quotas(id,device_id,variant_id,warehouse_id,generation,granted_milli,status) "
                        "VALUES(?,?,?,?,1,?,?)");
    q.bind(1, newId());
    q.bind(2, deviceId);
    q.bind(3, variantId);
    q.bind(4, meta("warehouse_id"));
    q.bind(5, static_cast<std::int64_t>(granted));
    q.bind(6, status);
    q.exec();
}

json SimulatorStore::document(const std::string& saleId) {
    SQLite::Statement q(*_db, "SELECT snapshot FROM documents WHERE sale_id=?");
    q.bind(1, saleId);
    if (!q.executeStep()) {
        return nullptr;
    }
    return json::parse(q.getColumn(0).getString());
}

void SimulatorStore::saveDocument(json account) {
    const std::int64_t sequence = nextCounter("document_sequence");
    account["change_sequence"] = sequence;
    SQLite::Statement q(*_db, "INSERT INTO documents(sale_id,change_sequence,snapshot) VALUES(?,?,?) "
                              "ON CONFLICT(sale_id) DO UPDATE SET change_sequence=excluded.change_sequence,"
                              "snapshot=excluded.snapshot");
    q.bind(1, account.at("sale_id").get<std::string>());
    q.bind(2, static_cast<std::int64_t>(sequence));
    q.bind(3, canonicalJson(account));
    q.exec();
}

SimulatorStore::Device SimulatorStore::requireDevice(const std::string& token) {
    if (token.empty()) {
        throw ApiError(401, "device_unauthorized", "Caisse non reconnue. Associez-la de nouveau au serveur.");
    }
    SQLite::Statement q(*_db, "SELECT id,name,public_key,register,last_sequence FROM devices WHERE token_hash=?");
    q.bind(1, tokenHash(token));
    if (!q.executeStep() || deviceRevoked(q.getColumn(0).getString())) {
        throw ApiError(401, "device_unauthorized", "Caisse non reconnue. Associez-la de nouveau au serveur.");
    }
    return {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
            json::parse(q.getColumn(3).getString()), q.getColumn(4).getInt64()};
}

SimulatorStore::Session SimulatorStore::requireSession(const Device& device, const std::string& token,
                                                       const char* permission) {
    if (token.empty()) {
        throw ApiError(401, "session_expired", "La session a expiré. Connectez-vous à votre compte employé.");
    }
    SQLite::Statement q(*_db, "SELECT e.id,e.username,e.display_name,e.permissions FROM sessions s "
                              "JOIN employees e ON e.id=s.employee_id WHERE s.token_hash=? AND s.device_id=? "
                              "AND s.expires_at>?");
    q.bind(1, tokenHash(token));
    q.bind(2, device.id);
    q.bind(3, static_cast<std::int64_t>(nowMillis()));
    if (!q.executeStep()) {
        throw ApiError(401, "session_expired", "La session a expiré. Connectez-vous à votre compte employé.");
    }
    Session s{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
              json::parse(q.getColumn(3).getString())};
    if (permission != nullptr &&
        std::find(s.permissions.begin(), s.permissions.end(), permission) == s.permissions.end()) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
    return s;
}

void SimulatorStore::requireSignedIn(const std::string& deviceToken, const std::string& sessionToken) {
    requireSession(requireDevice(deviceToken), sessionToken);
}

std::pair<std::string, json> SimulatorStore::signedInEmployee(const std::string& deviceToken,
                                                              const std::string& sessionToken) {
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken);
    return {device.id, session.permissions};
}

void SimulatorStore::requireStockManager(const std::string& deviceToken, const std::string& sessionToken) {
    requireSession(requireDevice(deviceToken), sessionToken, "stock.manage");
}

void SimulatorStore::requireCatalogManager(const std::string& deviceToken, const std::string& sessionToken) {
    requireSession(requireDevice(deviceToken), sessionToken, "catalog.manage");
}

void SimulatorStore::requireMessaging(const std::string& deviceToken, const std::string& sessionToken) {
    const Session session = requireSession(requireDevice(deviceToken), sessionToken, "catalog.manage");
    if (std::find(session.permissions.begin(), session.permissions.end(), "devices.pair") ==
        session.permissions.end()) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
}

void SimulatorStore::authorizeDevice(const std::string& deviceToken, const std::string& deviceId) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    if (!deviceId.empty() && device.id != deviceId) {
        throw ApiError(403, "device_unauthorized", "Ce jeton n’appartient pas à cette caisse.");
    }
}

std::pair<std::string, std::string> SimulatorStore::scanRegister(const std::string& deviceToken,
                                                                 const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    return {device.id, device.name};
}

json SimulatorStore::health() {
    std::lock_guard lock(_mutex);
    return {{"server_id", meta("server_id")},
            {"epoch", meta("epoch")},
            {"signing_public_key", _signingPublicKey},
            {"shop_id", meta("shop_id")},
            {"service", "tellaro-store-simulator"}};
}

json SimulatorStore::pairConfirm(const json& body) {
    std::lock_guard lock(_mutex);
    if (_failedPairings >= kMaxFailedPairings) {
        throw ApiError(429, "pairing_locked",
                       "Trop de codes d’association erronés. Redémarrez le serveur pour obtenir un nouveau code.");
    }
    const json& code = field(body, "pairing_code");
    const json& name = field(body, "name");
    const json& publicKey = field(body, "public_key");
    if (!isText(code) || code.get_ref<const std::string&>().empty() || code.get_ref<const std::string&>().size() > 64) {
        throw ApiError(422, "invalid_pairing_code", "Champ obligatoire ou invalide : pairing_code.");
    }
    const std::string deviceName = requiredText(name, "name", 80);
    crypto::Bytes keyBytes;
    if (!isText(publicKey) || !crypto::base64Decode(publicKey.get_ref<const std::string&>(), keyBytes) ||
        keyBytes.size() != 32) {
        throw ApiError(422, "invalid_public_key", "Champ obligatoire ou invalide : public_key.");
    }
    std::string normalised = trimmedText(code.get_ref<const std::string&>());
    for (char& c : normalised) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A register account's own code pairs that further register.
    if (auto account = pairAccountCode(tokenHash(normalised), deviceName, publicKey.get<std::string>())) {
        return *account;
    }
    SQLite::Transaction tx(*_db);
    SQLite::Statement find(*_db, "SELECT 1 FROM pairing_codes WHERE code_hash=? AND used_by IS NULL AND expires_at>?");
    find.bind(1, tokenHash(normalised));
    find.bind(2, static_cast<std::int64_t>(nowMillis()));
    if (!find.executeStep()) {
        ++_failedPairings;
        throw ApiError(403, "invalid_pairing_code", "Code d’association invalide, déjà utilisé ou expiré.");
    }
    const std::string deviceId = newId();
    const std::string deviceToken = randomToken();
    const json registerObject = {{"id", newId()}, {"name", deviceName}, {"is_primary", true}};
    SQLite::Statement use(*_db, "UPDATE pairing_codes SET used_by=? WHERE code_hash=?");
    use.bind(1, deviceId);
    use.bind(2, tokenHash(normalised));
    use.exec();
    SQLite::Statement add(*_db,
                          "INSERT INTO devices(id,name,public_key,token_hash,register,paired_at) VALUES(?,?,?,?,?,?)");
    add.bind(1, deviceId);
    add.bind(2, deviceName);
    add.bind(3, publicKey.get<std::string>());
    add.bind(4, tokenHash(deviceToken));
    add.bind(5, canonicalJson(registerObject));
    add.bind(6, isoUtc(nowMillis()));
    add.exec();
    // Every register gets one quota it may sell from at once and one it must acknowledge first.
    grantQuota(deviceId, 11, 20000, "active");
    grantQuota(deviceId, 9, 10000, "proposed");
    tx.commit();
    return {{"device_id", deviceId},      {"device_token", deviceToken},    {"epoch", meta("epoch")},
            {"shop_id", meta("shop_id")}, {"server_id", meta("server_id")}, {"server_public_key", _signingPublicKey},
            {"register", registerObject}};
}

json SimulatorStore::login(const std::string& deviceToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const json& username = field(body, "username");
    const json& password = field(body, "password");
    if (!isText(username) || !isText(password)) {
        throw ApiError(422, "invalid_credentials", "Identifiant ou mot de passe incorrect.");
    }
    SQLite::Statement q(*_db, "SELECT id,display_name,password_hash,permissions FROM employees WHERE username=?");
    q.bind(1, username.get<std::string>());
    const bool found = q.executeStep();
    // The hash is computed even for an unknown name, so the answer time does not tell which names exist.
    const std::string stored = found ? q.getColumn(2).getString() : hashPassword("-");
    if (!checkPassword(password.get<std::string>(), stored) || !found) {
        throw ApiError(401, "invalid_credentials", "Identifiant ou mot de passe incorrect.");
    }
    const std::string employeeId = q.getColumn(0).getString();
    const std::string displayName = q.getColumn(1).getString();
    const json permissions = json::parse(q.getColumn(3).getString());
    const json registerObject =
        loginRegister(device.id, device.registerObject, employeeId, username.get<std::string>());
    const std::int64_t now = nowMillis();
    const json claims = {{"device_id", device.id},
                         {"shop_id", meta("shop_id")},
                         {"epoch", meta("epoch")},
                         {"issued_at", isoUtc(now)},
                         {"expires_at", isoUtc(now + kLeaseMillis)},
                         {"permissions", permissions},
                         {"employee_name", displayName},
                         {"employee_id", employeeId}};
    const std::string sessionToken = randomToken();
    SQLite::Statement add(*_db, "INSERT INTO sessions(token_hash,device_id,employee_id,expires_at) VALUES(?,?,?,?)");
    add.bind(1, tokenHash(sessionToken));
    add.bind(2, device.id);
    add.bind(3, employeeId);
    add.bind(4, static_cast<std::int64_t>(now + kSessionMillis));
    add.exec();
    return {{"session_token", sessionToken},
            {"offline_lease", {{"claims", claims}, {"signature", _signingKey->sign(claims)}}},
            {"register", registerObject},
            {"permissions", permissions},
            {"employee_id", employeeId},
            {"display_name", displayName}};
}

json SimulatorStore::bootstrap(const std::string& deviceToken, const std::string& sessionToken) {
    json answer = shopBootstrap(deviceToken, sessionToken);
    addCatalogueBootstrap(answer);
    // The start option's choices win over the defaults.
    for (const auto& [name, on] : _options.capabilities) {
        answer["capabilities"][name] = on;
    }
    if (!_options.platformSiteUrl.empty()) {
        answer["platform_shop"]["site_url"] = _options.platformSiteUrl;
    }
    return answer;
}

json SimulatorStore::shopBootstrap(const std::string& deviceToken, const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken);
    return {{"epoch", meta("epoch")},
            {"server_id", meta("server_id")},
            {"shop_id", meta("shop_id")},
            {"last_sequence", device.lastSequence},
            {"shop", {{"id", meta("shop_id")}, {"name", "Épicerie Wend-Panga"}, {"currency", "XOF"}}},
            {"warehouses", json::array({{{"id", meta("warehouse_id")}, {"name", "Magasin principal"}}})},
            {"categories", json::parse(meta("categories"))},
            {"business_profile", businessProfileObject()},
            {"capabilities",
             {{"customer_directory", true},
              {"grocery_receipts", true},
              {"ticket_customers", true},
              {"manual_invoices", true},
              {"document_accounts", true},
              {"product_categories", true},
              {"scan_companion", true},
              {"scan_unit_entry", true},
              {"unit_identifiers", true},
              {"proforma_invoices", true},
              {"platform_stock_publish", true},
              {"platform_workspace", true},
              {"multi_register_installation", true},
              {"register_accounts", true},
              {"platform_messaging", true},
              {"platform_messaging_cache", true},
              {"platform_notifications", true},
              {"platform_community", true},
              {"platform_reviews_cache", true},
              {"statistics", true},
              {"statistics_customer_filters", true},
              {"stock_history", true},
              {"platform_subscription", true},
              {"platform_finance", true}}},
            {"permissions", session.permissions},
            {"employee", {{"id", session.employeeId}, {"display_name", session.displayName}}},
            {"register", device.registerObject},
            {"catalog", catalogPage(0)},
            {"quotas", deviceQuotas(device.id)}};
}

json SimulatorStore::catalogChanges(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    return catalogPage(parseCursor(cursor));
}

std::string SimulatorStore::catalogChangesText(const std::string& deviceToken, const std::string& sessionToken,
                                               const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    const std::int64_t after = parseCursor(cursor);
    // Read through the sequence's index: no walk of the catalogue.
    std::string state = meta("catalog_generation") + '\n' + optionalMeta("categories").value_or("[]") + '\n' +
                        std::to_string(_db->execAndGet("SELECT coalesce(max(sequence),0) FROM products").getInt64());
    if (state != _catalogPageTexts.state) {
        _catalogPageTexts = {std::move(state), {}};
    }
    const auto kept = _catalogPageTexts.pages.find(after);
    if (kept != _catalogPageTexts.pages.end()) {
        return kept->second;
    }
    return _catalogPageTexts.pages.emplace(after, canonicalJson(catalogPage(after))).first->second;
}

json SimulatorStore::catalogImage(const std::string& deviceToken, const std::string& hash) {
    std::lock_guard lock(_mutex);
    // Pictures are no secret of an employee: the register may load them before anyone signs in.
    requireDevice(deviceToken);
    static const std::regex shape("^[0-9a-f]{64}$");
    if (!std::regex_match(hash, shape)) {
        throw ApiError(400, "invalid_image_hash", "Identifiant invalide : hash.");
    }
    SQLite::Statement q(*_db, "SELECT mime_type,data FROM images WHERE hash=?");
    q.bind(1, hash);
    if (!q.executeStep()) {
        throw ApiError(404, "image_not_found", "Image introuvable sur le serveur.");
    }
    const SQLite::Column data = q.getColumn(1);
    const auto* bytes = static_cast<const std::uint8_t*>(data.getBlob());
    return {{"hash", hash},
            {"mime_type", q.getColumn(0).getString()},
            {"bytes_base64", crypto::base64Encode(crypto::Bytes(bytes, bytes + data.getBytes()))}};
}

json SimulatorStore::acknowledgeQuota(const std::string& deviceToken, const std::string& sessionToken,
                                      const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    const json& id = field(body, "quota_grant_id");
    const json& generation = field(body, "generation");
    if (!isText(id) || !isInt(generation)) {
        throw ApiError(422, "invalid_quota", "Champ obligatoire ou invalide : quota_grant_id.");
    }
    SQLite::Transaction tx(*_db);
    SQLite::Statement q(*_db, "SELECT generation,status FROM quotas WHERE id=? AND device_id=?");
    q.bind(1, id.get<std::string>());
    q.bind(2, device.id);
    if (!q.executeStep()) {
        throw ApiError(404, "unknown_quota", "Quota inconnu pour cette caisse.");
    }
    if (q.getColumn(0).getInt64() != generation.get<std::int64_t>()) {
        throw ApiError(409, "quota_generation_changed", "Génération de quota modifiée ; examen requis.");
    }
    const std::string status = q.getColumn(1).getString();
    q.reset();
    if (status == "proposed") {
        SQLite::Statement up(*_db, "UPDATE quotas SET status='active' WHERE id=?");
        up.bind(1, id.get<std::string>());
        up.exec();
    }
    tx.commit();
    const json quota = quotaObject(id.get<std::string>());
    return {{"status", quota.at("status")}, {"quota", quota}};
}

json SimulatorStore::documentChanges(const std::string& deviceToken, const std::string& sessionToken,
                                     const std::string& cursor) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    const std::int64_t after = parseCursor(cursor);
    SQLite::Statement q(*_db, "SELECT change_sequence,snapshot FROM documents WHERE change_sequence>? "
                              "ORDER BY change_sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(after));
    q.bind(2, kDocumentPageSize + 1);
    json items = json::array();
    std::int64_t next = after;
    bool more = false;
    while (q.executeStep()) {
        if (static_cast<int>(items.size()) == kDocumentPageSize) {
            more = true;
            break;
        }
        next = q.getColumn(0).getInt64();
        items.push_back(json::parse(q.getColumn(1).getString()));
    }
    return {{"cursor", next}, {"has_more", more}, {"items", std::move(items)}};
}

json SimulatorStore::documentPayment(const std::string& deviceToken, const std::string& sessionToken,
                                     const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken, "sales.record");
    if (!body.is_object()) {
        throw ApiError(400, "invalid_json", "Les données reçues sont dans un format incorrect.");
    }
    const std::string operationId = uuidValue(field(body, "operation_id"), "operation_id");
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT request,document_id FROM payment_requests WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Ce règlement possède déjà un autre contenu.");
        }
        // The same request again (a lost answer): the account as it stands, which lists the payment.
        return document(known.getColumn(1).getString());
    }
    known.reset();

    const json& documentIdValue = field(body, "document_id");
    std::string documentId;
    try {
        documentId = uuidValue(documentIdValue, "document_id");
    } catch (const DomainError&) {
        throw ApiError(404, "unknown_document", "Document inconnu du serveur.");
    }
    json account = document(documentId);
    if (account.is_null()) {
        throw ApiError(404, "unknown_document", "Document inconnu du serveur.");
    }
    const json& amountValue = field(body, "amount_xof");
    if (!isInt(amountValue) || amountValue.get<std::int64_t>() < 1 || amountValue.get<std::int64_t>() > kMaxAmountXof) {
        throw ApiError(422, "invalid_amount", "Montant du règlement invalide.");
    }
    const std::int64_t amount = amountValue.get<std::int64_t>();
    const json& method = field(body, "method");
    if (!isText(method) || (method != "cash" && method != "mobile_money" && method != "card")) {
        throw ApiError(422, "unsupported_payment", "Moyen de paiement non pris en charge.");
    }
    const json& reference = field(body, "reference");
    if (!reference.is_null() && !isText(reference)) {
        throw ApiError(422, "invalid_reference", "Valeur invalide : reference.");
    }
    const std::string referenceText = reference.is_null() ? "" : trimmedText(reference.get<std::string>());
    if (utf16Length(referenceText) > 160) {
        throw ApiError(422, "invalid_reference", "Valeur invalide : reference.");
    }
    if (method != "cash" && referenceText.empty()) {
        throw ApiError(422, "payment_reference_required",
                       "Indiquez la référence de la transaction pour ce moyen de paiement.");
    }
    std::string referenceKey;
    if (!referenceText.empty()) {
        referenceKey = method.get<std::string>() + ":" + toUtf8(toQString(referenceText).toUpper());
        SQLite::Statement used(*_db, "SELECT 1 FROM payment_requests WHERE reference_key=?");
        used.bind(1, referenceKey);
        if (used.executeStep()) {
            throw ApiError(409, "payment_reference_used", "Cette référence de paiement a déjà été enregistrée.");
        }
    }
    const std::int64_t total = account.at("total_xof").get<std::int64_t>();
    const std::int64_t paid = account.value("paid_xof", std::int64_t{0});
    if (amount > total - paid) {
        throw ApiError(422, "payment_exceeds_balance", "Le montant dépasse le reste à payer de ce document.");
    }
    json payment = {{"id", operationId},      {"document_id", documentId},        {"amount_xof", amount},
                    {"method", method},       {"reference", reference},           {"created_at", isoUtc(nowMillis())},
                    {"device_id", device.id}, {"employee_id", session.employeeId}};
    account["payments"].push_back(payment);
    account["paid_xof"] = paid + amount;
    account["payment_status"] = paymentStatus(total, paid + amount);
    saveDocument(account);
    SQLite::Statement add(*_db, "INSERT INTO payment_requests(operation_id,document_id,request,reference_key) "
                                "VALUES(?,?,?,?)");
    add.bind(1, operationId);
    add.bind(2, documentId);
    add.bind(3, requestText);
    if (referenceKey.empty()) {
        add.bind(4);
    } else {
        add.bind(4, referenceKey);
    }
    add.exec();
    tx.commit();
    return document(documentId);
}

json SimulatorStore::availableUnits(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& variantId, const std::string& warehouseId,
                                    const std::string& search) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    std::string variant;
    try {
        variant = uuidValue(json(variantId), "variant_id");
    } catch (const DomainError& e) {
        throw ApiError(400, e.code(), e.message());
    }
    requireWarehouse(warehouseId);
    if (!isValidUtf8(search) || utf16Length(search) > 128) {
        throw ApiError(422, "invalid_search", "Valeur invalide : search.");
    }
    if (product(variant).is_null()) {
        throw ApiError(404, "unknown_product", "Produit inconnu du serveur local.");
    }
    const std::string wanted = unitIdentifierKey(search);
    SQLite::Statement q(*_db, "SELECT identifier,unit_key FROM units WHERE variant_id=? AND status='in_stock' "
                              "ORDER BY unit_key");
    q.bind(1, variant);
    json items = json::array();
    bool more = false;
    while (q.executeStep()) {
        if (q.getColumn(1).getString().find(wanted) == std::string::npos) {
            continue;
        }
        if (static_cast<int>(items.size()) == kUnitPageSize) {
            more = true;
            break;
        }
        items.push_back(q.getColumn(0).getString());
    }
    return {{"items", std::move(items)}, {"has_more", more}};
}

json SimulatorStore::scanLookup(const std::string& deviceToken, const std::string& sessionToken,
                                const std::string& codeText, const std::string& warehouseId) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    requireWarehouse(warehouseId);
    std::string code;
    try {
        code = scanCode(json(codeText));
    } catch (const DomainError& e) {
        throw ApiError(422, e.code(), e.message());
    } catch (const std::exception&) {
        throw ApiError(422, "invalid_code", "Code scanné invalide.");
    }
    const std::string alternative = scanBarcodeAlternative(code);
    const auto available = [](const json& p) {
        return std::max<std::int64_t>(0, p.at("physical_milli").get<std::int64_t>() -
                                             p.at("reserved_milli").get<std::int64_t>());
    };
    SQLite::Statement products(*_db, "SELECT snapshot FROM products ORDER BY rowid");
    while (products.executeStep()) {
        const json p = json::parse(products.getColumn(0).getString());
        if (p.at("active") != json(true)) {
            continue;
        }
        const json& barcode = field(p, "barcode");
        if (barcode == json(code) || barcode == json(alternative) || field(p, "sku") == json(code)) {
            return {{"variant_id", p.at("variant_id")}, {"available_milli", available(p)}};
        }
    }
    SQLite::Statement unit(*_db, "SELECT variant_id,identifier,status FROM units WHERE unit_key=? "
                                 "ORDER BY status='in_stock' DESC, rowid");
    unit.bind(1, unitIdentifierKey(code));
    if (unit.executeStep()) {
        if (unit.getColumn(2).getString() != "in_stock") {
            throw ApiError(409, "unit_sold", "Cet ID a déjà été vendu.");
        }
        const json p = product(unit.getColumn(0).getString());
        return {{"variant_id", p.at("variant_id")},
                {"available_milli", available(p)},
                {"identifier", unit.getColumn(1).getString()}};
    }
    throw ApiError(404, "unknown_code", "Code inconnu du serveur local.");
}

json SimulatorStore::pushEvents(const std::string& deviceToken, const std::string& deviceId, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    if (device.id != deviceId) {
        throw ApiError(403, "device_unauthorized", "Ce jeton n’appartient pas à cette caisse.");
    }
    if (pushesRefused(device.id)) {
        throw ApiError(503, "push_unavailable", "Réception des ventes momentanément suspendue.", true);
    }
    const json& events = field(body, "events");
    if (!events.is_array() || events.empty() || static_cast<int>(events.size()) > kMaxEventsPerPush) {
        throw ApiError(400, "invalid_events", "Envoyez de 1 à 20 événements par requête.");
    }
    json acknowledgements = json::array();
    for (const json& envelope : events) {
        // Each event is its own transaction: what was acknowledged stays stored even if a later one fails.
        acknowledgements.push_back(processEvent(requireDevice(deviceToken), envelope));
    }
    return {{"acknowledgements", std::move(acknowledgements)}};
}

json SimulatorStore::processEvent(const Device& device, const json& envelope) {
    const json& body = field(envelope, "body");
    const json& eventIdValue = field(body, "event_id");
    const json& sequenceValue = field(body, "sequence");
    const json& payloadHash = field(envelope, "payload_hash");
    if (!body.is_object() || !isText(eventIdValue) || !isInt(sequenceValue) || !isText(payloadHash) ||
        sequenceValue.get<std::int64_t>() < 1) {
        throw ApiError(400, "invalid_event", "Événement illisible : identifiant, séquence ou empreinte manquant.");
    }
    const std::string eventId = eventIdValue.get<std::string>();
    const std::int64_t sequence = sequenceValue.get<std::int64_t>();
    const auto rejected = [&](const std::string& reason, const std::string& message) {
        return json{{"event_id", eventIdValue},         {"payload_hash", payloadHash}, {"sequence", sequenceValue},
                    {"status", "rejected_with_reason"}, {"reason_code", reason},       {"message", message}};
    };

    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT device_id,payload_hash,acknowledgement FROM events WHERE event_id=?");
    known.bind(1, eventId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() == device.id && known.getColumn(1).getString() == payloadHash) {
            // A replay (the answer was lost): the same acknowledgement, and nothing applied twice.
            return json::parse(known.getColumn(2).getString());
        }
        return rejected("event_conflict", "Cet identifiant d’événement a déjà été reçu avec un autre contenu.");
    }
    known.reset();

    if (sequence > device.lastSequence + 1) {
        throw ApiError(409, "sequence_gap",
                       "Des événements de cette caisse manquent avant la séquence " + std::to_string(sequence) +
                           " (dernière reçue : " + std::to_string(device.lastSequence) + "). Caisse à récupérer.");
    }
    if (sequence <= device.lastSequence) {
        // Another event already holds this sequence: a copy of an older journal. Nothing is stored.
        return rejected("sequence_reused", "Séquence déjà utilisée par un autre événement de cette caisse.");
    }

    std::string rejection;
    json ack;
    // The register's own reading of the envelope (schema, identifiers, payload hash), then the two signatures.
    const auto verify = [&]() -> std::pair<std::string, std::string> {
        try {
            const SaleEvent event = SaleEvent::fromJson(envelope);
            if (field(body, "device_id") != json(device.id)) {
                return {"wrong_device", "Cet événement appartient à une autre caisse."};
            }
            if (!verifySignature(body, event.signature(), device.publicKey)) {
                return {"invalid_signature", "Signature de la caisse invalide."};
            }
            const std::optional<IsoTime> at = parseIsoTime(isText(field(body, "occurred_at_device"))
                                                               ? field(body, "occurred_at_device").get<std::string>()
                                                               : std::string(),
                                                           QTimeZone::utc());
            if (!at || !at->hasZone) {
                return {"invalid_event_time", "Heure de l’événement illisible."};
            }
            // The lease must have been valid when the sale was made, for this register, shop and epoch.
            SignedLease::fromJson(field(body, "authorization"))
                .verify(_signingPublicKey, at->utcMicros, json(device.id), json(meta("epoch")), json(meta("shop_id")),
                        *SystemClock::shared());
        } catch (const DomainError& e) {
            return {e.code(), e.message()};
        } catch (const FormatError&) {
            return {"invalid_offline_authorization", "Habilitation locale illisible."};
        }
        return {};
    };
    auto [code, message] = verify();
    if (code.empty()) {
        ack = acceptEvent(device, body, rejection);
        if (rejection.empty()) {
            ack["payload_hash"] = payloadHash;
        } else {
            code = "refused";
            message = rejection;
        }
    }
    if (!code.empty()) {
        ack = rejected(code, message);
    }
    SQLite::Statement add(*_db, "INSERT INTO events(device_id,sequence,event_id,type,payload_hash,status,envelope,"
                                "acknowledgement,received_at) VALUES(?,?,?,?,?,?,?,?,?)");
    add.bind(1, device.id);
    add.bind(2, static_cast<std::int64_t>(sequence));
    add.bind(3, eventId);
    if (isText(field(body, "type"))) {
        add.bind(4, field(body, "type").get<std::string>());
    } else {
        add.bind(4);
    }
    add.bind(5, payloadHash.get<std::string>());
    add.bind(6, ack.at("status").get<std::string>());
    add.bind(7, envelope.dump());
    add.bind(8, canonicalJson(ack));
    add.bind(9, isoUtc(nowMillis()));
    add.exec();
    // A refused event still takes its place in the sequence: the next one follows it without a gap.
    SQLite::Statement seq(*_db, "UPDATE devices SET last_sequence=? WHERE id=?");
    seq.bind(1, static_cast<std::int64_t>(sequence));
    seq.bind(2, device.id);
    seq.exec();
    tx.commit();
    ++_storedEvents;
    if (_options.exitAfterEvents > 0 && _storedEvents >= _options.exitAfterEvents) {
        // Crash test hook: the event is stored but its answer never leaves.
        std::fflush(stdout);
        std::_Exit(75);
    }
    return ack;
}

// The units a tracked line takes out of stock, added to `taken`; or the reason the sale is refused.
std::string SimulatorStore::takeUnits(const std::string& variantId, const json& product, const json& line,
                                      std::int64_t quantity, const std::string& stockMode,
                                      std::vector<std::pair<std::string, std::string>>& taken) {
    const std::string name = product.at("name").get<std::string>();
    if (stockMode == "quota") {
        return "« " + name + " » est suivi par ID : vendez-le sur le stock du serveur.";
    }
    const std::vector<std::string> identifiers = unitIdentifiers(field(line, "unit_identifiers"));
    if (quantity != 1000 * static_cast<std::int64_t>(identifiers.size())) {
        return "Indiquez exactement un ID distinct par exemplaire de « " + name + " ».";
    }
    for (const std::string& identifier : identifiers) {
        const std::string key = unitIdentifierKey(identifier);
        SQLite::Statement q(*_db, "SELECT status FROM units WHERE variant_id=? AND unit_key=?");
        q.bind(1, variantId);
        q.bind(2, key);
        if (!q.executeStep()) {
            return "L’ID « " + identifier + " » ne correspond à aucun exemplaire de « " + name + " ».";
        }
        if (q.getColumn(0).getString() != "in_stock") {
            return "L’ID « " + identifier + " » a déjà été vendu.";
        }
        taken.emplace_back(variantId, key);
    }
    return {};
}

// Applies an accepted event and returns its acknowledgement, or sets `rejection` and changes nothing.
json SimulatorStore::acceptEvent(const Device& device, const json& body, std::string& rejection) {
    const json& payload = field(body, "payload");
    const std::string type = body.at("type").get<std::string>();
    const json& lines = field(payload, "lines");
    if (!payload.is_object() || !lines.is_array() || lines.empty() || lines.size() > 100) {
        rejection = "Contenu de l’événement incomplet.";
        return nullptr;
    }
    const std::string documentIdKey = type == "SaleRecorded" ? "sale_id" : "invoice_id";
    std::string documentId;
    try {
        documentId = uuidValue(field(payload, documentIdKey.c_str()), documentIdKey);
    } catch (const DomainError&) {
        rejection = "Identifiant du document invalide.";
        return nullptr;
    }
    if (!document(documentId).is_null()) {
        rejection = "Ce document existe déjà sur le serveur.";
        return nullptr;
    }
    const std::int64_t sequence = body.at("sequence").get<std::int64_t>();
    const std::string occurredAt = field(body, "occurred_at_device").get<std::string>();
    const json& method = field(payload, "payment_method");
    const json& tendered = field(payload, "cash_tendered_xof");
    if (!isText(method) || !isInt(tendered)) {
        rejection = "Règlement de l’événement illisible.";
        return nullptr;
    }

    std::int64_t total = 0;
    std::vector<std::pair<json, std::int64_t>> stockChanges; // product snapshot, quantity sold
    std::vector<std::pair<std::string, std::int64_t>> quotaUse;
    std::vector<std::pair<std::string, std::string>> unitsSold; // variant id, unit key
    std::string stockMode = "none";
    std::string documentType = "manual_invoice";
    std::string receiptNumber;
    Settlement settlement;
    try {
        if (type == "SaleRecorded") {
            documentType = "stock_sale";
            stockMode = field(payload, "stock_mode").is_string() ? field(payload, "stock_mode").get<std::string>() : "";
            if (stockMode != "quota" && stockMode != "online") {
                rejection = "Mode de stock inconnu.";
                return nullptr;
            }
            std::map<std::string, std::int64_t> pendingByVariant;
            for (const json& line : lines) {
                const std::string variantId = uuidValue(field(line, "variant_id"), "variant_id");
                const json& quantityValue = field(line, "quantity_milli");
                if (!isInt(quantityValue) || quantityValue.get<std::int64_t>() < 1 ||
                    quantityValue.get<std::int64_t>() > kMaxQuantityMilli) {
                    rejection = "Quantité invalide.";
                    return nullptr;
                }
                const std::int64_t quantity = quantityValue.get<std::int64_t>();
                json p = product(variantId);
                if (p.is_null() || p.at("active") != json(true)) {
                    rejection = "Produit inconnu ou désactivé sur le serveur.";
                    return nullptr;
                }
                if (p.at("quantity_scale") == json(0) && quantity % 1000 != 0) {
                    rejection = "Ce produit se vend uniquement en unités entières.";
                    return nullptr;
                }
                if (pendingByVariant.count(variantId) != 0) {
                    rejection = "Produit présent sur deux lignes.";
                    return nullptr;
                }
                pendingByVariant[variantId] = quantity;
                if (p.at("track_units") == json(true)) {
                    std::string refusal = takeUnits(variantId, p, line, quantity, stockMode, unitsSold);
                    if (!refusal.empty()) {
                        rejection = std::move(refusal);
                        return nullptr;
                    }
                }
                if (stockMode == "quota") {
                    const json& grant = field(line, "quota_grant_id");
                    const json& generation = field(line, "quota_generation");
                    SQLite::Statement q(*_db, "SELECT generation,granted_milli-consumed_milli,status,variant_id FROM "
                                              "quotas WHERE id=? AND device_id=?");
                    q.bind(1, isText(grant) ? grant.get<std::string>() : std::string());
                    q.bind(2, device.id);
                    if (!q.executeStep() || !isInt(generation) ||
                        q.getColumn(0).getInt64() != generation.get<std::int64_t>() ||
                        q.getColumn(3).getString() != variantId || q.getColumn(2).getString() != "active") {
                        rejection = "Quota inconnu, inactif ou d’une autre génération.";
                        return nullptr;
                    }
                    if (q.getColumn(1).getInt64() < quantity) {
                        rejection = "Quota épuisé sur le serveur.";
                        return nullptr;
                    }
                    quotaUse.emplace_back(grant.get<std::string>(), quantity);
                } else {
                    const std::int64_t free =
                        p.at("physical_milli").get<std::int64_t>() - p.at("reserved_milli").get<std::int64_t>();
                    if (free < quantity) {
                        rejection =
                            "Stock insuffisant sur le serveur pour « " + p.at("name").get<std::string>() + " ».";
                        return nullptr;
                    }
                }
                total += lineAmountXof(p.at("unit_price_xof").get<std::int64_t>(), quantity);
                stockChanges.emplace_back(std::move(p), quantity);
            }
            const std::int64_t version = field(payload, "document_version").is_number_integer()
                                             ? field(payload, "document_version").get<std::int64_t>()
                                             : 0;
            const bool credit = version >= 2 && field(payload, "receipt_mode") != json("grocery");
            settlement = settle(method.get<std::string>(), total, tendered.get<std::int64_t>(), credit, false);
            receiptNumber = tlr::receiptNumber(device.id, sequence);
        } else {
            for (const json& line : lines) {
                if (!isText(field(line, "name"))) {
                    rejection = "Désignation manquante.";
                    return nullptr;
                }
                total += lineAmountXof(field(line, "unit_price_xof"), field(line, "quantity_milli"));
            }
            settlement = settle(method.get<std::string>(), total, tendered.get<std::int64_t>(), false, true);
            receiptNumber = "FA-" + tlr::receiptNumber(device.id, sequence).substr(3);
        }
    } catch (const DomainError& e) {
        rejection = e.message();
        return nullptr;
    } catch (const std::runtime_error& e) {
        rejection = e.what();
        return nullptr;
    }

    // Stock moves once per event: the event id is unique, and this runs in the event's transaction.
    for (auto& [p, quantity] : stockChanges) {
        p["physical_milli"] = p.at("physical_milli").get<std::int64_t>() - quantity;
        if (stockMode == "quota") {
            p["reserved_milli"] = std::max<std::int64_t>(0, p.at("reserved_milli").get<std::int64_t>() - quantity);
        }
        saveProduct(p);
    }
    {
        std::vector<SoldLine> sold;
        for (const auto& [p, quantity] : stockChanges) {
            sold.push_back({p.at("variant_id").get<std::string>(), quantity,
                            lineAmountXof(p.at("unit_price_xof").get<std::int64_t>(), quantity)});
        }
        const json& cashier = field(payload, "cashier_name");
        const json& customer = field(payload, "customer_name");
        recordSaleMovements(device.id, isText(cashier) ? cashier.get<std::string>() : std::string(), receiptNumber,
                            isText(customer) ? customer.get<std::string>() : std::string(), sold);
    }
    for (const auto& [variantId, key] : unitsSold) {
        SQLite::Statement q(*_db, "UPDATE units SET status='sold',sale_id=? WHERE variant_id=? AND unit_key=?");
        q.bind(1, documentId);
        q.bind(2, variantId);
        q.bind(3, key);
        q.exec();
    }
    for (const auto& [grant, quantity] : quotaUse) {
        SQLite::Statement q(*_db, "UPDATE quotas SET consumed_milli=consumed_milli+? WHERE id=?");
        q.bind(1, static_cast<std::int64_t>(quantity));
        q.bind(2, grant);
        q.exec();
    }
    const std::string consolidatedAt = isoUtc(nowMillis());
    json account = {
        {"sale_id", documentId},
        {"document_type", documentType},
        {"receipt_number", receiptNumber},
        {"total_xof", total},
        {"paid_xof", settlement.collected},
        {"collected_xof", settlement.collected},
        {"payment_status", settlement.status},
        {"payment_method", method},
        {"payments", json::array()},
        {"customer_name", isText(field(payload, "customer_name")) ? field(payload, "customer_name") : json("")},
        {"customer_phone", isText(field(payload, "customer_phone")) ? field(payload, "customer_phone") : json("")},
        {"occurred_at", occurredAt},
        {"device_id", device.id},
        {"event_id", body.at("event_id")},
        {"stock_mode", stockMode},
        {"consolidated_at", consolidatedAt}};
    saveDocument(account);
    {
        json reportLines = json::array();
        if (documentType == "stock_sale") {
            for (const auto& [p, quantity] : stockChanges) {
                const std::int64_t unitPrice = p.at("unit_price_xof").get<std::int64_t>();
                reportLines.push_back({{"name", p.value("name", std::string())},
                                       {"sku", p.value("sku", std::string())},
                                       {"quantity_milli", quantity},
                                       {"unit_price_xof", unitPrice},
                                       {"total_xof", lineAmountXof(unitPrice, quantity)}});
            }
        } else {
            for (const json& line : lines) {
                reportLines.push_back(
                    {{"name", field(line, "name")},
                     {"quantity_milli", field(line, "quantity_milli")},
                     {"unit_price_xof", field(line, "unit_price_xof")},
                     {"total_xof", lineAmountXof(field(line, "unit_price_xof"), field(line, "quantity_milli"))}});
            }
        }
        const json& cashier = field(payload, "cashier_name");
        recordReportDocument(documentId, isText(cashier) ? cashier.get<std::string>() : std::string(), reportLines);
    }
    json receipt = {{"sale_id", documentId},
                    {"receipt_number", receiptNumber},
                    {"total_xof", total},
                    {"payment_status", settlement.status},
                    {"collected_xof", settlement.collected},
                    {"consolidated_at", consolidatedAt}};
    if (type == "SaleRecorded") {
        receipt["change_xof"] = settlement.change;
    }
    return {{"event_id", body.at("event_id")},
            {"payload_hash", nullptr},
            {"sequence", body.at("sequence")},
            {"status", "accepted"},
            {"receipt", std::move(receipt)}};
}

// ---- Pro forma invoices and the shop's business profile ----

// Added to a shop made before pro forma invoices existed, at its next start.
void SimulatorStore::ensureDocumentTables() {
    _db->exec("CREATE TABLE IF NOT EXISTS barcode_assignments(operation_id TEXT PRIMARY KEY, request TEXT NOT NULL, "
              "reply TEXT NOT NULL)");
    _db->exec("CREATE TABLE IF NOT EXISTS proformas(operation_id TEXT PRIMARY KEY, number TEXT NOT NULL UNIQUE, "
              "request TEXT NOT NULL, document TEXT NOT NULL, created_at TEXT NOT NULL)");
}

// The saved profile, else the demo shop's own details.
json SimulatorStore::businessProfileObject() {
    if (const auto saved = optionalMeta("business_profile")) {
        return json::parse(*saved);
    }
    const json profile = {{"legal_name", "Épicerie Wend-Panga SARL"},
                          {"address", "Secteur 15, avenue de la Liberté\nOuagadougou"},
                          {"phone", "+226 00 00 00 00"},
                          {"email", "contact@wend-panga.example"},
                          {"rccm", "BF-OUA-0000-B-00000"},
                          {"ifu", "00000000X"},
                          {"website", ""},
                          // Terms that fit every document the register prints: a counter sale as well
                          // as an invoice still due.
                          {"payment_terms",
                           "Règlement à réception de la facture, en espèces, par Mobile Money ou par carte."},
                          {"footer", "Merci de votre visite !"}};
    return {{"id", meta("business_profile_id")}, {"data", profile}};
}

json SimulatorStore::issueProforma(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    const Session session = requireSession(device, sessionToken, "sales.record");
    const std::string operationId = uuidValue(field(body, "operation_id"), "operation_id");
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT request,document FROM proformas WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Cette pro forma possède déjà un autre contenu.");
        }
        // The same request again (a lost answer): the document already issued, not a second one.
        return json::parse(known.getColumn(1).getString());
    }
    known.reset();

    // The register's own contract: what it would refuse, the server refuses too (a DomainError is a 422).
    const nlohmann::ordered_json computed = proformaData(body);
    const std::int64_t next = std::stoll(optionalMeta("proforma_sequence").value_or("0")) + 1;
    setMeta("proforma_sequence", std::to_string(next));
    std::string digits = std::to_string(next);
    digits.insert(0, digits.size() < 6 ? 6 - digits.size() : 0, '0');
    const std::string number = "PF-" + digits;
    const std::string createdAt = isoUtc(nowMillis());

    json document = json::parse(computed.dump());
    document["id"] = operationId;
    document["number"] = number;
    document["created_at"] = createdAt;
    document["device_id"] = device.id;
    document["employee_id"] = session.employeeId;
    SQLite::Statement add(*_db, "INSERT INTO proformas(operation_id,number,request,document,created_at) "
                                "VALUES(?,?,?,?,?)");
    add.bind(1, operationId);
    add.bind(2, number);
    add.bind(3, requestText);
    add.bind(4, canonicalJson(document));
    add.bind(5, createdAt);
    add.exec();
    tx.commit();
    return document;
}

json SimulatorStore::listProformas(const std::string& deviceToken, const std::string& sessionToken,
                                   const std::string& page, const std::string& search) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    std::int64_t number = 1;
    if (!page.empty()) {
        if (page.size() > 6 || !std::all_of(page.begin(), page.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw ApiError(422, "invalid_page", "Valeur invalide : page.");
        }
        number = std::stoll(page);
    }
    if (number < 1) {
        throw ApiError(422, "invalid_page", "Valeur invalide : page.");
    }
    if (!isValidUtf8(search) || utf16Length(search) > 120) {
        throw ApiError(422, "invalid_search", "Valeur invalide : search.");
    }
    const std::string wanted = customerSearch(search);
    SQLite::Statement q(*_db, "SELECT document FROM proformas ORDER BY created_at DESC, number DESC");
    const std::int64_t first = (number - 1) * kProformaPageSize;
    std::int64_t matched = 0;
    json items = json::array();
    bool more = false;
    while (q.executeStep()) {
        json document = json::parse(q.getColumn(0).getString());
        const auto text = [&document](const char* key) {
            const auto found = document.find(key);
            return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        const std::string haystack =
            customerSearch(text("number") + " " + text("customer_name") + " " + text("customer_phone"));
        if (!wanted.empty() && haystack.find(wanted) == std::string::npos) {
            continue;
        }
        if (matched++ < first) {
            continue;
        }
        if (static_cast<std::int64_t>(items.size()) == kProformaPageSize) {
            more = true;
            break;
        }
        items.push_back(std::move(document));
    }
    return {{"items", std::move(items)}, {"has_more", more}};
}

json SimulatorStore::storedProforma(const std::string& deviceToken, const std::string& sessionToken,
                                    const std::string& id) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "sales.record");
    SQLite::Statement q(*_db, "SELECT document FROM proformas WHERE operation_id=?");
    q.bind(1, id);
    if (!q.executeStep()) {
        throw ApiError(404, "proforma_not_found", "Pro forma introuvable sur le serveur.");
    }
    return json::parse(q.getColumn(0).getString());
}

json SimulatorStore::saveBusinessProfile(const std::string& deviceToken, const std::string& sessionToken,
                                         const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "catalog.manage");
    uuidValue(field(body, "operation_id"), "operation_id");
    const json& data = field(body, "data");
    if (!data.is_object()) {
        throw ApiError(422, "invalid_business_profile", "Coordonnée de boutique invalide ou trop longue.");
    }
    // Stored as the register would print it: the nine keys, trimmed.
    const json profile = {{"id", meta("business_profile_id")}, {"data", businessProfile(data)}};
    setMeta("business_profile", canonicalJson(profile));
    return profile;
}

} // namespace tlr::sim

namespace tlr::sim {

json SimulatorStore::assignBarcode(const std::string& deviceToken, const std::string& sessionToken, const json& body) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken, "catalog.manage");
    const std::string operationId = uuidValue(field(body, "operation_id"), "operation_id");
    const std::string variantId = uuidValue(field(body, "variant_id"), "variant_id");
    const std::string barcode = productBarcode(field(body, "barcode"));
    const json& expected = field(body, "expected_barcode");
    if (!expected.is_null() && !isText(expected)) {
        throw ApiError(422, "invalid_expected_barcode", "Champ obligatoire ou invalide : expected_barcode.");
    }
    const std::string requestText = canonicalJson(body);

    SQLite::Transaction tx(*_db);
    SQLite::Statement known(*_db, "SELECT request,reply FROM barcode_assignments WHERE operation_id=?");
    known.bind(1, operationId);
    if (known.executeStep()) {
        if (known.getColumn(0).getString() != requestText) {
            throw ApiError(409, "idempotency_collision", "Cette opération possède déjà un autre contenu.");
        }
        return json::parse(known.getColumn(1).getString());
    }
    json p = product(variantId);
    if (p.is_null()) {
        throw ApiError(404, "unknown_product", "Produit introuvable.");
    }
    const json current = p.contains("barcode") ? p["barcode"] : json();
    const json currentOrNull = current.is_string() && !current.get_ref<const std::string&>().empty() ? current : json();
    if (currentOrNull != expected) {
        throw ApiError(409, "scan_barcode_changed", "Le code-barres du produit a changé. Actualisez puis recommencez.");
    }
    SQLite::Statement others(*_db, "SELECT variant_id,snapshot FROM products WHERE variant_id<>?");
    others.bind(1, variantId);
    while (others.executeStep()) {
        const json other = json::parse(others.getColumn(1).getString());
        if (other.contains("barcode") && other["barcode"] == barcode) {
            throw ApiError(409, "barcode_in_use", "Ce code-barres est déjà celui d’un autre produit.");
        }
    }
    p["barcode"] = barcode;
    saveProduct(p);
    const json reply = {{"operation_id", operationId}, {"variant_id", variantId}, {"barcode", barcode}};
    SQLite::Statement add(*_db, "INSERT INTO barcode_assignments(operation_id,request,reply) VALUES(?,?,?)");
    add.bind(1, operationId);
    add.bind(2, requestText);
    add.bind(3, canonicalJson(reply));
    add.exec();
    tx.commit();
    return reply;
}

} // namespace tlr::sim
