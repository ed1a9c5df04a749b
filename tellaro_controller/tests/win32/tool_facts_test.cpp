// The tool facts read from the real file system and the real trust calls: a program that is not what the check
// asks for (unsigned, altered, signed by someone else, reached through a link, open to changes by others) is
// reported as such. Where this Windows cannot answer a question (Wine does not check a signature's root, nor
// keep an access list as set), the test says so and is skipped.
#include "tool_facts.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cstring>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// The signer name a trusted copy of the signed test program must yield, compared letter for
// letter.
const std::wstring kTestPublisher = L"Tellaro Test Publisher";

std::wstring signedChild() {
    return besideProgram(L"win32_child_signed.exe");
}

// What WinVerifyTrust itself answers for a file, to tell what this Windows can check from what the code does.
LONG trustStatus(const std::wstring& path) {
    // Set up field for field like the check in tool_facts.cpp, so its answer can be compared with
    // what GatherToolFacts reports.
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Releases the state the verify call left in data; status keeps the first answer, which this
    // call must not replace.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status;
}

// These answers blame the certificate chain, not the file. A changed digest or a missing signature
// is not among them, so such a failure is not mistaken for a machine without the test root.
bool rootNotTrusted(LONG status) {
    return status == CERT_E_UNTRUSTEDROOT || status == CERT_E_CHAINING || status == LONG(CERT_E_UNTRUSTEDTESTROOT);
}

// A folder of the temporary folder holding one copy of a program.
struct ToolPlace {
    // The constructor cannot stop a test by itself, so it records the copy's outcome in copied and
    // each test asserts that before going on.
    explicit ToolPlace(const std::wstring& program, const std::wstring& name = L"backup-restore-tool.exe")
        : folder(L"tlr-facts"), tool(folder.file(name)) {
        copied = copyFile(program, tool);
    }
    // Declared before tool, because members are built in this order and tool's path comes from
    // folder.
    TemporaryFolder folder;
    std::wstring tool;
    bool copied = false;
};

// Each call spoils one argument: three are empty, one names a missing tool, one a missing folder.
// A missing host is absent here because it only makes the host unsigned, as
// AMissingOrUnsignedHostIsNotSigned shows.
TEST(Win32ToolFacts, GathersNothingWithoutATool) {
    const ToolPlace place(besideProgram(L"win32_child_a.exe"));
    ASSERT_TRUE(place.copied);
    EXPECT_FALSE(GatherToolFacts(L"", place.folder.path(), signedChild()).gathered);
    EXPECT_FALSE(GatherToolFacts(place.tool, L"", signedChild()).gathered);
    EXPECT_FALSE(GatherToolFacts(place.tool, place.folder.path(), L"").gathered);
    EXPECT_FALSE(GatherToolFacts(place.folder.file(L"missing.exe"), place.folder.path(), signedChild()).gathered);
    EXPECT_FALSE(GatherToolFacts(place.tool, place.folder.file(L"missing"), signedChild()).gathered);
}

TEST(Win32ToolFacts, AnUnsignedProgramIsNotSigned) {
    const ToolPlace place(besideProgram(L"win32_child_a.exe"));
    ASSERT_TRUE(place.copied);
    const auto before = readBytes(place.tool);
    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_FALSE(facts.toolSigned);
    EXPECT_EQ(facts.toolPublisher, L"");
    EXPECT_EQ(readBytes(place.tool), before) << "gathering only reads";
}

TEST(Win32ToolFacts, TheTestPublishersProgramIsSignedAndNamed) {
    // Asked before any expectation: only a doubt about the certificate chain skips the test. Any
    // other failure goes on to the EXPECT_TRUE below, whose message prints the status in
    // hexadecimal.
    const LONG status = trustStatus(signedChild());
    if (rootNotTrusted(status)) {
        GTEST_SKIP() << "the test root (signing/root.pem of the Windows build) is not trusted on this machine";
    }
    const ToolPlace place(signedChild());
    ASSERT_TRUE(place.copied);
    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_TRUE(facts.toolSigned) << "WinVerifyTrust: " << std::hex << status;
    EXPECT_EQ(facts.toolPublisher, kTestPublisher);
    EXPECT_TRUE(facts.hostSigned);
    EXPECT_EQ(facts.hostPublisher, kTestPublisher);
}

