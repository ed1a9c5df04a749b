/*
 * Opens a file for reading, keeps its handle until destruction and reads from it at given offsets;
 * after a failed open, size and read return -1.
 */
#ifdef _WIN32

#include "tlr_pos_offline/win32/held_file.h"

#include <windows.h>

namespace tlr::win32 {

// FILE_SHARE_READ alone: no other handle may write, and without FILE_SHARE_DELETE nothing may rename or delete
// the file while it is held.
HeldFile::HeldFile(const std::wstring& path)
    : _file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)) {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
    _held = _file != INVALID_HANDLE_VALUE;
}

HeldFile::~HeldFile() {
    if (_held) {
        ::CloseHandle(_file);
    }
}

std::int64_t HeldFile::size() const {
    LARGE_INTEGER size;
    if (!_held || !::GetFileSizeEx(_file, &size)) {
        return -1;
    }
    return size.QuadPart;
}

// Returns the bytes read, fewer than asked at the end of the file, or -1 when a call fails, even
// if earlier pieces arrived.
std::int64_t HeldFile::read(std::int64_t offset, void* buffer, std::int64_t length) {
    if (!_held || offset < 0 || length < 0) {
        return -1;
    }
    LARGE_INTEGER position;
    position.QuadPart = offset;
    if (!::SetFilePointerEx(_file, position, nullptr, FILE_BEGIN)) {
        return -1;
    }
    std::int64_t total = 0;
    auto* out = static_cast<char*>(buffer);
    while (total < length) {
        // ReadFile counts in a DWORD, so a 2.5 MiB request goes as 1 MiB, 1 MiB and 512 KiB.
        const DWORD want = static_cast<DWORD>(length - total > 1 << 20 ? 1 << 20 : length - total);
        DWORD got = 0;
        if (!::ReadFile(_file, out + total, want, &got, nullptr)) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

} // namespace tlr::win32

#endif
