#ifdef _WIN32

#include "installer_shell_win32.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

namespace tlr::win32 {

struct HeldFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

HeldFile* holdFileForReading(const wchar_t* path) {
    // FILE_SHARE_READ alone: no other handle may write, and without FILE_SHARE_DELETE nothing may rename
    // or delete the file while it is held.
    const HANDLE handle =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    auto* file = new HeldFile;
    file->handle = handle;
    return file;
}

std::int64_t heldFileSize(HeldFile* file) {
    LARGE_INTEGER size;
    if (file == nullptr || !GetFileSizeEx(file->handle, &size)) {
        return -1;
    }
    return size.QuadPart;
}

std::int64_t heldFileRead(HeldFile* file, std::int64_t offset, void* buffer, std::int64_t length) {
    if (file == nullptr || offset < 0 || length < 0) {
        return -1;
    }
    LARGE_INTEGER position;
    position.QuadPart = offset;
    if (!SetFilePointerEx(file->handle, position, nullptr, FILE_BEGIN)) {
        return -1;
    }
    std::int64_t total = 0;
    auto* out = static_cast<char*>(buffer);
    while (total < length) {
        const DWORD want = static_cast<DWORD>(length - total > 1 << 20 ? 1 << 20 : length - total);
        DWORD got = 0;
        if (!ReadFile(file->handle, out + total, want, &got, nullptr)) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    return total;
}

void releaseHeldFile(HeldFile* file) {
    if (file != nullptr) {
        CloseHandle(file->handle);
        delete file;
    }
}

namespace {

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
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
    return result;
}

} // namespace tlr::win32

#endif
