#pragma once

#include "tlr_local_database/sql.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>

// The table of sealed marketplace copies (message threads, notification and review pages, thumbnails and
// their indexes). These functions store and return sealed bytes only; sealing and opening belong to the
// caller. Synchronous functions over the connection; times are wall-clock milliseconds since the epoch.
namespace tlr::messaging_cache_storage {

// Entries are deleted this long after their last stored write.
inline constexpr std::int64_t kLifetimeMillis = 2'592'000'000;
// A read refreshes `touched_at` only when the stored value is older than this.
inline constexpr std::int64_t kTouchIntervalMillis = 3'600'000;
// Sealed payloads above this are not stored (16 MiB of plain bytes plus room for nonce and tag).
inline constexpr std::size_t kMaxSealedBytes = 16'777'280;
inline constexpr std::int64_t kMaxEntries = 512;
inline constexpr std::int64_t kMaxTotalBytes = 134'217'728;

struct MessagingCacheRow {
    // The sealed bytes as stored: a BLOB unless the row was altered outside this code.
    sql::Value payload;
    std::int64_t savedAt = 0;
};

struct MessagingCacheWrite {
    std::string area;
    std::string fingerprint;
    std::string key;
    std::string owner;
    sql::Blob payload;
    std::string scope;
};

// The entry, or nothing when it is missing or older than its lifetime (then it is deleted). A read may
// refresh `touched_at` (at most once an hour); it is not one transaction.
std::optional<MessagingCacheRow> readMessagingCache(SQLite::Database& db, const std::string& scope,
                                                    const std::string& area, const std::string& key,
                                                    std::int64_t nowMillis);

// One transaction: an unchanged fingerprint writes nothing (the times stay); otherwise the entry is upserted
// (an existing row keeps its owner), expired entries are deleted and the least recently touched entries go
// until the table holds at most 512 entries and 128 MiB. An oversized payload is skipped. Returns whether
// the entry was written.
bool writeMessagingCache(SQLite::Database& db, const MessagingCacheWrite& entry, std::int64_t nowMillis);

void removeMessagingCache(SQLite::Database& db, const std::string& scope, const std::string& area,
                          const std::string& key);
void purgeMessagingArea(SQLite::Database& db, const std::string& scope, const std::string& area);
// Keys starting with `prefix` under SQL LIKE rules (ASCII case ignored; "%" and "_" inside act as wildcards).
void purgeMessagingPrefix(SQLite::Database& db, const std::string& scope, const std::string& area,
                          const std::string& prefix);
// The owner's entries of every scope other than `scope`.
void purgeMessagingOwner(SQLite::Database& db, const std::string& owner, const std::string& scope);

} // namespace tlr::messaging_cache_storage
