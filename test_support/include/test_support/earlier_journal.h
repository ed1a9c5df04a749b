#pragma once

// What the tests that make a journal as an earlier release left it drop of the later releases' schema.

#include <SQLiteCpp/Database.h>

#include <string>

namespace tlr::test {

// The main images not cached yet (version 11): their table and the triggers that keep it.
inline void dropMissingCovers(SQLite::Database& db) {
    db.exec("DROP TABLE missing_covers");
    for (const char* trigger : {"catalog_covers_missing_insert", "catalog_covers_missing_delete",
                                "catalog_covers_missing_update", "product_images_missing_insert",
                                "product_images_missing_delete"}) {
        db.exec(std::string("DROP TRIGGER IF EXISTS ") + trigger);
    }
}

} // namespace tlr::test
