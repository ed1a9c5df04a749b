/*
 * Keeps message payloads in a SQLite table limited by age, entry count and total size. An entry is
 * addressed by scope, area and key; its owner is not part of that address and serves the purge by
 * owner. Reads drop an expired entry and now and then refresh its touch time, which sets the order
 * in which writes evict entries. The LocalStore methods at the end wrap the free functions as
 * jobs, reading the clock first where a time is needed.
 */
#include "tlr_local_database/messaging_cache_storage.h"

#include "tlr_local_database/local_store.h"

namespace tlr::messaging_cache_storage {

namespace {

constexpr std::string_view kRemove = "DELETE FROM messaging_cache WHERE scope=? AND area=? AND cache_key=?";

} // namespace

// Age counts from `saved_at`, not `touched_at`: reading an entry protects it from eviction for
// longer but does not extend its lifetime. An expired entry is deleted on the way and reported
// like a missing one.
std::optional<MessagingCacheRow> readMessagingCache(SQLite::Database& db, const std::string& scope,
                                                    const std::string& area, const std::string& key,
                                                    std::int64_t nowMillis) {
    auto row = sql::selectOptional(
        db, "SELECT payload,saved_at,touched_at FROM messaging_cache WHERE scope=? AND area=? AND cache_key=?",
        {scope, area, key});
    if (!row) {
        return std::nullopt;
    }
    const std::int64_t savedAt = row->integer("saved_at");
    // The comparison is strict: an entry exactly kLifetimeMillis old is still served, one
    // millisecond later it is deleted.
    if (nowMillis - savedAt > kLifetimeMillis) {
        sql::exec(db, kRemove, {scope, area, key});
        return std::nullopt;
    }
    // The touch time is written again only once it is older than the interval, so repeated reads
    // in a short span cost no write. The price is an eviction order that is accurate to about that
    // interval.
    if (nowMillis - row->integer("touched_at") > kTouchIntervalMillis) {
        sql::exec(db, "UPDATE messaging_cache SET touched_at=? WHERE scope=? AND area=? AND cache_key=?",
                  {nowMillis, scope, area, key});
    }
    return MessagingCacheRow{row->at("payload"), savedAt};
}

// Returns true when the entry was written. False covers both an oversized payload and an unchanged
// fingerprint, so it does not by itself mean that the key is absent from the cache.
bool writeMessagingCache(SQLite::Database& db, const MessagingCacheWrite& entry, std::int64_t nowMillis) {
    // A payload above the total limit could not be kept even in an otherwise empty cache: the loop
    // below would evict everything, the new entry included.
    if (entry.payload.size() > kMaxSealedBytes || entry.payload.size() > static_cast<std::size_t>(kMaxTotalBytes)) {
        return false;
    }
    return sql::withTransaction(db, [&](SQLite::Database& tx) {
        const auto existing =
            sql::selectOptional(tx, "SELECT fingerprint FROM messaging_cache WHERE scope=? AND area=? AND cache_key=?",
                                {entry.scope, entry.area, entry.key});
        // An equal fingerprint counts as equal content, and the row keeps its payload and both its
        // times. A stored fingerprint that is not text matches nothing, so such a row is written
        // again.
        if (existing && existing->at("fingerprint").isText() && existing->text("fingerprint") == entry.fingerprint) {
            return false;
        }
        // A new or replaced entry gets the current time as its touch time too, which normally puts
        // it last in the eviction order.
        sql::exec(
            tx,
            "INSERT INTO messaging_cache(owner,scope,area,cache_key,payload,fingerprint,saved_at,touched_at,size) "
            "VALUES(?,?,?,?,?,?,?,?,?)\n"
            "ON CONFLICT(scope,area,cache_key) DO UPDATE SET payload=excluded.payload,"
            "fingerprint=excluded.fingerprint,saved_at=excluded.saved_at,touched_at=excluded.touched_at,"
            "size=excluded.size",
            {entry.owner, entry.scope, entry.area, entry.key, entry.payload, entry.fingerprint, nowMillis, nowMillis,
             static_cast<std::int64_t>(entry.payload.size())});
        // Expired rows go before the totals are taken, so no live entry is evicted to make room
        // for dead ones. The limit agrees with the one used on reading: a row of exactly the full
        // lifetime stays.
        sql::exec(tx, "DELETE FROM messaging_cache WHERE saved_at<?", {nowMillis - kLifetimeMillis});
        const auto totals =
            sql::selectOne(tx, "SELECT COUNT(*) AS n,COALESCE(SUM(size),0) AS bytes FROM messaging_cache");
        std::int64_t count = totals.integer("n");
        std::int64_t bytes = totals.integer("bytes");
        // Every pass deletes one entry, so the loop ends.
        while (count > kMaxEntries || bytes > kMaxTotalBytes) {
            // The entry untouched for longest goes first, and the key columns settle equal times
            // so that the order is fixed.
            const auto oldest = sql::selectOne(
                tx, "SELECT scope,area,cache_key,size FROM messaging_cache ORDER BY touched_at,scope,area,cache_key "
                    "LIMIT 1");
            sql::exec(tx, kRemove, {oldest.text("scope"), oldest.text("area"), oldest.text("cache_key")});
            // The totals are adjusted in memory instead of being queried again. With a limit of
            // 1000 bytes and 1050 stored, evicting entries of 30 and 40 bytes gives 1020, then
            // 980, and the loop stops.
            bytes -= oldest.integer("size");
            count -= 1;
        }
        return true;
    });
}

// Removing a key that is not there changes nothing and is no error.
void removeMessagingCache(SQLite::Database& db, const std::string& scope, const std::string& area,
                          const std::string& key) {
    sql::exec(db, kRemove, {scope, area, key});
}

void purgeMessagingArea(SQLite::Database& db, const std::string& scope, const std::string& area) {
    sql::exec(db, "DELETE FROM messaging_cache WHERE scope=? AND area=?", {scope, area});
}

// The prefix becomes a LIKE pattern: "thread:" turns into "thread:%" and matches "thread:7". An
// empty prefix gives "%" alone and so clears the whole area for that scope.
void purgeMessagingPrefix(SQLite::Database& db, const std::string& scope, const std::string& area,
                          const std::string& prefix) {
    sql::exec(db, "DELETE FROM messaging_cache WHERE scope=? AND area=? AND cache_key LIKE ?",
              {scope, area, prefix + "%"});
}

// Here `scope` names what is kept: the owner's entries in the other scopes are deleted.
void purgeMessagingOwner(SQLite::Database& db, const std::string& owner, const std::string& scope) {
    sql::exec(db, "DELETE FROM messaging_cache WHERE owner=? AND scope<>?", {owner, scope});
}

} // namespace tlr::messaging_cache_storage

