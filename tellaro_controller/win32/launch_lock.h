#pragma once

#include <string>

namespace tlr::win32 {

// A file opened for appending (created when missing, never truncated) with an exclusive lock on it, taken without
// waiting.
// Another handle of the same file, in this process or another, cannot take the lock while this one holds it.
class ExclusiveAppendLock {
public:
    explicit ExclusiveAppendLock(const std::wstring& path);
    ~ExclusiveAppendLock();
    ExclusiveAppendLock(const ExclusiveAppendLock&) = delete;
    ExclusiveAppendLock& operator=(const ExclusiveAppendLock&) = delete;

    // False when the file could not be opened or the lock is held elsewhere.
    bool held() const noexcept { return _held; }

private:
    void* _file;
    bool _held = false;
};

} // namespace tlr::win32
