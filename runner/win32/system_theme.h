#pragma once

#include <windows.h>

#include <optional>

namespace tlr::win32 {

// The user's "apps use the light theme" setting: true for light, false for dark, empty when it cannot be read.
std::optional<bool> AppsUseLightTheme();

// Gives the window's title bar the dark or light look the user chose for applications. When the setting
// cannot be read the title bar keeps the system's default look.
void ApplySystemTheme(HWND window);

// Call for every message of a top-level window: re-applies the theme when the colours change. Returns true
// when the message was one of those (the caller still lets it reach its default handling).
bool HandleSystemThemeMessage(HWND window, UINT message);

} // namespace tlr::win32