namespace tlr {

using namespace messaging_cache_storage;

QCoro::Task<std::optional<MessagingCacheRow>> LocalStore::readMessagingCache(std::string scope, std::string area,
                                                                             std::string key) {
    // The time is that of the call, so a wait before the job runs does not count towards the
    // entry's age.
    const std::int64_t now = _clock->nowUtcMillis();
    return run([scope = std::move(scope), area = std::move(area), key = std::move(key), now](SQLite::Database& db) {
        // The namespace is spelled out because the plain name would find the member function
        // itself, which hides the free one.
        return messaging_cache_storage::readMessagingCache(db, scope, area, key, now);
    });
}

QCoro::Task<bool> LocalStore::writeMessagingCache(MessagingCacheWrite entry) {
    const std::int64_t now = _clock->nowUtcMillis();
    // The entry is moved into the job, so its payload does not depend on the caller's object.
    return run([entry = std::move(entry), now](SQLite::Database& db) {
        return messaging_cache_storage::writeMessagingCache(db, entry, now);
    });
}

QCoro::Task<> LocalStore::removeMessagingCache(std::string scope, std::string area, std::string key) {
    return run([scope = std::move(scope), area = std::move(area), key = std::move(key)](SQLite::Database& db) {
        messaging_cache_storage::removeMessagingCache(db, scope, area, key);
    });
}

QCoro::Task<> LocalStore::purgeMessagingArea(std::string scope, std::string area) {
    return run([scope = std::move(scope), area = std::move(area)](SQLite::Database& db) {
        messaging_cache_storage::purgeMessagingArea(db, scope, area);
    });
}

QCoro::Task<> LocalStore::purgeMessagingPrefix(std::string scope, std::string area, std::string prefix) {
    return run([scope = std::move(scope), area = std::move(area), prefix = std::move(prefix)](SQLite::Database& db) {
        messaging_cache_storage::purgeMessagingPrefix(db, scope, area, prefix);
    });
}

QCoro::Task<> LocalStore::purgeMessagingOwner(std::string owner, std::string scope) {
    // The argument order follows the free function, owner first. Both are strings, so the compiler
    // would not notice a swap.
    return run([owner = std::move(owner), scope = std::move(scope)](SQLite::Database& db) {
        messaging_cache_storage::purgeMessagingOwner(db, owner, scope);
    });
}

} // namespace tlr
