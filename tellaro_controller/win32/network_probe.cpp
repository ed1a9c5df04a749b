// Links the controller's Win32 pieces (network change, tool checks) into one small Windows program, so that a
// missing function or import library shows up at build time on a machine without Windows.
#include "launch_lock.h"
#include "system_folder.h"
#include "tool_facts.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring folder = tlr::win32::SystemDirectory();
    tlr::win32::ExclusiveAppendLock lock(folder + L"\\..\\Temp\\launch.lock");
    const auto facts = tlr::win32::GatherToolFacts(folder + L"\\notepad.exe", folder, folder + L"\\cmd.exe");
    return !folder.empty() && lock.held() && facts.gathered ? 0 : 1;
}
