// The temporary folders every Win32 test works in: made under any name the tests give, gone afterwards, and a
// failure of the test when one cannot be made (a test handed no folder would work in the drive's top folder).
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>

using namespace tlr::win32::testing;

namespace {

bool isFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

TEST(Win32TemporaryFolder, IsMadeUnderANameWithSpacesAndAccentsAndGoesWithItsFiles) {
    std::wstring path;
    {
        const TemporaryFolder folder(L"tlr caisse \u00e9t\u00e9 \u00e0 jour");
        path = folder.path();
        ASSERT_FALSE(path.empty());
        ASSERT_TRUE(isFolder(path)) << narrow(path);
        EXPECT_NE(path.find(L"\u00e9t\u00e9 \u00e0 jour"), std::wstring::npos) << narrow(path);
        ASSERT_TRUE(writeBytes(folder.file(L"re\u00e7u.txt"), {'o', 'k'}));
        ASSERT_TRUE(::CreateDirectoryW(folder.file(L"dossier").c_str(), nullptr));
        ASSERT_TRUE(writeBytes(folder.file(L"dossier\\inside"), {'x'}));
    }
    EXPECT_FALSE(fileExists(path)) << narrow(path);
}

TEST(Win32TemporaryFolder, OneThatCannotBeMadeFailsTheTest) {
    // Below a folder that does not exist, and with a character no Windows name may hold.
    for (const std::wstring& hint : {std::wstring(L"tlr-missing-parent\\inside"), std::wstring(L"tlr<bad>")}) {
        SCOPED_TRACE(narrow(hint));
        EXPECT_THROW(TemporaryFolder folder(hint), std::runtime_error);
    }
}
