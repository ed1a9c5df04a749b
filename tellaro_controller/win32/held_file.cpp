/*
 * Opens the file for reading in the constructor and closes the handle in the destructor only if
 * opening succeeded.
 */
#include "held_file.h"

#include <windows.h>

namespace tlr::win32 {

HeldFile::HeldFile(const std::wstring& path)
    : _file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)) {
    _held = _file != INVALID_HANDLE_VALUE;
}

HeldFile::~HeldFile() {
    if (_held) {
        ::CloseHandle(_file);
    }
}

} // namespace tlr::win32
