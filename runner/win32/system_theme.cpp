/*
 * Carries the user's light or dark choice from the registry to a window's title bar. The setting
 * is read again on each application and nothing is cached, so a window follows a change only when
 * ApplySystemTheme runs again, directly or through a colour message.
 */
#include "system_theme.h"

#include <dwmapi.h>

namespace tlr::win32 {

namespace {

// Older SDK headers lack the name; the value is fixed by Windows 10 20H1 and later.
constexpr DWORD kUseImmersiveDarkMode = 20;
constexpr UINT kColorizationColorChanged = 0x0320; // WM_DWMCOLORIZATIONCOLORCHANGED

constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

} // namespace

std::optional<bool> AppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The type filter makes a value of another type fail like a missing one.
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value != 0;
}

void ApplySystemTheme(HWND window) {
    const std::optional<bool> light = AppsUseLightTheme();
    if (!light.has_value()) {
        return;
    }
    const BOOL dark = *light ? FALSE : TRUE;
    ::DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

bool HandleSystemThemeMessage(HWND window, UINT message) {
    if (message != kColorizationColorChanged) {
        return false;
    }
    ApplySystemTheme(window);
    return true;
}

} // namespace tlr::win32
