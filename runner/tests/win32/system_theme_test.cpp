// The system theme from the real registry setting. The tests change the user's "AppsUseLightTheme" value and put
// back what was there; the tests of this suite never run at the same time.
#include "system_theme.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <dwmapi.h>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kValue[] = L"AppsUseLightTheme";

// The setting as it was, put back when the object goes.
class SettingKept {
public:
    SettingKept() {
        DWORD size = sizeof(_data);
        _present = ::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &_type, _data, &size) ==
                   ERROR_SUCCESS;
        _size = size;
    }
    ~SettingKept() {
        if (_present) {
            ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, _type, _data, _size);
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
        }
    }
    SettingKept(const SettingKept&) = delete;
    SettingKept& operator=(const SettingKept&) = delete;

private:
    bool _present = false;
    DWORD _type = 0;
    BYTE _data[256] = {};
    DWORD _size = 0;
};

bool setSetting(DWORD type, const void* data, DWORD size) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, type, data, size) == ERROR_SUCCESS;
}

bool setDword(DWORD value) {
    return setSetting(REG_DWORD, &value, sizeof(value));
}

void removeSetting() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
}

TEST(Win32SystemTheme, ReadsTheAppsThemeSetting) {
    const SettingKept kept;
    struct Case {
        const char* name;
        DWORD type; // REG_NONE: no value
        std::vector<BYTE> data;
        std::optional<bool> light;
    };
    const Case cases[] = {
        {"dark", REG_DWORD, {0, 0, 0, 0}, false},
        {"light", REG_DWORD, {1, 0, 0, 0}, true},
        {"any other number is light", REG_DWORD, {2, 0, 0, 0}, true},
        {"no value", REG_NONE, {}, std::nullopt},
        {"a text", REG_SZ, {'0', 0, 0, 0}, std::nullopt},
        {"eight bytes", REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"four raw bytes", REG_BINARY, {0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        removeSetting();
        if (row.type != REG_NONE) {
            ASSERT_TRUE(setSetting(row.type, row.data.data(), DWORD(row.data.size())));
        }
        EXPECT_EQ(AppsUseLightTheme(), row.light);
    }
}

HWND makeWindow() {
    return ::CreateWindowExW(0, L"STATIC", L"Tellaro Desktop", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
}

TEST(Win32SystemTheme, TakesOnlyTheColourChangeMessage) {
    const HWND window = makeWindow();
    ASSERT_NE(window, nullptr) << lastErrorText(::GetLastError());
    EXPECT_TRUE(HandleSystemThemeMessage(window, 0x0320)); // WM_DWMCOLORIZATIONCOLORCHANGED
    for (const UINT other : {UINT(WM_NULL), UINT(WM_SETTINGCHANGE), UINT(WM_THEMECHANGED), UINT(WM_SYSCOLORCHANGE),
                             UINT(0x031E) /* WM_DWMCOMPOSITIONCHANGED */, UINT(WM_SIZE)}) {
        EXPECT_FALSE(HandleSystemThemeMessage(window, other)) << other;
    }
    ::DestroyWindow(window);
}

// The title bar's dark attribute as the window manager keeps it; nothing when it cannot say.
std::optional<BOOL> darkTitleBar(HWND window) {
    BOOL dark = FALSE;
    if (FAILED(::DwmGetWindowAttribute(window, 20, &dark, sizeof(dark)))) {
        return std::nullopt;
    }
    return dark;
}

TEST(Win32SystemTheme, GivesTheTitleBarTheChosenLook) {
    const SettingKept kept;
    const HWND window = makeWindow();
    ASSERT_NE(window, nullptr) << lastErrorText(::GetLastError());
    ASSERT_TRUE(setDword(0));
    ApplySystemTheme(window);
    const auto dark = darkTitleBar(window);
    if (!dark) {
        ::DestroyWindow(window);
        GTEST_SKIP() << "the window manager here does not report a window's dark title bar "
                        "(Wine 8: DwmGetWindowAttribute is not implemented)";
    }
    EXPECT_EQ(*dark, TRUE);

    // A later change of the setting reaches the window with the next colour message.
    ASSERT_TRUE(setDword(1));
    EXPECT_TRUE(HandleSystemThemeMessage(window, 0x0320));
    EXPECT_EQ(darkTitleBar(window), FALSE);

    // Without a setting the window keeps what it has.
    ASSERT_TRUE(setDword(0));
    ApplySystemTheme(window);
    removeSetting();
    ApplySystemTheme(window);
    EXPECT_EQ(darkTitleBar(window), TRUE);
    ::DestroyWindow(window);
}

} // namespace
