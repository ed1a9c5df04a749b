#pragma once

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The rows the journal's readings find their documents through, derived from the documents, accounts and
// events and written in the transaction of each write that changes them:
//   - directory_documents: one row per document that counts for a customer (a server account, or a local
//     document "recorded_local" or "consolidated" the server has not reported), under the document's place in
//     the directory's walk (its account's rowid, else its local document's after every account's): the
//     directory's folded customer key ("phone:<digits>" or "name:<folded name>"), what the directory reads of it
//     (the name and phone as the directory shows them, "occurred_at", the total and what is still due) or the
//     failure the directory reports for it, and the Julian day of "occurred_at" the customer's pages order by;
//   - customer_directory: one row per customer key, the sums of its documents and the name, phone and date of
//     the latest of them;
//   - journal_changes: a log, in the order of the writes, of each document whose receivables entry a write
//     changed (the document, its account, its pending payment request) and each customer row of the directory it
//     changed, so that a reading can take only what changed since the revision it saw last;
//   - counted_invoices, counted_conflicts, journal_counts: the local manual invoices "recorded_local" or
//     "consolidated", the documents to examine ("conflict_review"), and their counts ("invoices", which the
//     dashboard shows, and "conflicts");
//   - outbox_units: the keys (unitIdentifierKey) of the identifiers of the tracked lines of each pending sale
//     event.
// They hold nothing that cannot be rebuilt from the journal; `rebuild` does it in one pass (the log only ever
// grows at its end: a rebuild leaves it alone).
namespace tlr::journal_index {

// Brings the customer rows of one document (and its customer's directory row) in line with its document and account rows.
void documentChanged(SQLite::Database& db, const std::string& documentId);
// Gives a document a new revision: a write changed what the receivables list shows of it (its payment request).
void documentTouched(SQLite::Database& db, const std::string& documentId);
// The highest revision given so far (0 for none).
std::int64_t documentRevision(SQLite::Database& db);
std::int64_t directoryRevision(SQLite::Database& db);
// The log lets go of its oldest changes as it grows: it holds every change after this revision. A reading that
// saw an earlier one reads its list whole.
std::int64_t changesKeptAfter(SQLite::Database& db);
// The documents, and the customer keys of the directory, changed by writes after `revision`.
std::vector<std::string> documentsChangedSince(SQLite::Database& db, std::int64_t revision);
std::vector<std::string> customersChangedSince(SQLite::Database& db, std::int64_t revision);
// Records the tracked units of a new event (its body); an event of another type has none.
void eventRecorded(SQLite::Database& db, const std::string& eventId, const nlohmann::json& body);
// An answered event holds no unit any more.
void eventAnswered(SQLite::Database& db, const std::string& eventId);
// Whether a sale still pending holds the unit of this key.
bool unitPending(SQLite::Database& db, const std::string& unitKey);
// The keys of the units held by pending sales.
std::set<std::string> pendingUnits(SQLite::Database& db);
// The count of invoices the dashboard shows.
std::int64_t invoiceCount(SQLite::Database& db);
// The count of documents to examine (refused by the server although final on the register).
std::int64_t conflictCount(SQLite::Database& db);
// Refills the counted invoices and documents to examine, and their counts, from the documents.
void rebuildCounts(SQLite::Database& db);
// Drops and refills every derived row from the documents, accounts and pending events.
// `stepDone`, when given, hears the end of each part.
void rebuild(SQLite::Database& db, const std::function<void(std::string_view)>& stepDone = {});

// The folded key a document counts under: "phone:<digits>" when its phone holds more than white space (of any
// kind: a no-break or thin space too), else "name:<folded name>". The directory, the customer rows and the
// history of a customer all fold through this one function.
std::string customerKey(const std::string& name, const std::string& phone);

// Whether a stored customer name takes part in the directory: anything but null or a text of white space only.
bool namedCustomer(const nlohmann::json& name);

} // namespace tlr::journal_index
