/*
 * Implements secure storage, the credential store, process launching and random numbers in memory,
 * with switches that make them fail on demand. FakeSecureStorage deals in whole values, whereas
 * MemoryCredentialStore sits one layer lower and holds raw entries, so it can carry an
 * IndexedSecureStorage with its chunks and manifests. RecordingProcessLauncher notes calls and
 * answers with a prepared result, and FixedRandomSource replays a list of numbers.
 */
#include "tellaro_controller/platform_doubles.h"

#include "platform/secure_storage_failures.h"
#include "tellaro_controller/app_strings.h"

#include "tlr_domain/text.h"

#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <algorithm>

namespace tlr {

// --- FakeSecureStorage -----------------------------------------------------------------------------------

void FakeSecureStorage::checkAvailable() const {
    if (_unavailable) {
        throw secureStorageUnavailable();
    }
}

// A mismatch set for the key wins over the stored value. A mismatch that holds nullopt hides the
// value, so the key reads as absent although values still contains it.
std::optional<std::string> FakeSecureStorage::visible(const std::string& key) const {
    if (auto mismatch = _mismatches.find(key); mismatch != _mismatches.end()) {
        return mismatch->second;
    }
    if (auto value = values.find(key); value != values.end()) {
        return value->second;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<std::string>> FakeSecureStorage::read(std::string key) {
    checkAvailable();
    if (_unreadableKey && *_unreadableKey == key) {
        throw secureStorageCorrupt();
    }
    co_return visible(key);
}

QCoro::Task<> FakeSecureStorage::write(std::string key, std::string value) {
    checkAvailable();
    // Only writes that match the refused key use up the count. After refuseWrites(2, "a"), a write
    // to "b" is stored and leaves the count at 2, the first two writes to "a" throw, and the third
    // is stored. A refused write changes neither writeCount nor values.
    if (_refusals > 0 && (!_refusedKey || *_refusedKey == key)) {
        --_refusals;
        throw secureStorageRefused();
    }
    ++writeCount;
    values[key] = std::move(value);
    co_return;
}

QCoro::Task<> FakeSecureStorage::remove(std::string key) {
    checkAvailable();
    // Only the stored value goes; a mismatch set for this key stays in force for later reads.
    values.erase(key);
    co_return;
}

QCoro::Task<std::map<std::string, std::string>> FakeSecureStorage::readAll() {
    checkAvailable();
    if (_readAllFails) {
        throw secureStorageUnavailable();
    }
    std::map<std::string, std::string> all;
    for (const auto& [key, value] : values) {
        // The unreadable key is left out here, whereas read() throws for it.
        if (_unreadableKey && *_unreadableKey == key) {
            continue;
        }
        if (auto shown = visible(key)) {
            all.emplace(key, *shown);
        }
    }
    // Adds keys that exist only as mismatches and were never written. A nullopt mismatch adds
    // nothing.
    for (const auto& [key, value] : _mismatches) {
        if (value && !all.contains(key)) {
            all.emplace(key, *value);
        }
    }
    co_return all;
}

// Replaces any earlier setting, count and key together. Without a key, the next count writes are
// refused whatever their key.
void FakeSecureStorage::refuseWrites(int count, std::optional<std::string> key) {
    _refusals = count;
    _refusedKey = std::move(key);
}

void FakeSecureStorage::mismatchReadBack(std::string key, std::optional<std::string> value) {
    _mismatches[std::move(key)] = std::move(value);
}

// --- MemoryCredentialStore -------------------------------------------------------------------------------

QCoro::Task<> MemoryCredentialStore::pause() {
    // In asynchronous mode the operation really suspends and resumes from the event loop, which
    // gives other coroutines a chance to run in between.
    if (_asynchronous) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    }
}

QCoro::Task<std::optional<QByteArray>> MemoryCredentialStore::readEntry(QString name) {
    co_await pause();
    if (auto it = entries.find(name); it != entries.end()) {
        // A copy: GCC 12 moves from an lvalue given to co_return, even a map element.
        const QByteArray copy = it->second;
        co_return copy;
    }
    co_return std::nullopt;
}

QCoro::Task<> MemoryCredentialStore::writeEntry(QString name, QByteArray value) {
    co_await pause();
    // Counts down to a single failing write: 3 lets two writes through, the third throws, and at 0
    // the countdown is off. Beneath chunked storage this can place the failure on a chosen chunk
    // or on the manifest.
    if (_failWriteIn > 0 && --_failWriteIn == 0) {
        throw secureStorageRefused();
    }
    if (value.size() > _entryLimit) {
        throw secureStorageRefused();
    }
    // The write is reported as successful although less is kept, the case that the read-back in
    // IndexedSecureStorage::writeValue detects.
    if (auto cut = _truncations.find(name); cut != _truncations.end()) {
        value.truncate(cut->second);
    }
    ++writes;
    entries[name] = value;
}

QCoro::Task<> MemoryCredentialStore::deleteEntry(QString name) {
    co_await pause();
    entries.erase(name);
}

// --- RecordingProcessLauncher ----------------------------------------------------------------------------

void RecordingProcessLauncher::startDetached(const QString& program, const QStringList& arguments,
                                             const QString& workingDirectory) {
    // Recorded before the failure check, so attempts that fail are listed too. The last field is
    // true here and false in run().
    calls.push_back({program, arguments, workingDirectory, true});
    if (failStarts) {
        throw DomainError("process_start",
                          toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."),
                                                  {QFileInfo(program).fileName()})));
    }
}

QCoro::Task<ProcessResult> RecordingProcessLauncher::run(QString program, QStringList arguments,
                                                         std::chrono::milliseconds) {
    calls.push_back({program, arguments, QString(), false});
    if (failStarts) {
        throw DomainError("process_start",
                          toUtf8(fillPlaceholders(TLR_TR("Le programme « {0} » n’a pas pu être lancé."),
                                                  {QFileInfo(program).fileName()})));
    }
    const ProcessResult result = nextResult; // copied, see readEntry
    co_return result;
}

// --- FixedRandomSource -----------------------------------------------------------------------------------

int FixedRandomSource::boundedInt(int low, int high) {
    // An empty list yields low, and past the end the last value repeats. With values 3 and 9 and a
    // range of 1 to 6, successive calls return 3, 6, 6, because 9 is clamped.
    const int value = _values.empty() ? low : _values[std::min(_next, _values.size() - 1)];
    ++_next;
    return std::clamp(value, low, high);
}

} // namespace tlr
