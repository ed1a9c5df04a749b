/*
 * Checks how raw program arguments become a QStringList and how hostRole picks the window from
 * that list. Bytes that are not valid UTF-8 turn into an empty string at the same position, so
 * they cannot be mistaken for the network switch. Without that switch the role is the register
 * window.
 */
#include "tellaro_host/host_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tlr {
namespace {

TEST(ArgumentsFromUtf8, KeepsEveryValidArgumentInOrderAndEmptiesTheInvalidOnes) {
    const std::vector<std::string> raw{
        "--tlr-network",
        "caf\xC3\xA9",         // valid "café"
        "",                    // empty stays empty
        "\xC0\xAF",            // overlong "/"
        "a\xED\xA0\x80z",      // an encoded lone surrogate
        "\xE2\x82",            // truncated sequence
        "\xF4\x90\x80\x80",    // above U+10FFFF
        "\xF0\x9F\x92\xB0 XOF" // valid, outside the BMP
    };
    // Eight entries in, eight out: an invalid argument is emptied rather than dropped, so the
    // later ones keep their positions.
    const QStringList expected{QStringLiteral("--tlr-network"),
                               QStringLiteral("café"),
                               QString(),
                               QString(),
                               QString(),
                               QString(),
                               QString(),
                               QString::fromUtf8("\xF0\x9F\x92\xB0 XOF")};
    EXPECT_EQ(argumentsFromUtf8(raw), expected);
}

TEST(ProcessArguments, LeavesTheProgramPathOutAndKeepsQtOptions) {
    std::string program = "/opt/tellaro/tellaro_desktop";
    std::string a = "-platform";
    std::string b = "offscreen";
    std::string c = "--tlr-network";
    std::string d = "\xFF";
    // Laid out like the argv of main(), with a closing null pointer that argc does not count.
    std::vector<char*> argv{program.data(), a.data(), b.data(), c.data(), d.data(), nullptr};
    // The count of 5 includes the program path, so four arguments remain.
    const QStringList arguments = processArguments(5, argv.data());
    EXPECT_EQ(arguments, (QStringList{"-platform", "offscreen", "--tlr-network", QString()}));
    // The switch is recognised in third place, after Qt's own option and its value.
    EXPECT_EQ(hostRole(arguments), HostRole::networkWindow);
}

TEST(ProcessArguments, NoArgumentsGiveAnEmptyListAndTheRegister) {
    std::string program = "tellaro_desktop";
    std::vector<char*> argv{program.data(), nullptr};
    const QStringList arguments = processArguments(1, argv.data());
    EXPECT_TRUE(arguments.isEmpty());
    EXPECT_EQ(hostRole(arguments), HostRole::registerWindow);
}

TEST(HostRole, AnInvalidArgumentNeverTurnsIntoTheSwitch) {
    // "--tlr-network" followed by a stray byte is not the switch, and becomes "" rather than a lossy guess.
    const QStringList arguments = argumentsFromUtf8({std::string("--tlr-network\xFF")});
    EXPECT_EQ(arguments, QStringList{QString()});
    // The emptied argument does not match the switch, so the role stays the register.
    EXPECT_EQ(hostRole(arguments), HostRole::registerWindow);
}

} // namespace
} // namespace tlr
