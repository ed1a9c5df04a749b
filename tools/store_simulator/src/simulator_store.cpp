// The simulated store server's state: its folder, database, keys and demo shop, the products, quotas and
// documents it keeps, and the checks of a register's device and session. The routes are in
// simulator_register_session.cpp, simulator_documents.cpp and simulator_events.cpp.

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
#include "tlr_domain/json_member.h"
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
#include "tlr_domain/std_regex.h"
#include <set>
#include <sstream>
#include <stdexcept>

#include "store_support.h"

namespace fs = std::filesystem;

using nlohmann::json;

namespace tlr::sim {

using namespace store_support;

namespace {

// 24 hours in milliseconds, 86 400 000, the unit of nowMillis() and of the expires_at column it is
// added to.
constexpr std::int64_t kPairingCodeMillis = 24LL * 3600 * 1000;
// A register's catalogue page: as large as a shop server's pages for a register are (a few hundred products, some
// 250 KB of JSON), so that a shop of 100 000 products comes in 200 requests rather than thousands.
constexpr int kCatalogPageSize = 500;

// These names are relative to the data folder. prepareFolder lists them again for a reset, so a
// new file kept here must be added to that list too, or it will outlive the shop it belongs to.
const char* const kDatabaseFile = "store.sqlite";
const char* const kSigningKeyFile = "signing-key.json";
const char* const kCredentialsFile = "demo-credentials.json";
const char* const kCertificateFile = "tls/certificate.pem";
const char* const kCertificateKeyFile = "tls/private-key.pem";

// Replaces the whole content and returns only after fsync. The 0600 given to open counts only when
// the file is created, so fchmod sets it again for a file that already existed with wider rights.
// The file is truncated first: when a write fails, what remains is incomplete.
void writeOwnerOnly(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so each turn continues at the first byte not yet
    // written. Empty content skips the loop and leaves an empty file.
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

// Reads the bytes unchanged; a file that cannot be opened throws instead of passing for an empty
// one.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace


// The parameter is moved into _options, so the other members read their start values from _options
// and not from the emptied parameter. The body's order matters: folder, database, shop, then the
// additions to it, and last the secrets and codes that need a complete shop.
SimulatorStore::SimulatorStore(StoreOptions options)
    : _options(std::move(options)), _scriptedReceipts(_options.workspaceReceipts),
      _messagingFailuresLeft(_options.messagingFailures), _messagingDemoToken(randomToken()) {
    // SQLite creates a missing database file but not its folder, so the folder must exist before
    // the database is opened.
    prepareFolder();
    const fs::path dir(_options.dataDir);
    _db = std::make_unique<SQLite::Database>((dir / kDatabaseFile).string(),
                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ::chmod((dir / kDatabaseFile).c_str(), 0600);
    // In WAL mode readers go on while a write is under way. It adds the -wal and -shm files beside
    // the database, which is why a reset removes three files for it.
    _db->exec("PRAGMA journal_mode=WAL");
    // With FULL, SQLite syncs the log at each commit, so a committed sale or counter survives a
    // power cut.
    _db->exec("PRAGMA synchronous=FULL");
    // SQLite does not enforce the REFERENCES clauses by default, and the setting belongs to the
    // connection, so it is made at every opening.
    _db->exec("PRAGMA foreign_keys=ON");
    // A statement that meets another connection's lock waits up to 5 seconds before it fails as
    // busy.
    _db->setBusyTimeout(5000);
    // The meta table marks a finished shop. createShop makes it in the same transaction as the
    // rest of its rows, so a creation that was interrupted leaves no table and is done again at
    // the next start.
    if (!_db->tableExists("meta")) {
        createShop();
    }
    // The ensure steps run at every start, for new and existing shops alike, so each has to accept
    // work that is already done.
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
    // Needs the meta table and the key files, so it comes after createShop. It also fills
    // _credentials when the shop was made in an earlier run.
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

// Makes the data folder ready before anything is opened in it; a reset has to happen here, while
// no connection holds the database files.
void SimulatorStore::prepareFolder() {
    const fs::path dir(_options.dataDir);
    // With store.sqlite gone the constructor finds no meta table and makes a new shop with new
    // keys and passwords. The -wal and -shm files go as well, because they belong to the deleted
    // database.
    if (_options.reset) {
        // Only the simulator's own files: a mistyped --data never wipes someone else's folder.
        for (const char* name : {kDatabaseFile, "store.sqlite-wal", "store.sqlite-shm", kSigningKeyFile,
                                 kCredentialsFile, kCertificateFile, kCertificateKeyFile}) {
            // The overload with an error code does not throw, so a file that is absent, as in a
            // new folder, does not stop the reset.
            std::error_code ec;
            fs::remove(dir / name, ec);
        }
    }
    // Creates the data folder too when it is missing, and does nothing when both exist.
    fs::create_directories(dir / "tls");
    // Replaces the rights instead of adding to them: a folder that existed with group or world
    // access ends up as 0700.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir / "tls", fs::perms::owner_all, fs::perm_options::replace);
}

// Writes the key files first, then fills the database in one transaction. If it fails in between,
// the next start finds no meta table, runs this again and overwrites the files with a new matching
// set.
void SimulatorStore::createShop() {
    _created = true;
    const fs::path dir(_options.dataDir);
    const auto now = std::chrono::system_clock::now();
    // The certificate is valid from 24 hours before now, so a client whose clock is up to a day
    // behind does not see it as not yet valid.
    const test::TestCertificate certificate = test::makeCertificate({.commonName = "Tellaro store simulator",
                                                                     .notBefore = now - std::chrono::hours(24),
                                                                     .notAfter = now + std::chrono::hours(24 * 825)});
    writeOwnerOnly(dir / kCertificateKeyFile, certificate.privateKeyPem);
    writeOwnerOnly(dir / kCertificateFile, certificate.certificatePem);
    // The public half is stored twice, in this file and in meta. loadSecrets compares the two to
    // notice a key file that belongs to another database.
    const DeviceKeys signing = DeviceKeys::generate();
    writeOwnerOnly(dir / kSigningKeyFile,
                   json{{"private_key", signing.privateKey()}, {"public_key", signing.publicKey()}}.dump() + "\n");

    // SQLite can roll back table creation as well as rows, so this one transaction covers the
    // schema, the settings, the products and the employees.
    SQLite::Transaction tx(*_db);
    // Pairing codes and tokens are stored only as hashes, and expires_at is in milliseconds. The
    // CHECK on quotas stops consumption below zero or above the grant. An event is unique both by
    // its id and by its device and sequence. The partial index makes reference_key unique among
    // payment requests that have one, while those without it may repeat.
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
    // Counters are kept as text like every other meta value, and nextCounter adds one before use:
    // from "0", the first product saved gets sequence 1.
    setMeta("catalog_generation", "1");
    setMeta("catalog_sequence", "0");
    setMeta("document_sequence", "0");
    setMeta("created_at", isoUtc(nowMillis()));

    json categories = json::array();
    // Links the demo data's category keys to the ids made here. The keys are not stored, so the
    // map serves only the product loop below.
    std::map<std::string, std::string> categoryIds;
    for (const DemoCategory& c : demoCategories()) {
        const std::string id = newId();
        categoryIds[c.key] = id;
        categories.push_back({{"id", id}, {"name", c.name}});
    }
    setMeta("categories", canonicalJson(categories));

    // Each product is saved through saveProduct and so takes its own catalogue sequence, in the
    // order of the demo list.
    for (const DemoProduct& p : demoProducts()) {
        const std::string png = solidPng(p.colour);
        const std::string hash = crypto::toHex(crypto::sha256(png));
        // The hash of the image is its primary key, so products with identical PNG bytes share one
        // row and the second insert is ignored.
        SQLite::Statement img(*_db, "INSERT OR IGNORE INTO images(hash,mime_type,data) VALUES(?,?,?)");
        img.bind(1, hash);
        img.bind(2, "image/png");
        img.bind(3, png.data(), static_cast<int>(png.size()));
        img.exec();
        // Stock is counted in thousandths of a unit: 1000 is one piece or one kilogram. A
        // quantity_scale of 3 marks goods sold by weight, which get "kg" as their unit.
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

    // The password exists in clear only in _credentials and the credentials file; the employees
    // table receives its hash. Permissions are stored as a JSON array of names, which
    // requireSession searches.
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
    // The file is written before the commit, so a database that has its meta table also had its
    // credentials file, which later starts read.
    json credentials = json::array();
    for (const DemoCredential& c : _credentials) {
        credentials.push_back(
            {{"username", c.username}, {"password", c.password}, {"display_name", c.displayName}, {"role", c.role}});
    }
    // The demo passwords are shown at every start, so they are kept; owner-only, beside the database.
    writeOwnerOnly(dir / kCredentialsFile, credentials.dump(2) + "\n");
    tx.commit();
}

// Loads the signing key and the demo passwords, and stops the start with an exception when the
// folder's files and the database do not belong together.
void SimulatorStore::loadSecrets() {
    const fs::path dir(_options.dataDir);
    _signingKey = std::make_unique<DeviceKeys>(DeviceKeys::fromJson(json::parse(readFile(dir / kSigningKeyFile))));
    _signingPublicKey = _signingKey->publicKey();
    // Without this check, a key file from another folder would sign with a key that differs from
    // the one recorded for this shop.
    if (_signingPublicKey != meta("signing_public_key")) {
        throw std::runtime_error("the signing key file does not match the shop database (use --reset)");
    }
    if (!fs::exists(certificatePath()) || !fs::exists(certificateKeyPath())) {
        throw std::runtime_error("the certificate files are missing from the data folder (use --reset)");
    }
    // Just after createShop the list is already filled; on a later start it is empty and comes
    // from the file. Reading it in both cases would list every employee twice.
    if (_credentials.empty()) {
        const json stored = json::parse(readFile(dir / kCredentialsFile));
        for (const json& c : stored) {
            _credentials.push_back({c.at("username").get<std::string>(), c.at("password").get<std::string>(),
                                    c.at("display_name").get<std::string>(), c.at("role").get<std::string>()});
        }
    }
}

// Adds new codes at every start. Unused ones from earlier starts keep working until their own 24
// hours are over, but only this run's codes are in _pairingCodes, as the table holds nothing but
// hashes.
void SimulatorStore::issuePairingCodes() {
    SQLite::Transaction tx(*_db);
    const std::int64_t now = nowMillis();
    // Used codes are kept whatever their age; only those that expired without use are deleted.
    SQLite::Statement purge(*_db, "DELETE FROM pairing_codes WHERE used_by IS NULL AND expires_at<=?");
    purge.bind(1, static_cast<std::int64_t>(now));
    purge.exec();
    // At least one code is made, even when the option is zero or negative.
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
    // One transaction for the batch: either all the missing products and the new counter are
    // stored, or none of them.
    SQLite::Transaction tx(*_db);
    const std::string warehouse = meta("warehouse_id");
    const json categories = json::parse(meta("categories"));
    json categoryIds = json::array();
    bool platform = false;
    // All extra products go into the shop's first category and take over its origin, "local" when
    // it states none. A shop without categories gives them an empty list.
    if (!categories.empty()) {
        categoryIds.push_back(categories.front().at("id"));
        platform = categories.front().value("origin", "local") == "platform";
    }
    std::set<std::string> existing;
    {
        // The pattern may also match other products whose id starts with e. That does no harm,
        // because the loop looks for the exact id. The enclosing block ends the query before the
        // inserts begin.
        SQLite::Statement known(*_db, "SELECT variant_id FROM products WHERE variant_id LIKE 'e%'");
        while (known.executeStep()) {
            existing.insert(known.getColumn(0).getString());
        }
    }
    // From here to the setMeta after the loop, the stored counter is behind this one. Calling
    // saveProduct in between would hand out the same sequence twice and break its UNIQUE column.
    std::int64_t sequence = std::stoll(meta("catalog_sequence"));
    SQLite::Statement insert(*_db, "INSERT INTO products(variant_id,sequence,snapshot) VALUES(?,?,?)");
    for (int i = 1; i <= _options.extraProducts; ++i) {
        char variant[40];
        // The id follows from the number alone: 12 gives e0000012-0000-4000-8000-000000000000.
        // This is how a restart recognises a product it has already added.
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
        // The values also follow from the number, apart from the price revision. Number 1 gets
        // barcode 2100000000001, a price of 100 + 37 = 137 and a stock of 2000, two pieces. Prices
        // stay within 100 to 9999 and stock within 1 to 50 pieces; number 50 wraps round to 1
        // piece.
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
        // Products of platform origin carry two more fields, and their platform stock starts equal
        // to the physical stock.
        if (platform) {
            snapshot["source_active"] = true;
            snapshot["platform_stock"] = {{"quantity_milli", snapshot.at("physical_milli")}};
        }
        // As saveProduct writes it: a new catalogue sequence for each product.
        snapshot["sequence"] = ++sequence;
        // The statement is reused: the three binds replace the previous product's values, and the
        // reset after the insert makes it ready to run again.
        insert.bind(1, std::string(variant));
        insert.bind(2, static_cast<std::int64_t>(sequence));
        insert.bind(3, canonicalJson(snapshot));
        insert.exec();
        insert.reset();
    }
    // Stored in the same transaction as the products, so the next saveProduct continues after the
    // last number used here.
    setMeta("catalog_sequence", std::to_string(sequence));
    // saveProduct drops this cache at each change; this loop bypasses it, so the cache is dropped
    // here.
    _categoryCounts.reset();
    tx.commit();
}

// The demo's product tracked by unit, with its units in stock; added to a shop made before it existed.
void SimulatorStore::ensureTrackedProduct() {
    // Everything up to the tracked_variant_id setting is one transaction, so a product without its
    // units is never left behind as done.
    SQLite::Transaction tx(*_db);
    _db->exec("CREATE TABLE IF NOT EXISTS units(variant_id TEXT NOT NULL REFERENCES products(variant_id), "
              "identifier TEXT NOT NULL, unit_key TEXT NOT NULL, status TEXT NOT NULL, sale_id TEXT, "
              "PRIMARY KEY(variant_id, unit_key))");
    _db->exec("CREATE INDEX IF NOT EXISTS units_by_key ON units(unit_key)");
    // The setting is written last, once product and units are in place. When it is there, only the
    // table and index creation above remain to be committed.
    if (optionalMeta("tracked_variant_id")) {
        tx.commit();
        return;
    }
    const DemoTrackedProduct& demo = demoTrackedProduct();
    json categories = json::parse(meta("categories"));
    std::string categoryId;
    // The category is found by its name, as its id was made at random in each shop. When none
    // matches, one is added to the stored list.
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
    // The stock must agree with the units inserted below: three identifiers give 3000 thousandths.
    // The product is saved before them because units.variant_id refers to it.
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
        // The table's key is this derived form, not the identifier as written, so two identifiers
        // with the same derived key cannot both belong to one product.
        q.bind(3, unitIdentifierKey(identifier));
        q.exec();
    }
    setMeta("tracked_variant_id", variantId);
    tx.commit();
}

// For settings that may be absent, such as the marker of a step not yet done. meta() is for those
// a shop must have, and throws.
std::optional<std::string> SimulatorStore::optionalMeta(const std::string& key) {
    SQLite::Statement q(*_db, "SELECT value FROM meta WHERE key=?");
    q.bind(1, key);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return q.getColumn(0).getString();
}

// The shop has a single warehouse, so any other id is answered with a 404.
void SimulatorStore::requireWarehouse(const std::string& warehouseId) {
    if (warehouseId != meta("warehouse_id")) {
        throw ApiError(404, "unknown_warehouse", "Entrepôt inconnu du serveur local.");
    }
}

// A missing key throws, since going on with an empty id or counter would store wrong data.
std::string SimulatorStore::meta(const std::string& key) {
    SQLite::Statement q(*_db, "SELECT value FROM meta WHERE key=?");
    q.bind(1, key);
    if (!q.executeStep()) {
        throw std::runtime_error("missing shop setting " + key);
    }
    return q.getColumn(0).getString();
}

// Inserts the key or replaces its value, so callers need not know whether it exists.
void SimulatorStore::setMeta(const std::string& key, const std::string& value) {
    SQLite::Statement q(*_db,
                        "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
}

// Returns the value after the increase: "41" is stored as "42" and 42 is returned. It opens no
// transaction, so the number is taken back if the caller's transaction rolls back. A missing
// counter throws in meta().
std::int64_t SimulatorStore::nextCounter(const std::string& key) {
    const std::int64_t next = std::stoll(meta(key)) + 1;
    setMeta(key, std::to_string(next));
    return next;
}

// An unknown variant gives a JSON null, not an exception, so callers must allow for it before
// reading members.
json SimulatorStore::product(const std::string& variantId) {
    SQLite::Statement q(*_db, "SELECT snapshot FROM products WHERE variant_id=?");
    q.bind(1, variantId);
    if (!q.executeStep()) {
        return nullptr;
    }
    return json::parse(q.getColumn(0).getString());
}

// Stores the whole snapshot, so a caller that changes one field must start from the product's
// current one. The new sequence moves the product to the end of the order: a register that has
// read up to 40 receives a product changed from 12 to 41 in its next page. The upsert keeps the
// row's rowid, on which grantQuota's numbering relies.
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

// Returns the products whose sequence is above the given one, oldest change first. The caller
// passes the returned cursor back for the next page and stops when has_more is false.
json SimulatorStore::catalogPage(std::int64_t after) {
    SQLite::Statement q(*_db, "SELECT sequence,snapshot FROM products WHERE sequence>? ORDER BY sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(after));
    // Asks for one row more than a page holds. If that 501st row arrives, there is another page;
    // it is not returned and does not move the cursor.
    q.bind(2, kCatalogPageSize + 1);
    json items = json::array();
    // An empty page returns the caller's own position, so asking again later continues from the
    // same place.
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

// Builds the same page as catalogPage, but as text, and keeps each product's text between calls so
// that repeated reads need not parse and write it again.
std::string SimulatorStore::catalogPageText(std::int64_t after) {
    const std::string generation = meta("catalog_generation");
    const std::string categoriesText = optionalMeta("categories").value_or("[]");
    // The kept texts depend on the categories as well as on the product, so a change in either of
    // these two settings discards them all.
    std::string state = generation + '\n' + categoriesText;
    if (state != _catalogItemTexts.state) {
        _catalogItemTexts = {std::move(state), {}};
    }
    std::optional<json> categories; // read only when a product's text is made
    SQLite::Statement q(*_db, "SELECT sequence,snapshot FROM products WHERE sequence>? ORDER BY sequence LIMIT ?");
    q.bind(1, static_cast<std::int64_t>(after));
    q.bind(2, kCatalogPageSize + 1);
    std::string items;
    int count = 0;
    std::int64_t cursor = after;
    bool more = false;
    while (q.executeStep()) {
        if (count == kCatalogPageSize) {
            more = true;
            break;
        }
        cursor = q.getColumn(0).getInt64();
        // The sequence is enough as a key, because saveProduct gives a changed product a new one:
        // a text found under a sequence belongs to that very snapshot.
        auto kept = _catalogItemTexts.items.find(cursor);
        if (kept == _catalogItemTexts.items.end()) {
            if (!categories) {
                categories = json::parse(categoriesText);
            }
            json item = json::parse(q.getColumn(1).getString());
            decorateProduct(item, *categories);
            kept = _catalogItemTexts.items.emplace(cursor, canonicalJson(item)).first;
        }
        // The count is read before it is increased, so the first item gets no comma and each later
        // one does.
        items += count++ > 0 ? "," : "";
        items += kept->second;
    }
    // The canonical text of the page with its items left empty ends with them: its keys come in order, "items"
    // last.
    std::string page = canonicalJson(
        json{{"generation", std::stoll(generation)}, {"items", json::array()}, {"has_more", more}, {"cursor", cursor}});
    constexpr std::string_view kEmptyItems = R"("items":[]})";
    // Stops with an exception if the page's layout ever changes, since the insertion below would
    // then put the items in the wrong place.
    if (!page.ends_with(kEmptyItems)) {
        throw std::logic_error("the catalogue page does not end with its items");
    }
    // Two characters from the end is the position of the closing bracket, so the items land
    // between the brackets: [] becomes [{...},{...}].
    page.insert(page.size() - 2, items);
    return page;
}

// Returns null for an unknown quota. Name, price and stock rules are not stored with the quota but
// read from the product at each call, so a price change shows in quotas granted before it.
json SimulatorStore::quotaObject(const std::string& quotaId) {
    SQLite::Statement q(*_db, "SELECT id,device_id,variant_id,warehouse_id,generation,granted_milli,consumed_milli,"
                              "status FROM quotas WHERE id=?");
    q.bind(1, quotaId);
    if (!q.executeStep()) {
        return nullptr;
    }
    // The foreign key guarantees that the product exists, so the reads with at() below do not meet
    // a null.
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

// Quotas come in the order they were granted. The ids are collected before quotaObject runs its
// own queries for each.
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

// Gives a device a quota on the product at a position counted from 0 in the order of creation. It
// returns without a word when there is no such product or nothing is free. It opens no
// transaction: the reservation and the quota row stand or fall together only within the caller's.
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
    // The grant is cut to what is free: with 10000 in stock and 4000 reserved, a request for 8000
    // gives 6000 and brings the reservation to 10000.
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

// An unknown sale gives a JSON null, as product() does for an unknown variant.
json SimulatorStore::document(const std::string& saleId) {
    SQLite::Statement q(*_db, "SELECT snapshot FROM documents WHERE sale_id=?");
    q.bind(1, saleId);
    if (!q.executeStep()) {
        return nullptr;
    }
    return json::parse(q.getColumn(0).getString());
}

// Replaces the sale's whole snapshot and gives it a new change_sequence, written both in the
// column and inside the snapshot, so the latest change has the highest number.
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

// Finds the device by the hash of its token, the only form stored. An empty, unknown or revoked
// token gets the same answer, which does not tell the caller which case it was.
SimulatorStore::Device SimulatorStore::requireDevice(const std::string& token) {
    if (token.empty()) {
        throw ApiError(401, "device_unauthorized", "Caisse non reconnue. Associez-la de nouveau au serveur.");
    }
    SQLite::Statement q(*_db, "SELECT id,name,public_key,register,last_sequence FROM devices WHERE token_hash=?");
    q.bind(1, tokenHash(token));
    // The order of the two tests matters: the id can be read only after a row has been found.
    if (!q.executeStep() || deviceRevoked(q.getColumn(0).getString())) {
        throw ApiError(401, "device_unauthorized", "Caisse non reconnue. Associez-la de nouveau au serveur.");
    }
    return {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
            json::parse(q.getColumn(3).getString()), q.getColumn(4).getInt64()};
}

// Accepts a session only on the device it was opened for; its token sent with another register's
// is answered as expired. Permissions are read from the employee at each call, so a change applies
// from the next request. A null permission asks only for a valid session.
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
    // The comparison is strict: a session whose expires_at equals the present millisecond is
    // already over.
    q.bind(3, static_cast<std::int64_t>(nowMillis()));
    if (!q.executeStep()) {
        throw ApiError(401, "session_expired", "La session a expiré. Connectez-vous à votre compte employé.");
    }
    Session s{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
              json::parse(q.getColumn(3).getString())};
    // A valid session without the right gets 403 and not 401, so the caller can tell a lack of
    // permission from the need to sign in again.
    if (permission != nullptr &&
        std::find(s.permissions.begin(), s.permissions.end(), permission) == s.permissions.end()) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
    return s;
}

// The device is checked first, so a bad device token is reported as such even when the session has
// expired too. Like the other checks built on requireDevice and requireSession, it takes no lock,
// unlike authorizeDevice and scanRegister.
void SimulatorStore::requireSignedIn(const std::string& deviceToken, const std::string& sessionToken) {
    requireSession(requireDevice(deviceToken), sessionToken);
}

// Returns the device's id with the employee's permissions, leaving it to the caller to decide
// which of them the request needs.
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

// Needs two permissions, catalog.manage and devices.pair. requireSession checks one, so the second
// is looked up here and refused with the same 403.
void SimulatorStore::requireMessaging(const std::string& deviceToken, const std::string& sessionToken) {
    const Session session = requireSession(requireDevice(deviceToken), sessionToken, "catalog.manage");
    if (std::find(session.permissions.begin(), session.permissions.end(), "devices.pair") ==
        session.permissions.end()) {
        throw ApiError(403, "forbidden", "Vous ne disposez pas de cette autorisation.");
    }
}

// Takes _mutex itself, as scanRegister does, then checks the device token without a session.
void SimulatorStore::authorizeDevice(const std::string& deviceToken, const std::string& deviceId) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    // An empty deviceId means that the request names no register, and the token alone decides.
    // Otherwise the token must belong to the register named.
    if (!deviceId.empty() && device.id != deviceId) {
        throw ApiError(403, "device_unauthorized", "Ce jeton n’appartient pas à cette caisse.");
    }
}

// Needs a signed-in employee but no particular permission, and returns the register's id and name.
std::pair<std::string, std::string> SimulatorStore::scanRegister(const std::string& deviceToken,
                                                                 const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    const Device device = requireDevice(deviceToken);
    requireSession(device, sessionToken);
    return {device.id, device.name};
}

} // namespace tlr::sim
