// Links every Win32 piece of the host into one small Windows program, with the program's resources, so that a
// missing function, import library or resource shows up at build time on a machine without Windows.
#include "com_apartment.h"
#include "command_line.h"
#include "console.h"
#include "system_theme.h"
#include "window_icon.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    tlr::win32::AttachConsoleForOutput();
    tlr::win32::ComApartment apartment;
    const auto arguments = tlr::win32::CommandLineArguments();
    HWND desktop = ::GetDesktopWindow();
    tlr::win32::ApplySystemTheme(desktop);
    tlr::win32::HandleSystemThemeMessage(desktop, WM_NULL);
    tlr::win32::ApplyProgramIcon(desktop);
    return apartment.initialized() && !arguments.empty() ? 0 : 1;
}
