#pragma once

#include <windows.h>

namespace tlr::win32 {

// Gives a top-level window the program's own icon (resource IDI_APP_ICON) in the title bar and the task bar,
// at the sizes the window's DPI calls for. Leaves the window unchanged when the resource is missing.
void ApplyProgramIcon(HWND window);

} // namespace tlr::win32
