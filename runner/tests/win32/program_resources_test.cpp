// The program's compiled resources as Windows reads them from this test program, which carries the program's
// resource script: the icon, the version block and the manifest's settings.
#include "win32_test_support.h"
#include "window_icon.h"

#include "resource.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// A size of 0 by 0 stands for an icon that could not be read. The defaulted comparison is what
// lets EXPECT_EQ take two sizes at once.
struct IconSize {
    int width = 0;
    int height = 0;
    bool operator==(const IconSize&) const = default;
};

// Measures an icon through the bitmaps behind it. A null handle or a failed query gives 0 by 0,
// which matches no expected size, so the calling test fails there instead of crashing.
IconSize iconSize(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !::GetIconInfo(icon, &info)) {
        return {};
    }
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    // A black and white icon has no colour bitmap, and its mask holds two images stacked: a 32 by
    // 64 mask means a 32 by 32 icon. GetIconInfo made both bitmaps for the caller, so they are
    // deleted once the size is taken.
    IconSize size{bitmap.bmWidth, info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2};
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return size;
}

// The class is registered without an icon, so any icon the window later reports must have been set
// on it.
HWND makeWindowWithoutIcon() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TellaroIconTest";
    ::RegisterClassExW(&windowClass);
    return ::CreateWindowExW(0, L"TellaroIconTest", L"Tellaro Desktop", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                             nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

TEST(Win32WindowIcon, GivesTheWindowTheProgramIconAtItsSizes) {
    const HWND window = makeWindowWithoutIcon();
    ASSERT_NE(window, nullptr) << lastErrorText(::GetLastError());
    // Starting from no icon proves that the handles read below come from ApplyProgramIcon.
    EXPECT_EQ(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    ApplyProgramIcon(window);
    const auto big = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_BIG, 0));
    const auto smallIcon = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(smallIcon, nullptr);
    // The expected sizes come from the same system metrics that ApplyProgramIcon loads with, so
    // the test holds at any display scaling.
    EXPECT_EQ(iconSize(big), (IconSize{::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)}));
    EXPECT_EQ(iconSize(smallIcon), (IconSize{::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON)}));
    ::DestroyWindow(window);
}

// The child applies the icon in its own process and writes what it saw to the record file, which
// is read only after it has ended.
TEST(Win32WindowIcon, LeavesTheWindowAloneWithoutTheResource) {
    // The child program carries no resources at all.
    const TemporaryFolder folder(L"tlr-icon");
    const std::wstring record = folder.file(L"record");
    ChildProcess child(besideProgram(L"win32_child_a.exe"), quoted(besideProgram(L"win32_child_a.exe")),
                       {{L"TLR_CHILD_REPORT", L"window-icon"}, {L"TLR_CHILD_OUT", record}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(30000), 0u);
    const auto said = readChildRecord(record);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->arguments, (std::vector<std::wstring>{L"window", L"no big icon", L"no small icon"}));
}

#pragma pack(push, 2)
// One 14-byte entry of the group resource. The two-byte packing matters: with normal alignment the
// structure would grow to 16 bytes, and every entry after the first would be read from the wrong
// place.
struct IconDirectoryEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};
// The header takes 6 bytes and the entries follow directly. The array is declared with one element
// but runs on for count elements in the resource's memory.
struct IconDirectory {
    WORD reserved;
    WORD type;
    WORD count;
    IconDirectoryEntry entries[1];
};
#pragma pack(pop)

