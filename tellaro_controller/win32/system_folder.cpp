/*
 * Asks Windows for the system folder twice, first for the length with its closing zero, then for
 * the text itself.
 */
#include "system_folder.h"

#include <windows.h>

namespace tlr::win32 {

std::wstring SystemDirectory() {
    const UINT needed = ::GetSystemDirectoryW(nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring folder(needed, L'\0');
    const UINT written = ::GetSystemDirectoryW(folder.data(), needed);
    if (written == 0 || written >= needed) {
        return {};
    }
    folder.resize(written);
    return folder;
}

} // namespace tlr::win32
