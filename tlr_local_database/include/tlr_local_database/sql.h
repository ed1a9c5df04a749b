#pragma once

#include <SQLiteCpp/Database.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The synchronous SQL layer of the journal. Every query group is plain code over a `SQLite::Database&` that
// runs on the store's worker thread (see local_store.h); these helpers give it positional parameters, rows
// of named columns and nested transactions.
namespace tlr::sql {

using Blob = std::vector<std::uint8_t>;

// One SQLite value: NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Value(I value) : _v(static_cast<std::int64_t>(value)) {}
    Value(double value) : _v(value) {}
    Value(std::string value) : _v(std::move(value)) {}
    Value(std::string_view value) : _v(std::string(value)) {}
    Value(const char* value) : _v(std::string(value)) {}
    Value(Blob value) : _v(std::move(value)) {}
    template <typename T> Value(const std::optional<T>& value) {
        if (value) {
            *this = Value(*value);
        }
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(_v); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(_v); }
    bool isText() const { return std::holds_alternative<std::string>(_v); }
    bool isBlob() const { return std::holds_alternative<Blob>(_v); }
    bool isReal() const { return std::holds_alternative<double>(_v); }

    // These fail with a ColumnTypeError when the value holds another type.
    std::int64_t integer() const;
    const std::string& text() const;
    const Blob& blob() const;
    double real() const;

    const auto& raw() const { return _v; }

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> _v;
};

// A value of another type than the code expected, or a missing column: a defect or a damaged file, never a
// user error, so deliberately not a DomainError.
class ColumnTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A select that promised exactly one row found none or several.
class RowCountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A transaction whose nested unit failed, used again by code that caught the failure and carried on: the work
// of the whole unit is lost, so every later statement and the commit refuse.
class TransactionAborted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One result row, columns by name in select order.
class Row {
public:
    void add(std::string name, Value value) { _columns.emplace_back(std::move(name), std::move(value)); }

    bool has(std::string_view column) const;
    const Value& at(std::string_view column) const;
    bool isNull(std::string_view column) const { return at(column).isNull(); }
    std::int64_t integer(std::string_view column) const { return at(column).integer(); }
    const std::string& text(std::string_view column) const { return at(column).text(); }
    std::optional<std::string> optionalText(std::string_view column) const;
    const Blob& blob(std::string_view column) const { return at(column).blob(); }

    // The row as a JSON object: TEXT as strings, INTEGER as numbers, NULL as null (REAL and BLOB refuse).
    nlohmann::json toJson() const;

    const std::vector<std::pair<std::string, Value>>& columns() const { return _columns; }

private:
    std::vector<std::pair<std::string, Value>> _columns;
};

using Params = std::initializer_list<Value>;

// One write statement; returns the number of rows changed.
int exec(SQLite::Database& db, std::string_view sql, Params params = {});
int exec(SQLite::Database& db, std::string_view sql, const std::vector<Value>& params);
// Every row of a select.
std::vector<Row> selectAll(SQLite::Database& db, std::string_view sql, Params params = {});
std::vector<Row> selectAll(SQLite::Database& db, std::string_view sql, const std::vector<Value>& params);
// Every row of a select, handed to `visit` one at a time as it is read: a scan of the whole journal holds one
// row in memory, not all of them.
void forEachRow(SQLite::Database& db, std::string_view sql, const std::function<void(const Row&)>& visit,
                Params params = {});
// Exactly one row (RowCountError otherwise).
Row selectOne(SQLite::Database& db, std::string_view sql, Params params = {});
// One row or none (RowCountError for several).
std::optional<Row> selectOptional(SQLite::Database& db, std::string_view sql, Params params = {});

// True while the connection is inside an explicit transaction.
bool inTransaction(SQLite::Database& db);

// A unit of work on the connection. At the outermost level it runs "BEGIN IMMEDIATE", so the write lock is
// taken up front and two units never interleave; inside a running transaction it joins it. The unit rolls
// back unless committed: a failure anywhere inside, nested or not, undoes the whole outer unit. Once a nested
// guard has been left without commit, every later statement on the connection fails (TransactionAborted from
// these helpers, SQLite's "not authorized" for a statement prepared by hand), the outer commit fails with
// TransactionAborted, and the outermost guard rolls everything back: code that catches the inner failure and
// carries on can neither write nor commit anything of the unit.
class TransactionGuard {
public:
    explicit TransactionGuard(SQLite::Database& db);
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    void commit();
    bool outermost() const { return _outermost; }

private:
    void leave();

    SQLite::Database& _db;
    bool _outermost = false;
    bool _done = false;
};

// Runs `work(db)` as one unit (see TransactionGuard) and returns its result.
template <typename Work>
auto withTransaction(SQLite::Database& db, Work&& work) -> std::invoke_result_t<Work, SQLite::Database&> {
    TransactionGuard guard(db);
    if constexpr (std::is_void_v<std::invoke_result_t<Work, SQLite::Database&>>) {
        std::forward<Work>(work)(db);
        guard.commit();
    } else {
        auto result = std::forward<Work>(work)(db);
        guard.commit();
        return result;
    }
}

// Keeps every statement the helpers above run on one connection prepared for as long as it lives, so that a
// statement run again (the same text) is only reset and bound again: preparing costs far more than running
// most of the journal's statements, the inserts whose triggers are compiled with them first. Without a cache
// the helpers prepare each statement anew. Destroy it before the connection: SQLite cannot close a connection
// whose statements are still prepared. The cache holds at most `capacity` texts; others are prepared each time.
class StatementCache {
public:
    explicit StatementCache(SQLite::Database& db, std::size_t capacity = 256);
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    struct Entries;

private:
    SQLite::Database& _db;
    std::unique_ptr<Entries> _entries;
};

// Whether a StatementCache serves the connection now.
bool hasStatementCache(SQLite::Database& db);

// Test hook: makes the n-th statement (1-based) run on the connection from now on fail with SQLite's
// "interrupted" error, so a test can prove that an operation failing at any step leaves the journal as it
// was. Transaction control (BEGIN, COMMIT, ROLLBACK) is not counted: failing a COMMIT after it wrote would
// report a failure for work that is stored. Nor is "PRAGMA data_version", the store's own look at the file before
// it answers its change counters. Removed when destroyed.
class StatementFailure {
public:
    StatementFailure(SQLite::Database& db, int failAt);
    ~StatementFailure();
    StatementFailure(const StatementFailure&) = delete;
    StatementFailure& operator=(const StatementFailure&) = delete;

    // Statements counted so far (all of them, also those after the failing one).
    int statementsSeen() const;
    bool fired() const;

    struct State;

private:
    SQLite::Database& _db;
    std::unique_ptr<State> _state;
};

} // namespace tlr::sql
