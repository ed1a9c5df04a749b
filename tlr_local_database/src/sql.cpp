#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace tlr::sql {

namespace {

[[noreturn]] void failType(const char* expected) {
    throw ColumnTypeError(std::string("journal value is not ") + expected);
}

void bindAll(SQLite::Statement& statement, const Value* first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int index = static_cast<int>(i) + 1;
        const Value& value = first[i];
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    statement.bind(index);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    statement.bind(index, static_cast<int64_t>(v));
                } else if constexpr (std::is_same_v<V, double>) {
                    statement.bind(index, v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    statement.bind(index, v);
                } else {
                    // An empty vector has no data pointer; SQLite still needs a non-null one for a zero-length
                    // BLOB (a null pointer would bind NULL).
                    static const std::uint8_t empty = 0;
                    statement.bind(index, v.empty() ? static_cast<const void*>(&empty) : v.data(),
                                   static_cast<int>(v.size()));
                }
            },
            value.raw());
    }
}

Value readValue(const SQLite::Column& column) {
    switch (column.getType()) {
    case SQLITE_INTEGER:
        return Value(static_cast<std::int64_t>(column.getInt64()));
    case SQLITE_FLOAT:
        return Value(column.getDouble());
    case SQLITE_TEXT:
        return Value(column.getString());
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
        return Value(Blob(data, data + column.getBytes()));
    }
    default:
        return Value();
    }
}

Row readRow(SQLite::Statement& statement) {
    Row row;
    const int count = statement.getColumnCount();
    for (int i = 0; i < count; ++i) {
        // One value read per call of its own function: built in a switch of this loop, GCC 12 warned (wrongly)
        // that the inactive members of the moved variant might be uninitialised.
        row.add(statement.getColumnName(i), readValue(statement.getColumn(i)));
    }
    return row;
}

// The units of work open on each connection, and whether one of them has failed. Once a nested unit has failed,
// the whole outer unit is lost: every later statement of it is refused (SQLite's authorizer refuses anything
// but the rollback, so a statement prepared by hand is refused too) until the outermost unit ends and rolls
// back. Without this, work done after the caught failure would run on and be committed.
struct UnitState {
    int open = 0;
    bool aborted = false;
};

std::mutex unitMutex;
std::map<sqlite3*, UnitState> units;

int refuseAllButRollback(void*, int action, const char* operation, const char*, const char*, const char*) {
    if (action == SQLITE_TRANSACTION && operation != nullptr && sqlite3_stricmp(operation, "ROLLBACK") == 0) {
        return SQLITE_OK;
    }
    return SQLITE_DENY;
}

bool unitAborted(sqlite3* handle) {
    std::lock_guard lock(unitMutex);
    const auto it = units.find(handle);
    return it != units.end() && it->second.aborted;
}

void checkUnitAlive(SQLite::Database& db) {
    if (unitAborted(db.getHandle())) {
        throw TransactionAborted("a nested unit of this transaction failed: the transaction is rolled back");
    }
}

} // namespace

struct StatementCache::Entries {
    struct Entry {
        std::unique_ptr<SQLite::Statement> statement;
        // Taken by a running use: a statement run again before the first use ends gets a statement of its own.
        bool busy = false;
    };
    std::size_t capacity = 0;
    std::map<std::string, Entry, std::less<>> byText;
};

namespace {

std::mutex cacheMutex;
std::map<sqlite3*, StatementCache::Entries*> caches;

StatementCache::Entries* cacheOf(sqlite3* handle) {
    std::lock_guard lock(cacheMutex);
    const auto it = caches.find(handle);
    return it == caches.end() ? nullptr : it->second;
}

// A statement ready to be bound and run: the connection's cached one when it has a cache, else one of its own.
// A cached statement is reset and its parameters cleared when the use ends, whatever happened.
class PreparedStatement {
public:
    PreparedStatement(SQLite::Database& db, std::string_view sql) {
        if (StatementCache::Entries* entries = cacheOf(db.getHandle())) {
            auto it = entries->byText.find(sql);
            if (it == entries->byText.end() && entries->byText.size() < entries->capacity) {
                auto statement = std::make_unique<SQLite::Statement>(db, std::string(sql));
                it = entries->byText.emplace(std::string(sql), StatementCache::Entries::Entry{std::move(statement)})
                         .first;
            }
            if (it != entries->byText.end() && !it->second.busy) {
                _cached = &it->second;
                _cached->busy = true;
                return;
            }
        }
        _own.emplace(db, std::string(sql));
    }
    ~PreparedStatement() {
        if (_cached) {
            _cached->statement->tryReset();
            try {
                // A later use binding fewer values must see NULL, as a fresh statement would.
                _cached->statement->clearBindings();
                _cached->busy = false;
            } catch (...) {
                // Left busy: never used again, each later use prepares its own.
            }
        }
    }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;

