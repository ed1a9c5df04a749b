#include "tlr_local_database/schema.h"

#include "journal_terms.h"
#include "tlr_domain/domain_error.h"
#include "tlr_local_database/catalog_cache.h"
#include "tlr_local_database/journal_index.h"
#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tlr::schema {

namespace {

// The exact texts of the journal's objects. They are compared with files in the field, so they never change;
// a change of schema is a new step with a new version.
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
    // 23 to 34 (version 5): what the readings find their rows through
    "CREATE INDEX outbox_pending ON device_event_outbox(sequence) WHERE status='pending'",
    "CREATE INDEX sales_by_status ON local_sales(status)",
    "CREATE INDEX sales_by_type ON local_sales(COALESCE(json_extract(receipt,'$.document_type'),'stock_sale'))",
    "CREATE INDEX sales_by_type_mode ON local_sales(COALESCE(json_extract(receipt,'$.document_type'),'stock_sale'),"
    "COALESCE(json_extract(receipt,'$.receipt_mode'),'standard'))",
    "CREATE INDEX sales_by_time ON local_sales(json_extract(receipt,'$.occurred_at')) WHERE status IN "
    "('recorded_local','consolidated')",
    "CREATE INDEX sales_open ON local_sales(id) WHERE status NOT IN ('rejected','conflict_review') AND " TLR_OPEN(
        receipt),
    "CREATE INDEX accounts_open ON document_accounts(id) WHERE " TLR_OPEN(snapshot),
    "CREATE TABLE outbox_units(event_id TEXT NOT NULL,unit_key TEXT NOT NULL,PRIMARY KEY(event_id,unit_key))",
    "CREATE INDEX outbox_units_by_key ON outbox_units(unit_key)",
    "CREATE TABLE customer_documents(id TEXT PRIMARY KEY,customer_key TEXT NOT NULL,day REAL NOT NULL)",
    "CREATE INDEX customer_documents_page ON customer_documents(customer_key,day,id)",
    "CREATE INDEX payments_by_time ON document_payment_cache(device_id,created_at)",
    // 35 to 40 (version 6): the customer directory kept with each write, the invoices the dashboard counts
    "CREATE TABLE directory_documents(id TEXT PRIMARY KEY,customer_key TEXT NOT NULL,name TEXT NOT NULL,phone TEXT "
    "NOT NULL,occurred_at TEXT NOT NULL,place INTEGER NOT NULL,total_xof INTEGER NOT NULL,due_xof INTEGER NOT "
    "NULL,failure_code TEXT,failure_message TEXT)",
    "CREATE INDEX directory_documents_latest ON directory_documents(customer_key,occurred_at,place)",
    "CREATE INDEX directory_documents_failed ON directory_documents(place) WHERE failure_code IS NOT NULL",
    "CREATE TABLE customer_directory(customer_key TEXT PRIMARY KEY,name TEXT NOT NULL,phone TEXT NOT NULL,purchases "
    "INTEGER NOT NULL,total_xof INTEGER NOT NULL,balance_due_xof INTEGER NOT NULL,last_purchase TEXT NOT NULL)",
    "CREATE INDEX customer_directory_latest ON customer_directory(last_purchase DESC,customer_key)",
    "CREATE INDEX invoices_counted ON local_sales(status) WHERE " TLR_DOCUMENT_TYPE(receipt) "='manual_invoice'",
    // 41 to 44 (version 7): the revision of each document and each directory row a write changed, so that a
    // reading takes again only what changed since the previous one
    "CREATE TABLE document_changes(id TEXT PRIMARY KEY,revision INTEGER NOT NULL)",
    "CREATE INDEX document_changes_by_revision ON document_changes(revision)",
    "CREATE TABLE directory_changes(customer_key TEXT PRIMARY KEY,revision INTEGER NOT NULL)",
    "CREATE INDEX directory_changes_by_revision ON directory_changes(revision)",
    // 45 and 46 (version 8): the invoices the dashboard counts, and their count, kept with each write
    "CREATE TABLE counted_invoices(id TEXT PRIMARY KEY)",
    "CREATE TABLE journal_counts(name TEXT PRIMARY KEY,value INTEGER NOT NULL)",
    // 47 to 50 (version 9): the revision of the last write that changed each catalogue row, and the main image of
    // each product, kept with each write of the catalogue
    "CREATE TABLE catalog_changes(variant_id TEXT PRIMARY KEY,revision INTEGER NOT NULL)",
    "CREATE INDEX catalog_changes_by_revision ON catalog_changes(revision)",
    "CREATE TABLE catalog_covers(variant_id TEXT PRIMARY KEY,hash TEXT NOT NULL)",
    "CREATE INDEX catalog_covers_by_hash ON catalog_covers(hash)",
    // 51 (version 10): the documents to examine, whose count ("conflicts") is kept with each write beside the
    // invoices'
    "CREATE TABLE counted_conflicts(id TEXT PRIMARY KEY)",
    // 52 to 57 (version 11): the main images not cached yet, kept by the writes of the main images and of the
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
};

// Statements by their 1-based number.
void append(std::vector<std::string_view>& out, int first, int last) {
    for (int n = first; n <= last; ++n) {
        out.push_back(kStatements[static_cast<std::size_t>(n - 1)]);
    }
}

[[noreturn]] void failTooNew() {
    throw DomainError("journal_version_unsupported",
                      "Ce journal a été écrit par une version plus récente du logiciel. Mettez à jour la caisse "
                      "avant de l’ouvrir.");
}

} // namespace

const std::vector<std::string_view>& creationStatements() {
    return kStatements;
}

std::vector<std::string_view> upgradeStatements(int fromVersion) {
    std::vector<std::string_view> out;
    if (fromVersion <= 0) {
        append(out, 1, 57);
        return out;
    }
    if (fromVersion < 2) {
        append(out, 1, 1);
    }
    if (fromVersion < 3) {
        append(out, 14, 19);
    }
    if (fromVersion < 4) {
        append(out, 20, 22);
    }
    if (fromVersion < 5) {
        append(out, 23, 34);
    }
    if (fromVersion < 6) {
        append(out, 35, 40);
    }
    if (fromVersion < 7) {
        append(out, 41, 44);
    }
    if (fromVersion < 8) {
        append(out, 45, 46);
    }
    if (fromVersion < 9) {
        append(out, 47, 50);
    }
    if (fromVersion < 10) {
        append(out, 51, 51);
    }
    if (fromVersion < 11) {
        append(out, 52, 57);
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
            for (const std::string_view statement : upgradeStatements(version)) {
                db.exec(std::string(statement));
                done(statement);
            }
            if (version > 0 && version < 6) {
                // The rows derived from what the journal already holds, in the same transaction: a kill
                // half-way leaves the old version, and the next start does it all again. The revisions start
                // empty: a reading after an opening takes its lists whole.
                journal_index::rebuild(db, stepDone);
            } else if (version > 0) {
                // The kept counts, each through the index of its documents.
                journal_index::rebuildCounts(db);
                done("counted documents");
            }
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
