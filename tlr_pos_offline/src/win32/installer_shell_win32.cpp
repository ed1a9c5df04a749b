/*
 * Has the Windows shell open a path, with COM initialised on the calling thread around the call.
 */
#ifdef _WIN32

#include "installer_shell_win32.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

namespace tlr::win32 {

namespace {

// Length plus one carries the terminator; null on a failed allocation, and the caller frees the
// copy with CoTaskMemFree.
wchar_t* taskCopy(const wchar_t* text) {
    const std::size_t length = std::wcslen(text);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::wmemcpy(copy, text, length + 1);
    }
    return copy;
}

} // namespace

std::intptr_t shellOpen(const wchar_t* path) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    wchar_t* verb = taskCopy(L"open");
    wchar_t* file = taskCopy(path);
    std::intptr_t result = 0;
    if (verb != nullptr && file != nullptr) {
        result = reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOWNORMAL));
    }
    CoTaskMemFree(verb);
    CoTaskMemFree(file);
    // S_FALSE, meaning COM was already initialised, also needs its CoUninitialize; a failure such
    // as RPC_E_CHANGED_MODE must not get one.
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
    return result;
}

} // namespace tlr::win32

#endif