    SQLite::Statement& operator*() { return _cached ? *_cached->statement : *_own; }

private:
    StatementCache::Entries::Entry* _cached = nullptr;
    std::optional<SQLite::Statement> _own;
};

void runControl(SQLite::Database& db, const char* sql) {
    PreparedStatement prepared(db, sql);
    while ((*prepared).executeStep()) {
    }
}

int execValues(SQLite::Database& db, std::string_view sql, const Value* first, std::size_t count) {
    checkUnitAlive(db);
    PreparedStatement prepared(db, sql);
    SQLite::Statement& statement = *prepared;
    bindAll(statement, first, count);
    while (statement.executeStep()) {
    }
    return db.getChanges();
}

std::vector<Row> selectValues(SQLite::Database& db, std::string_view sql, const Value* first, std::size_t count) {
    checkUnitAlive(db);
    PreparedStatement prepared(db, sql);
    SQLite::Statement& statement = *prepared;
    bindAll(statement, first, count);
    std::vector<Row> rows;
    while (statement.executeStep()) {
        rows.push_back(readRow(statement));
    }
    return rows;
}

} // namespace

std::int64_t Value::integer() const {
    if (const auto* v = std::get_if<std::int64_t>(&_v)) {
        return *v;
    }
    failType("an integer");
}

const std::string& Value::text() const {
    if (const auto* v = std::get_if<std::string>(&_v)) {
        return *v;
    }
    failType("a text");
}

const Blob& Value::blob() const {
    if (const auto* v = std::get_if<Blob>(&_v)) {
        return *v;
    }
    failType("a blob");
}

double Value::real() const {
    if (const auto* v = std::get_if<double>(&_v)) {
        return *v;
    }
    failType("a real");
}

bool Row::has(std::string_view column) const {
    for (const auto& [name, value] : _columns) {
        if (name == column) {
            return true;
        }
    }
    return false;
}

const Value& Row::at(std::string_view column) const {
    for (const auto& [name, value] : _columns) {
        if (name == column) {
            return value;
        }
    }
    throw ColumnTypeError("no column " + std::string(column) + " in the row");
}

std::optional<std::string> Row::optionalText(std::string_view column) const {
    const Value& value = at(column);
    if (value.isNull()) {
        return std::nullopt;
    }
    return value.text();
}

nlohmann::json Row::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : _columns) {
        if (value.isNull()) {
            object[name] = nullptr;
        } else if (value.isInteger()) {
            object[name] = value.integer();
        } else if (value.isText()) {
            object[name] = value.text();
        } else {
            failType("a text, an integer or null");
        }
    }
    return object;
}

int exec(SQLite::Database& db, std::string_view sql, Params params) {
    return execValues(db, sql, params.begin(), params.size());
}

int exec(SQLite::Database& db, std::string_view sql, const std::vector<Value>& params) {
    return execValues(db, sql, params.data(), params.size());
}

std::vector<Row> selectAll(SQLite::Database& db, std::string_view sql, Params params) {
    return selectValues(db, sql, params.begin(), params.size());
}

std::vector<Row> selectAll(SQLite::Database& db, std::string_view sql, const std::vector<Value>& params) {
    return selectValues(db, sql, params.data(), params.size());
}

void forEachRow(SQLite::Database& db, std::string_view sql, const std::function<void(const Row&)>& visit,
                Params params) {
    checkUnitAlive(db);
    PreparedStatement prepared(db, sql);
    SQLite::Statement& statement = *prepared;
    bindAll(statement, params.begin(), params.size());
    while (statement.executeStep()) {
        visit(readRow(statement));
    }
}

Row selectOne(SQLite::Database& db, std::string_view sql, Params params) {
    auto rows = selectAll(db, sql, params);
    if (rows.size() != 1) {
        throw RowCountError("expected exactly one row, found " + std::to_string(rows.size()));
    }
    return std::move(rows.front());
}

