#include "tlr_local_database/schema.h"

#include "journal_terms.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tlr::schema {

namespace {

// The exact texts of the journal's objects, as a new file creates them. They are compared with files in the
// field, so a text never changes within a version: a change of schema is a new step with a new version, which
// drops what it replaces (kReplaced) and creates the new texts.
const std::vector<std::string_view> kStatements = {
    // 1 (version 2)
    "CREATE TABLE product_images(hash TEXT PRIMARY KEY,mime_type TEXT NOT NULL,data BLOB NOT NULL)",
    // 2 to 13 (version 1)
    "CREATE TABLE device_state(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
    "CREATE TABLE catalog(variant_id TEXT PRIMARY KEY,sequence INTEGER NOT NULL,snapshot TEXT NOT NULL)",
    "CREATE TABLE local_quotas(id TEXT PRIMARY KEY,variant_id TEXT NOT NULL,warehouse_id TEXT NOT NULL,generation "
    "INTEGER NOT NULL,granted_milli INTEGER NOT NULL,consumed_milli INTEGER NOT NULL DEFAULT 0 "
    "CHECK(consumed_milli>=0 AND consumed_milli<=granted_milli),status TEXT NOT NULL,snapshot TEXT NOT NULL)",
    "CREATE INDEX quota_lookup ON local_quotas(variant_id,warehouse_id,status)",
    "CREATE TABLE local_sales(id TEXT PRIMARY KEY,event_id TEXT NOT NULL UNIQUE,status TEXT NOT NULL,receipt TEXT NOT "
    "NULL)",
    "CREATE TABLE provisional_stock(id TEXT PRIMARY KEY,sale_id TEXT NOT NULL,variant_id TEXT NOT NULL,delta_milli "
    "INTEGER NOT NULL CHECK(delta_milli<0))",
    "CREATE TABLE device_event_outbox(event_id TEXT PRIMARY KEY,sequence INTEGER NOT NULL UNIQUE,payload_hash TEXT NOT "
    "NULL,envelope TEXT NOT NULL,status TEXT NOT NULL,acknowledgement TEXT)",
    "CREATE TRIGGER immutable_envelope BEFORE UPDATE OF event_id,sequence,payload_hash,envelope ON "
    "device_event_outbox BEGIN SELECT RAISE(ABORT,'immutable_event'); END",
    "CREATE TRIGGER preserve_outbox BEFORE DELETE ON device_event_outbox BEGIN SELECT RAISE(ABORT,'outbox_retained'); "
    "END",
    "CREATE TRIGGER immutable_provisional BEFORE UPDATE ON provisional_stock BEGIN SELECT "
    "RAISE(ABORT,'immutable_stock'); END",
    "CREATE TRIGGER preserve_provisional BEFORE DELETE ON provisional_stock BEGIN SELECT "
    "RAISE(ABORT,'immutable_stock'); END",
    "CREATE TRIGGER preserve_sales BEFORE DELETE ON local_sales BEGIN SELECT RAISE(ABORT,'sale_retained'); END",
    // 14 to 19 (version 3)
    "CREATE TABLE document_accounts(id TEXT PRIMARY KEY,sequence INTEGER NOT NULL,snapshot TEXT NOT NULL)",
    "CREATE TABLE document_payment_cache(id TEXT PRIMARY KEY,document_id TEXT NOT NULL,amount_xof INTEGER NOT "
    "NULL,method TEXT NOT NULL,created_at TEXT NOT NULL,device_id TEXT NOT NULL)",
    "CREATE TABLE pending_document_payments(id TEXT PRIMARY KEY,document_id TEXT NOT NULL,request TEXT NOT NULL,state "
    "TEXT NOT NULL DEFAULT 'pending' CHECK(state IN ('pending','recorded','rejected')),last_error TEXT)",
    "CREATE UNIQUE INDEX one_pending_payment ON pending_document_payments(document_id) WHERE state='pending'",
    "CREATE TRIGGER immutable_payment_request BEFORE UPDATE OF id,document_id,request ON pending_document_payments "
    "BEGIN SELECT RAISE(ABORT,'immutable_payment_request'); END",
    "CREATE TRIGGER preserve_payment_request BEFORE DELETE ON pending_document_payments BEGIN SELECT "
    "RAISE(ABORT,'payment_request_retained'); END",
    // 20 to 22 (version 4)
    "CREATE TABLE IF NOT EXISTS messaging_cache(\n"
    "    owner TEXT NOT NULL, scope TEXT NOT NULL, area TEXT NOT NULL, cache_key TEXT NOT NULL,\n"
    "    payload BLOB NOT NULL, fingerprint TEXT NOT NULL, saved_at INTEGER NOT NULL,\n"
    "    touched_at INTEGER NOT NULL, size INTEGER NOT NULL,\n"
    "    PRIMARY KEY(scope,area,cache_key))",
    "CREATE INDEX IF NOT EXISTS messaging_cache_lru ON messaging_cache(touched_at)",
    "CREATE INDEX IF NOT EXISTS messaging_cache_owner ON messaging_cache(owner,scope,area)",
    // 23 to 26 (version 5): what the readings find their rows through (the indexes of the documents' status,
    // type, mode, time and open balances, and the rows of the customer pages, were replaced by version 12)
    "CREATE INDEX outbox_pending ON device_event_outbox(sequence) WHERE status='pending'",
    "CREATE TABLE outbox_units(event_id TEXT NOT NULL,unit_key TEXT NOT NULL,PRIMARY KEY(event_id,unit_key))",
    "CREATE INDEX outbox_units_by_key ON outbox_units(unit_key)",
    "CREATE INDEX payments_by_time ON document_payment_cache(device_id,created_at)",
    // 27 and 28 (version 6): the customer directory kept with each write (the rows of its documents and the index
    // of the invoices the dashboard counts were replaced by version 12)
    "CREATE TABLE customer_directory(customer_key TEXT PRIMARY KEY,name TEXT NOT NULL,phone TEXT NOT NULL,purchases "
    "INTEGER NOT NULL,total_xof INTEGER NOT NULL,balance_due_xof INTEGER NOT NULL,last_purchase TEXT NOT NULL)",
    "CREATE INDEX customer_directory_latest ON customer_directory(last_purchase DESC,customer_key)",
    // (version 7: the revision of each document and customer a write changed, replaced by version 12)
    // 29 and 30 (version 8): the invoices the dashboard counts, and their count, kept with each write
    "CREATE TABLE counted_invoices(id TEXT PRIMARY KEY)",
    "CREATE TABLE journal_counts(name TEXT PRIMARY KEY,value INTEGER NOT NULL)",
    // 31 to 34 (version 9): the revision of the last write that changed each catalogue row, and the main image of
    // each product, kept with each write of the catalogue
    "CREATE TABLE catalog_changes(variant_id TEXT PRIMARY KEY,revision INTEGER NOT NULL)",
    "CREATE INDEX catalog_changes_by_revision ON catalog_changes(revision)",
    "CREATE TABLE catalog_covers(variant_id TEXT PRIMARY KEY,hash TEXT NOT NULL)",
    "CREATE INDEX catalog_covers_by_hash ON catalog_covers(hash)",
    // 35 (version 10): the documents to examine, whose count ("conflicts") is kept with each write beside the
    // invoices'
    "CREATE TABLE counted_conflicts(id TEXT PRIMARY KEY)",
    // 36 to 41 (version 11): the main images not cached yet, kept by the writes of the main images and of the
    // cached images themselves, so that listing them never walks the whole catalogue
    "CREATE TABLE missing_covers(hash TEXT PRIMARY KEY) WITHOUT ROWID",
    "CREATE TRIGGER catalog_covers_missing_insert AFTER INSERT ON catalog_covers WHEN NOT EXISTS (SELECT 1 FROM "
    "product_images p WHERE p.hash=NEW.hash) BEGIN INSERT OR IGNORE INTO missing_covers(hash) VALUES(NEW.hash); END",
    "CREATE TRIGGER catalog_covers_missing_delete AFTER DELETE ON catalog_covers WHEN NOT EXISTS (SELECT 1 FROM "
    "catalog_covers cv WHERE cv.hash=OLD.hash) BEGIN DELETE FROM missing_covers WHERE hash=OLD.hash; END",
    "CREATE TRIGGER catalog_covers_missing_update AFTER UPDATE OF hash ON catalog_covers BEGIN DELETE FROM "
    "missing_covers WHERE hash=OLD.hash AND NOT EXISTS (SELECT 1 FROM catalog_covers cv WHERE cv.hash=OLD.hash); "
    "INSERT OR IGNORE INTO missing_covers(hash) SELECT NEW.hash WHERE NOT EXISTS (SELECT 1 FROM product_images p "
    "WHERE p.hash=NEW.hash); END",
    "CREATE TRIGGER product_images_missing_insert AFTER INSERT ON product_images BEGIN DELETE FROM missing_covers "
    "WHERE hash=NEW.hash; END",
    "CREATE TRIGGER product_images_missing_delete AFTER DELETE ON product_images WHEN EXISTS (SELECT 1 FROM "
    "catalog_covers cv WHERE cv.hash=OLD.hash) BEGIN INSERT OR IGNORE INTO missing_covers(hash) VALUES(OLD.hash); "
    "END",
    // 42 to 53 (version 12): the indexes of the documents' type, mode, time and open balances read a document only
    // when it is JSON text, so that one damaged row can no longer fail their build (and with it the opening of the
    // journal); no index of every document's status: the documents to examine have an index of their own, which a
    // sale does not write; the customer rows of each document keyed by its place in the directory's walk, so that
    // a new document's row lands at the end of its table; and one log of the documents and customers each write
    // changed, in the order of the writes. Each sale then writes a page of each of these instead of one at a
    // random place of each index of ids.
    "CREATE INDEX sales_by_type ON local_sales(" TLR_DOCUMENT_TYPE(receipt) ")",
    "CREATE INDEX sales_by_type_mode ON local_sales(" TLR_DOCUMENT_TYPE(receipt) "," TLR_RECEIPT_MODE(receipt) ")",
    "CREATE INDEX sales_by_time ON local_sales(" TLR_OCCURRED_AT(
        receipt) ") WHERE status IN ('recorded_local','consolidated')",
    "CREATE INDEX sales_open ON local_sales(id) WHERE status NOT IN ('rejected','conflict_review') AND " TLR_OPEN(
        receipt),
    "CREATE INDEX accounts_open ON document_accounts(id) WHERE " TLR_OPEN(snapshot),
    "CREATE INDEX invoices_counted ON local_sales(status) WHERE " TLR_DOCUMENT_TYPE(receipt) "='manual_invoice'",
    "CREATE INDEX sales_to_examine ON local_sales(id) WHERE status='conflict_review'",
    "CREATE TABLE directory_documents(place INTEGER PRIMARY KEY,id TEXT NOT NULL,customer_key TEXT NOT NULL,name TEXT "
    "NOT NULL,phone TEXT NOT NULL,occurred_at TEXT NOT NULL,day REAL NOT NULL,total_xof INTEGER NOT NULL,due_xof "
    "INTEGER NOT NULL,failure_code TEXT,failure_message TEXT)",
    "CREATE INDEX customer_documents_page ON directory_documents(customer_key,day,id)",
    "CREATE INDEX directory_documents_latest ON directory_documents(customer_key,occurred_at)",
    "CREATE INDEX directory_documents_failed ON directory_documents(place) WHERE failure_code IS NOT NULL",
    "CREATE TABLE journal_changes(revision INTEGER PRIMARY KEY,list TEXT NOT NULL,key TEXT NOT NULL)",
};

// The version of each statement, by its 1-based number.
int versionOf(int n) {
    constexpr std::pair<int, int> kLastOfVersion[] = {{1, 2},  {13, 1}, {19, 3}, {22, 4},  {26, 5},
                                                      {28, 6}, {30, 8}, {34, 9}, {35, 10}, {41, 11}};
    for (const auto& [last, version] : kLastOfVersion) {
        if (n <= last) {
            return version;
        }
    }
    return 12;
}

// The objects of earlier versions that version 12 replaced, each with the version that made it: dropped (a table
// with its indexes) from a file of that version or later, before the new texts are created.
struct Replaced {
    int version;
    std::string_view drop;
};
constexpr Replaced kReplaced[] = {
    {5, "DROP INDEX sales_by_status"},    {5, "DROP INDEX sales_by_type"},       {5, "DROP INDEX sales_by_type_mode"},
    {5, "DROP INDEX sales_by_time"},      {5, "DROP INDEX sales_open"},          {5, "DROP INDEX accounts_open"},
    {5, "DROP TABLE customer_documents"}, {6, "DROP TABLE directory_documents"}, {6, "DROP INDEX invoices_counted"},
    {7, "DROP TABLE document_changes"},   {7, "DROP TABLE directory_changes"},
};

[[noreturn]] void failTooNew() {
    throw DomainError("journal_version_unsupported",
                      "Ce journal a été écrit par une version plus récente du logiciel. Mettez à jour la caisse "
                      "avant de l’ouvrir.");
}

// The customer rows of each document as versions 6 to 11 kept them (what the directory reads of a document in
// one table, the Julian day of its date in another), and their move to the table of version 12.
constexpr std::string_view kSetCustomerRowsAside =
    "CREATE TEMP TABLE earlier_customer_rows AS SELECT d.place,d.id,d.customer_key,d.name,d.phone,d.occurred_at,"
    "COALESCE(c.day,julianday(d.occurred_at),0.0) AS day,d.total_xof,d.due_xof,d.failure_code,d.failure_message FROM "
    "main.directory_documents d LEFT JOIN main.customer_documents c ON c.id=d.id";
constexpr std::string_view kMoveCustomerRows =
    "INSERT INTO main.directory_documents(place,id,customer_key,name,phone,occurred_at,day,total_xof,due_xof,"
    "failure_code,failure_message) SELECT place,id,customer_key,name,phone,occurred_at,day,total_xof,due_xof,"
    "failure_code,failure_message FROM temp.earlier_customer_rows ORDER BY place";

} // namespace

