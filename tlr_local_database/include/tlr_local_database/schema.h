#pragma once

#include <SQLiteCpp/Database.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tlr::schema {

// The journal's schema version, kept in SQLite's user_version.
inline constexpr int kVersion = 12;

// The creation statements of a new file, in order (1-based in the comments of schema.cpp).
const std::vector<std::string_view>& creationStatements();

// The statements the upgrade from `fromVersion` (1 to kVersion - 1) runs, in order: the drops of the objects of
// that version a later one replaced, then the creation of every object it lacks; all the creation statements for 0.
std::vector<std::string_view> upgradeStatements(int fromVersion);

// The connection settings every journal connection runs first, outside any transaction.
void applyConnectionPragmas(SQLite::Database& db);

// Brings an open connection to the current schema: the connection pragmas, then every creation or upgrade
// step and the new user_version in one transaction, so a failure half-way leaves the file at its old version.
// A file written by a later release (user_version above kVersion) is refused with "journal_version_unsupported"
// and left untouched. `upgrading`, when given, is called before the steps of an upgrade of a file an earlier
// release wrote (not for a new file), so that the register can say why its start takes long.
//
// `stepDone`, when given, is called after each step of an upgrade with what it was (a statement's text, a part of
// the derived rows, "commit"), so that the steps can be timed apart.
using StepObserver = std::function<void(std::string_view step)>;
void prepareJournal(SQLite::Database& db, const std::function<void()>& upgrading = {},
                    const StepObserver& stepDone = {});

// Opens (creating when absent) and prepares the journal file at `path`.
std::unique_ptr<SQLite::Database> openJournal(const std::string& path, const std::function<void()>& upgrading = {});

int userVersion(SQLite::Database& db);

} // namespace tlr::schema