TEST(Win32ToolFacts, AnAlteredSignedProgramIsNotSigned) {
    const ToolPlace place(signedChild());
    ASSERT_TRUE(place.copied);
    // One letter of the DOS stub's text changed: the program still loads, its signed digest no longer matches.
    auto bytes = readBytes(place.tool);
    ASSERT_TRUE(bytes);
    // Searched for with std::strlen, which leaves out the array's closing zero, so the file need
    // not hold a zero after these words.
    const char stub[] = "This program cannot be run in DOS mode";
    const auto at = std::search(bytes->begin(), bytes->end(), stub, stub + std::strlen(stub));
    ASSERT_NE(at, bytes->end());
    *at = 't';
    ASSERT_TRUE(writeBytes(place.tool, *bytes));

    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_FALSE(facts.toolSigned);
    // The name stays empty because signature reads the certificate only after WinVerifyTrust has
    // accepted the file.
    EXPECT_EQ(facts.toolPublisher, L"");
}

TEST(Win32ToolFacts, AStrangersProgramIsNotTakenForTheHostPublishers) {
    const ToolPlace place(besideProgram(L"win32_child_stranger.exe"));
    ASSERT_TRUE(place.copied);
    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_NE(facts.toolPublisher, facts.hostPublisher);
    // Both answers are allowed, since acceptance of the stranger's root differs between systems.
    // What must match is the name: given when signed, empty when not.
    if (facts.toolSigned) {
        EXPECT_EQ(facts.toolPublisher, L"Someone Else");
    } else {
        EXPECT_EQ(facts.toolPublisher, L"");
    }
}

TEST(Win32ToolFacts, AProgramSignedUnderAnUntrustedRootIsNotSigned) {
    const std::wstring stranger = besideProgram(L"win32_child_stranger.exe");
    // signature turns any status but ERROR_SUCCESS into false, so the expectation below can be
    // relied on only where this direct call is refused too.
    if (trustStatus(stranger) == ERROR_SUCCESS) {
        GTEST_SKIP() << "WinVerifyTrust here accepts a self-signed publisher: it does not check that a signature's "
                        "root is trusted (Wine 8)";
    }
    const ToolPlace place(stranger);
    ASSERT_TRUE(place.copied);
    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_FALSE(facts.toolSigned);
}

// The facts are still gathered in both cases: GatherToolFacts resolves only the tool and its
// folder, and uses a non-empty host path for the signature alone.
TEST(Win32ToolFacts, AMissingOrUnsignedHostIsNotSigned) {
    const ToolPlace place(signedChild());
    ASSERT_TRUE(place.copied);
    const ToolPlace host(besideProgram(L"win32_child_a.exe"), L"tellaro_desktop.exe");
    ASSERT_TRUE(host.copied);
    for (const std::wstring& program : {host.tool, host.folder.file(L"missing.exe")}) {
        const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), program);
        ASSERT_TRUE(facts.gathered);
        EXPECT_FALSE(facts.hostSigned);
        EXPECT_EQ(facts.hostPublisher, L"");
    }
}

struct PlaceCase {
    // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and no duplicates.
    const char* name;
    const wchar_t* tool;   // under the temporary folder
    const wchar_t* folder; // the folder the tool must be directly in
    bool leaves;
};

