// The system folder comes from Windows itself: an environment that names another folder changes nothing.
#include "system_folder.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// Checks that the system folder found matches the one Windows reports, both in this process and in
// children started with a misleading environment. A child is this same test program run in a
// registered mode: it writes the folder it found to a record file, which the parent compares with
// its own answer. Case is folded only where the path is compared with one built by hand.
std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) {
        c = wchar_t(std::towlower(c));
    }
    return text;
}

std::wstring windowsFolder() {
    wchar_t folder[MAX_PATH + 1];
    const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH + 1);
    // The returned length leaves out the terminating null, so the string holds only the path; a
    // failed call returns 0 and gives an empty string.
    return std::wstring(folder, length);
}

int systemFolderChild() {
    ChildRecord record;
    record.identity = SystemDirectory();
    // Exit code 2 tells the parent that the record could not be written, apart from a wrong folder
    // in it.
    return writeChildRecord(environmentValue(L"TLR_CHILD_OUT").value_or(L""), record) ? 0 : 2;
}
const ChildModeRegistration systemFolder(L"system-folder", &systemFolderChild);

TEST(Win32SystemFolder, IsTheSystemFolderOfThisWindows) {
    const std::wstring folder = SystemDirectory();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(lowered(folder), lowered(windowsFolder() + L"\\system32"));
    EXPECT_TRUE(fileExists(folder + L"\\kernel32.dll"));
    // A length that counted the terminator would leave a null as the last character.
    EXPECT_NE(folder.back(), L'\0');
}

TEST(Win32SystemFolder, DoesNotFollowTheEnvironment) {
    // Read before the variables change, as the value all later answers are compared with.
    const std::wstring real = SystemDirectory();
    ASSERT_FALSE(real.empty());
    {
        const ScopedEnvironment root(L"SystemRoot", L"D:\\elsewhere");
        const ScopedEnvironment windir(L"windir", L"D:\\elsewhere");
        EXPECT_EQ(SystemDirectory(), real);
    }

    // A process started with an environment that names another folder, or none, still finds the real one.
    const TemporaryFolder temporary(L"tlr-system");
    for (const std::wstring& value : {std::wstring(L"D:\\elsewhere"), std::wstring()}) {
        SCOPED_TRACE(value.empty() ? "no SystemRoot" : "SystemRoot elsewhere");
        // The value's length keeps the records apart, record12 and record0, so the second child's
        // answer cannot be the first one's file.
        const std::wstring record = temporary.file(L"record" + std::to_wstring(value.size()));
        ChildProcess child(programPath(), quoted(programPath()),
                           childEnvironment(L"system-folder",
                                            {{L"SystemRoot", value}, {L"windir", value}, {L"TLR_CHILD_OUT", record}}));
        ASSERT_TRUE(child.started()) << lastErrorText(child.startError());
        EXPECT_EQ(child.wait(30000), 0u);
        const auto said = readChildRecord(record);
        ASSERT_TRUE(said);
        EXPECT_EQ(said->identity, real);
    }
}

} // namespace
