// A small program that the Win32 tests start through the pieces under test. It records what it was started
// with (its identity, its working folder, its arguments as Windows splits them) into the file named by
// TLR_CHILD_OUT, after TLR_CHILD_SLEEP milliseconds, and ends with the code TLR_CHILD_EXIT. This program carries
// no resources (no icon, no manifest): with TLR_CHILD_REPORT "window-icon" it records instead whether a window
// it gives the program icon has one, and with "dpi-awareness" the DPI awareness Windows gave it.
#include "win32_test_support.h"
#include "window_icon.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

using namespace tlr::win32::testing;

namespace {

unsigned long numberFrom(const wchar_t* name, unsigned long fallback) {
    const auto text = environmentValue(name);
    return text ? std::wcstoul(text->c_str(), nullptr, 10) : fallback;
}

std::wstring currentDirectory() {
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(DWORD(folder.size()), folder.data()));
    return folder;
}

} // namespace

int wmain(int, wchar_t**) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const auto out = environmentValue(L"TLR_CHILD_OUT");
    ChildRecord record;
    record.identity = L"" TLR_CHILD_IDENTITY;
    record.directory = currentDirectory();
    const std::wstring report = environmentValue(L"TLR_CHILD_REPORT").value_or(L"arguments");
    if (report == L"window-icon") {
        const HWND window = ::CreateWindowExW(0, L"STATIC", L"icon", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                              nullptr, ::GetModuleHandleW(nullptr), nullptr);
        tlr::win32::ApplyProgramIcon(window);
        const bool bigIcon = ::SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0;
        const bool smallIcon = ::SendMessageW(window, WM_GETICON, ICON_SMALL, 0) != 0;
        record.arguments = {window != nullptr ? L"window" : L"no window", bigIcon ? L"big icon" : L"no big icon",
                            smallIcon ? L"small icon" : L"no small icon"};
        ::DestroyWindow(window);
    } else if (report == L"dpi-awareness") {
        const int awareness = ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext());
        record.arguments = {L"awareness " + std::to_wstring(awareness)};
    } else {
        int count = 0;
        wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        for (int i = 1; argv != nullptr && i < count; ++i) {
            record.arguments.push_back(argv[i]);
        }
        ::LocalFree(argv);
    }
    ::Sleep(numberFrom(L"TLR_CHILD_SLEEP", 0));
    if (out && !writeChildRecord(*out, record)) {
        return 121;
    }
    return int(numberFrom(L"TLR_CHILD_EXIT", 0));
}