// The first four must resolve to a file directly in tools despite a trailing separator, other
// letter case or a dot-dot step. The last three must not, each for its own reason: one level too
// deep, a different folder, and a name that merely starts with the same letters.
const std::vector<PlaceCase> kPlaceCases{
    {"directly_inside", L"tools\\tool.exe", L"tools", false},
    {"folder_with_trailing_separator", L"tools\\tool.exe", L"tools\\", false},
    {"other_letter_case", L"TOOLS\\Tool.EXE", L"tools", false},
    {"dot_dot_back_inside", L"tools\\sub\\..\\tool.exe", L"tools", false},
    {"in_a_subfolder", L"tools\\sub\\tool.exe", L"tools", true},
    {"in_another_folder", L"other\\tool.exe", L"tools", true},
    {"in_a_folder_named_alike", L"tools-x\\tool.exe", L"tools", true},
};

class Win32ToolFactsPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Win32ToolFactsPlace, ToolMustLieDirectlyInItsFolder) {
    const TemporaryFolder root(L"tlr-facts");
    // All folders get a real tool.exe, because paths that do not exist leave gathered false. tools
    // stands before tools\sub since CreateDirectoryW makes only the last folder of a path.
    for (const wchar_t* folder : {L"tools", L"tools\\sub", L"other", L"tools-x"}) {
        ASSERT_TRUE(::CreateDirectoryW(root.file(folder).c_str(), nullptr));
        ASSERT_TRUE(copyFile(besideProgram(L"win32_child_a.exe"), root.file(folder) + L"\\tool.exe"));
    }
    const ToolFileFacts facts =
        GatherToolFacts(root.file(GetParam().tool), root.file(GetParam().folder), signedChild());
    // Checked first because linkLeavesPlace starts as true, so facts never gathered would pass the
    // three cases that expect true.
    ASSERT_TRUE(facts.gathered);
    EXPECT_EQ(facts.linkLeavesPlace, GetParam().leaves);
}

INSTANTIATE_TEST_SUITE_P(Places, Win32ToolFactsPlace, ::testing::ValuesIn(kPlaceCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32ToolFacts, LinksAreSeen) {
    // Made by the build as Unix links, which Wine shows as Windows shows links: a folder link is a reparse point,
    // a file link resolves to its target. (Wine cannot make NTFS links itself.)
    const std::wstring links = besideProgram(L"links");
    if (!fileExists(links + L"\\through\\tool.exe") || !fileExists(links + L"\\plain\\leaving.exe")) {
        GTEST_SKIP() << "no links beside the test program (the Windows build makes them as Unix links)";
    }
    const ToolFileFacts plain = GatherToolFacts(links + L"\\plain\\tool.exe", links + L"\\plain", signedChild());
    ASSERT_TRUE(plain.gathered);
    EXPECT_FALSE(plain.linkLeavesPlace);

    // Both paths resolve through the same link, so the tool still lies in the resolved folder;
    // only the folder's reparse attribute gives it away.
    const ToolFileFacts through = GatherToolFacts(links + L"\\through\\tool.exe", links + L"\\through", signedChild());
    ASSERT_TRUE(through.gathered);
    EXPECT_TRUE(through.linkLeavesPlace) << "the folder is a link";

    // Here the resolved path lies outside plain, so the comparison of paths catches it even if the
    // file shows no reparse attribute.
    const ToolFileFacts leaving = GatherToolFacts(links + L"\\plain\\leaving.exe", links + L"\\plain", signedChild());
    ASSERT_TRUE(leaving.gathered);
    EXPECT_TRUE(leaving.linkLeavesPlace) << "the file is a link to another folder";
}

// Sets a protected access list given in SDDL; an empty text sets no access list at all (everyone may do
// anything).
bool setAccessList(const std::wstring& path, const std::wstring& sddl) {
    // dacl points into descriptor, so descriptor is freed only after the list has been set. With
    // an empty text both stay null: a null dacl sets no list, and LocalFree ignores null.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (!sddl.empty()) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr) ||
            !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
            return false;
        }
    }
    // PROTECTED_DACL_SECURITY_INFORMATION keeps the parent folder's inheritable entries out, so
    // the path has the given entries and no others.
    const DWORD result = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    return result == ERROR_SUCCESS;
}