TEST(Win32ProgramResources, IconGroup101HoldsSevenImagesFrom16To256) {
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(IDI_APP_ICON), MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    ASSERT_NE(found, nullptr);
    // The pointer leads into the loaded module itself, so nothing has to be freed.
    const auto* directory = static_cast<const IconDirectory*>(::LockResource(::LoadResource(module, found)));
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->type, 1);
    // This must stop the test on a mismatch, because the loop below trusts the count when it reads
    // past the declared array.
    ASSERT_EQ(directory->count, 7);
    std::set<int> sizes;
    for (int i = 0; i < directory->count; ++i) {
        const IconDirectoryEntry& entry = directory->entries[i];
        // One byte cannot hold 256, so the format writes that size as 0.
        const int width = entry.width == 0 ? 256 : entry.width;
        const int height = entry.height == 0 ? 256 : entry.height;
        EXPECT_EQ(width, height);
        // A set hides order but not repeats here: seven images with one size twice would leave six
        // values and fail the comparison at the end.
        sizes.insert(width);
        // Each image is its own icon resource, and loads at its size.
        EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3)), nullptr); // RT_ICON
        // Loaded without LR_SHARED, so this handle belongs to the test and is destroyed in each
        // round.
        const auto icon = static_cast<HICON>(
            ::LoadImageW(module, MAKEINTRESOURCEW(IDI_APP_ICON), IMAGE_ICON, width, width, LR_DEFAULTCOLOR));
        EXPECT_EQ(iconSize(icon), (IconSize{width, width}));
        ::DestroyIcon(icon);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

// Looks a text up under one fixed table, whose eight hex digits are the language followed by the
// code page. A text stored under another language therefore counts as missing.
std::wstring versionString(const std::vector<BYTE>& block, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = L"\\StringFileInfo\\040c04b0\\" + name;
    if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) {
        return L"(missing)";
    }
    // The reported length includes the terminator: "0.36.5+75" has 9 characters and is reported as
    // 10.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(Win32ProgramResources, VersionBlockNamesTheProgramAndItsVersion) {
    const std::wstring program = programPath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(program.c_str(), 0, size, block.data()));

    // VerQueryValueW sets this to point into the block, so the block must outlive it.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first, so version 0.36 is written as (36, 0) and gives
    // 0x00000024. In the same way 5.75 becomes (75, 5), or 0x0005004B.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(36, 0)));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(MAKELONG(75, 5)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    EXPECT_EQ(versionString(block, L"FileVersion"), L"0.36.5+75");
    EXPECT_EQ(versionString(block, L"ProductVersion"), L"0.36.5+75");
    EXPECT_EQ(versionString(block, L"FileDescription"), L"tellaro_desktop");
    EXPECT_EQ(versionString(block, L"InternalName"), L"tellaro_desktop");
    EXPECT_EQ(versionString(block, L"ProductName"), L"tellaro_desktop");
    EXPECT_EQ(versionString(block, L"OriginalFilename"), L"tellaro_desktop.exe");
}

TEST(Win32ProgramResources, TheManifestMakesTheProgramPerMonitorAware) {
    // The child program has no manifest: it shows what a program gets without one.
    const TemporaryFolder folder(L"tlr-dpi");
    const std::wstring record = folder.file(L"record");
    ChildProcess child(besideProgram(L"win32_child_a.exe"), quoted(besideProgram(L"win32_child_a.exe")),
                       {{L"TLR_CHILD_REPORT", L"dpi-awareness"}, {L"TLR_CHILD_OUT", record}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(30000), 0u);
    const auto said = readChildRecord(record);
    ASSERT_TRUE(said);
    // The child is the control. If it is already DPI aware without a manifest, awareness in this
    // program would prove nothing, so the test is skipped instead of passed.
    if (said->arguments != std::vector<std::wstring>{L"awareness 0"}) {
        GTEST_SKIP() << "this Windows makes a program without a manifest DPI aware too (Wine 8: "
                     << narrow(said->arguments.empty() ? L"" : said->arguments[0])
                     << "), so what the manifest does cannot be told";
    }
    EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(Win32ProgramResources, TheManifestAsksForPerMonitorVersion2) {
    const DPI_AWARENESS_CONTEXT context = ::GetThreadDpiAwarenessContext();
    // Only the first per-monitor version leads to a skip. An unaware or system-aware process goes
    // on to the check below and fails. Contexts are opaque handles, so they are compared through
    // the API and not with ==.
    if (!::AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
        ::AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) {
        GTEST_SKIP() << "this Windows gives the process per-monitor awareness of the first version for the manifest's "
                        "PerMonitorV2 (Wine 8 has no second version)";
    }
    EXPECT_TRUE(::AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
}

} // namespace
