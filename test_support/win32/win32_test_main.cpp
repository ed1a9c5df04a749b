// The main of every Win32 test program. Started with TLR_CHILD_MODE in its environment, the program runs that
// child mode of its own tests instead (a lock holder, a console user, a program whose arguments are read).
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    // No error box may wait for a click that never comes: failures are reported, not shown.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (const auto mode = tlr::win32::testing::environmentValue(L"TLR_CHILD_MODE")) {
        ::SetEnvironmentVariableW(L"TLR_CHILD_MODE", nullptr);
        const auto run = tlr::win32::testing::findChildMode(*mode);
        return run ? (*run)() : 120;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