// The access list as Windows reads it back, in SDDL.
std::wstring accessList(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    wchar_t* text = nullptr;
    std::wstring sddl = L"(unconvertible)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sddl;
}

// Gives everyone full control again, so that the temporary folder can be removed.
struct OpenAgain {
    // An OpenAgain must be declared after the ToolPlace whose paths it holds: locals are destroyed
    // in reverse order, so the lists are opened before the folder goes.
    std::vector<std::wstring> paths;
    ~OpenAgain() {
        for (const std::wstring& path : paths) {
            setAccessList(path, L"D:P(A;OICI;FA;;;WD)");
        }
    }
};

TEST(Win32ToolFacts, AToolOrFolderOthersMayChangeIsSeen) {
    struct Case {
        const char* name;
        const wchar_t* folderList; // nullptr: as the temporary folder has it
        const wchar_t* fileList;
    };
    // SY and BA are accounts that tool_facts.cpp trusts; WD and BU are not. In the third row the
    // users' mask is 0x1200af on the folder and 0x1200a9 on the file: the folder's has the extra
    // bits 0x2 and 0x4, the rights to add files and subfolders, so only the folder is open.
    const Case cases[] = {
        {"the user's own temporary folder", nullptr, nullptr},
        {"everyone may change them", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", L"D:P(A;;FA;;;SY)(A;;FA;;;WD)"},
        {"users may add files to the folder", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200af;;;BU)",
         L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"},
        {"no access list at all", L"", L""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const ToolPlace place(besideProgram(L"win32_child_a.exe"));
        ASSERT_TRUE(place.copied);
        const OpenAgain open{{place.folder.path(), place.tool}};
        if (row.folderList != nullptr) {
            // The file gets its protected list first, so the inheritable entries (OICI) of the
            // folder's list, set next, are not passed on to it.
            ASSERT_TRUE(setAccessList(place.tool, row.fileList));
            ASSERT_TRUE(setAccessList(place.folder.path(), row.folderList));
        }
        const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
        ASSERT_TRUE(facts.gathered);
        EXPECT_TRUE(facts.folderWritableByOthers) << narrow(accessList(place.folder.path()));
        if (std::string(row.name) != "users may add files to the folder") {
            EXPECT_TRUE(facts.fileWritableByOthers) << narrow(accessList(place.tool));
        }
    }
}

TEST(Win32ToolFacts, AToolOnlyAdministratorsMayChangeIsNotOpenToOthers) {
    const ToolPlace place(besideProgram(L"win32_child_a.exe"));
    ASSERT_TRUE(place.copied);
    const OpenAgain open{{place.folder.path(), place.tool}};
    // Written exactly as Windows prints a list, since the test below compares the text: another
    // order or spelling of the same rights would look like a list not kept.
    const std::wstring fileList = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";
    const std::wstring folderList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
    ASSERT_TRUE(setAccessList(place.tool, fileList));
    ASSERT_TRUE(setAccessList(place.folder.path(), folderList));
    if (accessList(place.tool) != fileList || accessList(place.folder.path()) != folderList) {
        GTEST_SKIP() << "this Windows does not keep an access list as set (Wine derives one from the Unix file mode, "
                        "which gives the user full control): read back "
                     << narrow(accessList(place.tool)) << " and " << narrow(accessList(place.folder.path()));
    }
    // Everyone may only read and run: 0x1200a9 shares no bit with kChangingRights, so that entry
    // is passed over before its account is looked at.
    const ToolFileFacts facts = GatherToolFacts(place.tool, place.folder.path(), signedChild());
    ASSERT_TRUE(facts.gathered);
    EXPECT_FALSE(facts.fileWritableByOthers);
    EXPECT_FALSE(facts.folderWritableByOthers);
}

} // namespace
