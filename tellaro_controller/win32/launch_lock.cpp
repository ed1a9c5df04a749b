#include "launch_lock.h"

#include <windows.h>

namespace tlr::win32 {

// Windows locks a byte range only through a handle that may read or write the file's data (LockFileEx refuses
// one that may only append): reading is asked for too, so the file is still never overwritten or truncated.
ExclusiveAppendLock::ExclusiveAppendLock(const std::wstring& path)
    : _file(::CreateFileW(path.c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (_file == INVALID_HANDLE_VALUE) {
        return;
    }
    // The whole range a file can have, so that the lock covers the file however it grows.
    OVERLAPPED start{};
    _held =
        ::LockFileEx(_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &start) != 0;
}

ExclusiveAppendLock::~ExclusiveAppendLock() {
    if (_file == INVALID_HANDLE_VALUE) {
        return;
    }
    if (_held) {
        OVERLAPPED start{};
        ::UnlockFileEx(_file, 0, MAXDWORD, MAXDWORD, &start);
    }
    ::CloseHandle(_file);
}

} // namespace tlr::win32
