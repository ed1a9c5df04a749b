// Links the controller's Win32 pieces (network change, sibling tools' start, tool checks) into one small Windows
// program, so that a missing function or import library shows up at build time on a machine without Windows.
#include "held_file.h"
#include "launch_lock.h"
#include "shell_run.h"
#include "system_folder.h"
#include "tool_facts.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring folder = tlr::win32::SystemDirectory();
    tlr::win32::ExclusiveAppendLock lock(folder + L"\\..\\Temp\\launch.lock");
    const tlr::win32::HeldFile held(folder + L"\\notepad.exe");
    const tlr::win32::ShellRunResult tool =
        tlr::win32::ShellRun(folder + L"\\notepad.exe", {L"--enable-lan", L"12", L"a \"b\""}, folder, false, 0);
    const auto facts = tlr::win32::GatherToolFacts(folder + L"\\notepad.exe", folder, folder + L"\\cmd.exe");
    return !folder.empty() && lock.held() && held.held() && tool.error != 1223 && facts.gathered ? 0 : 1;
}
