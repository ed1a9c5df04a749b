#pragma once

// Stand-ins for the platform seams, for tests: a secure store with injectable faults, a credential store
// with a size cap, a launcher that records what it was asked to start, and a random source that gives
// fixed values.

#include "tellaro_controller/process_launcher.h"
#include "tellaro_controller/random_source.h"
#include "tellaro_controller/secure_storage.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tlr {

// The secure store of a test: values in memory; writes can be refused and reads made to disagree with
// what was written.
class FakeSecureStorage final : public SecureStorage {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;
    QCoro::Task<std::map<std::string, std::string>> readAll() override;

    // The next `count` writes (of `key` only, when given) fail with a refusal and store nothing.
    void refuseWrites(int count = 1, std::optional<std::string> key = std::nullopt);
    // From now on reading `key` (also through readAll) gives `value` (none: absent) whatever was written,
    // as a store that kept something else would.
    void mismatchReadBack(std::string key, std::optional<std::string> value);
    // Every read, readAll and remove fails as a locked store would, until set back to false.
    void setUnavailable(bool unavailable) { _unavailable = unavailable; }
    // "read all" alone fails as a store that cannot list its entries would; single reads still work.
    void setReadAllFails(bool fails) { _readAllFails = fails; }
    // Reading this one key fails as a damaged entry would (none: every key reads again); "read all" leaves
    // it out.
    void setUnreadableKey(std::optional<std::string> key) { _unreadableKey = std::move(key); }

    // What the store holds, bypassing every fault.
    std::map<std::string, std::string> values;
    int writeCount = 0;

private:
    void checkAvailable() const;
    std::optional<std::string> visible(const std::string& key) const;

    int _refusals = 0;
    std::optional<std::string> _refusedKey;
    std::map<std::string, std::optional<std::string>> _mismatches;
    bool _unavailable = false;
    bool _readAllFails = false;
    std::optional<std::string> _unreadableKey;
};

// A credential store in memory, with the size cap of a real one and injectable faults.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(qsizetype entryLimit = 2560) : _entryLimit(entryLimit) {}

    QCoro::Task<std::optional<QByteArray>> readEntry(QString name) override;
    QCoro::Task<> writeEntry(QString name, QByteArray value) override;
    QCoro::Task<> deleteEntry(QString name) override;

    // The n-th write from now (1 = the next one) is refused.
    void failWriteNumber(int n) { _failWriteIn = n; }
    // Writes of this entry keep only the first `bytes` bytes (and report success).
    void truncateWritesOf(QString name, qsizetype bytes) { _truncations[name] = bytes; }
    // Each operation waits for the event loop before it completes, so that callers interleave.
    void setAsynchronous(bool asynchronous) { _asynchronous = asynchronous; }

    std::map<QString, QByteArray> entries;
    int writes = 0;

private:
    QCoro::Task<> pause();

    qsizetype _entryLimit;
    int _failWriteIn = 0;
    std::map<QString, qsizetype> _truncations;
    bool _asynchronous = false;
};

// Records every start; `run` answers with the scripted result (or the scripted failure).
class RecordingProcessLauncher final : public ProcessLauncher {
public:
    struct Call {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        bool detached = false;
    };

    void startDetached(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory = {}) override;
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, std::chrono::milliseconds timeout) override;

    std::vector<Call> calls;
    ProcessResult nextResult;
    // When set, every start fails with "process_start".
    bool failStarts = false;
};

// Gives the listed values in turn (the last one again once they run out), clamped into the range asked.
class FixedRandomSource final : public RandomSource {
public:
    explicit FixedRandomSource(std::vector<int> values = {0}) : _values(std::move(values)) {}
    int boundedInt(int low, int high) override;

private:
    std::vector<int> _values;
    std::size_t _next = 0;
};

} // namespace tlr