const std::vector<std::string_view>& creationStatements() {
    return kStatements;
}

std::vector<std::string_view> upgradeStatements(int fromVersion) {
    if (fromVersion <= 0) {
        return kStatements;
    }
    std::vector<std::string_view> out;
    for (const Replaced& replaced : kReplaced) {
        if (replaced.version <= fromVersion) {
            out.push_back(replaced.drop);
        }
    }
    for (int n = 1; n <= static_cast<int>(kStatements.size()); ++n) {
        if (versionOf(n) > fromVersion) {
            out.push_back(kStatements[static_cast<std::size_t>(n - 1)]);
        }
    }
    return out;
}

int userVersion(SQLite::Database& db) {
    SQLite::Statement statement(db, "PRAGMA user_version;");
    statement.executeStep();
    return statement.getColumn(0).getInt();
}

void applyConnectionPragmas(SQLite::Database& db) {
    // Outside any transaction: the journal mode cannot change inside one, and foreign_keys is ignored there.
    db.exec("PRAGMA journal_mode=WAL;");
    db.exec("PRAGMA synchronous=FULL;");
    db.exec("PRAGMA foreign_keys=ON;");
    db.exec("PRAGMA busy_timeout=5000;");
}

namespace {

// The settings of a long upgrade, for as long as it lasts; the connection's own ones afterwards.
class BulkSettings {
public:
    BulkSettings(SQLite::Database& db, bool wanted) : _db(db), _wanted(wanted) {
        if (!wanted) {
            return;
        }
        try {
            _cache = true;
            _db.exec("PRAGMA cache_size=-262144;");
            // Leaving the write-ahead log needs the file to itself: without waiting, so that an upgrade beside
            // another connection goes on in the log at once.
            _timeout = true;
            _db.exec("PRAGMA busy_timeout=0;");
            try {
                SQLite::Statement mode(_db, "PRAGMA journal_mode=DELETE;");
                _rollback = mode.executeStep() && mode.getColumn(0).getString() == "delete";
            } catch (const SQLite::Exception& e) {
                if ((e.getErrorCode() & 0xff) != SQLITE_BUSY && (e.getErrorCode() & 0xff) != SQLITE_LOCKED) {
                    throw;
                }
            }
            _db.exec("PRAGMA busy_timeout=5000;");
            _timeout = false;
        } catch (...) {
            restore();
            throw;
        }
    }
    // Puts the connection's settings back; a failure reaches the caller (the next opening sets them again).
    void finish() {
        if (_cache) {
            _db.exec("PRAGMA cache_size=-2000;");
            _cache = false;
        }
        if (_rollback) {
            _db.exec("PRAGMA journal_mode=WAL;");
            _rollback = false;
        }
    }
    ~BulkSettings() { restore(); }
    BulkSettings(const BulkSettings&) = delete;
    BulkSettings& operator=(const BulkSettings&) = delete;

private:
    void restore() noexcept {
        if (!_wanted) {
            return;
        }
        try {
            if (_timeout) {
                _timeout = false;
                _db.exec("PRAGMA busy_timeout=5000;");
            }
            finish();
        } catch (const std::exception&) {
            // Left for the next opening.
        }
    }

