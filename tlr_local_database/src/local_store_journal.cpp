// The task wrappers of the recording and outbox operations.
#include "tlr_local_database/local_store.h"
#include "tlr_local_database/manual_invoice_recording.h"
#include "tlr_local_database/outbox.h"

namespace tlr {

QCoro::Task<nlohmann::json> LocalStore::enqueueManualInvoice(ManualInvoiceInput input) {
    // The event time is settled here, outside the job, so a job that runs late still records the
    // moment of the call. It must also be read before the capture below moves `input` away.
    const std::int64_t eventUtcMicros = input.eventUtcMicros.value_or(_clock->nowUtcMicros());
    // The clock is shared with the job: the store may be gone when a late job runs.
    return run([input = std::move(input), eventUtcMicros, clock = _clock](SQLite::Database& db) {
        return recording::recordManualInvoice(db, input, eventUtcMicros, *clock);
    });
}

// Gives at most 20 events, lowest sequence first. The same ones come back until
// applyAcknowledgement takes them out of the pending state.
QCoro::Task<std::vector<nlohmann::json>> LocalStore::pendingEvents() {
    return run([](SQLite::Database& db) { return outbox::pendingEvents(db); });
}

QCoro::Task<std::int64_t> LocalStore::pendingCount() {
    return read([](SQLite::Database& db) { return outbox::pendingCount(db); });
}

QCoro::Task<std::int64_t> LocalStore::conflictCount() {
    return read([](SQLite::Database& db) { return outbox::conflictCount(db); });
}

// Quantities are in thousandths of a unit, keyed by variant id.
QCoro::Task<std::map<std::string, std::int64_t>> LocalStore::pendingOnlineQuantities() {
    return read([](SQLite::Database& db) { return outbox::pendingOnlineQuantities(db); });
}

QCoro::Task<std::set<std::string>> LocalStore::pendingTrackedUnitIdentifiers() {
    return read([](SQLite::Database& db) { return outbox::pendingTrackedUnitIdentifiers(db); });
}

// The job owns the acknowledgement it was given, so the caller's JSON need not outlive the call.
QCoro::Task<> LocalStore::applyAcknowledgement(nlohmann::json acknowledgement) {
    return run([acknowledgement = std::move(acknowledgement)](SQLite::Database& db) {
        outbox::applyAcknowledgement(db, acknowledgement);
    });
}

} // namespace tlr
