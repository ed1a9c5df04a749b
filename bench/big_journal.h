#pragma once

// A big journal made quickly, for the benchmarks that measure the register on years of trade: the journal's
// events (and their documents) copied under new identifiers and sequences until it holds the count asked, each
// round of copies dated 9 hours before the previous one (a million events from a few hundred: about a thousand
// documents a day over two and a half years, today's being only the real ones).
#include "tlr_local_database/journal_index.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tlr::bench {

enum class CopiesNumbered {
    // After the real events; the register's own sequence then follows the last copy.
    after,
    // Before the real events (zero and below), the register's sequence unchanged: the next event the register
    // records still follows the last one the store received, so a register signed in to the store goes on
    // pushing its sales without a gap.
    before,
};

// Copies the journal's events (and their documents) until it holds `target` events. Only this connection may
// have the file open.
inline void multiplyEvents(const std::string& file, int target, CopiesNumbered numbered = CopiesNumbered::after) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    // The copies need no durability, and one rollback journal is lighter than a write-ahead log as large as
    // the file.
    db.exec("PRAGMA journal_mode=DELETE;");
    db.exec("PRAGMA synchronous=OFF;");
    const std::int64_t have = db.execAndGet("SELECT count(*) FROM device_event_outbox").getInt64();
    const std::int64_t top = db.execAndGet("SELECT max(sequence) FROM device_event_outbox").getInt64();
    if (have < 1) {
        throw std::runtime_error("the journal holds no event to copy");
    }
    // The copy of round r of the event of sequence s takes s + r*top, or s - r*top.
    const std::int64_t sign = numbered == CopiesNumbered::after ? 1 : -1;
    SQLite::Statement events(db, "INSERT INTO device_event_outbox(event_id,sequence,payload_hash,envelope,status,"
                                 "acknowledgement) SELECT substr(event_id,1,24)||printf('%012x',?1),sequence+?4*?1*?2,"
                                 "payload_hash,envelope,status,acknowledgement FROM device_event_outbox WHERE "
                                 "sequence BETWEEN 1 AND ?2 ORDER BY sequence LIMIT ?3");
    SQLite::Statement documents(db, "INSERT INTO local_sales(id,event_id,status,receipt) SELECT "
                                    "substr(s.id,1,24)||printf('%012x',?1),substr(s.event_id,1,24)||printf('%012x',?1),"
                                    "s.status,json_set(s.receipt,'$.occurred_at',strftime('%Y-%m-%dT%H:%M:%fZ',"
                                    "julianday(json_extract(s.receipt,'$.occurred_at'))-?1*0.375)) "
                                    "FROM local_sales s JOIN device_event_outbox o ON "
                                    "o.event_id=s.event_id WHERE o.sequence BETWEEN 1 AND ?2 ORDER BY o.sequence "
                                    "LIMIT ?3");
    std::int64_t count = have;
    SQLite::Transaction tx(db);
    for (std::int64_t round = 1; count < target; ++round) {
        const std::int64_t take = std::min<std::int64_t>(have, target - count);
        for (SQLite::Statement* s : {&events, &documents}) {
            s->bind(1, round);
            s->bind(2, top);
            s->bind(3, take);
            if (s == &events) {
                s->bind(4, sign);
            }
            s->exec();
            s->reset();
        }
        count += take;
    }
    if (numbered == CopiesNumbered::after) {
        const std::int64_t last = db.execAndGet("SELECT max(sequence) FROM device_event_outbox").getInt64();
        SQLite::Statement sequence(db, "UPDATE device_state SET value=? WHERE key='sequence'");
        sequence.bind(1, std::to_string(last));
        sequence.exec();
    }
    // The copies bypassed the writes that keep the rows the readings find documents and units through.
    journal_index::rebuild(db);
    tx.commit();
    db.exec("PRAGMA journal_mode=WAL;");
}

} // namespace tlr::bench