std::optional<Row> selectOptional(SQLite::Database& db, std::string_view sql, Params params) {
    auto rows = selectAll(db, sql, params);
    if (rows.size() > 1) {
        throw RowCountError("expected at most one row, found " + std::to_string(rows.size()));
    }
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

bool inTransaction(SQLite::Database& db) {
    return sqlite3_get_autocommit(db.getHandle()) == 0;
}

TransactionGuard::TransactionGuard(SQLite::Database& db) : _db(db) {
    sqlite3* handle = db.getHandle();
    {
        std::lock_guard lock(unitMutex);
        UnitState& state = units[handle];
        if (state.aborted) {
            throw TransactionAborted("a nested unit of this transaction failed: the transaction is rolled back");
        }
        ++state.open;
    }
    try {
        if (!inTransaction(db)) {
            runControl(db, "BEGIN IMMEDIATE");
            _outermost = true;
        }
    } catch (...) {
        leave();
        throw;
    }
}

TransactionGuard::~TransactionGuard() {
    if (!_done) {
        if (_outermost) {
            // SQLite itself ends the transaction on some errors (a full disk, an interrupt): roll back only what
            // is still open.
            if (inTransaction(_db)) {
                sqlite3_exec(_db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
            }
        } else {
            // The outer unit is lost with this one: it stays open, refusing every statement, until the outermost
            // unit ends and rolls it back.
            std::lock_guard lock(unitMutex);
            UnitState& state = units[_db.getHandle()];
            if (!state.aborted) {
                state.aborted = true;
                sqlite3_set_authorizer(_db.getHandle(), &refuseAllButRollback, nullptr);
            }
        }
    }
    leave();
}

void TransactionGuard::leave() {
    std::lock_guard lock(unitMutex);
    const auto it = units.find(_db.getHandle());
    if (it == units.end()) {
        return;
    }
    if (--it->second.open <= 0) {
        if (it->second.aborted) {
            sqlite3_set_authorizer(_db.getHandle(), nullptr, nullptr);
        }
        units.erase(it);
    }
}

void TransactionGuard::commit() {
    if (_done) {
        return;
    }
    if (unitAborted(_db.getHandle()) || !inTransaction(_db)) {
        throw TransactionAborted("the transaction was rolled back before its commit");
    }
    if (_outermost) {
        runControl(_db, "COMMIT");
    }
    _done = true;
}

bool hasStatementCache(SQLite::Database& db) {
    return cacheOf(db.getHandle()) != nullptr;
}

StatementCache::StatementCache(SQLite::Database& db, std::size_t capacity)
    : _db(db), _entries(std::make_unique<Entries>()) {
    _entries->capacity = capacity;
    std::lock_guard lock(cacheMutex);
    caches[db.getHandle()] = _entries.get();
}

StatementCache::~StatementCache() {
    {
        std::lock_guard lock(cacheMutex);
        const auto it = caches.find(_db.getHandle());
        if (it != caches.end() && it->second == _entries.get()) {
            caches.erase(it);
        }
    }
    _entries.reset();
}

struct StatementFailure::State {
    int failAt = 0;
    std::atomic<int> seen{0};
    std::atomic<bool> failing{false};
    std::atomic<bool> fired{false};
};

namespace {

bool isTransactionControl(const char* sql) {
    while (*sql == ' ' || *sql == '\n' || *sql == '\t') {
        ++sql;
    }
    for (const char* word : {"BEGIN", "COMMIT", "ROLLBACK", "END", "SAVEPOINT", "RELEASE"}) {
        if (sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0) {
            return true;
        }
    }
    return false;
}

int onTrace(unsigned type, void* context, void* /*statement*/, void* text) {
    auto* state = static_cast<StatementFailure::State*>(context);
    if (type != SQLITE_TRACE_STMT) {
        return 0;
    }
    const char* sql = static_cast<const char*>(text);
    // Trigger bodies report themselves as "-- TRIGGER name": part of the statement that fired them. The store's
    // look at the data version before each reading of its counters is no statement of an operation.
    if (sql == nullptr || std::strncmp(sql, "--", 2) == 0 || isTransactionControl(sql) ||
        std::strcmp(sql, "PRAGMA data_version") == 0) {
        return 0;
    }
    const int n = ++state->seen;
    state->failing = (n == state->failAt);
    return 0;
}

int onProgress(void* context) {
    auto* state = static_cast<StatementFailure::State*>(context);
    if (state->failing) {
        state->failing = false;
        state->fired = true;
        return 1;
    }
    return 0;
}

} // namespace

StatementFailure::StatementFailure(SQLite::Database& db, int failAt) : _db(db), _state(std::make_unique<State>()) {
    _state->failAt = failAt;
    sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, &onTrace, _state.get());
    sqlite3_progress_handler(db.getHandle(), 1, &onProgress, _state.get());
}

StatementFailure::~StatementFailure() {
    sqlite3_trace_v2(_db.getHandle(), 0, nullptr, nullptr);
    sqlite3_progress_handler(_db.getHandle(), 0, nullptr, nullptr);
}

int StatementFailure::statementsSeen() const {
    return _state->seen;
}

bool StatementFailure::fired() const {
    return _state->fired;
}

} // namespace tlr::sql