    SQLite::Database& _db;
    bool _wanted;
    bool _timeout = false;
    bool _cache = false;
    bool _rollback = false;
};

} // namespace

void prepareJournal(SQLite::Database& db, const std::function<void()>& upgrading, const StepObserver& stepDone) {
    const auto done = [&stepDone](std::string_view step) {
        if (stepDone) {
            stepDone(step);
        }
    };
    // Read before anything writes: a file of a later release must stay exactly as that release left it.
    const int stored = userVersion(db);
    if (stored < 0 || stored > kVersion) {
        failTooNew();
    }
    applyConnectionPragmas(db);
    if (stored != kVersion) {
        if (stored > 0 && upgrading) {
            upgrading();
        }
        // An upgrade of a file that holds rows builds indexes and tables over all of them. In rollback-journal
        // mode the pages it adds go straight to the file (only the pages it changes are saved first, for a
        // rollback), where the write-ahead log would take every page twice; a large page cache keeps the sorts
        // of the index builds in memory. Both are crash-safe: a kill leaves the journal that rolls the file back
        // at the next opening. Another connection keeping the file open keeps the write-ahead log.
        BulkSettings bulk(db, stored > 0);
        // The derived rows of every document are written by the same few statements: prepared once each.
        std::unique_ptr<sql::StatementCache> statements;
        if (stored > 0 && !sql::hasStatementCache(db)) {
            statements = std::make_unique<sql::StatementCache>(db);
        }
        // Every step and the new version commit together: a crash, a power cut or a full disk half-way leaves
        // the file at its old version, and the next start runs the steps again.
        sql::TransactionGuard guard(db);
        // Another connection may have upgraded the file between the read above and the write lock.
        const int version = userVersion(db);
        if (version < 0 || version > kVersion) {
            failTooNew();
        }
        if (version != kVersion) {
            // From version 6 on, the file holds the customer rows of each document already: they move to the
            // table keyed by their place (set aside here, before the statements drop their tables), which takes
            // a fraction of working them out again from every document.
            const bool movesCustomerRows = version >= 6;
            if (movesCustomerRows) {
                db.exec(std::string(kSetCustomerRowsAside));
            }
            for (const std::string_view statement : upgradeStatements(version)) {
                db.exec(std::string(statement));
                done(statement);
            }
            if (movesCustomerRows) {
                db.exec(std::string(kMoveCustomerRows));
                db.exec("DROP TABLE temp.earlier_customer_rows");
                done("customer rows moved");
                // The kept counts, each through the index of its documents.
                journal_index::rebuildCounts(db);
                done("counted documents");
            } else if (version > 0) {
                // The rows derived from what the journal already holds, in the same transaction: a kill
                // half-way leaves the old version, and the next start does it all again.
                journal_index::rebuild(db, stepDone);
            }
            // The log of changes starts empty either way: a reading after an opening takes its lists whole.
            if (version > 0 && version < 9) {
                // The main image of each product the catalogue already holds, in one pass. The catalogue's
                // revisions start empty, as the journal's do.
                catalog_cache::rebuildCovers(db);
                done("catalogue covers");
            }
            if (version > 0 && version < 11) {
                // The main images the images cached lack, in one pass; the writes keep them from now on.
                catalog_cache::rebuildMissingCovers(db);
                done("missing covers");
            }
            db.exec("PRAGMA user_version = " + std::to_string(kVersion) + ";");
        }
        guard.commit();
        done("commit");
        statements.reset();
        bulk.finish();
    }
    db.exec("PRAGMA foreign_keys=ON");
    db.exec("PRAGMA synchronous=FULL");
}

namespace {

// The journal holds customer names and payments: only the register's own account may read it. SQLite gives its
// -wal, -shm and -journal files the mode of the database file, so a database file created 0600 keeps them all
// private; files an earlier run left readable are closed too.
void keepPrivate(const std::string& path) {
#ifndef _WIN32
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) {
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string companion = path + suffix;
        struct stat info {};
        if (::lstat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0) {
            ::chmod(companion.c_str(), 0600);
        }
    }
#else
    (void)path;
#endif
}

} // namespace

std::unique_ptr<SQLite::Database> openJournal(const std::string& path, const std::function<void()>& upgrading) {
    keepPrivate(path);
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    prepareJournal(*db, upgrading);
    return db;
}

} // namespace tlr::schema
