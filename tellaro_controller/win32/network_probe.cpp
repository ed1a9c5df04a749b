// Links the Win32 pieces of the network change into one small Windows program, so that a missing function
// or import library shows up at build time on a machine without Windows.
#include "launch_lock.h"
#include "system_folder.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring folder = tlr::win32::SystemDirectory();
    tlr::win32::ExclusiveAppendLock lock(folder + L"\\..\\Temp\\launch.lock");
    return !folder.empty() && lock.held() ? 0 : 1;
}
