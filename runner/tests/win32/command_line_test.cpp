// The host's arguments from real command lines: a child process started with each line reports what
// CommandLineArguments made of it, byte for byte.
#include "command_line.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// UTF-8 bytes carried one per UTF-16 unit, so that the record keeps them exactly.
std::wstring bytesAsUnits(const std::string& text) {
    std::wstring units;
    // Goes through unsigned char because a signed char would extend its sign: byte 0xC3 must
    // become unit 0x00C3, not 0xFFC3.
    for (const unsigned char byte : text) {
        units += wchar_t(byte);
    }
    return units;
}

std::string unitsAsBytes(const std::wstring& units) {
    std::string bytes;
    for (const wchar_t unit : units) {
        // Keeps the low byte, which loses nothing because bytesAsUnits produces no unit above
        // 0xFF.
        bytes += char(static_cast<unsigned char>(unit));
    }
    return bytes;
}

int argumentsChild() {
    ChildRecord record;
    record.identity = L"arguments";
    // Runs inside the child, where CommandLineArguments sees the line the parent test started it
    // with.
    for (const std::string& argument : CommandLineArguments()) {
        record.arguments.push_back(bytesAsUnits(argument));
    }
    // A record that could not be written ends the child with 2, which argumentsFrom treats as a
    // failed run.
    return writeChildRecord(environmentValue(L"TLR_CHILD_OUT").value_or(L""), record) ? 0 : 2;
}
// The name must match the mode passed to childEnvironment in argumentsFrom, since that is how the
// parent asks for this function.
const ChildModeRegistration arguments(L"arguments", &argumentsChild);

// What the program gets from a command line; nothing when it did not report.
std::optional<std::vector<std::string>> argumentsFrom(const std::wstring& program, const std::wstring& commandLine) {
    const TemporaryFolder folder(L"tlr-arguments");
    const std::wstring record = folder.file(L"record");
    ChildProcess child(program, commandLine, childEnvironment(L"arguments", {{L"TLR_CHILD_OUT", record}}));
    // ADD_FAILURE is used because GoogleTest's fatal assertions cannot be placed in a function
    // that returns a value.
    if (!child.started() || child.wait(30000) != 0u) {
        ADD_FAILURE() << "the child did not run: " << lastErrorText(child.startError());
        return std::nullopt;
    }
    const auto said = readChildRecord(record);
    // An absent result differs from an empty list, so a child that did not report cannot pass the
    // case that expects no arguments.
    if (!said) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    for (const std::wstring& units : said->arguments) {
        result.push_back(unitsAsBytes(units));
    }
    return result;
}

struct LineCase {
    const char* name;
    std::wstring tail; // after the program's quoted path
    std::vector<std::string> expected;
};

// The tails are C++ literals, so a\\\"b reaches the child as a\"b and comes out as a"b.
// Backslashes are halved only before a quote: the two that end "C:\dir\\" give one, while those in
// C:\dir\\file stay as they are. An argument with an unpaired surrogate becomes an empty string
// but keeps its position, so the arguments after it do not move.
const std::vector<LineCase> kLineCases{
    {"none", L"", {}},
    {"network_switch", L"--tlr-network", {"--tlr-network"}},
    {"switch_among_others_in_place", L"--lang fr --tlr-network --demo", {"--lang", "fr", "--tlr-network", "--demo"}},
    {"other_case_and_value_kept_as_typed", L"--TLR-NETWORK --tlr-network=1", {"--TLR-NETWORK", "--tlr-network=1"}},
    {"quoted_spaces", L"\"C:\\Program Files\\Tellaro\" x", {"C:\\Program Files\\Tellaro", "x"}},
    {"escaped_quote", L"a\\\"b", {"a\"b"}},
    {"backslashes_before_a_closing_quote", L"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
    {"backslashes_elsewhere_literal", L"C:\\dir\\\\file \\\\server\\share", {"C:\\dir\\\\file", "\\\\server\\share"}},
    {"empty_quoted", L"\"\" z \"\"", {"", "z", ""}},
    {"tabs_and_runs_of_spaces", L"a\t b   c  ", {"a", "b", "c"}},
    {"non_ascii",
     L"caf\u00e9 \u0645\u0631\u062d\u0628\u0627 \U0001F600",
     {"caf\xC3\xA9", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "\xF0\x9F\x98\x80"}},
    {"unpaired_high_surrogate", std::wstring(L"a ") + wchar_t(0xD800) + L" b", {"a", "", "b"}},
    {"unpaired_low_surrogate_inside", std::wstring(L"x") + wchar_t(0xDC00) + L"y --tlr-network", {"", "--tlr-network"}},
};

class Win32CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(Win32CommandLine, SplitsAsTheHostExpects) {
    // The program's path is quoted so that spaces in it cannot split it. An empty tail adds no
    // space, leaving a line with the program alone.
    const std::wstring line = quoted(programPath()) + (GetParam().tail.empty() ? L"" : L" " + GetParam().tail);
    EXPECT_EQ(argumentsFrom(programPath(), line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, Win32CommandLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32CommandLineProgram, ThePathOfTheProgramIsNeverInTheList) {
    const TemporaryFolder folder(L"tlr caisse \u00e9t\u00e9");
    const std::wstring program = folder.file(L"tellaro desktop.exe");
    // A copy of this test program can still answer as the child, now from a path with spaces and
    // accents.
    ASSERT_TRUE(copyFile(programPath(), program));
    const std::vector<std::string> expected{"--tlr-network"};
    EXPECT_EQ(argumentsFrom(program, quoted(program) + L" --tlr-network"), expected);
    // Windows starts a program whose name on the command line is bare, or not its file's name at all.
    EXPECT_EQ(argumentsFrom(program, L"tellaro_desktop.exe --tlr-network"), expected);
}

struct TextCase {
    const char* name;
    std::wstring text;
    std::string expected;
};

// One unpaired surrogate empties the whole result: "ab" followed by a lone high surrogate gives
// "", not "ab" or a replacement character. These units are added through wchar_t because C++ does
// not allow surrogates as universal character names in a literal.
const std::vector<TextCase> kTextCases{
    {"empty", L"", ""},
    {"ascii", L"Tellaro Desktop", "Tellaro Desktop"},
    {"accents_and_dash", L"Tellaro \u2013 Configuration r\u00e9seau",
     "Tellaro \xE2\x80\x93 Configuration r\xC3\xA9seau"},
    {"surrogate_pair", L"\U0001F600", "\xF0\x9F\x98\x80"},
    {"high_surrogate_at_the_end", std::wstring(L"ab") + wchar_t(0xD83D), ""},
    {"low_surrogate_alone", std::wstring(L"a") + wchar_t(0xDE00) + L"b", ""},
    {"high_surrogate_before_text", std::wstring(L"a") + wchar_t(0xD83D) + L"b", ""},
};

class Win32ToUtf8 : public ::testing::TestWithParam<TextCase> {};

TEST_P(Win32ToUtf8, ConvertsValidTextAndNothingElse) {
    EXPECT_EQ(ToUtf8(GetParam().text.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, Win32ToUtf8, ::testing::ValuesIn(kTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Win32ToUtf8Null, GivesNothing) {
    // Null gives the same empty string as empty or invalid text, so a caller cannot tell the three
    // apart from the result.
    EXPECT_EQ(ToUtf8(nullptr), "");
}

} // namespace
